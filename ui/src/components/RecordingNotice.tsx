// A recorder problem explained in plain words, above everything else. The
// dialog takes the focus, keeps Tab among its buttons, and Escape answers
// with the primary button. A recommended secondary button is drawn as the
// main one and comes last.
import { useEffect, useId, useRef } from "react";
import { AlertIcon } from "../icons";
import { useFocusTrap } from "./focusTrap";
import "./dialogs.css";
import "./recordingDialogs.css";

export interface RecordingNoticeProps {
  title: string;
  lead: string;
  steps?: readonly string[];
  note?: string;
  primaryLabel: string;
  secondaryLabel?: string;
  recommendSecondary?: boolean;
  onPrimary: () => void;
  onSecondary?: () => void;
}

export function RecordingNotice(props: RecordingNoticeProps) {
  const titleId = useId();
  const cardRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    cardRef.current?.focus();
  }, []);

  useFocusTrap(cardRef, props.onPrimary);

  const hasSecondary = props.secondaryLabel !== undefined && props.onSecondary !== undefined;
  const recommended = hasSecondary && props.recommendSecondary;
  const primary = (
    <button
      key="primary"
      type="button"
      className={`btn ${recommended ? "btn--secondary" : "btn--primary"}`}
      onClick={props.onPrimary}
    >
      {props.primaryLabel}
    </button>
  );
  const secondary = hasSecondary ? (
    <button
      key="secondary"
      type="button"
      className={`btn ${recommended ? "btn--primary" : "btn--secondary"}`}
      onClick={props.onSecondary}
    >
      {props.secondaryLabel}
    </button>
  ) : null;

  return (
    <div className="modal-backdrop recording-notice-backdrop animate-notice-backdrop titlebar-no-drag" data-modal-overlay="">
      <div
        ref={cardRef}
        className="modal-card animate-card-in recording-notice"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="recording-notice__head">
          <span className="recording-notice__mark" aria-hidden="true">
            <AlertIcon width={18} height={18} />
          </span>
          <h2 id={titleId} className="modal-title">
            {props.title}
          </h2>
        </div>
        <div className="recording-notice__body">
          <p className="modal-text">{props.lead}</p>
          {props.steps && props.steps.length > 0 && (
            <section className="recording-notice__steps">
              <h3 className="recording-notice__steps-title">どうすればよいか</h3>
              <ol>
                {props.steps.map((s) => (
                  <li key={s}>{s}</li>
                ))}
              </ol>
            </section>
          )}
          {props.note && <p className="recording-notice__note">{props.note}</p>}
        </div>
        <div className="modal-actions recording-notice__actions">
          {recommended ? [primary, secondary] : [secondary, primary]}
        </div>
      </div>
    </div>
  );
}
