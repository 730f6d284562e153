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
 * The steps of a meeting's processing that the program carries for the main
 * window, so that they outlive the page that started them: the
 * transcription, the summary, the automatic title and the compression.
 */
export type CarriedStep = "transcription" | "summary" | "title" | "compression";

/** Where a summary was started, which decides what follows it: a meeting's whole processing, or a retry of its summary alone. */
export type SummaryOrigin = "process" | "retry";

/**
 * A step the program carries for the main window: running, ended with its
 * outcome waiting for a page to claim it, or claimed by a page that has not
 * yet released it (saved what it took). Known by its meeting, or for a
 * transcription by its recording when the call named no meeting.
 */
export interface TranscriptionRow {
  /** Absent from an older program: a transcription. */
  step?: CarriedStep;
  meetingId?: string;
  /** The empty text for a step that has no recording. */
  audioPath: string;
  state: "running" | "ended" | "claimed";
  /** A summary's origin. */
  origin?: string;
}

/** The result a claim hands over: the answer of `transcribe_only` less the transcript's text, which is in its file. */
export type HeldTranscription = Omit<TranscribeResult, "transcript">;

/**
 * An ended transcription's outcome: its result (whether it separated the
 * speakers again, and whether the meeting's voiceprints were already saved
 * from it), or its failure text.
 */
export type ClaimedTranscription = (
  | { step?: "transcription"; result: HeldTranscription; altDiarize: boolean; profilesSaved?: boolean }
  | { step?: "transcription"; error: string }
) & {
  /** What a page already began to follow it (when any), which the page that claims it again does not make. */
  followUps?: string[];
};

/** The answer of `summarize_transcript`. */
export interface SummaryResult {
  summary: string;
  summary_path: string;
}

/**
 * What follows a summary, each made once for it: the automatic title, the
 * Slack notice, the desktop notice and the compression of the recording.
 */
export type SummaryFollowUp = "title" | "notice" | "finished" | "compression";

/**
 * What follows a failed transcription, each made once for its outcome: the
 * desktop notice, the Slack notice of a meeting the service could not take
 * in time, and the iCloud give-up line.
 */
export type TranscriptionFollowUp = "finished" | "notice" | "gaveUp";

/**
 * An ended summary's outcome, with the transcript it summarized, where it was
 * started, and the follow-ups a page already began for it (in the order
 * begun), which the page that claims it again does not make.
 */
export type ClaimedSummary = ({ result: SummaryResult } | { error: string }) & {
  step?: "summary";
  transcriptPath: string;
  origin?: string;
  followUps?: string[];
};

/** An ended automatic title's outcome: the title, null when none came back, or the failure. */
export type ClaimedTitle = ({ result: string | null } | { error: string }) & { step?: "title" };

/** An ended compression's outcome: the compressed recording's path (null when none was made) or the failure, with the recording it compressed. */
export type ClaimedCompression = ({ result: string | null } | { error: string }) & { step?: "compression"; audioPath: string };

/** What a claim of each step hands over. */
export interface ClaimedOutcomes {
  transcription: ClaimedTranscription;
  summary: ClaimedSummary;
  title: ClaimedTitle;
  compression: ClaimedCompression;
}

export type TranscriptionKey = { meetingId: string } | { audioPath: string };

/** Sent to the main window when a carried step ended: {step, meetingId (null when none was named), audioPath}. */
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

/**
 * Takes an ended step's outcome (a transcription unless `step` says
 * otherwise); null when none ended for the key. The page that claims it holds
 * it until it releases it: should the page go away first, the main window's
 * next page may claim it again.
 */
export function claimTranscription<S extends CarriedStep = "transcription">(
  key: TranscriptionKey,
  step?: S,
): Promise<ClaimedOutcomes[S] | null> {
  return invoke<ClaimedOutcomes[S] | null>("claim_transcription", step ? { ...key, step } : { ...key });
}

/** Lets go of a claimed outcome once what it brought is saved; true when this page's claim was removed. */
export function releaseTranscription(key: TranscriptionKey, step?: CarriedStep): Promise<boolean> {
  return invoke<boolean>("release_transcription", step ? { ...key, step } : { ...key });
}

/** Follows the ends of the steps the program carries. */
export function onTranscriptionEnded(handler: () => void): Promise<UnlistenFn> {
  return listen(transcriptionEndedEvent, () => handler());
}

/**
 * True for the failure of a call whose answer was lost with the page's
 * connection (the transport's own text), for `command` (a transcription when
 * not given): the job runs on in the program, and its outcome waits there.
 */
export function isDroppedTranscription(text: string | undefined, command = "transcribe_only"): boolean {
  return typeof text === "string" && text.startsWith(`${command}: the backend cannot be reached (`);
}
