// What changed since the version the user last saw.
import { useId } from "react";
import { Modal } from "./Modal";
import type { WhatsNewEntry } from "./whatsNew";

export interface WhatsNewDialogProps {
  version: string;
  features: readonly WhatsNewEntry[];
  onClose: () => void;
}

export function WhatsNewDialog({ version, features, onClose }: WhatsNewDialogProps) {
  const titleId = useId();
  return (
    <Modal labelledBy={titleId} className="whats-new" onEscape={onClose}>
      <div className="whats-new__caption">v{version} の新機能</div>
      <h2 id={titleId} className="modal-title">
        Quellonが進化しました
      </h2>
      <ul className="whats-new__list">
        {features.map((f, i) => (
          <li key={`${f.since}-${i}`} className="whats-new__item">
            <span className="whats-new__icon" aria-hidden="true">
              {f.icon}
            </span>
            <div className="whats-new__text">
              <div className="whats-new__title">{f.title}</div>
              <p className="whats-new__desc">{f.desc}</p>
            </div>
          </li>
        ))}
      </ul>
      <div className="modal-actions">
        <button type="button" className="btn btn--primary" onClick={onClose} autoFocus>
          使ってみる
        </button>
      </div>
    </Modal>
  );
}
