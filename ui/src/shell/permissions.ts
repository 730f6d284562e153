// Which of the shell's own commands each window may use. The program's own
// commands are open to every window but the few below; the backend enforces
// these tables, and the fake backend applies the same ones so component tests
// catch a view that reaches for something its window is not granted.
import { isShellCommand, shellCommands as sc } from "./commands";

const appWindows: readonly string[] = [
  sc.appVersion,
  sc.dialogAsk,
  sc.dialogConfirm,
  sc.dialogMessage,
  sc.dialogOpen,
  sc.dialogSave,
  sc.eventEmit,
  sc.eventEmitTo,
  sc.openerOpenUrl,
  sc.openerRevealItem,
  sc.processRestart,
  sc.updaterCheck,
  sc.updaterDownloadAndInstall,
];

export const windowPermissions: Readonly<Record<string, ReadonlySet<string>>> = {
  main: new Set(appWindows),
  // The floating recorder hides itself; the meeting prompt closes itself.
  "mini-recording": new Set([...appWindows, sc.windowHide]),
  "meeting-prompt": new Set([...appWindows, sc.windowClose]),
  // The dictation overlay only listens.
  "dictation-overlay": new Set<string>(),
};

/** The program's commands that only some windows may use: the main window's page alone takes over the steps the program carries. */
const programCommandWindows: Readonly<Record<string, readonly string[]>> = {
  list_transcriptions: ["main"],
  claim_transcription: ["main"],
  release_transcription: ["main"],
};

export function mayInvoke(label: string | null, cmd: string): boolean {
  if (Object.hasOwn(programCommandWindows, cmd)) return label !== null && programCommandWindows[cmd].includes(label);
  if (!isShellCommand(cmd)) return true;
  if (label === null || !Object.hasOwn(windowPermissions, label)) return false;
  return windowPermissions[label].has(cmd);
}

export function mayEmit(label: string | null, to: string | null): boolean {
  return mayInvoke(label, to === null ? sc.eventEmit : sc.eventEmitTo);
}
