// The transcript of a finished meeting: one row per utterance with the
// speaker and the text. A row can be corrected in place (the file is written
// at once and the same word corrected in the other rows), its speaker changed
// for the row or for all of that speaker's rows, or split off as a new one.
import { useEffect, useRef, useState } from "react";
import { saveTranscript } from "../api/lifecycle";
import { CaptureThumbnail, CaptureViewer } from "../finishing/Captures";
import { byElapsed } from "../finishing/rules";
import { ClickToEditText } from "../notes/ClickToEditText";
import { DictionaryPrompt } from "../notes/DictionaryPrompt";
import type { DictionaryPair } from "../notes/rules";
import { copyText } from "../rules/failureWording";
import type { MeetingCapture, ParticipantData } from "../rules/types";
import { invoke } from "../shell";
import {
  applyLineEdit,
  capturesPerRow,
  copyAllText,
  displayName,
  divideRow,
  nextSpeakerLabel,
  participantOf,
  relabelAll,
  relabelRow,
  transcriptRows,
} from "./rules";
import "./transcript.css";

export interface TranscriptPanelProps {
  transcript: string | null;
  transcriptPath: string;
  participants: ParticipantData[];
  onLoad: (text: string) => void;
  onExpand?: () => void;
  onParticipantAdd: (label: string) => void;
  onParticipantMerge: (oldLabel: string, newLabel: string) => void;
  onSaved: () => void;
  captures?: MeetingCapture[];
  lineTimes?: number[] | null;
  /** Writes the file; by default straight through the command (the window's controller queues its writes). */
  saveTranscript?: (path: string, content: string) => Promise<void>;
}

type Scope = "all" | "row";

