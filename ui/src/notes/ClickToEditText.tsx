// A line of text that turns into a field when clicked: Enter or leaving the
// field saves, Shift+Enter breaks the line, Escape gives the old text back.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { isComposing } from "../components/ime";
import "./notes.css";

export interface ClickToEditTextProps {
  value: string;
  /** Returning false shows the old value again. */
  onSave: (next: string, previous: string) => boolean | void | Promise<boolean | void>;
  className?: string;
}

export function ClickToEditText({ value, onSave, className = "" }: ClickToEditTextProps) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(value);
  const [shown, setShown] = useState(value);
  const area = useRef<HTMLTextAreaElement>(null);
  const closing = useRef(false);

  useEffect(() => {
    setShown(value);
    if (!editing) setDraft(value);
  }, [value]); // eslint-disable-line react-hooks/exhaustive-deps

  useLayoutEffect(() => {
    const el = area.current;
    if (!editing || !el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [editing, draft]);

  useEffect(() => {
    if (editing) area.current?.focus();
  }, [editing]);

  const open = () => {
    closing.current = false;
    setDraft(value);
    setEditing(true);
  };

  const commit = () => {
    if (closing.current) return;
    closing.current = true;
    setEditing(false);
    const text = draft.trim();
    if (text === "" || text === value) {
      setShown(value);
      return;
    }
    setShown(text);
    void Promise.resolve(onSave(text, value)).then((ok) => {
      if (ok === false) setShown(value);
    });
  };

  const cancel = () => {
    closing.current = true;
    setDraft(value);
    setShown(value);
    setEditing(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      commit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancel();
    }
  };

  if (editing) {
    return (
      <textarea
        ref={area}
        className={`click-edit click-edit--field ${className}`}
        rows={1}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={onKeyDown}
        onBlur={commit}
      />
    );
  }
  return (
    <p className={`click-edit ${className}`} title="クリックして編集" onClick={open}>
      {shown}
    </p>
  );
}
