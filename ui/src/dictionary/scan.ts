// The scans of past transcripts: the banner's (cached per window) and the
// settings screen's, with what the window remembers of dismissed candidates
// and of the banner's snooze.
import { readKey, writeKey } from "../components/storage";
import { currentTransport } from "../shell";
import { LoopbackTransport } from "../shell/loopback";
import {
  bannerCandidates,
  bannerKanjiRows,
  cacheValid,
  candidateKey,
  DISMISSED_KEY,
  exampleOf,
  LAST_AUTH_UID_KEY,
  parseDismissed,
  searchWithoutPeople,
  settingsCandidates,
  SNOOZE_KEY,
  snoozeDate,
  type BannerCache,
  type Candidate,
  type KanjiSuggestion,
  type PeopleSearchInput,
} from "./candidates";
import { listSpeakerProfiles, loadDictionary, readAllTranscripts, suggestDictionaryKanji } from "./api";
import type { SearchAnswer, SearchMessage, SearchRun, WorkerBridge } from "./search.worker";

// ---- storage ------------------------------------------------------------------

function read(key: string): string | null {
  try {
    return readKey(key);
  } catch {
    return null;
  }
}

export const readDismissed = () => parseDismissed(read(DISMISSED_KEY));

export function dismiss(c: Pick<Candidate, "wrong" | "correct">): void {
  const keys = readDismissed();
  keys.add(candidateKey(c.wrong, c.correct));
  writeKey(DISMISSED_KEY, JSON.stringify([...keys]));
}

export const snoozedToday = (now = new Date()) => read(SNOOZE_KEY) === snoozeDate(now);
export const snoozeForToday = (now = new Date()) => writeKey(SNOOZE_KEY, snoozeDate(now));
export const lastAuthUid = () => read(LAST_AUTH_UID_KEY) ?? "";

// ---- the search away from the page ----------------------------------------------

/** Characters per message to the worker: copying that many holds the page a few milliseconds. */
const CHUNK_CHARS = 1_000_000;

const nextTurn = () => new Promise<void>((r) => setTimeout(r, 0));

/** How long a worker may take to start before the search runs on the page instead. */
const WORKER_START_MS = 5000;

type Answer<K extends string> = Extract<SearchAnswer, Record<K, unknown>>;

/** A search worker: its answers in the order they come, one awaited at a time. */
class SearchWorker {
  private readonly answers: SearchAnswer[] = [];
  private waiting: ((a: SearchAnswer) => void) | null = null;
  private failure: Error | null = null;
  private onFailure: ((err: Error) => void) | null = null;

  private constructor(private readonly worker: Worker) {
    worker.onmessage = (e: MessageEvent<SearchAnswer>) => {
      if ("failed" in e.data) return this.fail(new Error(e.data.failed));
      if (this.waiting) {
        const w = this.waiting;
        this.waiting = null;
        w(e.data);
      } else this.answers.push(e.data);
    };
    worker.onerror = (e) => {
      e.preventDefault();
      this.fail(new Error(e.message || "the search worker failed"));
    };
  }

  /** A worker of the page; null where none can be made. */
  static make(): SearchWorker | null {
    if (typeof Worker === "undefined") return null;
    try {
      return new SearchWorker(new Worker(new URL("./search.worker.ts", import.meta.url), { type: "module" }));
    } catch {
      return null;
    }
  }

  get failed(): boolean {
    return this.failure !== null;
  }

  send(m: SearchMessage): void {
    this.worker.postMessage(m);
  }

  /**
   * The next answer, which must carry `kind`; rejects when the worker fails,
   * or (with `withinMs`) when nothing comes in time: a page that cannot load
   * the worker's script may never say so.
   */
  next<K extends "ready" | "found" | "examples">(kind: K, withinMs?: number): Promise<Answer<K>> {
    return new Promise<Answer<K>>((resolve, reject) => {
      if (this.failure) return reject(this.failure);
      const timer = withinMs === undefined ? undefined : setTimeout(() => this.fail(new Error("the search worker did not start")), withinMs);
      const take = (a: SearchAnswer) => {
        clearTimeout(timer);
        this.onFailure = null;
        if (kind in a) resolve(a as Answer<K>);
        else reject(new Error(`the search worker answered out of turn (${Object.keys(a).join(", ")})`));
      };
      this.onFailure = (err) => {
        clearTimeout(timer);
        reject(err);
      };
      const queued = this.answers.shift();
      if (queued) take(queued);
      else this.waiting = take;
    });
  }

