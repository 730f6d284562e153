// Full-text search over the summaries and transcripts of a list of meetings:
// case-blind, one hit per line at most, every summary before any transcript,
// at most 200 hits. The scan is a generator that pauses after each text, so
// the page can run it in slices and stay responsive while the user types.
import type { MeetingData } from "../rules/types";

export const SEARCH_HIT_CAP = 200;
export const SEARCH_DEBOUNCE_MS = 200;
export const TRANSCRIPT_READS_IN_FLIGHT = 32;

export type SearchSource = "summary" | "transcript";

export interface SearchHit {
  meetingId: string;
  meetingTitle: string;
  folderId: string | null;
  source: SearchSource;
  /** From 1. */
  lineNo: number;
  line: string;
  matchStart: number;
  matchEnd: number;
}

/**
 * A text with its lower-cased form and the set of character pairs that form
 * holds, both made on first use and kept (the first search pays for them, in
 * its slices, not the read that fetched the text). The pairs let a later
 * search pass over a text that cannot hold the term without reading it: for
 * a term found in few meetings, nearly every text.
 */
export class SearchText {
  private lowered: string | null = null;
  private pairs: Uint32Array | null = null;
  constructor(readonly text: string) {}
  get lower(): string {
    if (this.lowered === null) this.lowered = this.text.toLowerCase();
    return this.lowered;
  }

  /**
   * False only when the lower-cased text lacks a pair of neighbouring
   * characters of the term, so the term cannot be in it. A text whose lower
   * case has another length is searched line by line, where that proof does
   * not hold: always true.
   */
  mayHold(term: SearchTerm): boolean {
    if (term.pairs.length === 0) return true;
    const set = this.pairSet;
    if (set.length === 0) return true;
    const mask = set.length * 32 - 1;
    for (const hash of term.pairs) {
      const bit = hash & mask;
      if ((set[bit >>> 5] & (1 << (bit & 31))) === 0) return false;
    }
    return true;
  }

  /** Whether the lower-cased form and the pairs are made: checking is then cheap. */
  get prepared(): boolean {
    return this.pairs !== null;
  }

  /** Makes what a search needs now, not in the first scan (see TranscriptTexts). */
  prepare(): void {
    void this.pairSet;
  }

  private get pairSet(): Uint32Array {
    if (this.pairs === null) this.pairs = pairSetOf(this.lower, this.text.length);
    return this.pairs;
  }
}

/** A term as the scan looks for it: lower-cased, with the hashes of its character pairs. */
export interface SearchTerm {
  needle: string;
  pairs: readonly number[];
}

/** null for a blank term, which finds nothing. */
export function searchTerm(term: string): SearchTerm | null {
  const needle = term.trim().toLowerCase();
  if (!needle) return null;
  const pairs: number[] = [];
  for (let i = 1; i < needle.length; i++) pairs.push(pairHash(needle.charCodeAt(i - 1), needle.charCodeAt(i)));
  return { needle, pairs };
}

function pairHash(a: number, b: number): number {
  const h = Math.imul(a ^ Math.imul(b, 0x9e3779b1), 0x85ebca6b);
  return h ^ (h >>> 15);
}

/**
 * The pairs of a lower-cased text as a bit set of two to four bits per
 * character (the text itself takes sixteen), at least 256 and at most
 * 65,536 bits. Empty when the text is searched line by line.
 */
function pairSetOf(lower: string, textLength: number): Uint32Array {
  if (lower.length !== textLength) return new Uint32Array(0);
  let bits = 256;
  while (bits < 65536 && bits < lower.length * 2) bits *= 2;
  const set = new Uint32Array(bits / 32);
  const mask = bits - 1;
  let prev = lower.charCodeAt(0);
  for (let i = 1; i < lower.length; i++) {
    const c = lower.charCodeAt(i);
    const bit = pairHash(prev, c) & mask;
    set[bit >>> 5] |= 1 << (bit & 31);
    prev = c;
  }
  return set;
}

export function searchText(text: string): SearchText {
  return new SearchText(text);
}

/**
 * Adds the hits of one text; false once the cap is reached. The needle is
 * already lower-cased and not blank.
 */
function scanText(
  t: SearchText,
  needle: string,
  meta: Omit<SearchHit, "lineNo" | "line" | "matchStart" | "matchEnd">,
  hits: SearchHit[],
  cap: number,
): boolean {
  const { text, lower } = t;
  if (lower.length !== text.length) return scanByLine(text, needle, meta, hits, cap);
  let from = 0;
  let lineNo = 1;
  let counted = 0; // newlines before `counted` are in lineNo
  for (;;) {
    const at = lower.indexOf(needle, from);
    if (at < 0) return true;
    let nl = text.indexOf("\n", counted);
    while (nl >= 0 && nl < at) {
      lineNo++;
      counted = nl + 1;
      nl = text.indexOf("\n", counted);
    }
    const lineStart = counted;
    const lineEnd = nl < 0 ? text.length : nl;
    let line = text.slice(lineStart, lineEnd);
    if (line.endsWith("\r")) line = line.slice(0, -1);
    const matchStart = at - lineStart;
    hits.push({ ...meta, lineNo, line, matchStart, matchEnd: matchStart + needle.length });
    if (hits.length >= cap) return false;
    if (nl < 0) return true;
    from = nl + 1;
  }
}

