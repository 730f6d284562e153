// Pure rules on meeting records: iPhone intake, the record sent to the
// account server and the merge of what it sends back, change fingerprints,
// automatic titles and durations. Nothing here touches a window; only
// `toServerMeeting` reads a transcript through the shell facade.
import { invoke } from "../shell";
import type { FolderData, MeetingData, ParticipantData } from "./types";

// ---- iPhone intake -----------------------------------------------------------

/** Stored in `errorMessage` of an iPhone recording that waits for the user. */
export const IPHONE_AWAITING_MESSAGE =
  "iPhone では文字起こしされなかった録音です。議事録を作るには「議事録を作る」を押してください (押すと、この録音を外部の AI サービス (米国) に送り、文字起こしと要約を作ります)。";

export function isAwaitingUserIphone(meeting: MeetingData): boolean {
  return meeting.status === "error" && meeting.errorMessage === IPHONE_AWAITING_MESSAGE;
}

export interface IphoneAwaiting {
  meeting: MeetingData;
  /** The recording goes on the given-up list. */
  markGaveUp: boolean;
}

/** The waiting state for an untranscribed iPhone recording, or null when the rule does not apply. */
export function iphoneAwaitingState(meeting: MeetingData): IphoneAwaiting | null {
  if (meeting.source !== "iphone" || !meeting.cloudRecordingId) return null;
  if (meeting.transcriptPath || meeting.userRequestedProcessing || isAwaitingUserIphone(meeting)) return null;
  const status = meeting.status;
  if (status !== "pending" && status !== "error" && status !== "transcribing") return null;
  const next: MeetingData = { ...meeting, status: "error", errorMessage: IPHONE_AWAITING_MESSAGE };
  delete next.pendingRetries;
  delete next.nextRetryAt;
  return { meeting: next, markGaveUp: status !== "transcribing" };
}

export type IphoneIntake = "adopt" | "defer" | "hold";

export function iphoneIntakeDecision(hasIosResult: boolean, withinGrace: boolean, iosGaveUp: boolean): IphoneIntake {
  if (hasIosResult) return "adopt";
  if (withinGrace && !iosGaveUp) return "defer";
  return "hold";
}

/** Why an announced iCloud recording is not taken in, or null when it is. */
export function cloudkitSkipReason(
  deleted: boolean,
  gaveUp: boolean,
  hasIosResult: boolean,
  existingStatus: string | null | undefined,
): "deleted" | "gave_up" | null {
  const exists = existingStatus !== null && existingStatus !== undefined;
  if (deleted && !exists) return "deleted";
  if (gaveUp && !hasIosResult && existingStatus === "error") return "gave_up";
  return null;
}

// ---- the two lists of iCloud recording ids in local storage -----------------

export const CLOUDKIT_GAVEUP_KEY = "quellon_cloudkit_gaveup";
export const CLOUDKIT_DELETED_KEY = "quellon_cloudkit_deleted";
const CLOUDKIT_LIST_LIMIT = 5000;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The ids on one list; anything unreadable counts as empty. */
export function readCloudkitIds(key: string): string[] {
  try {
    const raw = storage()?.getItem(key);
    if (!raw) return [];
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((id): id is string => typeof id === "string" && id !== "");
  } catch {
    return [];
  }
}

function writeCloudkitIds(key: string, ids: string[]): void {
  try {
    storage()?.setItem(key, JSON.stringify(ids));
  } catch {
    // Without usable storage a write does nothing.
  }
}

/** Moves the id to the end of the list, keeping the newest 5000. */
export function addCloudkitId(key: string, id: string): void {
  if (id === "") return;
  const ids = readCloudkitIds(key).filter((x) => x !== id);
  ids.push(id);
  writeCloudkitIds(key, ids.slice(-CLOUDKIT_LIST_LIMIT));
}

export function removeCloudkitId(key: string, id: string): void {
  const ids = readCloudkitIds(key);
  if (ids.includes(id)) writeCloudkitIds(key, ids.filter((x) => x !== id));
}

// ---- records exchanged with the account server ------------------------------

export interface ServerParticipant {
  id: string;
  name: string;
  originalName?: string;
  noName?: true;
}

export interface ServerMeeting {
  client_id: string;
  title?: string;
  recorded_at: string;
  duration_sec: number;
  status?: string;
  participants: ServerParticipant[];
  folder_id: string | null;
  folder_name: string | null;
  source_device: "iphone" | "windows" | "mac";
  recording_type?: string;
  transcript?: string;
  summary_md?: string;
  notes?: string;
  num_speakers?: number;
  updated_at: string;
  deleted_at?: string | null;
}

export interface ServerFolder {
  client_id: string;
  name?: string;
  deleted_at?: string | null;
}

