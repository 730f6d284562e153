// Pure rules of the account-server sync: per-account local-storage keys,
// which account owns a data folder's records, how a write's answer is
// classed, back-off, meeting batches, the folder push plan with its
// mass-delete guard, the dictionary merge, and turning pulled server records
// into local ones. Nothing here talks to the network or the backend.
import type { FolderData, MeetingData, ParticipantData } from "../rules/types";
import {
  djb2Base36,
  remoteStamp,
  type DictionaryData,
  type ServerMeeting,
  type ServerMergePlan,
} from "../rules/meetingRecords";

/** The part of `Storage` the sync uses; tests hand in a Map-backed one. */
export type KeyValueStore = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

// ---- keys ------------------------------------------------------------------

export const SYNCED_KEY = "quellon_server_synced";
export const SYNCED_FOLDERS_KEY = "quellon_server_synced_folders";
export const SYNCED_FOLDERS_ORIGIN_SUFFIX = "::origin";
export const SYNCED_DICT_KEY = "quellon_server_synced_dict";
export const SYNCED_DICT_KEYS_KEY = "quellon_server_synced_dict_keys";
export const PULL_CURSOR_KEY = "quellon_server_pull_cursor";
export const SYNC_OWNER_PREFIX = "quellon_sync_owner::";
export const CONFIRMED_FOLDER_DELETES_KEY = "quellon_confirmed_folder_deletes";

/** key + "::" + uid, or the key alone without a uid. */
export function accountKey(key: string, uid: string | null | undefined): string {
  return uid ? `${key}::${uid}` : key;
}

// The dictionary's old unlabelled values may belong to anyone: dropped, not adopted.
const DROP_OLD_KEYS = new Set([SYNCED_DICT_KEY, SYNCED_DICT_KEYS_KEY]);

/**
 * Moves a value still kept under the key alone to the account's key (when
 * that one is empty) and removes the key alone; answers the account's key.
 */
export function migrateAccountKey(store: KeyValueStore, key: string, uid: string | null | undefined): string {
  const target = accountKey(key, uid);
  if (!uid) return target;
  const old = store.getItem(key);
  if (old !== null) {
    if (!DROP_OLD_KEYS.has(key) && store.getItem(target) === null) store.setItem(target, old);
    store.removeItem(key);
  }
  return target;
}

function readObject(store: KeyValueStore, key: string): Record<string, unknown> | null {
  const text = store.getItem(key);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** A JSON object of texts kept under a key; anything unreadable is empty. */
export function readTextMap(store: KeyValueStore, key: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(readObject(store, key) ?? {})) if (typeof v === "string") out[k] = v;
  return out;
}

export function writeTextMap(store: KeyValueStore, key: string, map: Record<string, string>): void {
  store.setItem(key, JSON.stringify(map));
}

// ---- ownership ---------------------------------------------------------------

/** The account that owns the data folder's unlabelled records; decided once and kept. */
export function syncOwner(store: KeyValueStore, dataFolder: string | null | undefined, uid: string | null | undefined): string | null {
  if (!dataFolder || !uid) return null;
  const ownerKey = SYNC_OWNER_PREFIX + dataFolder;
  const stored = store.getItem(ownerKey);
  if (stored) return stored;
  let best = uid;
  let bestCount = 0;
  const prefix = `${SYNCED_KEY}::`;
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (key === null || !key.startsWith(prefix)) continue;
    const candidate = key.slice(prefix.length);
    const count = Object.keys(readObject(store, key) ?? {}).length;
    if (count > bestCount) {
      best = candidate;
      bestCount = count;
    }
  }
  store.setItem(ownerKey, best);
  return best;
}

export function belongsToAccount(record: { accountUid?: string }, uid: string, owner: string | null): boolean {
  if (record.accountUid) return record.accountUid === uid;
  return owner === uid;
}

// ---- outcomes and back-off ------------------------------------------------------

export type SyncOutcome = "ok" | "transient" | "server_error" | "rejected";

