// Where a new meeting's sound comes from: an online meeting (the computer's
// sound and the microphone) or one in a room (the microphone), or a file
// recorded elsewhere.
import { useId, useRef } from "react";
import { useFocusTrap } from "./focusTrap";
import { MicIcon, MonitorIcon } from "../icons";
import { useImportChoice, type ImportChosen } from "./useImportChoice";
import "./dialogs.css";
import "./recordingDialogs.css";

export interface SourceChoiceDialogProps {
  onChoose: (source: "system" | "mic") => void;
  onImport: ImportChosen;
  /** A click outside or Escape: the dialog closes and forgets its project. */
  onClose: () => void;
}

export function SourceChoiceDialog({ onChoose, onImport, onClose }: SourceChoiceDialogProps) {
  const titleId = useId();
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onClose);
  const choice = useImportChoice((...chosen: Parameters<ImportChosen>) => {
    // Imported before the dialog closes, while it still knows its project.
    onImport(...chosen);
    onClose();
  });
  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={card}
        className="modal-card animate-card-in source-choice"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <h2 id={titleId} className="modal-title">
          打ち合わせの種類
        </h2>
        <p className="modal-text">録音する音声ソースを選択してください</p>
        <div className="source-choice__options">
          {/* The dialog takes the keyboard focus when it opens, on its first choice. */}
          <button type="button" className="source-choice__option" autoFocus onClick={() => onChoose("system")}>
            <MonitorIcon width={22} height={22} aria-hidden="true" />
            <span className="source-choice__name">オンライン会議</span>
            <span className="source-choice__desc">Zoom / Google Meet等</span>
          </button>
          <button type="button" className="source-choice__option" onClick={() => onChoose("mic")}>
            <MicIcon width={22} height={22} aria-hidden="true" />
            <span className="source-choice__name">対面の打ち合わせ</span>
            <span className="source-choice__desc">このパソコンのマイクで録音</span>
          </button>
        </div>
        <p className="source-choice__hint">30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。</p>
        <button
          type="button"
          className="source-choice__import"
          onClick={choice.choose}
          disabled={choice.busy}
          aria-busy={choice.busy}
        >
          録音済みの音声ファイルから読み込む…
        </button>
        {choice.input}
      </div>
    </div>
  );
}
