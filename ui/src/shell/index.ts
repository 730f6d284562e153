// The shell facade: the only way UI code reaches the backend and the window
// it runs in. It works the same over the native window's message handler, the
// loopback bridge and the in-memory fake backend.
import { fileDropEvent, shellCommands as sc } from "./commands";
import { selectTransport } from "./select";
import type { Severed, Transport } from "./transport";

export type { Severed, Transport } from "./transport";
export { UploadRefused } from "./transport";
export { FakeBackend } from "./fake";
export type { FakeCall, FakeEvent, FakeHandler, FakeUpdate } from "./fake";

let active: Transport | null = null;

function transport(): Transport {
  if (active === null) active = selectTransport(window);
  return active;
}

/** Replaces the transport (component tests install a fake backend's window). */
export function installTransport(next: Transport): void {
  active = next;
}

/** The transport in use, chosen on first use. */
export function currentTransport(): Transport {
  return transport();
}

/**
 * Why this page cannot reach the program, or null while it can: a browser
 * tab that came without the launch secret or whose secret the program no
 * longer takes ("secret"), or whose program has ended ("ended").
 */
export function pageSevered(): Severed | null {
  return transport().severed?.() ?? null;
}

/** Calls `cb` when the page becomes severed; returns the unwatch. */
export function watchPageSevered(cb: () => void): () => void {
  return transport().watchSevered?.(cb) ?? (() => {});
}

// ---- commands and events -------------------------------------------------

/** Calls a backend command. Rejects with the command's message text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

/** Listens to one event; resolves once the listener is in place. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  let active = true;
  const unsubscribe = await transport().subscribe((name, payload) => {
    if (active && name === event) handler({ event: name, payload: payload as T });
  });
  return () => {
    active = false;
    unsubscribe();
  };
}

/** Sends an event to every window. */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return transport().emit(event, payload, null);
}

/** Sends an event to the window with the given label only. */
export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return transport().emit(event, payload, target);
}

// ---- the current window --------------------------------------------------

export interface CurrentWindow {
  readonly label: string;
  hide(): Promise<void>;
  close(): Promise<void>;
}

/** The window this page runs in. Throws when its label cannot be read. */
export function getCurrentWindow(): CurrentWindow {
  const { label } = transport();
  if (label === null) throw new Error("the window label cannot be read");
  return {
    label,
    hide: async () => {
      await invoke(sc.windowHide);
    },
    close: async () => {
      await invoke(sc.windowClose);
    },
  };
}

// ---- dialogs ---------------------------------------------------------------

export type DialogKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
}

export interface ConfirmOptions extends MessageOptions {
  cancelLabel?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** A yes/no question; true for yes. */
export async function ask(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return (await invoke(sc.dialogAsk, { message, ...options })) === true;
}

/** An ok/cancel question; true for ok. */
export async function confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return (await invoke(sc.dialogConfirm, { message, ...options })) === true;
}

/** A message with one button. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke(sc.dialogMessage, { message: text, ...options });
}

/** The open-file dialog: the chosen path (paths with `multiple`), or null when cancelled. */
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return (await invoke<string | string[] | null>(sc.dialogOpen, { ...options })) ?? null;
}

/** The save-file dialog: the chosen path, or null when cancelled. */
export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return (await invoke<string | null>(sc.dialogSave, { ...options })) ?? null;
}

// ---- opener ----------------------------------------------------------------

/**
 * Opens a web address in the user's browser. The backend's command decides
 * whether the address may be opened at all (it refuses anything but web and
 * mail addresses, with a text); in a browser tab there is no desktop opener
 * behind it, so the page then opens the address itself in a new tab.
 */
export async function openUrl(url: string): Promise<void> {
  if (transport().kind !== "loopback") {
    await invoke(sc.openerOpenUrl, { url });
    return;
  }
  // The tab is opened at once, while the click still counts as the user's
  // (one opened after the backend's answer is blocked as a pop-up), without a
  // way back to this page, and closed again when the address is refused.
  const tab = window.open("", "_blank");
  if (tab) tab.opener = null;
  try {
    await invoke(sc.openerOpenUrl, { url });
  } catch (err) {
    tab?.close();
    throw err;
  }
  if (tab) tab.location.href = url;
  else window.open(url, "_blank", "noopener,noreferrer");
}

/** Shows a file in its folder in the file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke(sc.openerRevealItem, { path });
}

// ---- application, updater, process ----------------------------------------

/** The application's version text. */
export function getVersion(): Promise<string> {
  return invoke<string>(sc.appVersion);
}

export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** Downloads and installs this update; the application restarts later by its own call. */
  downloadAndInstall(): Promise<void>;
}

interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** Asks the updater for a newer version; null when there is none. */
export async function check(): Promise<Update | null> {
  const info = await invoke<UpdateInfo | null>(sc.updaterCheck);
  if (info === null || info === undefined) return null;
  return {
    version: info.version,
    currentVersion: info.currentVersion,
    date: info.date ?? null,
    body: info.body ?? null,
    downloadAndInstall: async () => {
      await invoke(sc.updaterDownloadAndInstall, { version: info.version });
    },
  };
}

/** The shell's own process restart. */
export async function relaunch(): Promise<void> {
  await invoke(sc.processRestart);
}

// ---- local files -----------------------------------------------------------

/** The address under which the page loads a local file (audio, screen stills). */
export function assetUrl(path: string): string {
  return transport().assetUrl(path);
}

/**
 * Whether the page chooses files itself: in a browser tab the program has no
 * file dialog to show, so the page offers its own file input and hands the
 * chosen file over with `uploadFile`.
 */
export function choosesFilesInPage(): boolean {
  return typeof transport().upload === "function";
}

/** Hands a file chosen in the page to the program; resolves with the path of the copy it keeps. */
export async function uploadFile(file: File): Promise<string> {
  const t = transport();
  if (typeof t.upload !== "function") throw "files are chosen through the program's dialog here";
  return t.upload(file, file.name);
}

export interface FileDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  /** Paths of the dragged files, where the platform provides them. */
  paths: string[];
}

/** Reports files dragged onto this window and dropped on it. */
export function onFileDrop(handler: (e: FileDropEvent) => void): Promise<UnlistenFn> {
  return listen<Partial<FileDropEvent> | null>(fileDropEvent, ({ payload }) => {
    const type = payload?.type;
    if (type !== "enter" && type !== "over" && type !== "drop" && type !== "leave") return;
    const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === "string") : [];
    handler({ type, paths });
  });
}
