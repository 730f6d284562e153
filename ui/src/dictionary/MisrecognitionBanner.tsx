// Above a finished meeting's minutes: recurring misrecognitions the user can
// add to the dictionary.
import { useEffect, useRef, useState } from "react";
import { Modal } from "../components/Modal";
import type { MeetingData } from "../rules/types";
import { messageOf } from "../shell/transport";
import { countTermOccurrences, updateDictionaryTerm, type TermOccurrences } from "./api";
import { candidateKey, type Candidate } from "./candidates";
import { dismiss, forgetCached, scanForBanner, snoozedToday, snoozeForToday } from "./scan";
import "./dictionary.css";

export interface MisrecognitionBannerProps {
  meeting: MeetingData;
  /** Called after the dictionary changed, so the view can re-read what it shows. */
  onDictionaryChanged?: () => void;
}

interface Registered {
  key: string;
  wrong: string;
  correct: string;
  found?: TermOccurrences;
}

const TITLE = "より精度の高い議事録のために";

export function MisrecognitionBanner({ onDictionaryChanged }: MisrecognitionBannerProps) {
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [registered, setRegistered] = useState<Registered[]>([]);
  const [open, setOpen] = useState(false);
  const [snoozed, setSnoozed] = useState(() => snoozedToday());
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    scanForBanner().then(
      (found) => live.current && setCandidates(found),
      (err) => console.error("dict suggest scan failed", err),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const leave = (c: Candidate) => {
    forgetCached(c);
    setCandidates((cs) => cs.filter((x) => x !== c));
  };

  const register = async (c: Candidate) => {
    try {
      await updateDictionaryTerm(c.wrong, c.correct);
    } catch (err) {
      console.error("dictionary update failed", err);
      if (live.current) setError(messageOf(err));
      return;
    }
    const key = candidateKey(c.wrong, c.correct);
    setError(null);
    leave(c);
    setRegistered((rs) => [...rs, { key, wrong: c.wrong, correct: c.correct }]);
    onDictionaryChanged?.();
    countTermOccurrences(c.wrong).then(
      (found) => live.current && setRegistered((rs) => rs.map((r) => (r.key === key ? { ...r, found } : r))),
      (err) => console.error("count_term_occurrences failed:", err),
    );
  };

  const hide = () => {
    snoozeForToday();
    setSnoozed(true);
  };

  // The dialog stays until it is closed, even when its last candidate left.
  const bannerShown = (candidates.length > 0 || registered.length > 0) && !(snoozed && !open);
  if (!bannerShown && !open) return null;

  return (
    <>
      {bannerShown ? (
        <div className="dict-banner" role="region" aria-label={TITLE}>
          <span className="dict-banner__spark" aria-hidden="true" />
          <p className="dict-banner__text">
            <strong className="dict-banner__title">{TITLE}</strong>
            {" — 繰り返し出ている誤変換の候補が "}
            <strong className="dict-banner__count">{`${candidates.length}件`}</strong>
            {" あります"}
          </p>
          <button type="button" className="btn btn--secondary dict-small-btn" onClick={() => setOpen(true)}>
            確認する
          </button>
          <button type="button" className="icon-btn dict-banner__close" title="今日は表示しない" aria-label="今日は表示しない" onClick={hide}>
            ✕
          </button>
        </div>
      ) : null}
      {open ? (
        <CandidateDialog
          candidates={candidates}
          registered={registered}
          error={error}
          onRegister={(c) => void register(c)}
          onDismiss={(c) => {
            dismiss(c);
            leave(c);
          }}
          onClose={() => setOpen(false)}
        />
      ) : null}
    </>
  );
}

interface DialogProps {
  candidates: Candidate[];
  registered: Registered[];
  error: string | null;
  onRegister: (c: Candidate) => void;
  onDismiss: (c: Candidate) => void;
  onClose: () => void;
}

function CandidateDialog({ candidates, registered, error, onRegister, onDismiss, onClose }: DialogProps) {
  return (
    <Modal labelledBy="dict-dialog-title" className="dict-dialog" dismissOnBackdrop onEscape={onClose}>
      <h2 id="dict-dialog-title" className="modal-title">
        {TITLE}
      </h2>
      <p className="modal-text">過去の議事録に繰り返し出ている誤変換の候補です。登録すると今後の文字起こしで自動的に直ります。</p>
      {error ? (
        <div className="dict-dialog__error" role="alert">
          {error}
        </div>
      ) : null}
      <div className="dict-dialog__list">
        {registered.map((r) => (
          <div key={r.key} className="dict-registered" role="status">
            <span className="dict-registered__check" aria-hidden="true">
              ✓
            </span>
            <span>
              {`${r.wrong} → ${r.correct} を登録しました。`}
              {r.found === undefined
                ? ""
                : r.found.hits > 0
                  ? `過去の議事録 ${r.found.files} 本・${r.found.hits} 箇所でこの形が出ていました。次回から直ります。`
                  : "次回の文字起こしから直ります。"}
            </span>
          </div>
        ))}
        {candidates.length === 0 && registered.length === 0 ? <p className="dict-dialog__empty">候補はありません。</p> : null}
        {candidates.map((c) => (
          <div key={candidateKey(c.wrong, c.correct)} className="dict-offer">
            <div className="dict-offer__text">
              <div className="dict-offer__pair">
                <s className="dict-offer__wrong">{c.wrong}</s>
                <span className="dict-arrow">→</span>
                <span className="dict-offer__correct">{c.correct}</span>
                <span className="dict-offer__count">
                  誤 {c.wrongCount}回
                </span>
              </div>
              {c.personLike ? <div className="dict-offer__person">別人の可能性があります</div> : null}
              {c.example ? (
                <div className="dict-offer__example" title={c.example}>
                  {`例: …${c.example}…`}
                </div>
              ) : null}
            </div>
            <div className="dict-offer__actions">
              <button type="button" className="btn btn--primary dict-small-btn" onClick={() => onRegister(c)}>
                登録
              </button>
              <button type="button" className="btn btn--ghost dict-small-btn" onClick={() => onDismiss(c)}>
                表示しない
              </button>
            </div>
          </div>
        ))}
      </div>
      <div className="modal-actions">
        <button type="button" className="btn btn--secondary" onClick={onClose}>
          閉じる
        </button>
      </div>
    </Modal>
  );
}