  close(): void {
    this.worker.terminate();
    this.fail(new Error("the search worker was closed"));
  }

  private fail(err: Error): void {
    if (this.failure) return;
    this.failure = err;
    this.worker.terminate();
    this.waiting = null;
    const told = this.onFailure;
    this.onFailure = null;
    told?.(err);
  }
}

/** Hands the texts over in pieces, with a turn of the page between them. */
async function handOver(worker: SearchWorker, texts: string[]): Promise<void> {
  let chunk: string[] = [];
  let size = 0;
  for (const text of texts) {
    chunk.push(text);
    size += text.length;
    if (size >= CHUNK_CHARS) {
      worker.send({ texts: chunk });
      chunk = [];
      size = 0;
      await nextTurn();
      if (worker.failed) return;
    }
  }
  if (chunk.length > 0) worker.send({ texts: chunk });
}

/** The search over texts the page holds, in a worker where the page can start one. */
export async function runSearch(input: PeopleSearchInput): Promise<Candidate[]> {
  const worker = SearchWorker.make();
  if (worker !== null) {
    try {
      await worker.next("ready", WORKER_START_MS);
      const { texts, ...run } = input;
      await handOver(worker, texts);
      worker.send({ run });
      return (await worker.next("found")).found;
    } catch (err) {
      console.warn("the search worker is not available; searching on the page:", err);
    } finally {
      worker.close();
    }
  }
  return searchWithoutPeople(input);
}

/** What a scan of every transcript found, with the examples it was asked for. */
export interface Scanned {
  found: Candidate[];
  /** The text around a word's first occurrence, for the words that occur. */
  examples: Map<string, string>;
}

/** Which words of what was found want an example from the transcripts. */
export type ExampleWords = (found: Candidate[]) => string[];

function examplesOf(words: string[], examples: (string | undefined)[]): Map<string, string> {
  const map = new Map<string, string>();
  words.forEach((word, i) => {
    const example = examples[i];
    if (example !== undefined) map.set(word, example);
  });
  return map;
}

/** The scan over texts the page holds (read by the page itself). */
async function scanHeld(texts: string[], found: Candidate[], exampleWords: ExampleWords): Promise<Scanned> {
  const words = exampleWords(found);
  return { found, examples: examplesOf(words, words.map((w) => exampleOf(texts, w))) };
}

/** The page's own path: it reads every transcript and searches them itself. */
export async function scanOnPage(run: SearchRun, exampleWords: ExampleWords = () => []): Promise<Scanned> {
  const texts = await readAllTranscripts();
  return scanHeld(texts, searchWithoutPeople({ ...run, texts }), exampleWords);
}

/** Where a worker of this page can call the program itself: on the loopback bridge only. */
function workerBridge(): WorkerBridge | null {
  const transport = currentTransport();
  return transport instanceof LoopbackTransport ? transport.bridgeAddress() : null;
}

/**
 * The search over every stored transcript, with examples of the words
 * `exampleWords` picks from what was found. On the loopback bridge a worker
 * reads the transcripts itself and searches them, so the page neither
 * decodes nor holds the texts, and only what was found comes back; where a
 * worker cannot start or does not finish, the page reads and searches
 * itself. Elsewhere (the desktop window, whose calls only the page can make)
 * the page reads them and hands them to a worker.
 */
