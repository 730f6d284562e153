// Pure rules of the phone's recordings: what an announcement carries, the
// file names made from a recording id, how long a recording may still be
// transcribing on the phone, the speakers named in a phone transcript, the
// audio back-fill's choice and back-off, and the records taken in.
import { elapsedText, IPHONE_AWAITING_MESSAGE } from "../rules/meetingRecords";
import type { MeetingData, ParticipantData } from "../rules/types";
import { sanitizeSyncId } from "../sync/rules";

export const CLOUD_AUDIO_GAVEUP_KEY = "quellon_cloud_audio_gaveup";
export const FETCH_TIMEOUT_MS = 300_000;
export const FETCH_TIMEOUT_TEXT = "音声ダウンロードがタイムアウトしました";
export const READY_POLL_MS = 3000;
export const REFRESH_ACTIVITY_MS = 1500;
export const HOLD_RETRY_MS = 30 * 60_000;
export const BACKFILL_BUSY_WAKE_MS = 60_000;

const MINUTE = 60_000;

export interface IntakeMeta {
  processingStatus: string | null;
  transcript: string;
  summary: string;
  recordedAtEpoch: number | null;
  durationSec: number | null;
}

export interface IntakeEntry {
  id: string;
  title: string;
  meta: IntakeMeta;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The entry of a `cloudkit-new-recording` payload; none without a recording id. */
export function parseNewRecording(payload: unknown): IntakeEntry | null {
  if (payload === null || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const id = text(p.recording_id).trim();
  if (!id) return null;
  return {
    id,
    title: text(p.title),
    meta: {
      processingStatus: typeof p.processing_status === "string" ? p.processing_status : null,
      transcript: text(p.transcript),
      summary: text(p.summary),
      recordedAtEpoch: num(p.recorded_at_epoch),
      durationSec: num(p.duration_sec),
    },
  };
}

// A recording id comes from synced data: only a safe part of it names files.
const stem = (outputDir: string) => outputDir.replace(/\/+$/, "");
export const cloudAudioPath = (outputDir: string, id: string) => `${stem(outputDir)}/cloud_${sanitizeSyncId(id)}.m4a`;
export const cloudTranscriptPath = (outputDir: string, id: string) =>
  `${stem(outputDir)}/transcript_cloud_${sanitizeSyncId(id)}.txt`;
export const cloudSummaryPath = (outputDir: string, id: string) => `${stem(outputDir)}/summary_cloud_${sanitizeSyncId(id)}.txt`;

/** How long the phone may still be transcribing a recording of this length. */
export function graceMs(durationSec: number | null): number {
  return Math.max(60 * MINUTE, (durationSec ?? 0) * 350 + 20 * MINUTE);
}

export interface IntakeTiming {
  ageMs: number;
  withinGrace: boolean;
  iosGaveUp: boolean;
}

export function intakeTiming(meta: IntakeMeta, now: number): IntakeTiming {
  const recorded = (meta.recordedAtEpoch ?? 0) * 1000;
  const ageMs = recorded === 0 ? Infinity : now - recorded;
  return {
    ageMs,
    withinGrace: ageMs > -5 * MINUTE && ageMs < graceMs(meta.durationSec),
    iosGaveUp: meta.processingStatus === "error" || meta.processingStatus === "done",
  };
}

const SPEAKER_LINE = /^([^\s:：][^:：]{0,29})[:：]\s/;

/** The distinct speakers at the start of transcript lines, numeric labels left out. */
export function speakersFromTranscript(transcript: string): ParticipantData[] {
  const seen = new Set<string>();
  const out: ParticipantData[] = [];
  for (const line of transcript.split(/\r?\n/)) {
    const m = SPEAKER_LINE.exec(line);
    if (!m) continue;
    const name = m[1].trim();
    if (!name || /^\d{1,4}$/.test(name) || seen.has(name)) continue;
    seen.add(name);
    out.push({ id: name, name, originalName: name });
  }
  return out;
}

export function recordingInstant(meta: IntakeMeta, now: number): number {
  return meta.recordedAtEpoch ? meta.recordedAtEpoch * 1000 : now;
}

export function cloudTitle(title: string, at: number): string {
  return title.trim() ? title : `iPhone 録音 ${new Date(at).toLocaleString("ja-JP")}`;
}

export const cloudDuration = (durationSec: number | null) => elapsedText(Math.max(0, Math.round(durationSec ?? 0)));

/** The held record of a recording the phone did not transcribe. */
export function heldRecord(entry: IntakeEntry, audioPath: string, now: number): MeetingData {
  const at = recordingInstant(entry.meta, now);
  return {
    id: `cloud-${entry.id}`,
    title: cloudTitle(entry.title, at),
    date: new Date(at).toISOString(),
    duration: cloudDuration(entry.meta.durationSec),
    audioPath,
    status: "error",
    errorMessage: IPHONE_AWAITING_MESSAGE,
    participants: [],
    source: "iphone",
    cloudRecordingId: entry.id,
    recordingType: "mobile",
  };
}

/** The finished record of a recording the phone transcribed. */
export function adoptedRecord(
  entry: IntakeEntry,
  files: { audioPath: string; transcriptPath: string; summaryPath: string },
  now: number,
): MeetingData {
  const at = recordingInstant(entry.meta, now);
  return {
    id: `cloud-${entry.id}`,
    title: cloudTitle(entry.title, at),
    date: new Date(at).toISOString(),
    duration: cloudDuration(entry.meta.durationSec),
    audioPath: files.audioPath,
    transcriptPath: files.transcriptPath,
    summaryPath: files.summaryPath,
    status: "done",
    participants: speakersFromTranscript(entry.meta.transcript),
    summaryMarkdown: entry.meta.summary,
    source: "iphone",
    cloudRecordingId: entry.id,
    recordingType: "mobile",
  };
}

/** Replaces the fields of the record with that id (its errors cleared), or appends it. */
export function putRecord(list: readonly MeetingData[], record: MeetingData): MeetingData[] {
  const i = list.findIndex((m) => m.id === record.id);
  if (i < 0) return [...list, record];
  const next: MeetingData = { ...list[i], ...record };
  if (record.status === "done") {
    delete next.errorMessage;
    delete next.summaryError;
  }
  const out = list.slice();
  out[i] = next;
  return out;
}

// ---- audio back-fill ---------------------------------------------------------------

export interface BackfillContext {
  flagOn: boolean;
  syncOn: boolean;
  givenUp: ReadonlySet<string>;
  retentionDays: number;
  now: number;
}

/** Whether a finished phone meeting must get its audio before anything else. */
export function needsAudioFirst(m: MeetingData, ctx: BackfillContext): boolean {
  if (!ctx.flagOn || !ctx.syncOn) return false;
  if (m.source !== "iphone" || m.status !== "done" || !m.cloudRecordingId) return false;
  if ((m.audioPath ?? "").trim() !== "" || ctx.givenUp.has(m.cloudRecordingId)) return false;
  const at = Date.parse(m.date ?? "");
  if (!Number.isFinite(at)) return false;
  const days = ctx.retentionDays > 0 ? Math.min(ctx.retentionDays, 30) : 30;
  return ctx.now - at <= days * 24 * 60 * MINUTE;
}

/** 30 minutes doubling per attempt, at most 6 hours. */
export function backfillDelayMs(count: number): number {
  return Math.min(30 * MINUTE * 2 ** Math.max(0, count - 1), 360 * MINUTE);
}

export type BackfillFailure = "give-up" | "retry-later";

/** What a failed download means: no asset gives up; otherwise the next count. */
export function backfillFailure(error: string, previousCount: number): { kind: BackfillFailure; count: number } {
  if (error.includes("(code 1)")) return { kind: "give-up", count: 0 };
  if (error.includes("準備中")) return { kind: "retry-later", count: Math.max(1, previousCount) };
  return { kind: "retry-later", count: previousCount + 1 };
}