/** The class of a write's answer; null stands for no token, a network failure or a time-out. */
export function classifySyncStatus(status: number | null): SyncOutcome {
  if (status === null) return "transient";
  if (status >= 200 && status < 300) return "ok";
  if (status === 401 || status === 403 || status === 408 || status === 429) return "transient";
  if (status >= 500) return "server_error";
  return "rejected";
}

/** Whether the outcome counts against each item of a batch of `batchSize`. */
export function countsAsItemFailure(outcome: SyncOutcome, batchSize: number): boolean {
  return outcome === "rejected" || (outcome === "server_error" && batchSize === 1);
}

const MINUTE = 60_000;

/** 5, 10, 20, 40, 60, 60 … minutes for the n-th consecutive failure (n ≥ 1). */
export function backoffMs(n: number): number {
  if (n < 1) return 0;
  return Math.min(60 * MINUTE, 5 * MINUTE * 2 ** Math.min(n - 1, 6));
}

/** A waiting job runs again this long after its back-off time. */
export const REARM_DELAY_MS = 1000;
/** Focus or visibility retries a backed-off push at most this often. */
export const EARLY_RETRY_GAP_MS = 30_000;

/** Whether a focus may clear the back-off now. */
export function earlyRetryDue(backoffUntil: readonly (number | null)[], lastEarlyRetry: number | null, now: number): boolean {
  if (!backoffUntil.some((t) => t !== null && t > now)) return false;
  return lastEarlyRetry === null || now - lastEarlyRetry >= EARLY_RETRY_GAP_MS;
}

// ---- meeting push ------------------------------------------------------------------

export const SYNC_MEETINGS_MAX_PER_REQUEST = 200;
export const SYNC_FOLDERS_MAX_PER_REQUEST = 500;
export const MEETING_BATCH_ITEMS = 20;
export const MEETING_BATCH_BYTES = 3_145_728;
export const ITEM_FAILURES_BEFORE_SKIP = 5;
export const PROGRESS_MIN_NEW_ITEMS = 10;

/** UTF-8 length of a text. */
export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** Whether the meeting needs sending: its map entry is not its fingerprint, nor seeded or skipped at it. */
export function needsPush(entry: string | undefined, fingerprint: string): boolean {
  return entry !== fingerprint && entry !== `seed:${fingerprint}` && entry !== `skip:${fingerprint}`;
}

/** The meetings to push, in list order. */
export function pushCandidates(
  meetings: readonly MeetingData[],
  synced: Readonly<Record<string, string>>,
  uid: string,
  owner: string | null,
  fingerprint: (m: MeetingData) => string,
): MeetingData[] {
  return meetings.filter(
    (m) =>
      m.source !== "iphone" &&
      m.status === "done" &&
      belongsToAccount(m, uid, owner) &&
      needsPush(synced[m.id], fingerprint(m)),
  );
}

/**
 * Packs items in list order: those marked to go alone get a batch each; a
 * batch closes at 20 items or when the next item would pass the byte limit.
 */
export function planMeetingBatches<T extends { id: string; bytes: number }>(items: readonly T[], goAlone: ReadonlySet<string>): T[][] {
  const batches: T[][] = [];
  let current: T[] = [];
  let size = 0;
  for (const item of items) {
    if (goAlone.has(item.id)) {
      batches.push([item]);
      continue;
    }
    if (current.length > 0 && (current.length >= MEETING_BATCH_ITEMS || size + item.bytes > MEETING_BATCH_BYTES)) {
      batches.push(current);
      current = [];
      size = 0;
    }
    current.push(item);
    size += item.bytes;
  }
  if (current.length > 0) batches.push(current);
  return batches;
}

// ---- folder push ---------------------------------------------------------------

export type FolderChange = { client_id: string; name: string } | { client_id: string; deleted: true };

export interface FolderPushPlan {
  changed: { client_id: string; name: string }[];
  removals: { client_id: string; deleted: true }[];
  /** Removals held back because they were not all confirmed. */
  suppressed: boolean;
  /** Every removal the map implies, before the guard. */
  allRemovals: number;
}

