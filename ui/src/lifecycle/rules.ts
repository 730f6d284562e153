// Pure rules of the meeting lifecycle: the start-up repair, the pending retry
// schedule, which pending meetings are due, the files a meeting owns, new
// records and ids, and how a view's change is taken into the list.
import { iphoneAwaitingState } from "../rules/meetingRecords";
import type { FolderData, MeetingData, ParticipantData } from "../rules/types";
import type { SpeakerInfo, TranscriptionFollowUp, TranscriptionRow } from "../api/processing";

export const INTERRUPTED_MESSAGE = "処理が中断されました。リトライしてください。";
export const PENDING_CAP_MESSAGE = "文字起こしに失敗しました。時間をおいて再試行してください。";
export const CANCELLED_MESSAGE = "キャンセルしました";
/** Seconds to wait before the n-th retry of a meeting the service could not take. */
export const PENDING_RETRY_DELAYS_S = [60, 300, 900, 3600, 3600] as const;
export const MAX_PENDING_RETRIES = PENDING_RETRY_DELAYS_S.length;

const PROCESSING = new Set(["transcribing", "identifying", "summarizing"]);

export function isProcessingStatus(status: string | undefined): boolean {
  return PROCESSING.has(status ?? "");
}

export function processingCount(meetings: readonly MeetingData[]): number {
  return meetings.filter((m) => isProcessingStatus(m.status)).length;
}

function without<T extends object>(record: T, ...keys: (keyof T)[]): T {
  const copy = { ...record };
  for (const k of keys) delete copy[k];
  return copy;
}

export interface RepairResult {
  meetings: MeetingData[];
  /** Whether any status or error text changed (then the list is saved). */
  changed: boolean;
  /** iCloud ids given up on (added to the given-up list). */
  gaveUp: string[];
}

/**
 * A step the program carries for this meeting: any step of its own, or a
 * transcription of its recording by a call that named no meeting.
 */
export function carriedBy(rows: readonly TranscriptionRow[], m: MeetingData): TranscriptionRow | undefined {
  return rows.find((r) => carriesMeeting(r, m));
}

/** Whether the program's row is a step of this meeting. */
export const carriesMeeting = (r: TranscriptionRow, m: MeetingData) =>
  r.meetingId ? r.meetingId === m.id : !!m.audioPath && r.audioPath === m.audioPath;

/**
 * What an interrupted run left behind, made consistent again. With
 * `recordingRuns` (the window was loaded again while the program records),
 * the newest record still recording is the running one and stays as it is;
 * so does a meeting transcribing, identifying or summarizing while the
 * program still carries a step of it (`transcriptions`: running, or its
 * outcome not yet saved by a page): the page takes it over instead of
 * starting it again. After a restart the program carries nothing.
 */
export function repairMeetings(
  list: readonly MeetingData[],
  recordingRuns = false,
  transcriptions: readonly TranscriptionRow[] = [],
): RepairResult {
  const gaveUp: string[] = [];
  let changed = false;
  const running = recordingRuns ? list.find((m) => m.status === "recording") : undefined;
  const meetings = list.map((m) => {
    let next = m;
    const awaiting = iphoneAwaitingState(m);
    if (m === running) return m;
    if (isProcessingStatus(m.status) && carriedBy(transcriptions, m)) return m;
    if (awaiting) {
      next = awaiting.meeting;
      if (awaiting.markGaveUp && m.cloudRecordingId) gaveUp.push(m.cloudRecordingId);
    } else if (m.status === "transcribing" && m.audioPath && m.source !== "iphone") {
      next = { ...without(m, "nextRetryAt"), status: "pending" };
    } else if (m.status === "recording" || isProcessingStatus(m.status)) {
      next = {
        ...without(m, "pendingRetries", "nextRetryAt"),
        status: "error",
        errorMessage: m.errorMessage || INTERRUPTED_MESSAGE,
      };
    }
    if (next.status !== m.status || next.errorMessage !== m.errorMessage) changed = true;
    return next;
  });
  return { meetings, changed, gaveUp };
}