export async function scanTranscripts(run: SearchRun, exampleWords: ExampleWords = () => []): Promise<Scanned> {
  const bridge = workerBridge();
  if (bridge === null) {
    const texts = await readAllTranscripts();
    return scanHeld(texts, await runSearch({ ...run, texts }), exampleWords);
  }
  const worker = SearchWorker.make();
  if (worker === null) return scanOnPage(run, exampleWords);
  try {
    await worker.next("ready", WORKER_START_MS);
    worker.send({ connect: bridge });
    worker.send({ run });
    const { found } = await worker.next("found");
    const words = exampleWords(found);
    if (words.length === 0) return { found, examples: new Map() };
    worker.send({ examples: words });
    return { found, examples: examplesOf(words, (await worker.next("examples")).examples) };
  } catch (err) {
    console.warn("the search worker did not finish the scan; scanning on the page:", err);
  } finally {
    worker.close();
  }
  return scanOnPage(run, exampleWords);
}

async function profileNames(): Promise<string[]> {
  try {
    return (await listSpeakerProfiles()).map((p) => p.name);
  } catch {
    return [];
  }
}

async function kanjiRows(): Promise<KanjiSuggestion[]> {
  try {
    return await suggestDictionaryKanji();
  } catch (err) {
    console.warn("kanji suggest unavailable", err);
    return [];
  }
}

// ---- the banner's scan ---------------------------------------------------------

let bannerCache: BannerCache | null = null;

let bannerScan: Promise<Candidate[]> | null = null;

/**
 * The banner's candidates, from the cache while it is younger than ten
 * minutes; banners that ask while a scan runs share it.
 */
export function scanForBanner(now = () => Date.now()): Promise<Candidate[]> {
  if (cacheValid(bannerCache, now())) return Promise.resolve(bannerCache.candidates);
  bannerScan ??= scanAll(now).finally(() => {
    bannerScan = null;
  });
  return bannerScan;
}

async function scanAll(now: () => number): Promise<Candidate[]> {
  const [dictionary, profiles, rows] = await Promise.all([loadDictionary(), profileNames(), kanjiRows()]);
  const existingWrongs = [...Object.keys(dictionary.people), ...Object.keys(dictionary.terms)];
  const personNames = [...Object.values(dictionary.people), ...profiles];
  const dismissed = readDismissed();
  const filter = { dismissed, existingWrongs: new Set(existingWrongs), personNames };
  // The kanji rows the banner shows take their examples from the same texts.
  const { found, examples } = await scanTranscripts(
    { anchors: Object.values(dictionary.terms), existingWrongs, dismissed: [...dismissed], personNames },
    (found) => bannerKanjiRows(found, rows, filter).map((r) => r.wrong),
  );
  const candidates = bannerCandidates(found, rows, filter, (wrong) => examples.get(wrong));
  bannerCache = { time: now(), candidates };
  return candidates;
}

/** Takes a candidate out of the cached list (registered or dismissed). */
export function forgetCached(c: Pick<Candidate, "wrong" | "correct">): void {
  if (bannerCache === null) return;
  const key = candidateKey(c.wrong, c.correct);
  bannerCache = { ...bannerCache, candidates: bannerCache.candidates.filter((x) => candidateKey(x.wrong, x.correct) !== key) };
}

/** For tests: the next banner scans afresh. */
export function resetBannerCache(): void {
  bannerCache = null;
}

// ---- the settings screen's scan ------------------------------------------------

/** Candidates against the editor's current rows (complete or not). */
export async function scanForSettings(rows: { wrong: string; correct: string }[]): Promise<Candidate[]> {
  const profiles = await profileNames();
  let people: string[] = [];
  try {
    people = Object.values((await loadDictionary()).people);
  } catch {
    // Without the stored people the search still runs on the profile names.
  }
  const personNames = [...profiles, ...people];
  const anchors = rows.map((r) => r.correct.trim()).filter((c) => c !== "");
  const existingWrongs = rows.map((r) => r.wrong.trim()).filter((w) => w !== "");
  const dismissed = readDismissed();
  const { found } = await scanTranscripts({ anchors, existingWrongs, dismissed: [...dismissed], personNames });
  return settingsCandidates(found, await kanjiRows(), { dismissed, existingWrongs: new Set(existingWrongs), personNames });
}
