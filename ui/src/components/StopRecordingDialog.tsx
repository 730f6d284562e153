// The dialog that ends a recording: the meeting's name, its project when it
// has none yet, and how many people spoke. Without `canContinue` (the
// recorder stopped by itself) it cannot be dismissed.
import { useEffect, useId, useRef, type KeyboardEvent } from "react";
import type { FolderData } from "../rules/types";
import { isComposing } from "./ime";
import { useFocusTrap } from "./focusTrap";
import { ProjectPicker } from "./ProjectPicker";
import { SPEAKER_CHOICES, speakerHint } from "./speakerChoices";
import "./dialogs.css";
import "./recordingDialogs.css";

export interface StopRecordingDialogProps {
  name: string;
  onNameChange: (name: string) => void;
  /** The project row shows only for a recording that has no project. */
  showProject: boolean;
  folders: readonly FolderData[];
  folderId: string | null | undefined;
  onFolderChange: (id: string | undefined) => void;
  onCreateFolder: (name: string) => FolderData | Promise<FolderData>;
  numSpeakers: number;
  onNumSpeakersChange: (n: number) => void;
  canContinue: boolean;
  onSave: (via: "enter" | "click") => void;
  onDiscard: () => void;
  /** "録音を続ける". */
  onContinue: () => void;
  /** A click outside the dialog. */
  onDismiss: () => void;
}

export function StopRecordingDialog(props: StopRecordingDialogProps) {
  const titleId = useId();
  const nameRef = useRef<HTMLInputElement>(null);
  const card = useRef<HTMLDivElement>(null);
  // Escape is "録音を続ける"; a recorder that stopped by itself leaves nothing to continue.
  useFocusTrap(card, props.canContinue ? props.onContinue : undefined);

  useEffect(() => {
    const t = setTimeout(() => {
      nameRef.current?.focus();
      nameRef.current?.select();
    }, 50);
    return () => clearTimeout(t);
  }, []);

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || isComposing(e)) return;
    e.preventDefault();
    props.onSave("enter");
  };

  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && props.canContinue) props.onDismiss();
      }}
    >
      <div
        ref={card}
        className="modal-card animate-card-in stop-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <h2 id={titleId} className="modal-title">
          録音を停止
        </h2>
        <div className="stop-dialog__body">
          <label className="field">
            <span className="field__label">打ち合わせの名前を入力してください</span>
            <input
              ref={nameRef}
              className="text-input"
              placeholder="例: 広告戦略MTG"
              value={props.name}
              onChange={(e) => props.onNameChange(e.target.value)}
              onKeyDown={onNameKey}
            />
          </label>
          {props.showProject && (
            <div className="stop-dialog__row">
              <span className="field__label">プロジェクト</span>
              <ProjectPicker
                folders={props.folders}
                selectedId={props.folderId}
                onSelect={props.onFolderChange}
                onCreate={props.onCreateFolder}
                emptyLabel="未分類のまま"
                tone="neutral"
                align="right"
              />
            </div>
          )}
          <div className="stop-dialog__speakers">
            <span className="field__label" id={`${titleId}-speakers`}>
              参加人数
            </span>
            <div className="stop-dialog__choices" role="group" aria-labelledby={`${titleId}-speakers`}>
              {SPEAKER_CHOICES.map((c) => (
                <button
                  key={c.value}
                  type="button"
                  className="stop-dialog__choice"
                  aria-pressed={props.numSpeakers === c.value}
                  onClick={() => props.onNumSpeakersChange(c.value)}
                >
                  {c.label}
                </button>
              ))}
            </div>
            <p className={`stop-dialog__hint${props.numSpeakers === 0 ? " stop-dialog__hint--warn" : ""}`}>
              {speakerHint(props.numSpeakers)}
            </p>
          </div>
        </div>
        <div className="modal-actions stop-dialog__actions">
          <button type="button" className="btn btn--ghost stop-dialog__discard" onClick={props.onDiscard}>
            録音をキャンセル
          </button>
          {props.canContinue && (
            <button type="button" className="btn btn--secondary" onClick={props.onContinue}>
              録音を続ける
            </button>
          )}
          <button type="button" className="btn btn--primary" onClick={() => props.onSave("click")}>
            停止して保存
          </button>
        </div>
      </div>
    </div>
  );
}