export function TranscriptPanel({
  transcript,
  transcriptPath,
  participants,
  onLoad,
  onExpand,
  onParticipantAdd,
  onParticipantMerge,
  onSaved,
  captures = [],
  lineTimes,
  saveTranscript: save = saveTranscript,
}: TranscriptPanelProps) {
  const [menuRow, setMenuRow] = useState<number | null>(null);
  const [scope, setScope] = useState<Scope>("all");
  const [prompt, setPrompt] = useState<{ row: number; pair: DictionaryPair } | null>(null);
  const [copied, setCopied] = useState(false);
  const [viewing, setViewing] = useState<number | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pathRef = useRef(transcriptPath);
  pathRef.current = transcriptPath;

  useEffect(() => {
    onExpand?.();
    if (transcript === null) {
      invoke<string>("read_transcript", { path: transcriptPath }).then(
        (text) => onLoad(typeof text === "string" ? text : ""),
        () => onLoad(""),
      );
    }
    return () => void (copiedTimer.current && clearTimeout(copiedTimer.current));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  if (transcript === null) {
    return (
      <div className="transcript-panel transcript-panel--loading">
        <span className="detail-spinner" aria-hidden="true" />
        読み込み中...
      </div>
    );
  }
  if (transcript === "") return <div className="transcript-panel transcript-panel--empty">文字起こしデータが見つかりません</div>;

  const rows = transcriptRows(transcript);
  const placed = capturesPerRow(rows.length, lineTimes, captures);
  const ordered = byElapsed(captures);

  const write = (next: string[]) => {
    const text = next.join("\n");
    onLoad(text);
    save(pathRef.current, text).then(
      () => onSaved(),
      (err) => console.error("save_transcript failed:", err),
    );
  };

  const onRowSave = (index: number, after: string, before: string) => {
    const { rows: next, pair } = applyLineEdit(rows, index, before, after);
    write(next);
    // Another row's prompt gives way only to a new prompt.
    if (pair) setPrompt({ row: index, pair });
  };

  const choose = (index: number, target: ParticipantData) => {
    setMenuRow(null);
    const label = divideRow(rows[index]).label;
    const to = target.originalName ?? target.id;
    if (label === null) return;
    if (scope === "row") {
      write(rows.map((r, i) => (i === index ? relabelRow(r, to) : r)));
      return;
    }
    write(relabelAll(rows, label, to));
    onParticipantMerge(label, to);
  };

  const splitOff = (index: number) => {
    setMenuRow(null);
    const label = nextSpeakerLabel(rows, participants);
    write(rows.map((r, i) => (i === index ? relabelRow(r, label) : r)));
    onParticipantAdd(label);
  };

  const copyAll = async () => {
    const ok = await copyText(copyAllText(rows, participants)).catch(() => false);
    if (!ok) {
      console.error("クリップボードへのコピーに失敗");
      return;
    }
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 2000);
  };

  return (
    <div className="transcript-panel">
      {rows.length > 0 ? (
        <div className="transcript-panel__tools">
          <button type="button" className="detail-chip-btn" title="文字起こしを全文コピー" onClick={() => void copyAll()}>
            {copied ? "コピーしました" : "全文コピー"}
          </button>
        </div>
      ) : null}
      <ol className="transcript-rows">
        {rows.map((row, index) => {
          const { label, text } = divideRow(row);
          const who = label === null ? undefined : participantOf(label, participants);
          return (
            <li key={index} className="transcript-row" data-line={index}>
              <div className="transcript-row__main">
                {label !== null ? (
                  <button
                    type="button"
                    className={`transcript-row__speaker${menuRow === index ? " is-open" : ""}`}
                    title="クリックして話者を変更"
                    aria-expanded={menuRow === index}
                    onClick={() => setMenuRow(menuRow === index ? null : index)}
                  >
                    {displayName(label, participants)}
                  </button>
                ) : null}
                <ClickToEditText
                  className="transcript-row__text"
                  value={label === null ? row : text}
                  onSave={(after, before) => onRowSave(index, after, before)}
                />
              </div>
              {menuRow === index && label !== null ? (
                <div className="speaker-menu" role="menu" aria-label="話者を変更">
                  <div className="speaker-menu__title">話者を変更</div>
                  {who?.ambiguousCandidates?.length ? (
                    <div className="speaker-menu__hint">
                      {`💡 候補: ${who.ambiguousCandidates.join(" / ")} かもしれません （確信が持てず自動設定はしていません）`}
                    </div>
                  ) : null}
                  <div className="speaker-menu__scope" role="radiogroup" aria-label="変更する範囲">
                    {(["all", "row"] as const).map((s) => (
                      <button
                        key={s}
                        type="button"
                        role="radio"
                        aria-checked={scope === s}
                        className={`speaker-menu__scope-btn${scope === s ? " is-on" : ""}`}
                        onClick={() => setScope(s)}
                      >
                        {s === "all" ? "すべての行" : "この行だけ"}
                      </button>
                    ))}
                  </div>
                  {participants
                    .filter((p) => (p.originalName ?? p.id) !== label)
                    .map((p) => (
                      <button key={p.id} type="button" role="menuitem" className="speaker-menu__item" onClick={() => choose(index, p)}>
                        {`→ ${p.name}`}
                        {p.originalName && p.originalName !== p.name ? (
                          <span className="speaker-menu__sub">{`(${p.originalName})`}</span>
                        ) : null}
                      </button>
                    ))}
                  <div className="speaker-menu__sep" role="separator" />
                  <button type="button" role="menuitem" className="speaker-menu__item" onClick={() => splitOff(index)}>
                    ＋ 新規話者として分離（この行だけ）
                  </button>
                  <button type="button" role="menuitem" className="speaker-menu__item speaker-menu__item--quiet" onClick={() => setMenuRow(null)}>
                    キャンセル
                  </button>
                </div>
              ) : null}
              {prompt?.row === index ? <DictionaryPrompt pairs={[prompt.pair]} onDone={() => setPrompt(null)} /> : null}
              {placed && placed[index].length > 0 ? (
                <div className="transcript-row__captures">
                  {placed[index].map((c) => (
                    <CaptureThumbnail key={c.path} capture={c} size="sm" onOpen={() => setViewing(ordered.indexOf(c))} />
                  ))}
                </div>
              ) : null}
            </li>
          );
        })}
      </ol>
      {viewing !== null && viewing >= 0 ? (
        <CaptureViewer captures={ordered} index={viewing} onClose={() => setViewing(null)} onIndexChange={setViewing} />
      ) : null}
    </div>
  );
}
