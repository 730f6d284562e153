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
