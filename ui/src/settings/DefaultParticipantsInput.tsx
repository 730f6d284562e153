// The default participants as chips, stored joined with "、".
import { useState, type KeyboardEvent } from "react";
import { isComposing } from "../components/ime";
import { addParticipantChip, joinParticipantChips, participantChips } from "./rules";

export interface DefaultParticipantsInputProps {
  value: string;
  onChange: (text: string) => void;
}

export function DefaultParticipantsInput({ value, onChange }: DefaultParticipantsInputProps) {
  const chips = participantChips(value);
  const [draft, setDraft] = useState("");
  const commit = (text: string) => {
    // A separator that came in through the input method or a paste splits too.
    let next = chips;
    for (const part of text.split(/[,、]/)) next = addParticipantChip(next, part);
    setDraft("");
    if (next !== chips) onChange(joinParticipantChips(next));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Enter" || e.key === "," || e.key === "、") {
      e.preventDefault();
      commit(draft);
    } else if (e.key === "Backspace" && draft === "" && chips.length > 0) {
      e.preventDefault();
      onChange(joinParticipantChips(chips.slice(0, -1)));
    }
  };
  return (
    <div className="settings-field">
      <label className="settings-field__label" htmlFor="default-participants">
        デフォルト参加者
      </label>
      <div className="chip-input">
        {chips.map((name) => (
          <span key={name} className="chip">
            <span className="chip__name">{name}</span>
            <button
              type="button"
              className="chip__remove"
              aria-label={`${name}を削除`}
              onClick={() => onChange(joinParticipantChips(chips.filter((c) => c !== name)))}
            >
              ×
            </button>
          </span>
        ))}
        <input
          id="default-participants"
          className="chip-input__field"
          value={draft}
          placeholder={chips.length === 0 ? "名前を入力してEnter" : undefined}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKeyDown}
          onBlur={() => {
            if (draft.trim() !== "") commit(draft);
          }}
        />
      </div>
      <p className="settings-field__help">Enterまたは読点（、）で追加。アクションアイテムの担当者割り当てに使用されます。</p>
    </div>
  );
}
