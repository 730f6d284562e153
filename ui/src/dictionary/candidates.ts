// The search for recurring misrecognitions in the stored transcripts: pure
// functions over texts, no React and no DOM, so they run in a worker as well
// as on the page.

export type CandidateTier = "anchored" | "cluster";

export interface Candidate {
  wrong: string;
  correct: string;
  wrongCount: number;
  correctCount?: number;
  tier: CandidateTier;
  personLike?: boolean;
  example?: string;
}

/** A kanji spelling suggestion as the backend answers it. */
export interface KanjiSuggestion {
  wrong: string;
  correct: string;
  wrong_count: number;
  correct_count: number;
  slot_variety?: number;
  person_like: boolean;
}

export const PAIR_MIN = 2;
export const BOUND_FLOOR = 10;
export const CLUSTER_HEAD_MIN = 20;
export const CLUSTER_HEAD_DOCS = 3;
export const CLUSTER_MIN_CHARS = 5;
export const CLUSTER_RATIO = 10;
export const MAX_CANDIDATES = 20;
export const SUBSTRING_MIN = 4;
export const SUBSTRING_MAX = 12;
export const EXAMPLE_SPAN = 15;
export const BANNER_KANJI_MAX = 3;

/** The key a candidate is remembered by (for instance among the dismissed ones). */
export const candidateKey = (wrong: string, correct: string) => `${wrong}→${correct}`;

// ---- character classes -----------------------------------------------------------

const chars = (s: string) => Array.from(s);
const lengthOf = (s: string) => chars(s).length;

export const isKatakana = (c: string) => (c >= "ァ" && c <= "ヴ") || c === "ー";
export const isHiragana = (c: string) => c >= "ぁ" && c <= "ゖ";
export const isKanji = (c: string) => (c >= "\u4e00" && c <= "\u9fff") || c === "々";
const hasDigit = (s: string) => /\p{Nd}/u.test(s);
const allHiragana = (s: string) => s.length > 0 && chars(s).every(isHiragana);

const HONORIFICS = ["さん", "くん", "君", "ちゃん", "さま", "様", "氏"];

export const hasHonorificEnding = (s: string) => HONORIFICS.some((h) => s.endsWith(h));

/** The text without one honorific at its end. */
export function withoutHonorific(s: string): string {
  const h = HONORIFICS.find((e) => s.endsWith(e));
  return h === undefined ? s : s.slice(0, s.length - h.length);
}

// ---- texts ---------------------------------------------------------------------------

const SPEAKER_PREFIX = /^[^:：]{1,30}[:：]\s*/;

/** Every line of the form "name: words" reduced to its words. */
export function stripSpeakerPrefixes(text: string): string {
  return text
    .split("\n")
    .map((line) => line.replace(SPEAKER_PREFIX, ""))
    .join("\n");
}

const TOKEN = /[ァ-ヴー]{3,}|[A-Za-z][A-Za-z0-9\-_.]{2,}|[ぁ-ゖー]{3,}/g;

export interface TokenCounts {
  freq: Map<string, number>;
  docFreq: Map<string, number>;
}

/** Katakana words, Latin words and hiragana runs, counted over already stripped texts. */
export function tokenCounts(stripped: string[]): TokenCounts {
  const freq = new Map<string, number>();
  const docFreq = new Map<string, number>();
  for (const text of stripped) {
    const seen = new Set<string>();
    for (const m of text.matchAll(TOKEN)) {
      const t = m[0];
      freq.set(t, (freq.get(t) ?? 0) + 1);
      seen.add(t);
    }
    for (const t of seen) docFreq.set(t, (docFreq.get(t) ?? 0) + 1);
  }
  return { freq, docFreq };
}

export const normalizeReading = (s: string) => s.toUpperCase().replace(/[ーッ]/g, "");

export function isOneEditApart(a: string, b: string): boolean {
  if (a === b) return true;
  const x = chars(a);
  const y = chars(b);
  if (Math.abs(x.length - y.length) > 1) return false;
  if (x.length === y.length) {
    let diffs = 0;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) diffs++;
    return diffs === 1;
  }
  const [long, short] = x.length > y.length ? [x, y] : [y, x];
  let i = 0;
  while (i < short.length && long[i] === short[i]) i++;
  for (let j = i; j < short.length; j++) if (long[j + 1] !== short[j]) return false;
  return true;
}

export interface Difference {
  index: number;
  anchorChar: string;
  otherChar: string;
  last: boolean;
}

