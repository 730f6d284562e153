// Without a desktop of its own (the browser over the loopback bridge), the
// shell asks its message dialogs of the page and hands it the notifications
// no notification server shows. This host shows the dialogs one at a time
// with the application's modal and answers each with the button chosen
// (Escape answers the cancel), and shows notifications as small toasts that
// leave by themselves. A desktop window has real dialogs and notifications,
// so there it does not listen at all.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import * as shell from "../shell";
import {
  answerPageDialogCommand,
  maxToasts,
  pageDialogClosedEvent,
  pageDialogEvent,
  pageNotificationEvent,
  pendingPageDialogsCommand,
  readClosedDialogId,
  readPageDialog,
  readPageNotification,
  toastDurationMs,
  type PageDialog,
  type PageNotification,
} from "../shell/pageDialogs";
import { CloseIcon } from "../icons";
import { Modal } from "./Modal";
import "./shellPageDialogs.css";

interface Toast extends PageNotification {
  serial: number;
}

export function ShellPageDialogs() {
  const [dialogs, setDialogs] = useState<PageDialog[]>([]);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const serial = useRef(0);

  useEffect(() => {
    if (shell.currentTransport().kind === "native") return;
    let live = true;
    const unlisten: shell.UnlistenFn[] = [];
    const keep = (p: Promise<shell.UnlistenFn>) =>
      p.then(
        (u) => (live ? unlisten.push(u) : u()),
        (err) => console.warn("cannot listen for the shell's dialogs:", err),
      );
    const add = (payload: unknown) => {
      const dialog = readPageDialog(payload);
      if (dialog) setDialogs((d) => (d.some((x) => x.id === dialog.id) ? d : [...d, dialog]));
    };
    const asking = keep(shell.listen(pageDialogEvent, ({ payload }) => add(payload)));
    // A dialog sent before this page listened (while it loaded) waits all the same.
    void asking.then(() =>
      shell.invoke<unknown>(pendingPageDialogsCommand).then(
        (waiting) => live && Array.isArray(waiting) && waiting.forEach(add),
        (err) => console.warn("cannot read the shell's waiting dialogs:", err),
      ),
    );
    keep(
      shell.listen(pageDialogClosedEvent, ({ payload }) => {
        const id = readClosedDialogId(payload);
        if (id !== null) setDialogs((d) => d.filter((x) => x.id !== id));
      }),
    );
    keep(
      shell.listen(pageNotificationEvent, ({ payload }) => {
        const note = readPageNotification(payload);
        if (!note) return;
        serial.current += 1;
        const toast = { ...note, serial: serial.current };
        setToasts((t) => [...t, toast].slice(-maxToasts));
      }),
    );
    return () => {
      live = false;
      for (const u of unlisten) u();
    };
  }, []);

  const answer = useCallback((dialog: PageDialog, confirmed: boolean) => {
    setDialogs((d) => d.filter((x) => x.id !== dialog.id));
    // The dialog may already be gone (answered in another tab, or cancelled).
    shell.invoke(answerPageDialogCommand, { id: dialog.id, confirmed }).catch((err) => {
      console.warn("the dialog's answer was not taken:", err);
    });
  }, []);

  const dismiss = useCallback((serialNo: number) => {
    setToasts((t) => t.filter((x) => x.serial !== serialNo));
  }, []);

  return (
    <>
      {dialogs.length > 0 && <PageDialogCard key={dialogs[0].id} dialog={dialogs[0]} onAnswer={answer} />}
      {toasts.length > 0 && (
        <div className="shell-toasts" aria-live="polite">
          {toasts.map((t) => (
            <ShellToast key={t.serial} toast={t} onDismiss={dismiss} />
          ))}
        </div>
      )}
    </>
  );
}

// The modal's own opening rule puts the focus on the first button: the cancel
// of a question, so a stray Enter answers "no" and keeps what it asks about
// (a discard, a deletion), or the only button of a message.
function PageDialogCard({ dialog, onAnswer }: { dialog: PageDialog; onAnswer: (d: PageDialog, yes: boolean) => void }) {
  const titleId = useId();
  const heading = dialog.title !== "" ? dialog.title : dialog.message;
  return (
    <Modal labelledBy={titleId} className="shell-dialog" onEscape={() => onAnswer(dialog, false)}>
      <h2 id={titleId} className="modal-title">
        {heading}
      </h2>
      {dialog.title !== "" && <p className="modal-text shell-dialog__message">{dialog.message}</p>}
      <div className="modal-actions">
        {dialog.cancelLabel !== null && (
          <button type="button" className="btn btn--secondary" onClick={() => onAnswer(dialog, false)}>
            {dialog.cancelLabel}
          </button>
        )}
        <button type="button" className="btn btn--primary" onClick={() => onAnswer(dialog, true)}>
          {dialog.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

function ShellToast({ toast, onDismiss }: { toast: Toast; onDismiss: (serial: number) => void }) {
  useEffect(() => {
    const t = setTimeout(() => onDismiss(toast.serial), toastDurationMs);
    return () => clearTimeout(t);
  }, [toast.serial, onDismiss]);
  return (
    <div className="shell-toast animate-toast-in" role="status">
      <div className="shell-toast__text">
        {toast.title !== "" && <p className="shell-toast__title">{toast.title}</p>}
        {toast.body !== "" && <p className="shell-toast__body">{toast.body}</p>}
      </div>
      <button type="button" className="shell-toast__close" aria-label="閉じる" onClick={() => onDismiss(toast.serial)}>
        <CloseIcon width={12} height={12} />
      </button>
    </div>
  );
}
