// The microphone guidance on screen: a modal with a 🎤 mark for the states
// that wait for the user, a small strip at the top centre for the ones that
// only say what is going on.
import { useId } from "react";
import { Modal } from "../components/Modal";
import { panelText, type PanelButton, type PanelState } from "./rules";
import "./micPermission.css";

export interface MicPermissionPanelProps {
  panel: PanelState;
  supportEmail: string;
  onClose: () => void;
  onAllow: () => void;
  onRestart: () => void;
  onStartPending: () => void;
  onOpenSettings: () => void;
}

export function MicPermissionPanel({ panel, supportEmail, ...on }: MicPermissionPanelProps) {
  const titleId = useId();
  const text = panelText(panel, supportEmail);
  const act: Record<PanelButton["action"], () => void> = {
    close: on.onClose,
    allow: on.onAllow,
    restart: on.onRestart,
    start_pending: on.onStartPending,
    open_settings: on.onOpenSettings,
  };
  const buttons = text.buttons.map((b) => (
    <button
      key={b.action}
      type="button"
      className={`btn ${b.primary ? "btn--primary" : text.strip ? "btn--ghost" : "btn--secondary"}`}
      disabled={b.action === "allow" && panel.working === true}
      autoFocus={b.primary}
      onClick={act[b.action]}
    >
      {b.label}
    </button>
  ));

  if (text.strip) {
    return (
      <div className="mic-strip titlebar-no-drag" role="status" data-mic-panel={panel.kind}>
        <span className="mic-strip__mark" aria-hidden="true">
          🎤
        </span>
        <span className="mic-strip__title">{text.title}</span>
        {buttons}
      </div>
    );
  }
  return (
    <Modal labelledBy={titleId} className="mic-panel">
      <div data-mic-panel={panel.kind} className="mic-panel__content">
        <span className="mic-panel__mark" aria-hidden="true">
          🎤
        </span>
        <h2 id={titleId} className="modal-title mic-panel__title">
          {text.title}
        </h2>
        {text.body && <p className="modal-text mic-panel__body">{text.body}</p>}
        {buttons.length > 0 && <div className="modal-actions">{buttons}</div>}
      </div>
    </Modal>
  );
}
