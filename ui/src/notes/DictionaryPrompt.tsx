// Under a corrected line: offers the corrected word to the dictionary, so the
// next transcriptions write it right.
import { useEffect, useRef, useState } from "react";
import { messageOf } from "../shell/transport";
import { countTermOccurrences, updateDictionaryTerm } from "../dictionary/api";
import type { DictionaryPair } from "./rules";
import "./notes.css";

export interface DictionaryPromptProps {
  pairs: DictionaryPair[];
  onDone: () => void;
}

/** How long the answer stays before the prompt closes itself. */
export const PROMPT_CLOSE_MS = 4000;

export function registeredText(files: number, hits: number): string {
  return hits > 0
    ? `登録しました。過去の議事録 ${files} 本・${hits} 箇所でこの形が出ていました。次回から直ります。`
    : "登録しました。次回の文字起こしから直ります。";
}

export function DictionaryPrompt({ pairs, onDone }: DictionaryPromptProps) {
  const [answer, setAnswer] = useState<{ text: string; failed: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  if (pairs.length === 0) return null;
  if (answer) {
    return (
      <div className={`dict-prompt dict-prompt--answer${answer.failed ? " is-failed" : ""}`} role="status">
        {answer.text}
      </div>
    );
  }

  const register = async () => {
    if (busy) return;
    setBusy(true);
    const { wrong, correct } = pairs[0];
    try {
      await updateDictionaryTerm(wrong, correct);
    } catch (err) {
      setAnswer({ text: messageOf(err), failed: true });
      return;
    }
    let text = registeredText(0, 0);
    try {
      const counted = await countTermOccurrences(wrong);
      text = registeredText(counted.files, counted.hits);
    } catch (err) {
      console.error("count_term_occurrences failed:", err);
    }
    setAnswer({ text, failed: false });
    timer.current = setTimeout(() => doneRef.current(), PROMPT_CLOSE_MS);
  };

  return (
    <div className="dict-prompt" role="group" aria-label="辞書に登録">
      <span className="dict-prompt__label">辞書に登録:</span>
      {pairs.map((p) => (
        <span key={`${p.wrong}→${p.correct}`} className="dict-prompt__pair">
          <s>{p.wrong}</s>
          <span aria-hidden="true">→</span>
          <b>{p.correct}</b>
        </span>
      ))}
      <span className="dict-prompt__actions">
        <button type="button" className="btn btn--primary dict-prompt__btn" disabled={busy} onClick={() => void register()}>
          登録
        </button>
        <button type="button" className="btn btn--ghost dict-prompt__btn" onClick={onDone}>
          スキップ
        </button>
      </span>
    </div>
  );
}