/** The larger of the two local change stamps (milliseconds; missing is 0). */
export function localStamp(meeting: MeetingData): number {
  return Math.max(meeting.transcriptUpdatedAt ?? 0, meeting.syncedUpdatedAt ?? 0);
}

export function remoteStamp(remote: Pick<ServerMeeting, "updated_at">): number {
  if (typeof remote.updated_at !== "string") return 0;
  const ms = Date.parse(remote.updated_at);
  return Number.isFinite(ms) ? ms : 0;
}

const LEGACY_ID = /^(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})$/;

/** When the meeting was recorded, judged from its id, then its date, else now. */
export function recordedAt(meeting: MeetingData, now: number = Date.now()): string {
  const id = meeting.id;
  if (/^\d+$/.test(id) && Number(id) > 1e12) return new Date(Number(id)).toISOString();
  const legacy = LEGACY_ID.exec(id);
  if (legacy) {
    const [y, mo, d, h, mi, s] = legacy.slice(1).map(Number);
    // These ids were written in Japan time (UTC+09:00).
    return new Date(Date.UTC(y, mo - 1, d, h - 9, mi, s)).toISOString();
  }
  if (meeting.date) {
    const parsed = Date.parse(meeting.date);
    if (Number.isFinite(parsed)) return new Date(parsed).toISOString();
  }
  return new Date(now).toISOString();
}

/** "h:mm:ss", "mm:ss" or a plain number of seconds; anything else is 0. */
export function durationSeconds(duration: string | undefined): number {
  const text = (duration ?? "").trim();
  if (text === "") return 0;
  const parts = text.split(":");
  if (parts.length > 3) return 0;
  if (!parts.every((p) => /^\d+(\.\d+)?$/.test(p.trim()))) return 0;
  const nums = parts.map((p) => Number(p));
  if (nums.length === 1) return nums[0];
  return nums.reduce((acc, n) => acc * 60 + n, 0);
}

function serverParticipant(p: ParticipantData): ServerParticipant {
  const out: ServerParticipant = { id: p.id, name: p.name };
  if (p.originalName !== undefined) out.originalName = p.originalName;
  if (p.noName === true) out.noName = true;
  return out;
}

/** The body sent to the account server for one meeting. */
export async function toServerMeeting(
  meeting: MeetingData,
  folders: readonly FolderData[],
  now: number = Date.now(),
): Promise<ServerMeeting> {
  let transcript: string | undefined;
  if (meeting.transcriptPath) {
    try {
      transcript = await invoke<string>("read_transcript", { path: meeting.transcriptPath });
    } catch {
      transcript = undefined;
    }
  }
  const folderId = meeting.folderId || null;
  const folder = folderId === null ? undefined : folders.find((f) => f.id === folderId);
  const source: ServerMeeting["source_device"] =
    meeting.source === "iphone" ? "iphone" : meeting.source === "windows" ? "windows" : "mac";
  const body: ServerMeeting = {
    client_id: meeting.id,
    title: meeting.title,
    recorded_at: recordedAt(meeting, now),
    duration_sec: durationSeconds(meeting.duration),
    status: meeting.status,
    participants: (meeting.participants ?? []).map(serverParticipant),
    folder_id: folderId,
    folder_name: folder ? folder.name : null,
    source_device: source,
    updated_at: "",
  };
  if (meeting.recordingType !== undefined) body.recording_type = meeting.recordingType;
  if (typeof transcript === "string") body.transcript = transcript;
  if (meeting.summaryMarkdown) body.summary_md = meeting.summaryMarkdown;
  if (meeting.notes) body.notes = meeting.notes;
  if (typeof meeting.numSpeakers === "number") body.num_speakers = meeting.numSpeakers;
  // Last, as the server reads it.
  delete (body as Partial<ServerMeeting>).updated_at;
  const stamp = localStamp(meeting);
  body.updated_at = new Date(stamp > 0 ? stamp : now).toISOString();
  return body;
}

export interface ServerMergePlan {
  toAdd: ServerMeeting[];
  toRemoveIds: string[];
  toFill: { localId: string; remote: ServerMeeting }[];
  toUpdate: { localId: string; remote: ServerMeeting }[];
  folderAdds: { id: string; name: string }[];
  folderRemoveIds: string[];
}

const BUSY_STATUSES = new Set(["recording", "transcribing", "identifying", "summarizing", "pending"]);

const blank = (text: unknown): boolean => typeof text !== "string" || text.trim() === "";