export const MASS_DELETE_MIN = 5;
export const MASS_DELETE_MIN_WITHOUT_FOLDERS = 2;
export const CONFIRMED_REMOVALS_PER_PUSH = 4;
export const CONFIRMED_DELETE_MAX_AGE_MS = 720 * 60 * MINUTE;

/** What the folder push sends; only own folders' changes, removals behind the mass-delete guard. */
export function planFolderPush(
  folders: readonly FolderData[],
  map: Readonly<Record<string, string>>,
  confirmed: ReadonlySet<string>,
  isOwn: (f: FolderData) => boolean = () => true,
): FolderPushPlan {
  const changed = folders
    .filter((f) => map[f.id] !== djb2Base36(f.name) && isOwn(f))
    .map((f) => ({ client_id: f.id, name: f.name }));
  const present = new Set(folders.map((f) => f.id));
  const all = Object.keys(map).filter((id) => !present.has(id));
  const guarded = (folders.length === 0 && all.length >= MASS_DELETE_MIN_WITHOUT_FOLDERS) || all.length >= MASS_DELETE_MIN;
  let removed = all;
  let suppressed = false;
  if (guarded) {
    const ok = all.filter((id) => confirmed.has(id));
    suppressed = ok.length < all.length;
    removed = ok.slice(0, CONFIRMED_REMOVALS_PER_PUSH);
  }
  return {
    changed,
    removals: removed.map((id) => ({ client_id: id, deleted: true as const })),
    suppressed,
    allRemovals: all.length,
  };
}

/** The confirmed folder deletions still young enough; older ones are dropped from the store. */
export function readConfirmedFolderDeletes(store: KeyValueStore, now: number): Record<string, number> {
  const raw = readObject(store, CONFIRMED_FOLDER_DELETES_KEY) ?? {};
  const out: Record<string, number> = {};
  let dropped = false;
  for (const [id, at] of Object.entries(raw)) {
    if (typeof at === "number" && now - at <= CONFIRMED_DELETE_MAX_AGE_MS) out[id] = at;
    else dropped = true;
  }
  if (dropped) store.setItem(CONFIRMED_FOLDER_DELETES_KEY, JSON.stringify(out));
  return out;
}

export interface FolderOrigin {
  /** Removals may be sent in this run. */
  matches: boolean;
  map: Record<string, string>;
}

/**
 * Checks the folder map against the data folder it was made in. A map made
 * elsewhere is cut to current folders and confirmed deletions and re-tagged;
 * no removals are sent in that run.
 */
export function reconcileFolderOrigin(
  store: KeyValueStore,
  uid: string,
  dataFolder: string | null,
  map: Record<string, string>,
  folders: readonly FolderData[],
  confirmed: ReadonlySet<string>,
): FolderOrigin {
  const originKey = accountKey(SYNCED_FOLDERS_KEY, uid) + SYNCED_FOLDERS_ORIGIN_SUFFIX;
  const stored = store.getItem(originKey);
  if (!dataFolder) return { matches: false, map };
  if (stored === null) {
    store.setItem(originKey, dataFolder);
    return { matches: false, map };
  }
  if (stored === dataFolder) return { matches: true, map };
  const present = new Set(folders.map((f) => f.id));
  const reduced: Record<string, string> = {};
  for (const [id, fp] of Object.entries(map)) if (present.has(id) || confirmed.has(id)) reduced[id] = fp;
  writeTextMap(store, accountKey(SYNCED_FOLDERS_KEY, uid), reduced);
  store.setItem(originKey, dataFolder);
  return { matches: false, map: reduced };
}

// ---- dictionary ----------------------------------------------------------------------

export interface DictMaps {
  people: Record<string, string>;
  terms: Record<string, string>;
}

export interface DictKeys {
  people: string[];
  terms: string[];
}

const CATEGORIES = ["people", "terms"] as const;

