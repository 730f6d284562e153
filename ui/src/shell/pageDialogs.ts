// What the shell asks of a page when it has no desktop of its own (the
// browser over the loopback bridge): message dialogs, which the page shows
// with its own modal and answers with a command, and notifications, which it
// shows as a toast. These are the plain rules: reading the events' payloads
// and the buttons' texts.

/** Backend events and the answer command (see shell/headless.hpp). */
export const pageDialogEvent = "shell-dialog";
export const pageDialogClosedEvent = "shell-dialog-closed";
export const pageNotificationEvent = "shell-notification";
export const answerPageDialogCommand = "answer_shell_dialog";
/** The dialogs already waiting for this window (sent before the page listened). */
export const pendingPageDialogsCommand = "pending_shell_dialogs";

export type PageDialogKind = "info" | "warning" | "error";

export interface PageDialog {
  id: number;
  title: string;
  message: string;
  kind: PageDialogKind;
  /** The button that answers yes/OK. */
  confirmLabel: string;
  /** The button that answers no/cancel; null for a message with OK only. */
  cancelLabel: string | null;
}

export interface PageNotification {
  title: string;
  body: string;
}

/** How long a toast stays before it leaves by itself. */
export const toastDurationMs = 8000;
/** The most toasts shown at once; older ones make room. */
export const maxToasts = 3;

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

/**
 * The dialog an event carries, or null for a payload of another shape. The
 * buttons' texts follow the desktop's: はい/いいえ, OK/キャンセル, or the
 * caller's own labels.
 */
export function readPageDialog(payload: unknown): PageDialog | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.id !== "number" || !Number.isSafeInteger(p.id) || p.id < 0) return null;
  const message = text(p.message);
  if (message === null) return null;
  const kind: PageDialogKind = p.kind === "warning" || p.kind === "error" ? p.kind : "info";
  const buttons = p.buttons === "yes_no" || p.buttons === "ok_cancel" ? p.buttons : "ok";
  const ownOk = text(p.okLabel);
  const ownCancel = text(p.cancelLabel);
  let confirmLabel = ownOk ?? "OK";
  let cancelLabel: string | null = ownCancel ?? "キャンセル";
  if (buttons === "yes_no" && ownOk === null && ownCancel === null) {
    confirmLabel = "はい";
    cancelLabel = "いいえ";
  }
  if (buttons === "ok") cancelLabel = null;
  return { id: p.id, title: text(p.title) ?? "", message, kind, confirmLabel, cancelLabel };
}

/** The id a closed event names, or null. */
export function readClosedDialogId(payload: unknown): number | null {
  if (typeof payload !== "object" || payload === null) return null;
  const id = (payload as Record<string, unknown>).id;
  return typeof id === "number" ? id : null;
}

/** The notification an event carries, or null when it has nothing to show. */
export function readPageNotification(payload: unknown): PageNotification | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const title = text(p.title) ?? "";
  const body = text(p.body) ?? "";
  if (title === "" && body === "") return null;
  return { title, body };
}