/** The same rule for the rare text whose lower-case form has another length. */
function scanByLine(
  text: string,
  needle: string,
  meta: Omit<SearchHit, "lineNo" | "line" | "matchStart" | "matchEnd">,
  hits: SearchHit[],
  cap: number,
): boolean {
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (line.trim() === "") continue;
    const lowerLine = line.toLowerCase();
    const at = lowerLine.indexOf(needle);
    if (at < 0) continue;
    // Map the match back onto the line as written, one character at a time.
    let start = 0;
    while (start < line.length && line.slice(0, start + 1).toLowerCase().length <= at) start++;
    let end = start;
    while (end < line.length && line.slice(0, end).toLowerCase().length < at + needle.length) end++;
    hits.push({ ...meta, lineNo: i + 1, line, matchStart: start, matchEnd: end });
    if (hits.length >= cap) return false;
  }
  return true;
}

export interface SearchInput {
  meetings: readonly MeetingData[];
  /** The summary of a meeting, lower-cased once (see `SummaryTexts`). */
  summaryOf: (m: MeetingData) => SearchText | null;
  /** The transcript of a meeting as kept; null when it has none. */
  transcriptOf: (m: MeetingData) => SearchText | null;
  term: string;
  cap?: number;
}

/**
 * The scan, pausing (yielding) after each text it prepared or searched; a
 * text its pairs rule out costs a few bit tests and no pause.
 */
export function* searchSteps(input: SearchInput): Generator<void, SearchHit[]> {
  const cap = input.cap ?? SEARCH_HIT_CAP;
  const hits: SearchHit[] = [];
  const term = searchTerm(input.term);
  if (!term) return hits;
  for (const source of ["summary", "transcript"] as const) {
    const textOf = source === "summary" ? input.summaryOf : input.transcriptOf;
    for (const m of input.meetings) {
      const t = textOf(m);
      if (!t || !t.text) continue;
      const wasPrepared = t.prepared;
      if (t.mayHold(term)) {
        const meta = { meetingId: m.id, meetingTitle: m.title ?? "", folderId: m.folderId ?? null, source };
        if (!scanText(t, term.needle, meta, hits, cap)) return hits;
      } else if (wasPrepared) continue;
      yield;
    }
  }
  return hits;
}

/** The whole scan at once, for a worker: its thread has no frames to keep. */
export function searchAll(input: SearchInput): SearchHit[] {
  const steps = searchSteps(input);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/**
 * Gives the page back for one turn of its event loop (frames, key strokes)
 * through a message task: unlike a timer it is not held back to 4 ms once
 * such waits nest, which would add half again to a scan in 8 ms slices.
 */
export function yieldToPage(): Promise<void> {
  if (typeof MessageChannel === "undefined") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/**
 * Runs the scan in slices of about `sliceMs`, giving the page back between
 * them; resolves null when `stale()` turns true before the scan is done.
 */
export async function searchInSlices(
  input: SearchInput,
  stale: () => boolean,
  sliceMs = 8,
  now: () => number = () => performance.now(),
): Promise<SearchHit[] | null> {
  const steps = searchSteps(input);
  let sliceStart = now();
  for (;;) {
    if (stale()) return null;
    const r = steps.next();
    if (r.done) return r.value;
    if (now() - sliceStart >= sliceMs) {
      await yieldToPage();
      sliceStart = now();
    }
  }
}

/** Lower-cased summaries kept per meeting while the summary text stays the same. */
export class SummaryTexts {
  private kept = new Map<string, SearchText>();
  of = (m: MeetingData): SearchText | null => {
    const text = m.summaryMarkdown ?? "";
    if (!text) return null;
    const k = this.kept.get(m.id);
    if (k && k.text === text) return k;
    const fresh = searchText(text);
    this.kept.set(m.id, fresh);
    return fresh;
  };
}

/**
 * Transcripts read once per view (meeting id → text; "" when unreadable).
 * Before each search the ones not yet kept are read in parallel.
 */
export class TranscriptTexts {
  private kept = new Map<string, SearchText>();
  /**
   * `prepareOnArrival`: make each text's lower-cased form and pairs as it
   * arrives, while the next reads are still on their way, instead of in the
   * first scan (for a worker; the page's slices would lose a frame to a
   * long text).
   */
  constructor(
    private read: (path: string) => Promise<string>,
    private options: { prepareOnArrival?: boolean } = {},
  ) {}

  async ensure(meetings: readonly MeetingData[]): Promise<void> {
    const missing = meetings.filter((m) => m.transcriptPath && !this.kept.has(m.id));
    // A bounded number of reads in flight: thousands of calls started at
    // once would hold the page. More than the browser's six connections to
    // the bridge, so the next read waits queued in the browser and leaves
    // the moment a connection frees, not a round trip through this loop
    // later (with eight in flight the first search took a fifth longer).
    let next = 0;
    const worker = async () => {
      while (next < missing.length) {
        const m = missing[next++];
        let text = "";
        try {
          text = (await this.read(m.transcriptPath!)) ?? "";
        } catch {
          text = "";
        }
        if (this.kept.has(m.id)) continue;
        const kept = searchText(typeof text === "string" ? text : "");
        if (this.options.prepareOnArrival) kept.prepare();
        this.kept.set(m.id, kept);
      }
    };
    await Promise.all(Array.from({ length: Math.min(TRANSCRIPT_READS_IN_FLIGHT, missing.length) }, worker));
  }

  of = (m: MeetingData): SearchText | null => this.kept.get(m.id) ?? null;
}