/** Only non-empty keys with text values, in `people` and `terms`. */
export function cleanDictionary(value: unknown): DictMaps {
  const out: DictMaps = { people: {}, terms: {} };
  if (value === null || typeof value !== "object" || Array.isArray(value)) return out;
  for (const cat of CATEGORIES) {
    const part = (value as Record<string, unknown>)[cat];
    if (part === null || typeof part !== "object" || Array.isArray(part)) continue;
    for (const [k, v] of Object.entries(part as Record<string, unknown>)) if (k !== "" && typeof v === "string") out[cat][k] = v;
  }
  return out;
}

export function dictKeyCount(d: DictionaryData): number {
  return Object.keys(d.people ?? {}).length + Object.keys(d.terms ?? {}).length;
}

export function dictKeyLists(d: DictionaryData): DictKeys {
  return { people: Object.keys(d.people ?? {}).sort(), terms: Object.keys(d.terms ?? {}).sort() };
}

/** The stored key lists; null when absent or unreadable. */
export function parseDictKeys(text: string | null): DictKeys | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
    const o = v as Record<string, unknown>;
    const list = (x: unknown) => (Array.isArray(x) ? x.filter((k): k is string => typeof k === "string") : null);
    const people = list(o.people);
    const terms = list(o.terms);
    return people && terms ? { people, terms } : null;
  } catch {
    return null;
  }
}

/** Deleted keys to tell the server: recorded, non-empty, distinct, not keys now, sorted. */
export function sentDeletions(recorded: Partial<DictKeys> | null | undefined, d: DictionaryData): DictKeys {
  const pick = (keys: unknown, now: Record<string, string> | undefined) =>
    [...new Set(Array.isArray(keys) ? keys.filter((k): k is string => typeof k === "string" && k !== "") : [])]
      .filter((k) => !Object.prototype.hasOwnProperty.call(now ?? {}, k))
      .sort();
  return { people: pick(recorded?.people, d.people), terms: pick(recorded?.terms, d.terms) };
}

export interface DictionaryMerge {
  result: DictMaps;
  saveLocal: boolean;
  pushAfter: boolean;
  suppressed: boolean;
}

const SUPPRESS_MIN_REMOVALS = 3;

function sameMap(a: Record<string, string>, b: Record<string, string>): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && a[k] === b[k]);
}

function sameDict(a: DictMaps, b: DictMaps): boolean {
  return sameMap(a.people, b.people) && sameMap(a.terms, b.terms);
}

/**
 * Three-way merge of the local dictionary D with the remote R, given the key
 * lists K of the last sync and the dictionary B as it was pushed/checked at
 * the start of the round (local edits since then win).
 */
export function mergeDictionaries(
  local: DictionaryData,
  remote: DictionaryData,
  lastKeys: DictKeys | null,
  before: DictionaryData | null,
): DictionaryMerge {
  const D = cleanDictionary(local);
  const R = cleanDictionary(remote);
  const B = before ? cleanDictionary(before) : null;
  const n = dictKeyCount(D);
  const useB = B !== null && !(dictKeyCount(B) >= 3 && n === 0);
  const remoteEmpty = dictKeyCount(R) === 0;
  const removalsAllowed = lastKeys !== null && !(remoteEmpty && n > 0);

  const withRemote: DictMaps = { people: { ...D.people, ...R.people }, terms: { ...D.terms, ...R.terms } };
  const withRemovals: DictMaps = { people: { ...withRemote.people }, terms: { ...withRemote.terms } };
  let removed = 0;
  if (removalsAllowed && lastKeys) {
    for (const cat of CATEGORIES) {
      const known = new Set(lastKeys[cat]);
      for (const key of Object.keys(D[cat])) {
        if (known.has(key) && !Object.prototype.hasOwnProperty.call(R[cat], key)) {
          delete withRemovals[cat][key];
          removed++;
        }
      }
    }
  }
  let suppressed = false;
  let result = withRemovals;
  if (removalsAllowed && removed >= SUPPRESS_MIN_REMOVALS && n > 0 && removed >= n / 2) {
    result = withRemote;
    suppressed = true;
  }
  if (lastKeys !== null && remoteEmpty && n > 0) suppressed = true;

  if (useB && B) {
    for (const cat of CATEGORIES) {
      const keys = new Set([...Object.keys(B[cat]), ...Object.keys(D[cat])]);
      for (const key of keys) {
        const inB = Object.prototype.hasOwnProperty.call(B[cat], key);
        const inD = Object.prototype.hasOwnProperty.call(D[cat], key);
        if (inB === inD && (!inD || B[cat][key] === D[cat][key])) continue;
        if (inD) result[cat][key] = D[cat][key];
        else delete result[cat][key];
      }
    }
  }
  return { result, saveLocal: !sameDict(result, D), pushAfter: !sameDict(result, R), suppressed };
}

