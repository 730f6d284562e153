// Typed calls of the backend's recording, screen-still and microphone
// permission commands. Everything goes through the shell facade.
import { invoke } from "../shell";

// File deletion and the reported recording state are shared with the meeting
// lifecycle; one wrapper serves both.
export { deleteCaptureFiles, deleteMeetingFiles, getRecordingState } from "./lifecycle";
import type { RecordingNotification } from "./lifecycle";
export type { RecordingNotification };

export type AudioSource = "system" | "mic";
export type SystemAudioState = "ok" | "stopped" | "failed";
export type RecorderHealth = "ok" | "exited" | "mic_stopped" | "mic_failed";

export interface StartRecordingResult {
  audioPath: string;
  audioLayout?: string | null;
  systemAudioState: SystemAudioState;
}

export interface MemoryStatus {
  totalGb: number;
  availableGb: number;
  lowMemMachine: boolean;
  lowAvailable: boolean;
}

export type MicStatus = "authorized" | "denied" | "restricted" | "notDetermined" | "unknown";

export interface MicRequestOutcome {
  result: string;
  ms: number;
  before: string;
}

export interface MicRestartNotice {
  due: boolean;
  pending: unknown;
}

export const startRecording = (audioSource: AudioSource) =>
  invoke<StartRecordingResult>("start_recording", { audioSource });
/** The WAV path of the stopped recording. */
export const stopRecording = () => invoke<string>("stop_recording");
export const recorderHealth = () => invoke<RecorderHealth>("recorder_health");
export const recordingSystemAudioFailed = () => invoke<SystemAudioState>("recording_system_audio_failed");
export const notifyRecordingState = (payload: RecordingNotification) =>
  invoke<void>("notify_recording_state", { payload });
export const captureScreen = () => invoke<string>("capture_screen");
export const getMemoryStatus = () => invoke<MemoryStatus>("get_memory_status");
export const openScreenCaptureSettings = () => invoke<void>("open_screen_capture_settings");
export const openMiniRecording = () => invoke<void>("open_mini_recording");
export const closeMiniRecording = () => invoke<void>("close_mini_recording");
export const showMainWindow = () => invoke<void>("show_main_window");
/**
 * Deletes recordings with their spools and derived files; `keepPaths` are
 * the recordings of the meetings that stay, whose files are never touched.
 */
export const logMeetingPromptEvent = (kind: string, detail: string) =>
  invoke<void>("log_meeting_prompt_event", { kind, detail });

export const micPermissionStatus = () => invoke<string>("mic_permission_status");
export const requestMicPermission = () => invoke<MicRequestOutcome>("request_mic_permission");
export const cancelMicRequest = () => invoke<void>("cancel_mic_request");
export const resetMicrophonePermission = () => invoke<void>("reset_microphone_permission");
export const canSelfRestartForMic = () => invoke<boolean>("can_self_restart_for_mic");
export const markSelfRestartForMic = (pending: unknown) => invoke<void>("mark_self_restart_for_mic", { pending });
export const takeMicRestartNotice = () => invoke<MicRestartNotice>("take_mic_restart_notice");
export const clearMicRestartNotice = () => invoke<void>("clear_mic_restart_notice");
export const micwatchSuppress = (minutes: number, status: string | null) =>
  invoke<void>("micwatch_suppress", { minutes, status });
export const openMicSettings = () => invoke<void>("open_mic_settings");
export const relaunchApp = () => invoke<void>("relaunch_app");
