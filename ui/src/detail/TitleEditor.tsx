// The meeting's title in the header: a click turns it into a field; Enter or
// leaving the field stores it, Escape keeps the old one. Fixing an automatic
// title a few times brings a hint that the automatic titles can be switched off.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { isComposing } from "../components/ime";
import { readKey, writeKey } from "../components/storage";
import type { MeetingData } from "../rules/types";
import { commitTitle, countAutoTitleEdit } from "./rules";

export const AUTO_TITLE_HINT =
  "題名を自分で付けることが多ければ、設定 > 議事録の精度 の「題名を自動で付ける」を切ると、日付の題名のままにできます。";

export function TitleEditor({ meeting, onUpdate }: { meeting: MeetingData; onUpdate: (m: MeetingData) => void }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [hint, setHint] = useState(false);
  const startTitle = useRef("");
  const done = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const begin = () => {
    startTitle.current = meeting.title ?? "";
    done.current = false;
    setDraft(meeting.title ?? "");
    setEditing(true);
  };
  const commit = () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const out = commitTitle(meeting, draft, startTitle.current);
    if (out.kind !== "store") return;
    onUpdate(out.meeting);
    if (meeting.autoTitleFrom !== undefined && countAutoTitleEdit({ get: readKey, set: writeKey })) setHint(true);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      commit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      done.current = true;
      setEditing(false);
    }
  };

  return (
    <div className="detail-title">
      {editing ? (
        <input
          ref={input}
          className="detail-title__input"
          aria-label="題名"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKeyDown}
          onBlur={commit}
        />
      ) : (
        <h1 className="detail-title__text" title={`${meeting.title || "打ち合わせ"}\nクリックして編集`} onClick={begin}>
          {meeting.title || "打ち合わせ"}
        </h1>
      )}
      {hint ? (
        <div className="detail-hint" role="note">
          <span>{AUTO_TITLE_HINT}</span>
          <button type="button" className="icon-btn detail-hint__close" aria-label="閉じる" onClick={() => setHint(false)}>
            ×
          </button>
        </div>
      ) : null}
    </div>
  );
}