export function firstDifference(text: string, anchor: string): Difference | null {
  const x = chars(text);
  const y = chars(anchor);
  if (x.length !== y.length) return null;
  for (let i = 0; i < x.length; i++) {
    if (x[i] !== y[i]) return { index: i, anchorChar: y[i], otherChar: x[i], last: i === x.length - 1 };
  }
  return null;
}

/** True when the text differs from the anchor as a real word would, not as a misrecognition. */
export function isLegitimateVariant(text: string, anchor: string): boolean {
  const d = firstDifference(text, anchor);
  if (d === null) return false;
  const { anchorChar: a, otherChar: o } = d;
  if (isKanji(a) && isKanji(o)) return true;
  if (d.last && isKanji(a) && (isHiragana(o) || isKatakana(o))) return true;
  return hasHonorificEnding(anchor) && isKatakana(a) && isKatakana(o) && a !== "ー" && o !== "ー";
}

/** The text around the first occurrence of `wrong`, blanks collapsed; undefined when absent. */
export function exampleOf(texts: string[], wrong: string): string | undefined {
  for (const text of texts) {
    const at = text.indexOf(wrong);
    if (at < 0) continue;
    return text.slice(Math.max(0, at - EXAMPLE_SPAN), at + wrong.length + EXAMPLE_SPAN).replace(/\s+/g, " ");
  }
  return undefined;
}

// ---- the search -------------------------------------------------------------------

export interface SearchInput {
  texts: string[];
  /** The correct spellings already in the dictionary. */
  anchors: string[];
  /** The wrong spellings already in the dictionary. */
  existingWrongs: string[];
  dismissed: Iterable<string>;
}

const SUBSTRING_STOP = /[\s、。・:：「」()（）]|\p{Nd}/u;

export const ratioOf = (c: Candidate) => (c.correctCount ?? 0) / Math.max(1, c.wrongCount);
export const byRatio = (a: Candidate, b: Candidate) => ratioOf(b) - ratioOf(a) || b.wrongCount - a.wrongCount;
/** Kept when nothing is known of the correct spelling, or it occurs more often than the wrong one. */
export const correctLeads = (c: Candidate) => !c.correctCount || c.correctCount > c.wrongCount;