/** What to change locally after the server's meetings and folders were pulled. */
export function planServerMerge(
  localMeetings: readonly MeetingData[],
  localFolders: readonly FolderData[],
  remoteMeetings: readonly ServerMeeting[],
  remoteFolders: readonly ServerFolder[],
): ServerMergePlan {
  const plan: ServerMergePlan = { toAdd: [], toRemoveIds: [], toFill: [], toUpdate: [], folderAdds: [], folderRemoveIds: [] };
  for (const remote of remoteMeetings) {
    const clientId = remote.client_id;
    if (blank(clientId)) continue;
    const local = localMeetings.find(
      (m) => m.id === clientId || m.id === `cloud-${clientId}` || m.cloudRecordingId === clientId,
    );
    if (remote.deleted_at) {
      if (local) plan.toRemoveIds.push(local.id);
      continue;
    }
    if (local) {
      if (BUSY_STATUSES.has(local.status ?? "")) continue;
      const localContent = Boolean(local.transcriptPath) || Boolean(local.summaryMarkdown);
      const remoteContent = !blank(remote.transcript) || !blank(remote.summary_md);
      if (remoteContent && !localContent) {
        plan.toFill.push({ localId: local.id, remote });
      } else if (remoteContent && localContent) {
        const mine = localStamp(local);
        if (mine > 0 && remoteStamp(remote) > mine) plan.toUpdate.push({ localId: local.id, remote });
      }
      continue;
    }
    if (!remote.status || remote.status === "done") plan.toAdd.push(remote);
  }

  const known = new Set(localFolders.map((f) => f.id));
  for (const folder of remoteFolders) {
    if (blank(folder.client_id)) continue;
    if (folder.deleted_at) {
      if (localFolders.some((f) => f.id === folder.client_id)) plan.folderRemoveIds.push(folder.client_id);
      continue;
    }
    const name = (folder.name ?? "").trim();
    if (!known.has(folder.client_id) && name !== "") {
      plan.folderAdds.push({ id: folder.client_id, name });
      known.add(folder.client_id);
    }
  }
  for (const remote of plan.toAdd) {
    const id = remote.folder_id;
    const name = remote.folder_name;
    if (blank(id) || blank(name) || known.has(id as string)) continue;
    plan.folderAdds.push({ id: id as string, name: (name as string).trim() });
    known.add(id as string);
  }
  return plan;
}

// ---- fingerprints ------------------------------------------------------------

export function djb2Base36(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  }
  return h.toString(36);
}

export function meetingFingerprint(meeting: MeetingData): string {
  const participants = (meeting.participants ?? [])
    .map((p) => `${p.id}:${p.name}${p.noName ? ":noName" : ""}`)
    .join(",");
  const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));
  return djb2Base36(
    [
      text(meeting.status),
      text(meeting.title),
      text(meeting.summaryMarkdown),
      participants,
      text(meeting.folderId),
      text(meeting.duration),
      text(meeting.notes),
      text(meeting.transcriptPath),
      text(meeting.transcriptUpdatedAt),
      text(meeting.numSpeakers),
    ].join("\0"),
  );
}

export interface DictionaryData {
  people?: Record<string, string>;
  terms?: Record<string, string>;
}

const byCodeUnits = (a: [string, string], b: [string, string]) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);

export function dictionaryCanonicalText(dictionary: DictionaryData): string {
  return JSON.stringify({
    people: Object.entries(dictionary.people ?? {}).sort(byCodeUnits),
    terms: Object.entries(dictionary.terms ?? {}).sort(byCodeUnits),
  });
}

// ---- automatic titles ----------------------------------------------------------

const DEFAULT_TITLE = [/^\d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d{2}$/, /^録音 \d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d{2}$/];

export function isDefaultTitle(title: string | undefined | null): boolean {
  const t = (title ?? "").trim();
  return t === "" || DEFAULT_TITLE.some((re) => re.test(t));
}

export function shouldAutoTitle(meeting: MeetingData | undefined | null, summary: string | undefined | null): boolean {
  return Boolean(meeting) && isDefaultTitle(meeting?.title) && !blank(summary);
}

/** Gives the meeting the generated title unless its title changed meanwhile; the same list when nothing changed. */
export function applyAutoTitle(meetings: MeetingData[], meetingId: string, title: string): MeetingData[] {
  const next = title.trim();
  if (next === "") return meetings;
  let changed = false;
  const out = meetings.map((m) => {
    if (m.id !== meetingId || !isDefaultTitle(m.title)) return m;
    changed = true;
    return { ...m, title: next, autoTitleFrom: m.title };
  });
  return changed ? out : meetings;
}

// ---- durations -------------------------------------------------------------------

/** Whole seconds as minutes and seconds ("75:03"); minutes are not capped. */
export function elapsedText(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

// ---- shared helpers -----------------------------------------------------------------

/** Settles as the promise does, or fails with "timeout" when the time passes first. */
export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timeout")), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}
