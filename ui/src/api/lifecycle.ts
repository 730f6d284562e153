// Typed calls of the backend commands the main window's controller uses for
// meeting records, folders, settings, speakers, summaries, notifications and
// compression. Everything goes through the shell facade.
import { invoke } from "../shell";
import type { FolderData, MeetingData } from "../rules/types";
import type { SummaryOrigin, SummaryResult } from "./processing";

export type AppSettings = Record<string, unknown>;

export interface AudioCleanupResult {
  deleted_count: number;
  freed_bytes: number;
}

export type SummarizeResult = SummaryResult;

export type FinishKind = "done" | "failed" | "summary_failed";

export const loadMeetings = () => invoke<MeetingData[]>("load_meetings");
export const saveMeetings = (meetings: MeetingData[]) => invoke<void>("save_meetings", { meetings });
export const loadFolders = () => invoke<FolderData[]>("load_folders");
export const saveFolders = (folders: FolderData[]) => invoke<void>("save_folders", { folders });
export const saveTranscript = (path: string, content: string) => invoke<void>("save_transcript", { path, content });
export const saveSummary = (path: string, content: string) => invoke<void>("save_summary", { path, content });
export const loadSettings = () => invoke<AppSettings>("load_settings");
export const saveSettings = (settings: AppSettings) => invoke<void>("save_settings", { settings });
export const cleanupOldAudio = (olderThanDays: number) =>
  invoke<AudioCleanupResult>("cleanup_old_audio", { olderThanDays });
export const getDataDir = () => invoke<string>("get_data_dir");
export const setProcessingCount = (count: number) => invoke<void>("set_processing_count", { count });
export const deleteMeetingFiles = (paths: string[], keepPaths: string[]) =>
  invoke<number>("delete_meeting_files", { paths, keepPaths });
export const deleteCaptureFiles = (paths: string[]) => invoke<number>("delete_capture_files", { paths });
export const recoverRecording = (audioPath: string) => invoke<string>("recover_recording", { audioPath });
export const recordingSpoolExists = (audioPath: string) => invoke<boolean>("recording_spool_exists", { audioPath });
export const fileExists = (path: string) => invoke<boolean>("file_exists", { path });
export const wasMicRestartLaunch = () => invoke<boolean>("was_mic_restart_launch");

/** What the other windows were last told of the running recording (the mini bar reads it too). */
export interface RecordingNotification {
  recording: boolean;
  startedAt: number | null;
  source: "system" | "mic" | null;
  numSpeakers: number | null;
}

/** The recording state the main window last reported; after a reload, what is still running. */
export const getRecordingState = () => invoke<RecordingNotification | null>("get_recording_state");
export const recordAppEvent = (kind: string, detail: Record<string, unknown>) =>
  invoke<void>("record_app_event", { kind, detail });
export const mapSpeakerLabels = (oldEmbeddingsPath: string, newEmbeddingsPath: string) =>
  invoke<Record<string, string>>("map_speaker_labels", { oldEmbeddingsPath, newEmbeddingsPath });
/** With `meetingId`, the samples of one transcription of that meeting are added once however often this is sent. */
export const saveSpeakerProfiles = (speakerMapJson: string, embeddingsPath: string, meetingId?: string) =>
  invoke<void>("save_speaker_profiles", withMeeting({ speakerMapJson, embeddingsPath }, meetingId));
/** With `meetingId` (and where it was started) the program carries it for the main window until a page claims its outcome. */
export const summarizeTranscript = (
  transcriptPath: string,
  speakerMapJson: string,
  participants: string,
  meetingId?: string,
  origin?: SummaryOrigin,
) =>
  invoke<SummarizeResult>(
    "summarize_transcript",
    withMeeting({ transcriptPath, speakerMapJson, participants, ...(origin ? { origin } : {}) }, meetingId),
  );
// A summary's follow-ups (its title, its Slack notice, its desktop notice, its
// compression) name their meeting: while the program holds that meeting's
// summary (or keeps what a page released of it), it makes each once, and
// answers a follow-up already begun for it with null, doing nothing. What
// follows a failed transcription (its desktop notice, the Slack notice of a
// meeting the service could not take in time, the iCloud give-up line) names
// its meeting and the step "transcription": made once for that transcription's
// outcome, whatever a summary of the meeting had begun. A call without a
// meeting is made every time.
export const generateMeetingTitle = (summary: string, meetingId?: string) =>
  invoke<string | null>("generate_meeting_title", withMeeting({ summary }, meetingId));
export const sendNotification = (summary: string, audioPath: string, meetingTitle: string | null, meetingId?: string, step?: FollowedStep) =>
  invoke<void>("send_notification", withMeeting({ summary, audioPath, meetingTitle }, meetingId, step));
export const notifyMeetingFinished = (title: string, kind: FinishKind, actionItems: number, meetingId?: string, step?: FollowedStep) =>
  invoke<void>("notify_meeting_finished", withMeeting({ title, kind, actionItems }, meetingId, step));
export const compressFinishedAudio = (audioPath: string, meetingId?: string) =>
  invoke<string | null>("compress_finished_audio", withMeeting({ audioPath }, meetingId));
/** A line in the iCloud client's log. */
export const cloudkitLogReact = (msg: string, meetingId?: string, step?: FollowedStep) =>
  invoke<void>("cloudkit_log_react", withMeeting({ msg }, meetingId, step));

/** The outcome a meeting's follow-up follows: its summary's unless said. */
export type FollowedStep = "summary" | "transcription";

// A call without a meeting goes exactly as it always did.
function withMeeting(args: Record<string, unknown>, meetingId: string | undefined, step?: FollowedStep): Record<string, unknown> {
  if (!meetingId) return args;
  return step ? { ...args, meetingId, step } : { ...args, meetingId };
}