export function findMisrecognitionCandidates(input: SearchInput): Candidate[] {
  const stripped = input.texts.map(stripSpeakerPrefixes);
  const anchors = [...new Set(input.anchors.map((a) => a.trim()).filter((a) => lengthOf(a) >= 3))];
  const anchorSet = new Set(anchors);
  const existing = new Set(input.existingWrongs);
  const dismissed = new Set(input.dismissed);
  const { freq, docFreq } = tokenCounts(stripped);

  const found = new Map<string, Candidate>();
  const add = (c: Candidate) => {
    const { wrong, correct } = c;
    if (wrong === correct) return;
    if (withoutHonorific(wrong) === withoutHonorific(correct)) return;
    if (wrong.includes(correct) || correct.includes(wrong)) return;
    if (existing.has(wrong) || dismissed.has(candidateKey(wrong, correct))) return;
    const kept = found.get(wrong);
    if (kept === undefined || (kept.tier === "cluster" && c.tier === "anchored")) found.set(wrong, c);
  };

  // Tokens near a dictionary spelling.
  for (const a of anchors) {
    const x = freq.get(a) ?? 0;
    const bound = Math.max(3 * x, BOUND_FLOOR);
    const aLower = a.toLowerCase();
    const aReading = normalizeReading(a);
    for (const [w, n] of freq) {
      if (n < PAIR_MIN || n > bound) continue;
      if (w === a || anchorSet.has(w) || allHiragana(w)) continue;
      const wLower = w.toLowerCase();
      if (wLower === aLower || chars(wLower)[0] !== chars(aLower)[0]) continue;
      const sameReading = normalizeReading(w) === aReading;
      if ((hasDigit(w) || hasDigit(a)) && !sameReading) continue;
      if (!sameReading && !isOneEditApart(w, a)) continue;
      if (!sameReading && isLegitimateVariant(w, a)) continue;
      add({ wrong: w, correct: a, wrongCount: n, correctCount: x, tier: "anchored" });
    }
  }

  // Pieces of the text one substitution away from a dictionary spelling.
  // Anchors that start alike share one pass over the texts.
  interface PieceScan {
    anchor: string;
    katakana: boolean;
    /** Mismatching code units one substituted character can make. */
    slack: number;
    exact: number;
    pieces: Map<string, number>;
  }
  const scans: PieceScan[] = [];
  const byHead = new Map<string, PieceScan[]>();
  for (const a of anchors) {
    if (lengthOf(a) < SUBSTRING_MIN || lengthOf(a) > SUBSTRING_MAX || hasDigit(a)) continue;
    const slack = /[\ud800-\udfff]/.test(a) ? 2 : 1;
    const scan = { anchor: a, katakana: isKatakana(chars(a)[0]), slack, exact: 0, pieces: new Map<string, number>() };
    scans.push(scan);
    const group = byHead.get(a[0]);
    if (group) group.push(scan);
    else byHead.set(a[0], [scan]);
  }
  for (const text of stripped) {
    for (const [head, group] of byHead) {
      for (let i = text.indexOf(head); i >= 0; i = text.indexOf(head, i + 1)) {
        for (const scan of group) countPiece(scan, text, i);
      }
    }
  }
  function countPiece(scan: PieceScan, text: string, i: number): void {
    const a = scan.anchor;
    const len = a.length;
    if (i + len > text.length) return;
    // Most places differ in more than one character: drop them before slicing.
    const slack = scan.slack;
    let misses = 0;
    for (let k = 1; k < len && misses <= slack; k++) if (text.charCodeAt(i + k) !== a.charCodeAt(k)) misses++;
    if (misses > slack) return;
    const piece = text.slice(i, i + len);
    if (piece === a) {
      scan.exact++;
      return;
    }
    if (SUBSTRING_STOP.test(piece)) return;
    const d = firstDifference(piece, a);
    if (d === null || !isOneEditApart(piece, a)) return;
    if (d.anchorChar === "ー" && isHiragana(d.otherChar)) return;
    if (isLegitimateVariant(piece, a)) return;
    if (scan.katakana && (isKatakana(text[i - 1] ?? "") || isKatakana(text[i + len] ?? ""))) return;
    scan.pieces.set(piece, (scan.pieces.get(piece) ?? 0) + 1);
  }
  for (const { anchor: a, exact: x, pieces } of scans) {
    const bound = Math.max(3 * x, BOUND_FLOOR);
    for (const [piece, n] of pieces) {
      if (n >= PAIR_MIN && n <= bound && !anchorSet.has(piece)) {
        add({ wrong: piece, correct: a, wrongCount: n, correctCount: x, tier: "anchored" });
      }
    }
  }

  // Rare spellings of a frequent word that reads the same.
  const groups = new Map<string, string[]>();
  for (const [t, n] of freq) {
    if (n < PAIR_MIN) continue;
    const key = normalizeReading(t);
    const group = groups.get(key);
    if (group) group.push(t);
    else groups.set(key, [t]);
  }
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const sorted = [...group].sort((p, q) => freq.get(q)! - freq.get(p)!);
    const g = sorted[0];
    const x = freq.get(g)!;
    if (x < CLUSTER_HEAD_MIN || (docFreq.get(g) ?? 0) < CLUSTER_HEAD_DOCS) continue;
    if (lengthOf(g) < CLUSTER_MIN_CHARS || allHiragana(g)) continue;
    for (const y of sorted.slice(1)) {
      const w = freq.get(y)!;
      if (lengthOf(y) < CLUSTER_MIN_CHARS || anchorSet.has(y) || x < CLUSTER_RATIO * w) continue;
      add({ wrong: y, correct: g, wrongCount: w, correctCount: x, tier: "cluster" });
    }
  }

  return [...found.values()]
    .filter(correctLeads)
    .sort(byRatio)
    .slice(0, MAX_CANDIDATES)
    .map((c) => ({ ...c, example: exampleOf(stripped, c.wrong) }));
}

// ---- people -----------------------------------------------------------------------

export class PersonTest {
  private readonly names: Set<string>;
  private readonly longNames: string[];

  constructor(names: Iterable<string>) {
    const trimmed = [...names].map((n) => n.trim()).filter((n) => n !== "");
    this.names = new Set(trimmed);
    this.longNames = trimmed.filter((n) => lengthOf(n) >= 2);
  }

  personLike(text: string): boolean {
    return this.names.has(text) || hasHonorificEnding(text);
  }

  /** A wrong spelling that names a person, or contains a name. */
  wrongNamesPerson(text: string): boolean {
    return this.personLike(text) || this.longNames.some((n) => text.includes(n));
  }
}

