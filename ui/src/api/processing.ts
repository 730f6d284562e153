// Typed calls of the backend's transcription commands and its upload
// progress event. Everything goes through the shell facade.
import { invoke, listen, type UnlistenFn } from "../shell";

/** The fixed failure text of a transcription that must wait for the service. */
export const OFFLINE_PENDING = "OFFLINE_PENDING";

/** Arguments of `transcribe_only` (null and an absent key mean the same). */
export interface TranscribeArgs {
  audioPath: string;
  /** Never honoured: speakers are always separated. */
  noDiarize?: boolean | null;
  /** Expected number of speakers; 0 lets the service decide. */
  numSpeakers: number;
  /** Separate the speakers again, reusing the earlier recognition when there is one. */
  altDiarize?: boolean | null;
  audioLayout?: string | null;
  meetingId?: string | null;
  /** The previous run's transcript; only read with `altDiarize`. */
  prevTranscriptPath?: string | null;
}

/** One row per speaker label, in order of first appearance (at most 10). */
export interface SpeakerInfo {
  id: string;
  /** Up to five utterances joined with " / ", at most 400 characters. */
  sample: string;
  suggestedName?: string;
  confidence?: number;
  ambiguousCandidates?: string[];
}

export interface TranscribeResult {
  transcript: string;
  transcript_path: string;
  speakers: SpeakerInfo[];
  embeddingsPath?: string;
  transcribedLocally: boolean;
}

/**
 * A transcription the program carries for the main window: running, or ended
 * with its outcome waiting for a page to claim it. Known by its meeting, or
 * by its recording when the call named no meeting.
 */
export interface TranscriptionRow {
  meetingId?: string;
  audioPath: string;
  state: "running" | "ended";
}

/** The result a claim hands over: the answer of `transcribe_only` less the transcript's text, which is in its file. */
export type HeldTranscription = Omit<TranscribeResult, "transcript">;

/** An ended transcription's outcome: its result (and whether it separated the speakers again), or its failure text. */
export type ClaimedTranscription = { result: HeldTranscription; altDiarize: boolean } | { error: string };

export type TranscriptionKey = { meetingId: string } | { audioPath: string };

/** Sent to the main window when a transcription ended: {meetingId (null when none was named), audioPath}. */
export const transcriptionEndedEvent = "transcription-ended";

/** Payload of the "upload-progress" event, sent to every window. */
export interface UploadProgress {
  meetingId: string | null;
  sent: number;
  total: number;
}

export const uploadProgressEvent = "upload-progress";

/**
 * Transcribes one recording. Rejects with a message for the user, or with
 * exactly {@link OFFLINE_PENDING} when the service could not finish for a
 * passing reason (retry later).
 */
export function transcribeOnly(args: TranscribeArgs): Promise<TranscribeResult> {
  return invoke<TranscribeResult>("transcribe_only", { ...args });
}

/** Whether the processing service answers its health check; never rejects for that. */
export function checkProcessingOnline(): Promise<boolean> {
  return invoke<boolean>("check_processing_online");
}

/** The line start times stored with a transcript, or null when there are none. */
/** True for the rejection that means "keep the meeting pending and retry". */
export function isOfflinePending(error: unknown): boolean {
  return error === OFFLINE_PENDING || (error instanceof Error && error.message === OFFLINE_PENDING);
}

/** Follows the upload progress of every transcription. */
export function onUploadProgress(handler: (progress: UploadProgress) => void): Promise<UnlistenFn> {
  return listen<UploadProgress>(uploadProgressEvent, (e) => handler(e.payload));
}

/** The transcriptions the program carries for this window, in the order they started. */
export function listTranscriptions(): Promise<TranscriptionRow[]> {
  return invoke<TranscriptionRow[]>("list_transcriptions");
}

/** Takes an ended transcription's outcome (it reaches one page only); null when none ended for the key. */
export function claimTranscription(key: TranscriptionKey): Promise<ClaimedTranscription | null> {
  return invoke<ClaimedTranscription | null>("claim_transcription", { ...key });
}

/** Follows the ends of the transcriptions the program carries. */
export function onTranscriptionEnded(handler: () => void): Promise<UnlistenFn> {
  return listen(transcriptionEndedEvent, () => handler());
}

/**
 * True for the failure of a transcription whose answer was lost with the
 * page's connection (the transport's own text): the job runs on in the
 * program, and its outcome waits there.
 */
export function isDroppedTranscription(text: string | undefined): boolean {
  return typeof text === "string" && text.startsWith("transcribe_only: the backend cannot be reached (");
}