export interface PendingOutcome {
  meeting: MeetingData;
  capReached: boolean;
}

/**
 * One more "service unreachable" answer for a transcribing meeting. A
 * meeting that shows the cap's error already reached the cap with this very
 * answer: a page gone after it saved that left the rest to the next page.
 */
export function applyPendingRetry(meeting: MeetingData, now: number): PendingOutcome {
  if (meeting.status === "error" && meeting.errorMessage === PENDING_CAP_MESSAGE) return { meeting, capReached: true };
  if (meeting.status !== "transcribing") return { meeting, capReached: false };
  const n = (meeting.pendingRetries ?? 0) + 1;
  if (n > MAX_PENDING_RETRIES) {
    return {
      meeting: { ...without(meeting, "pendingRetries", "nextRetryAt"), status: "error", errorMessage: PENDING_CAP_MESSAGE },
      capReached: true,
    };
  }
  return {
    meeting: {
      ...without(meeting, "errorMessage"),
      status: "pending",
      pendingRetries: n,
      nextRetryAt: now + PENDING_RETRY_DELAYS_S[n - 1] * 1000,
    },
    capReached: false,
  };
}

/** How a transcription ended that did not come through: failed, given up at the pending cap, or waiting for its next try. */
export type TranscriptionFailure = "failed" | "capReached" | "pending";

/**
 * What a failed transcription still owes, in the order made: a failure its
 * desktop notice, a meeting given up at the pending cap its Slack notice,
 * and either of them its iCloud give-up line when the meeting came from
 * iCloud; a meeting waiting for its next try, nothing. Those `begun` for the
 * outcome already (by a page gone before it released it) are left out.
 */
export function owedAfterFailure(failure: TranscriptionFailure, fromICloud: boolean, begun: readonly string[] = []): TranscriptionFollowUp[] {
  if (failure === "pending") return [];
  const owed: TranscriptionFollowUp[] = [failure === "failed" ? "finished" : "notice"];
  if (fromICloud) owed.push("gaveUp");
  return owed.filter((followUp) => !begun.includes(followUp));
}

export const hasPendingAudio = (meetings: readonly MeetingData[]) =>
  meetings.some((m) => m.status === "pending" && !!m.audioPath);

/** Whether the queue should take this meeting now. */
export function isDue(m: MeetingData, now: number, force: boolean): boolean {
  if (m.status !== "pending" || !m.audioPath) return false;
  return force || m.nextRetryAt === undefined || m.nextRetryAt === null || now >= m.nextRetryAt;
}

const nonEmpty = (values: (string | undefined)[]) => values.filter((v): v is string => !!v);

/** The files a meeting owns (its recording, transcript, summary, voiceprints and those of its previous version). */
export function ownedFilePaths(m: MeetingData): string[] {
  const pv = m.previousVersion;
  return nonEmpty([m.audioPath, m.transcriptPath, m.summaryPath, m.embeddingsPath, pv?.transcriptPath, pv?.summaryPath, pv?.embeddingsPath]);
}

export const othersOwnedPaths = (meetings: readonly MeetingData[], id: string) =>
  meetings.filter((m) => m.id !== id).flatMap(ownedFilePaths);

/**
 * The current time in milliseconds as text, moved on by one until no id in
 * `taken` has it, so two records made in the same millisecond stay apart.
 */
export function uniqueMsId(now: number, taken: Iterable<string>, prefix = ""): string {
  const used = new Set(taken);
  let t = Math.floor(now);
  while (used.has(prefix + String(t))) t += 1;
  return prefix + String(t);
}

/** The year-month-day of an ISO timestamp in UTC. */
export const utcDate = (now: number) => new Date(now).toISOString().slice(0, 10);

