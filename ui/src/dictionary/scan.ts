// The scans of past transcripts: the banner's (cached per window) and the
// settings screen's, with what the window remembers of dismissed candidates
// and of the banner's snooze.
import { readKey, writeKey } from "../components/storage";
import {
  bannerCandidates,
  cacheValid,
  candidateKey,
  DISMISSED_KEY,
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
import type { SearchAnswer, SearchMessage } from "./search.worker";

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

function searchInWorker(input: PeopleSearchInput): Promise<Candidate[]> | null {
  if (typeof Worker === "undefined") return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL("./search.worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
  return new Promise<Candidate[]>((resolve, reject) => {
    let done = false;
    const fail = (why: string) => {
      if (done) return;
      done = true;
      clearTimeout(startTimer);
      worker.terminate();
      reject(new Error(why));
    };
    // A page that cannot load the worker's script may never say so.
    const startTimer = setTimeout(() => fail("the search worker did not start"), WORKER_START_MS);
    const send = (m: SearchMessage) => worker.postMessage(m);
    const sendInput = async () => {
      const { texts, ...run } = input;
      let chunk: string[] = [];
      let size = 0;
      for (const text of texts) {
        chunk.push(text);
        size += text.length;
        if (size >= CHUNK_CHARS) {
          send({ texts: chunk });
          chunk = [];
          size = 0;
          await nextTurn();
          if (done) return;
        }
      }
      if (chunk.length > 0) send({ texts: chunk });
      send({ run });
    };
    worker.onmessage = (e: MessageEvent<SearchAnswer>) => {
      if (done) return;
      if ("ready" in e.data) {
        clearTimeout(startTimer);
        void sendInput();
        return;
      }
      done = true;
      worker.terminate();
      resolve(e.data.found);
    };
    worker.onerror = (e) => {
      e.preventDefault();
      fail(e.message || "the search worker failed");
    };
  });
}

/** The search with people left out, in a worker where the page can start one. */
export async function runSearch(input: PeopleSearchInput): Promise<Candidate[]> {
  const away = searchInWorker(input);
  if (away !== null) {
    try {
      return await away;
    } catch (err) {
      console.warn("the search worker is not available; searching on the page:", err);
    }
  }
  return searchWithoutPeople(input);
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
  const [texts, dictionary, profiles] = await Promise.all([readAllTranscripts(), loadDictionary(), profileNames()]);
  const existingWrongs = [...Object.keys(dictionary.people), ...Object.keys(dictionary.terms)];
  const personNames = [...Object.values(dictionary.people), ...profiles];
  const dismissed = readDismissed();
  const found = await runSearch({ texts, anchors: Object.values(dictionary.terms), existingWrongs, dismissed: [...dismissed], personNames });
  const candidates = bannerCandidates(found, await kanjiRows(), { dismissed, existingWrongs: new Set(existingWrongs), personNames }, texts);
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
  const texts = await readAllTranscripts();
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
  const found = await runSearch({ texts, anchors, existingWrongs, dismissed: [...dismissed], personNames });
  return settingsCandidates(found, await kanjiRows(), { dismissed, existingWrongs: new Set(existingWrongs), personNames });
}
