// The dictation screens' rules without a window: the settings before the
// backend answers, the key choices and their labels, which accessibility and
// microphone states ask the user for something, and the setup steps.
import type { Accessibility, DictationSettings, DictationStatus } from "../api/dictation";

export const DEFAULT_DICTATION_SETTINGS: DictationSettings = { enabled: false, hotkey: "fn", sound: true };

export const HOTKEY_CHOICES = [
  { value: "fn", label: "右側の Ctrl" },
  { value: "right_option", label: "右側の Alt（AltGr）" },
] as const;

/** The chosen key's label; a key this screen does not offer reads as the first key. */
export function hotkeyLabel(hotkey: string): string {
  return HOTKEY_CHOICES.find((c) => c.value === hotkey)?.label ?? HOTKEY_CHOICES[0].label;
}

/** The settings as the backend sent them, read strictly; anything missing keeps its default. */
export function readSettings(raw: unknown): DictationSettings {
  const r = raw !== null && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  return {
    enabled: typeof r.enabled === "boolean" ? r.enabled : DEFAULT_DICTATION_SETTINGS.enabled,
    hotkey: typeof r.hotkey === "string" ? r.hotkey : DEFAULT_DICTATION_SETTINGS.hotkey,
    sound: typeof r.sound === "boolean" ? r.sound : DEFAULT_DICTATION_SETTINGS.sound,
  };
}

/** What the key tap is for, after the heading "アクセシビリティ". */
export const ACCESSIBILITY_PURPOSE = "：キーを受け取り、ほかのアプリに文を入れるため。";

/**
 * Told where the key tap cannot run: it needs an X11 display with XInput and
 * XTEST, which a session without a display or Wayland without XWayland lacks.
 * Nothing in the system's settings changes that, so no button goes with it.
 */
export const X11_SESSION_NEEDED = "音声入力には X11 のセッションが必要です。";

/** The accessibility state shown: what the status says while dictation runs, else unknown. */
export function shownAccessibility(status: DictationStatus | null): Accessibility {
  if (status?.active !== true) return "unknown";
  const a = status.accessibility;
  return a === "granted" || a === "needed" ? a : "unknown";
}

/** Microphone states that need nothing from the user (or cannot be told). */
export function micSettled(mic: string | null): boolean {
  return mic === null || mic === "authorized" || mic === "unknown";
}

/** The microphone answer that ends the repeated look: anything but a state still to be granted. */
export function micPollEnds(mic: string): boolean {
  return mic === "authorized" || mic === "unknown";
}

/** What the microphone prompt offers: the system's question, or the settings where it was refused. */
export function micAction(mic: string | null, forSetup: boolean): "allow" | "settings" {
  if (mic === "notDetermined") return "allow";
  if (forSetup && (mic === null || mic === "unknown")) return "allow";
  return "settings";
}

/** The microphone state after asking: granted, or whatever the status now says ("unknown" on failure). */
export function micAfterRequest(result: string | null): "authorized" | null {
  return result === "granted" ? "authorized" : null;
}

export type SetupStepId = "enable" | "permissions" | "globe" | "try";

export interface SetupStep {
  id: SetupStepId;
  number: number;
  done: boolean;
  locked: boolean;
}

export interface SetupInput {
  enabled: boolean;
  accessibility: Accessibility;
  mic: string | null;
  hotkey: string;
  globeKeyBusy: boolean;
  /** The globe key was busy at some moment while the page was shown. */
  globeSeenBusy: boolean;
  tryText: string;
}

/** The setup steps in order, numbered as shown. */
export function setupSteps(s: SetupInput): SetupStep[] {
  const permissionsDone = s.enabled && s.accessibility === "granted" && s.mic === "authorized";
  const steps: Omit<SetupStep, "number">[] = [
    { id: "enable", done: s.enabled, locked: false },
    { id: "permissions", done: permissionsDone, locked: !s.enabled },
  ];
  if (s.hotkey === "fn" && s.globeSeenBusy) steps.push({ id: "globe", done: !s.globeKeyBusy, locked: !permissionsDone });
  steps.push({ id: "try", done: s.tryText.trim() !== "", locked: !permissionsDone });
  return steps.map((step, i) => ({ ...step, number: i + 1 }));
}