/** The search around people: their names are never anchors, and no result speaks of one. */
export function filterPersonNames(
  names: Iterable<string>,
  anchors: string[],
  search: (anchors: string[]) => Candidate[],
): Candidate[] {
  const people = new PersonTest(names);
  return search(anchors.filter((a) => !people.personLike(a))).filter(
    (c) => !people.personLike(c.correct) && !people.wrongNamesPerson(c.wrong),
  );
}

export interface PeopleSearchInput extends SearchInput {
  personNames: string[];
}

export const searchWithoutPeople = (input: PeopleSearchInput): Candidate[] =>
  filterPersonNames(input.personNames, input.anchors, (anchors) =>
    findMisrecognitionCandidates({ ...input, anchors }),
  );

// ---- kanji suggestions -----------------------------------------------------------

export interface KanjiFilter {
  dismissed: Set<string>;
  found: Candidate[];
  existingWrongs: Set<string>;
  personNames: string[];
}

/** The backend's kanji suggestions that may join the found candidates, in their order. */
export function usableKanjiSuggestions(rows: KanjiSuggestion[], f: KanjiFilter): KanjiSuggestion[] {
  const people = new PersonTest(f.personNames);
  const foundKeys = new Set(f.found.map((c) => candidateKey(c.wrong, c.correct)));
  return rows.filter((r) => {
    const key = candidateKey(r.wrong, r.correct);
    return (
      !f.dismissed.has(key) &&
      !foundKeys.has(key) &&
      !f.existingWrongs.has(r.wrong) &&
      !r.person_like &&
      !people.personLike(r.correct) &&
      !people.wrongNamesPerson(r.wrong)
    );
  });
}

export const kanjiCandidate = (r: KanjiSuggestion, example?: string): Candidate => ({
  wrong: r.wrong,
  correct: r.correct,
  wrongCount: r.wrong_count,
  correctCount: r.correct_count,
  tier: "anchored",
  personLike: r.person_like,
  ...(example === undefined ? {} : { example }),
});

/** The kanji suggestions the banner shows after the search's candidates: at most three. */
export const bannerKanjiRows = (found: Candidate[], rows: KanjiSuggestion[], f: Omit<KanjiFilter, "found">) =>
  usableKanjiSuggestions(rows, { ...f, found })
    .filter((r) => r.correct_count === 0 || r.correct_count > r.wrong_count)
    .slice(0, BANNER_KANJI_MAX);

/**
 * The banner's list: the search's candidates, then at most three kanji
 * suggestions, each with its example from the transcripts (`exampleFor`).
 */
export function bannerCandidates(
  found: Candidate[],
  rows: KanjiSuggestion[],
  f: Omit<KanjiFilter, "found">,
  exampleFor: (wrong: string) => string | undefined,
) {
  const kanji = bannerKanjiRows(found, rows, f).map((r) => kanjiCandidate(r, exampleFor(r.wrong)));
  return [...found, ...kanji];
}

/** The settings scan's list: everything whose correct spelling leads, in the search's order. */
export function settingsCandidates(found: Candidate[], rows: KanjiSuggestion[], f: Omit<KanjiFilter, "found">) {
  const kanji = usableKanjiSuggestions(rows, { ...f, found }).map((r) => kanjiCandidate(r));
  return [...found, ...kanji].filter(correctLeads).sort(byRatio);
}

// ---- what the window remembers -------------------------------------------------

export const DISMISSED_KEY = "quellon_dict_suggest_dismissed";
export const SNOOZE_KEY = "quellon_dict_banner_snooze";
export const LAST_AUTH_UID_KEY = "quellon_last_auth_uid";

/** The dismissed keys of a stored value: anything but a JSON array counts as none. */
export function parseDismissed(stored: string | null): Set<string> {
  if (stored === null) return new Set();
  try {
    const value: unknown = JSON.parse(stored);
    return Array.isArray(value) ? new Set(value.filter((k): k is string => typeof k === "string")) : new Set();
  } catch {
    return new Set();
  }
}

/** The local date as the snooze value stores it ("Sat Dec 12 2026"). */
export const snoozeDate = (now: Date) => now.toDateString();

export const BANNER_CACHE_MS = 10 * 60 * 1000;

export interface BannerCache {
  time: number;
  candidates: Candidate[];
}

export const cacheValid = (cache: BannerCache | null, now: number): cache is BannerCache =>
  cache !== null && now - cache.time < BANNER_CACHE_MS;
