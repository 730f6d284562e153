// The records of meetings.json and folders.json as the UI reads and writes
// them. Every field but the id may be missing in a stored record.

export interface ParticipantData {
  id: string;
  name: string;
  originalName?: string;
  ambiguousCandidates?: string[];
  suggestedName?: string;
  noName?: boolean;
}

export interface MeetingCapture {
  path: string;
  elapsedSec: number;
}

export type MeetingStatus =
  | "recording"
  | "pending"
  | "transcribing"
  | "identifying"
  | "summarizing"
  | "done"
  | "error";

export interface PreviousVersion {
  transcriptPath?: string;
  summaryPath?: string;
  summaryMarkdown?: string;
  participants?: ParticipantData[];
  embeddingsPath?: string;
  savedAt?: number;
}

export interface MeetingData {
  id: string;
  title?: string;
  date?: string;
  duration?: string;
  audioPath?: string;
  status?: MeetingStatus | string;
  participants?: ParticipantData[];
  summaryMarkdown?: string;
  transcriptPath?: string;
  summaryPath?: string;
  embeddingsPath?: string;
  errorMessage?: string;
  folderId?: string;
  notes?: string;
  captures?: MeetingCapture[];
  transcribedLocally?: boolean;
  summaryError?: string;
  source?: string;
  cloudRecordingId?: string;
  userRequestedProcessing?: boolean;
  recordingType?: string;
  audioLayout?: string;
  autoTitleFrom?: string;
  numSpeakers?: number;
  pendingRetries?: number;
  nextRetryAt?: number;
  transcriptUpdatedAt?: number;
  accountUid?: string;
  syncedUpdatedAt?: number;
  previousVersion?: PreviousVersion;
}

export interface FolderData {
  id: string;
  name: string;
  accountUid?: string;
}