export function importTitle(path: string, title?: string): string {
  if (title && title.trim()) return title;
  const base = path.split(/[\\/]/).pop() ?? "";
  const dot = base.lastIndexOf(".");
  const stem = dot > 0 ? base.slice(0, dot) : base;
  return stem || "打ち合わせ";
}

export function newImportRecord(id: string, path: string, now: number, accountUid?: string, title?: string): MeetingData {
  const record: MeetingData = {
    id,
    title: importTitle(path, title),
    date: utcDate(now),
    duration: "",
    audioPath: path,
    status: "transcribing",
    participants: [],
  };
  if (accountUid) record.accountUid = accountUid;
  return record;
}

/** Replaces the record with the same id. */
export const replaceMeeting = (list: readonly MeetingData[], id: string, change: (m: MeetingData) => MeetingData) =>
  list.map((m) => (m.id === id ? change(m) : m));

/** A view's changed record taken into the list: the view cannot change the recording. */
export function takeViewUpdate(stored: MeetingData, incoming: MeetingData, now: number): { meeting: MeetingData; visible: boolean } {
  const meeting: MeetingData = { ...incoming };
  if (stored.audioPath === undefined) delete meeting.audioPath;
  else meeting.audioPath = stored.audioPath;
  if (stored.audioLayout === undefined) delete meeting.audioLayout;
  else meeting.audioLayout = stored.audioLayout;
  const visible =
    stored.summaryMarkdown !== incoming.summaryMarkdown ||
    stored.title !== incoming.title ||
    stored.notes !== incoming.notes ||
    stored.folderId !== incoming.folderId ||
    JSON.stringify(stored.participants ?? null) !== JSON.stringify(incoming.participants ?? null);
  if (visible) meeting.transcriptUpdatedAt = now;
  return { meeting, visible };
}

/** Participants of a transcription result: one per speaker, named by the map. */
export function participantsFromSpeakers(speakers: readonly SpeakerInfo[], names: Record<string, string>): ParticipantData[] {
  return speakers.map((s) => {
    const name = names[s.id];
    const p: ParticipantData = { id: s.id, originalName: s.id, name: name || s.id };
    if (s.ambiguousCandidates) p.ambiguousCandidates = s.ambiguousCandidates;
    if (name) p.suggestedName = name;
    return p;
  });
}

export const participantNames = (m: MeetingData | undefined) =>
  (m?.participants ?? []).map((p) => p.name).join(", ");

/** The user's own names from the default participants setting. */
export const splitOwnNames = (text: string) =>
  text
    .split(/[,、]/)
    .map((s) => s.trim())
    .filter(Boolean);

export function folderDeleteQuestion(folder: FolderData | undefined, count: number) {
  const title = `「${folder ? folder.name : "プロジェクト"}」を削除しますか？`;
  const text =
    count > 0 ? `議事録 ${count} 件はそのまま残りますが、このプロジェクトへの振り分けは外れます。\n元に戻せません。` : "元に戻せません。";
  return { title, text };
}

export type MainView = "home" | "settings" | "calendar" | "tasks" | "dictation";

export type MainArea = "settings" | "detail" | "calendar" | "dictation" | "tasks" | "folder" | "import" | "list";

/** Which view fills the main area; the first match wins. */
export function routeMainArea(s: {
  view: MainView;
  selectedMeetingId: string | null;
  selectedFolderId: string | null;
  folders: readonly FolderData[];
  meetingCount: number;
  dictationAvailable: boolean;
  /** A list file failed to load: the list shows why instead of the first-start screen. */
  loadFailed?: boolean;
}): MainArea {
  if (s.view === "settings") return "settings";
  if (s.selectedMeetingId) return "detail";
  if (s.view === "calendar") return "calendar";
  if (s.view === "dictation" && s.dictationAvailable) return "dictation";
  if (s.view === "tasks") return "tasks";
  if (s.selectedFolderId && s.folders.some((f) => f.id === s.selectedFolderId)) return "folder";
  if (s.meetingCount === 0 && !s.loadFailed) return "import";
  return "list";
}
