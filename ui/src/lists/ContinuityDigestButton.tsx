// "前回の続き": the open promises of the last three meetings and the latest
// decisions of a project, behind a button that opens them in a dialog.
import { useId, useState } from "react";
import { Modal } from "../components/Modal";
import { CheckIcon, CloseIcon } from "../icons";
import { meetingLabel, olderPromises, recentPromises, type ContinuityDigest, type OpenPromise } from "./continuity";
import "./project.css";

export const DIGEST_DECISIONS_SHOWN = 8;

export interface ContinuityDigestButtonProps {
  digest: ContinuityDigest;
  onSelectMeeting?: (id: string) => void;
  onClosePromise?: (promise: OpenPromise) => void;
}

/** The round "完了にする" button of a promise. */
export function CloseCircle({ onClick, label = "完了にする" }: { onClick: () => void; label?: string }) {
  return (
    <button type="button" className="check-circle" aria-label={label} title={label} onClick={onClick}>
      <CheckIcon width={11} height={11} />
    </button>
  );
}

export function ContinuityDigestButton({ digest, onSelectMeeting, onClosePromise }: ContinuityDigestButtonProps) {
  const [open, setOpen] = useState(false);
  const titleId = useId();
  const recent = recentPromises(digest);
  const older = olderPromises(digest);
  const startOf = new Map(digest.log.map((e) => [e.meeting.id, e.start]));

  if (!digest.latest) {
    return <div className="digest-empty">前回の続きは、会議が溜まるとここに出ます</div>;
  }
  const pick = (id: string) => {
    setOpen(false);
    onSelectMeeting?.(id);
  };
  return (
    <>
      <button type="button" className="digest-button" onClick={() => setOpen(true)}>
        <span className="digest-button__title">前回の続き</span>
        <span className="digest-button__counts">
          未完了の約束 {recent.length} · 決定 {digest.decisions.length}
        </span>
      </button>
      {open ? (
        <Modal labelledBy={titleId} className="digest-dialog" dismissOnBackdrop onEscape={() => setOpen(false)}>
          <div className="digest-dialog__head">
            <div>
              <h2 id={titleId} className="modal-title">
                前回の続き
              </h2>
              <p className="digest-dialog__sub">
                直近3回の会議の未完了 {recent.length} · 決定 {digest.decisions.length}
              </p>
            </div>
            <button type="button" className="icon-btn" aria-label="閉じる" title="閉じる" onClick={() => setOpen(false)}>
              <CloseIcon width={14} height={14} />
            </button>
          </div>
          <div className="digest-dialog__body">
            <h3 className="digest-dialog__section">未完了の約束</h3>
            {recent.length === 0 ? (
              <p className="digest-dialog__none">開いている約束はありません</p>
            ) : (
              <ul className="promise-list">
                {recent.map((p) => (
                  <li key={`${p.meetingId}:${p.lineIndex}`} className="promise">
                    {onClosePromise ? <CloseCircle onClick={() => onClosePromise(p)} /> : null}
                    <button type="button" className="promise__text" onClick={() => pick(p.meetingId)}>
                      <span className="promise__title">{p.title}</span>
                      <span className="promise__sub">
                        {p.assignee} · {meetingLabel(startOf.get(p.meetingId) ?? null)}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {older.length > 0 ? (
              <p className="digest-dialog__older">これより前に {older.length} 件あります (プロジェクトの画面で見られます)</p>
            ) : null}
            <h3 className="digest-dialog__section">直近の決定</h3>
            {digest.decisions.length === 0 ? (
              <p className="digest-dialog__none">決定はまだありません</p>
            ) : (
              <ul className="decision-list">
                {digest.decisions.slice(0, DIGEST_DECISIONS_SHOWN).map((d, i) => (
                  <li key={`${d.meetingId}:${i}`}>
                    <button type="button" className="decision" onClick={() => pick(d.meetingId)}>
                      <span className="decision__text">{d.text}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </Modal>
      ) : null}
    </>
  );
}
