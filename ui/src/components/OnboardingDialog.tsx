// The first start: asks for the user's own name, which picks "my tasks"
// out of the action items of every meeting.
import { useEffect, useId, useRef, useState } from "react";
import { SparkleIcon } from "../icons";
import { isComposing } from "./ime";
import { Modal } from "./Modal";

export interface OnboardingDialogProps {
  onComplete: (name: string) => void;
}

const FOCUS_DELAY_MS = 100;

export function OnboardingDialog({ onComplete }: OnboardingDialogProps) {
  const [name, setName] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const inputId = useId();
  const helpId = useId();

  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const submit = () => {
    if (name.trim() === "") return;
    onComplete(name.trim());
  };

  return (
    <Modal labelledBy={titleId} className="onboarding" focusOnOpen={false}>
      <div className="onboarding__head">
        <span className="accent-tile">
          <SparkleIcon size={20} />
        </span>
        <h2 id={titleId} className="modal-title">
          Quellonへようこそ
        </h2>
      </div>
      <p className="modal-text">
        まず、あなたのお名前を教えてください。
        <br />
        議事録のアクションアイテムから「自分のタスク」を自動で抽出します。
      </p>
      <div className="field">
        <label htmlFor={inputId} className="field__label">
          あなたの名前
        </label>
        <input
          ref={input}
          id={inputId}
          className="text-input"
          placeholder="例: 山田太郎"
          aria-describedby={helpId}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (isComposing(e)) return;
            if (e.key === "Enter") {
              e.preventDefault();
              submit();
            }
          }}
        />
        <p id={helpId} className="field__help">
          議事録に登場する自分の呼称（例: 「田中」「佐藤さん」）と一致するようにしてください。あとから設定画面で変更できます。
        </p>
      </div>
      <div className="modal-actions">
        <button type="button" className="btn btn--ghost" onClick={() => onComplete("")}>
          あとで設定する
        </button>
        <button type="button" className="btn btn--primary" disabled={name.trim() === ""} onClick={submit}>
          はじめる
        </button>
      </div>
    </Modal>
  );
}
