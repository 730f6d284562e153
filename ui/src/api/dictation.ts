// Typed calls of the backend's dictation commands. Everything goes through
// the shell facade; the microphone commands are shared with recording.
import { invoke } from "../shell";

export type Accessibility = "granted" | "needed" | "unknown";

export interface DictationSettings {
  enabled: boolean;
  /** "fn" or "right_option"; an older stored name may still come back. */
  hotkey: string;
  sound: boolean;
}

export interface DictationStatus {
  supported: boolean;
  active: boolean;
  accessibility: Accessibility;
  listeningForKey: boolean;
  globeKeyBusy: boolean;
}

export const dictationGetSettings = () => invoke<DictationSettings>("dictation_get_settings");
export const dictationStatus = () => invoke<DictationStatus>("dictation_status");
export const dictationSetEnabled = (enabled: boolean) => invoke<null>("dictation_set_enabled", { enabled });
export const dictationSetHotkey = (hotkey: string) => invoke<null>("dictation_set_hotkey", { hotkey });
export const dictationSetSound = (enabled: boolean) => invoke<null>("dictation_set_sound", { enabled });
export const dictationSetToken = (token: string | null) => invoke<null>("dictation_set_token", { token });
export const dictationSetActive = (active: boolean, serverFlag: boolean) =>
  invoke<DictationStatus>("dictation_set_active", { active, serverFlag });
export const dictationAccessibilityGranted = () => invoke<boolean>("dictation_accessibility_granted");
export const dictationRequestAccessibility = () => invoke<boolean>("dictation_request_accessibility");
export const dictationOpenKeyboardSettings = () => invoke<null>("dictation_open_keyboard_settings");
export const dictationOpenAccessibilitySettings = () => invoke<null>("dictation_open_accessibility_settings");

export { micPermissionStatus, openMicSettings, requestMicPermission } from "./recording";
