// The rules of the meeting detail that need no DOM: the date line, the upload
// estimate, the re-separation choice, swapping with the previous version, the
// title hint counter and the tab a meeting opens on.
import { meetingStartTime } from "../lists/meetingRules";
import type { MeetingData, ParticipantData } from "../rules/types";

const two = (n: number) => String(n).padStart(2, "0");

export function formatMeetingDate(meeting: MeetingData): string {
  const at = meetingStartTime(meeting);
  if (at === null) return meeting.date ?? "";
  const start = new Date(at);
  const day = `${start.getFullYear()}年${start.getMonth() + 1}月${start.getDate()}日`;
  const idIsNumber = meeting.id.trim() !== "" && Number.isFinite(Number(meeting.id));
  if (meeting.date && !meeting.date.includes("T") && !idIsNumber) return day;
  return `${day} ${two(start.getHours())}:${two(start.getMinutes())}`;
}

export interface UploadReference {
  at: number;
  sent: number;
}

export interface UploadEstimate {
  ref: UploadReference | null;
  /** Seconds left, or null while there is no estimate. */
  seconds: number | null;
}

/** The estimate after one progress payload received at `now` (ms). */
export function nextUploadEstimate(prev: UploadEstimate, sent: number, total: number, now: number): UploadEstimate {
  if (!prev.ref || sent < prev.ref.sent) return { ref: { at: now, sent }, seconds: null };
  const units = sent - prev.ref.sent;
  const elapsed = (now - prev.ref.at) / 1000;
  if (units >= 2 && elapsed >= 10 && total > sent) {
    return { ref: prev.ref, seconds: Math.round(((total - sent) * elapsed) / units) };
  }
  return prev;
}

export function remainingText(seconds: number): string {
  return seconds < 90 ? `あと約 ${Math.max(1, Math.round(seconds))} 秒` : `あと約 ${Math.round(seconds / 60)} 分`;
}

export function uploadPercent(sent: number, total: number): number {
  return total === 0 ? 0 : Math.min(100, Math.round((sent / total) * 100));
}

/** The speaker count the re-separation panel opens with. */
export function initialSpeakerChoice(meeting: MeetingData, participantCount: number): number {
  const n = meeting.numSpeakers && meeting.numSpeakers > 0 ? meeting.numSpeakers : participantCount;
  return Math.min(6, Math.max(2, n));
}

/** The meeting with its current result and its previous version exchanged. */
export function swapWithPreviousVersion(meeting: MeetingData, participants: ParticipantData[], now: number): MeetingData {
  const pv = meeting.previousVersion;
  if (!pv) return meeting;
  const next: MeetingData = {
    ...meeting,
    previousVersion: {
      transcriptPath: meeting.transcriptPath,
      summaryPath: meeting.summaryPath,
      summaryMarkdown: meeting.summaryMarkdown,
      participants,
      embeddingsPath: meeting.embeddingsPath,
      savedAt: now,
    },
    transcriptPath: pv.transcriptPath,
    summaryPath: pv.summaryPath,
    summaryMarkdown: pv.summaryMarkdown,
    participants: pv.participants,
    embeddingsPath: pv.embeddingsPath,
  };
  for (const key of ["transcriptPath", "summaryPath", "summaryMarkdown", "participants", "embeddingsPath"] as const) {
    if (next[key] === undefined) delete next[key];
  }
  return next;
}

export const AUTO_TITLE_EDITS_KEY = "quellon_auto_title_edits";
export const AUTO_TITLE_HINT_KEY = "quellon_auto_title_hint_shown";

export interface KeyStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

/** Counts a hand edit of an automatic title; true once, when the hint is due. Storage failures mean no hint. */
export function countAutoTitleEdit(store: KeyStore): boolean {
  try {
    const raw = store.get(AUTO_TITLE_EDITS_KEY);
    const parsed = raw === null ? 0 : Number.parseInt(raw, 10);
    const count = (Number.isFinite(parsed) && /^\d+$/.test(raw ?? "0") ? parsed : 0) + 1;
    store.set(AUTO_TITLE_EDITS_KEY, String(count));
    if (count < 3 || store.get(AUTO_TITLE_HINT_KEY) === "1") return false;
    store.set(AUTO_TITLE_HINT_KEY, "1");
    return true;
  } catch {
    return false;
  }
}

export type TitleCommit = { kind: "keep" } | { kind: "store"; meeting: MeetingData };

/** What committing a title edit does; `startTitle` is the title when editing began. */
export function commitTitle(meeting: MeetingData, edited: string, startTitle: string): TitleCommit {
  const text = edited.trim();
  if (text === startTitle.trim() || text === "" || text === (meeting.title ?? "")) return { kind: "keep" };
  const next: MeetingData = { ...meeting, title: text };
  delete next.autoTitleFrom;
  return { kind: "store", meeting: next };
}

export type DetailTab = "actions" | "summary" | "memo";

export function initialTab(meeting: MeetingData): DetailTab {
  return meeting.summaryMarkdown ? "actions" : "summary";
}

/** Whether the memo holds text once its HTML tags are removed. */
export function memoHasText(notes: string | undefined): boolean {
  return (notes ?? "").replace(/<[^>]*>/g, "").trim() !== "";
}

/** Participants with repeated names left out, the first kept. */
export function distinctByName(participants: readonly ParticipantData[]): ParticipantData[] {
  const seen = new Set<string>();
  return participants.filter((p) => (seen.has(p.name) ? false : (seen.add(p.name), true)));
}

/** The label of the retry button of a failed meeting. */
export function retryLabel(meeting: MeetingData, awaitingUser: boolean): string {
  if (awaitingUser) return "議事録を作る";
  return meeting.transcriptPath ? "要約をリトライ" : "文字起こしからリトライ";
}

/** The elapsed recording time as minutes and seconds, minutes not capped. */
export function recordingClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}