// ---- pulled records ----------------------------------------------------------------

/** Characters other than ASCII letters, digits, "_" and "-" become "_"; at most 80 characters. */
export function sanitizeSyncId(id: string): string {
  return id.replace(/[^A-Za-z0-9_-]/g, "_").slice(0, 80);
}

export function syncTranscriptPath(outputDir: string, clientId: string): string {
  return `${outputDir.replace(/\/+$/, "")}/transcript_sync_${sanitizeSyncId(clientId)}.txt`;
}

export function syncSummaryPath(outputDir: string, clientId: string): string {
  return `${outputDir.replace(/\/+$/, "")}/summary_sync_${sanitizeSyncId(clientId)}.txt`;
}

const REMOTE_STATUSES = new Set(["recording", "transcribing", "identifying", "summarizing", "done", "error", "pending"]);
const RECORDING_TYPES = new Set(["online", "offline", "mobile"]);

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** Seconds as hours:MM:SS from one hour on, else MM:SS. */
export function durationText(seconds: unknown): string {
  const total = typeof seconds === "number" && Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h >= 1 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

function trimmedText(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function remoteParticipants(list: unknown): ParticipantData[] {
  if (!Array.isArray(list)) return [];
  const out: ParticipantData[] = [];
  for (const item of list) {
    if (typeof item === "string") {
      const name = item.trim();
      if (name !== "") out.push({ id: name, name, originalName: name });
    } else if (item !== null && typeof item === "object") {
      const o = item as Record<string, unknown>;
      const name = trimmedText(o.name) || trimmedText(o.id);
      if (name === "") continue;
      const p: ParticipantData = {
        id: typeof o.id === "string" && o.id !== "" ? o.id : name,
        name,
        originalName: typeof o.originalName === "string" && o.originalName !== "" ? o.originalName : name,
      };
      if (o.noName === true) p.noName = true;
      out.push(p);
    }
  }
  return out;
}

export interface MaterialisedFiles {
  audioPath: string;
  transcriptPath?: string;
  summaryPath?: string;
}

/** The local record of a meeting pulled from the server. */
export function fromServerMeeting(remote: ServerMeeting, files: MaterialisedFiles, now: number = Date.now()): MeetingData {
  const iphone = remote.source_device === "iphone";
  const title = trimmedText(remote.title);
  const m: MeetingData = {
    id: iphone ? `cloud-${remote.client_id}` : remote.client_id,
    title: title || (iphone ? "iPhone 録音" : "タイトル未設定"),
    date: typeof remote.recorded_at === "string" && remote.recorded_at !== "" ? remote.recorded_at : new Date(now).toISOString(),
    duration: durationText(remote.duration_sec),
    audioPath: files.audioPath,
    status: REMOTE_STATUSES.has(remote.status ?? "") ? remote.status : "done",
    participants: remoteParticipants(remote.participants),
    source: iphone ? "iphone" : "mac",
  };
  if (files.transcriptPath) m.transcriptPath = files.transcriptPath;
  if (files.summaryPath) m.summaryPath = files.summaryPath;
  const summary = trimmedText(remote.summary_md);
  if (summary) m.summaryMarkdown = summary;
  const folderId = trimmedText(remote.folder_id);
  if (folderId) m.folderId = folderId;
  const notes = trimmedText(remote.notes);
  if (notes) m.notes = notes;
  if (iphone) m.cloudRecordingId = remote.client_id;
  if (RECORDING_TYPES.has(remote.recording_type ?? "")) m.recordingType = remote.recording_type;
  else if (iphone) m.recordingType = "mobile";
  if (typeof remote.num_speakers === "number") m.numSpeakers = remote.num_speakers;
  const stamp = remoteStamp(remote);
  if (stamp > 0) m.syncedUpdatedAt = stamp;
  return m;
}

/** A pulled meeting ready to merge: the local form and its stamp (null when 0). */
export interface PulledMeeting {
  record: MeetingData;
  stamp: number | null;
}

/**
 * Applies a merge plan to the list. `pulled` maps a remote `client_id` to its
 * materialised record. Removals drop records only; their files stay.
 */
export function mergePulledMeetings(
  meetings: readonly MeetingData[],
  plan: Pick<ServerMergePlan, "toRemoveIds" | "toFill" | "toUpdate" | "toAdd">,
  pulled: ReadonlyMap<string, PulledMeeting>,
): MeetingData[] {
  const remove = new Set(plan.toRemoveIds);
  let list = meetings.filter((m) => !remove.has(m.id));
  const apply = (localId: string, remote: ServerMeeting, update: boolean) => {
    const p = pulled.get(remote.client_id);
    if (!p) return;
    const r = p.record;
    list = list.map((m) => {
      if (m.id !== localId) return m;
      const next: MeetingData = { ...m };
      if (r.transcriptPath) next.transcriptPath = r.transcriptPath;
      if (r.summaryPath) next.summaryPath = r.summaryPath;
      if (r.summaryMarkdown) next.summaryMarkdown = r.summaryMarkdown;
      if (update) {
        if (r.notes) next.notes = r.notes;
        if (r.folderId) next.folderId = r.folderId;
        if ((r.participants ?? []).length > 0) next.participants = r.participants;
        const title = trimmedText(remote.title);
        if (title) next.title = title;
      } else {
        if ((m.participants ?? []).length === 0) next.participants = r.participants;
        if (!m.title) next.title = r.title;
      }
      if (p.stamp !== null) next.syncedUpdatedAt = p.stamp;
      return next;
    });
  };
  for (const f of plan.toFill) apply(f.localId, f.remote, false);
  for (const u of plan.toUpdate) apply(u.localId, u.remote, true);
  for (const remote of plan.toAdd) {
    const p = pulled.get(remote.client_id);
    if (!p) continue;
    if (list.some((m) => m.id === p.record.id || m.cloudRecordingId === remote.client_id)) continue;
    list.push(p.record);
  }
  return list;
}

// ---- pull cursor -----------------------------------------------------------------------

export interface PullCursor {
  since: string;
  afterId: number;
}

const DAY = 24 * 60 * MINUTE;

function parseCursorObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * Where the pull starts: the file's cursor (another uid's starts from the
 * beginning), else the local-storage copy, else the beginning. The first read
 * after the page loaded goes 24 hours back.
 */
export function resolvePullCursor(fileText: string, copyText: string | null, uid: string, firstRead: boolean): PullCursor {
  const file = parseCursorObject(fileText) ?? {};
  let chosen: Record<string, unknown> | null = null;
  if (typeof file.uid === "string" && file.uid !== "" && file.uid !== uid) chosen = null;
  else if (typeof file.since === "string" && file.since !== "") chosen = file;
  else {
    const copy = parseCursorObject(copyText);
    if (copy && typeof copy.since === "string" && !(typeof copy.uid === "string" && copy.uid !== "" && copy.uid !== uid)) chosen = copy;
  }
  if (chosen === null) return { since: "", afterId: 0 };
  const since = typeof chosen.since === "string" ? chosen.since : "";
  const afterId = typeof chosen.afterId === "number" && Number.isFinite(chosen.afterId) ? chosen.afterId : 0;
  if (!firstRead) return { since, afterId };
  const t = Date.parse(since);
  if (since === "" || !Number.isFinite(t)) return { since: "", afterId: 0 };
  return { since: new Date(t - DAY).toISOString(), afterId: 0 };
}
