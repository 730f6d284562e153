// Building blocks of the integrations section: service rows, section
// headers, information dialogs with numbered steps and notes, and copy fields.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { copyText } from "../rules/failureWording";
import { Modal } from "../components/Modal";

export const COPIED_MS = 2000;

function InfoButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" className="info-btn" aria-label={label} onClick={onClick}>
      i
    </button>
  );
}

export interface SectionHeaderProps {
  title: string;
  description: ReactNode;
  onInfo?: () => void;
}

export function SectionHeader({ title, description, onInfo }: SectionHeaderProps) {
  return (
    <header className="integration-header">
      <h3 className="integration-header__title">
        {title}
        {onInfo ? <InfoButton label={`${title}について`} onClick={onInfo} /> : null}
      </h3>
      <p className="integration-header__text">{description}</p>
    </header>
  );
}

export interface ServiceRowProps {
  name: string;
  onInfo?: () => void;
  pill?: ReactNode;
  description: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
  testId?: string;
}

export function ServiceRow({ name, onInfo, pill, description, action, children, testId }: ServiceRowProps) {
  return (
    <div className="service-row" data-testid={testId}>
      <div className="settings-row__main">
        <div className="settings-row__text">
          <div className="settings-row__title service-row__name">
            <span>{name}</span>
            {onInfo ? <InfoButton label={`${name}について`} onClick={onInfo} /> : null}
            {pill ? <span className="status-pill">{pill}</span> : null}
          </div>
          <div className="settings-row__desc">{description}</div>
        </div>
        {action ? <div className="settings-row__control">{action}</div> : null}
      </div>
      {children ? <div className="service-row__extra">{children}</div> : null}
    </div>
  );
}

let dialogSeq = 0;

export function InfoDialog({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const id = useRef(`info-dialog-${++dialogSeq}`).current;
  return (
    <Modal labelledBy={id} dismissOnBackdrop onEscape={onClose} className="info-dialog">
      <div className="info-dialog__head">
        <h2 id={id} className="modal-title">
          {title}
        </h2>
        <button type="button" className="icon-btn" aria-label="閉じる" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="info-dialog__body">{children}</div>
    </Modal>
  );
}

export function Steps({ items }: { items: ReactNode[] }) {
  return (
    <ol className="stack-list info-steps">
      {items.map((item, i) => (
        <li key={i} className="info-steps__item">
          <span className="step-num">{i + 1}</span>
          <span className="info-steps__text">{item}</span>
        </li>
      ))}
    </ol>
  );
}

export function Note({ children }: { children: ReactNode }) {
  return <div className="info-note">{children}</div>;
}

/** A "copied" mark that clears itself after two seconds. */
export function useCopied(): [boolean, (text: string) => Promise<boolean>] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async (text: string) => {
    const ok = await copyText(text);
    if (ok) {
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    }
    return ok;
  };
  return [copied, copy];
}

export function CopyField({ label, value }: { label: string; value: string }) {
  const [copied, copy] = useCopied();
  return (
    <div className="copy-field">
      <div className="copy-field__label">{label}</div>
      <div className="copy-field__row">
        <code className="copy-field__value">{value}</code>
        <button type="button" className="btn btn--secondary btn--small" onClick={() => void copy(value)}>
          {copied ? "コピーしました" : "コピー"}
        </button>
      </div>
    </div>
  );
}
