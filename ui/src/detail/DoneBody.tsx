// The finished meeting's body: the finishing card and the notes above the
// tabs, then the action items, the summary with its transcript below, and the
// memo with the captures. The state it shows is held by MeetingDetail.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { MisrecognitionBanner } from "../dictionary/MisrecognitionBanner";
import { CaptureStrip } from "../finishing/Captures";
import { FinishingCard } from "../finishing/FinishingCard";
import { CheckIcon } from "../icons";
import { NotesEditor } from "../notes/NotesEditor";
import type { ActionItem } from "../rules/actionItems";
import { copyText } from "../rules/failureWording";
import type { ParticipantData } from "../rules/types";
import { TranscriptPanel } from "../transcript/TranscriptPanel";
import type { MeetingDetailProps } from "./MeetingDetail";
import { memoHasText, type DetailTab } from "./rules";
import { SummaryView } from "./SummaryView";

export interface DoneBodyProps extends MeetingDetailProps {
  participants: ParticipantData[];
  tab: DetailTab;
  showTab: (t: DetailTab) => void;
  opened: Set<DetailTab>;
  openCount: number;
  items: ActionItem[];
  rest: string;
  toggleItem: (item: ActionItem) => void;
  storeSummary: (text: string) => void;
  transcript: string | null;
  setTranscript: (text: string) => void;
  transcriptOpen: boolean;
  transcriptEverOpened: boolean;
  openTranscript: () => void;
  openTranscriptForDictionary: () => void;
  closeTranscript: () => void;
  lineTimes: number[] | null;
  onParticipantAdd: (label: string) => void;
  onParticipantMerge: (oldLabel: string, newLabel: string) => void;
  onTranscriptSaved: () => void;
  onDictionaryChanged: () => void;
}

export function DoneBody(p: DoneBodyProps) {
  const m = p.meeting;
  const summary = m.summaryMarkdown ?? "";
  const hasSummary = summary !== "";
  const captures = m.captures ?? [];
  const memoDot = memoHasText(m.notes) || captures.length > 0;
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const copySummary = async () => {
    const ok = await copyText(`${(m.title ?? "").trim() || "議事録"}\n\n${summary}`).catch(() => false);
    if (!ok) {
      console.error("要約のコピーに失敗");
      return;
    }
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 2000);
  };

  const tabs: { id: DetailTab; label: ReactNode }[] = [
    {
      id: "actions",
      label: (
        <>
          アクションアイテム{p.openCount > 0 ? <span className="detail-tab__count">{p.openCount}</span> : null}
        </>
      ),
    },
    { id: "summary", label: "AI要約" },
    { id: "memo", label: <>メモ{memoDot ? <span className="detail-tab__dot" aria-label="メモあり" /> : null}</> },
  ];

  return (
    <>
      {p.recordingStartTime === undefined && p.area ? (
        <>
          <MisrecognitionBanner meeting={m} onDictionaryChanged={p.onDictionaryChanged} />
          <FinishingCard
            meeting={m}
            area={p.area}
            onDict={p.openTranscriptForDictionary}
            onPromise={() => p.showTab("actions")}
          />
        </>
      ) : null}
      {m.transcribedLocally ? (
        <div className="detail-note">
          <div>
            <div className="detail-note__title">オフラインのためローカルで文字起こしを行いました</div>
            <div className="detail-note__text">オンライン処理（Groq）の方が速く、精度も安定しています</div>
          </div>
          {p.onReprocess ? (
            <button type="button" className="btn btn--secondary" onClick={() => p.onReprocess!(m)}>
              オンラインで再処理
            </button>
          ) : null}
        </div>
      ) : null}
      {!hasSummary && m.transcriptPath && p.transcript && p.transcript.trim() !== "" ? (
        <div className="detail-note">
          <div>
            <div className="detail-note__title">
              {m.summaryError ? "文字起こしは完了しましたが、AI要約の生成に失敗しました" : "この打ち合わせにはまだAI要約がありません"}
            </div>
            <div className="detail-note__text">
              {m.summaryError ? "オンラインになってから要約を生成できます" : "文字起こしから要約を作れます"}
            </div>
          </div>
          {p.onRetry ? (
            <button type="button" className="btn btn--primary" onClick={() => p.onRetry!(m)}>
              要約を生成
            </button>
          ) : null}
        </div>
      ) : null}

      <div className="detail-tabs" role="tablist" aria-label="議事録の表示切替">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={p.tab === t.id}
            className={`detail-tab${p.tab === t.id ? " is-active" : ""}`}
            onClick={() => p.showTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>

      {p.opened.has("actions") ? (
        <div role="tabpanel" aria-label="アクションアイテム" hidden={p.tab !== "actions"} className="detail-tabpanel">
          {p.items.length > 0 ? (
            <ul className="stack-list action-items">
              {p.items.map((item) => (
                <li
                  key={`${item.lineIndex}-${item.assignee}-${item.title}`}
                  className={`action-item${item.checked ? " is-checked" : ""}`}
                  role="checkbox"
                  aria-checked={item.checked}
                  tabIndex={0}
                  onClick={() => {
                    if ((window.getSelection?.()?.toString() ?? "") !== "") return;
                    p.toggleItem(item);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" || e.key === " ") {
                      e.preventDefault();
                      p.toggleItem(item);
                    }
                  }}
                >
                  <span className="action-item__check" aria-hidden="true">
                    {item.checked ? <CheckIcon width={12} height={12} /> : null}
                  </span>
                  <span className="action-item__body">
                    <span className="action-item__head">
                      <b>{item.assignee}</b> {item.title}
                    </span>
                    {item.detail ? <span className="action-item__detail">{item.detail}</span> : null}
                  </span>
                </li>
              ))}
            </ul>
          ) : (
            <p className="detail-empty">
              {hasSummary ? "この議事録にアクションアイテムはありません" : "AI要約がまだないため、アクションアイテムを取り出せていません"}
            </p>
          )}
        </div>
      ) : null}

      {p.opened.has("summary") ? (
        <div role="tabpanel" aria-label="AI要約" hidden={p.tab !== "summary"} className="detail-tabpanel">
          <section data-section="summary" className="detail-summary">
            {hasSummary ? (
              <>
                <div className="detail-summary__tools">
                  <button
                    type="button"
                    className="detail-chip-btn"
                    title="要約を全文コピー（共有用・タイトル＋決定事項＋タスク込み）"
                    onClick={() => void copySummary()}
                  >
                    {copied ? "コピーしました" : "要約をコピー"}
                  </button>
                </div>
                <SummaryView rest={p.rest} summary={summary} onSummaryChange={p.storeSummary} />
              </>
            ) : (
              <p className="detail-empty">AI要約はまだありません</p>
            )}
          </section>
          {m.transcriptPath ? (
            <button
              type="button"
              className="detail-transcript-toggle"
              aria-expanded={p.transcriptOpen}
              onClick={() => (p.transcriptOpen ? p.closeTranscript() : p.openTranscript())}
            >
              {p.transcriptOpen ? "文字起こしを閉じる" : "文字起こしを見る"}
            </button>
          ) : null}
          {p.transcriptEverOpened ? (
            <section data-section="transcript" className="detail-transcript" hidden={!p.transcriptOpen}>
              {m.transcriptPath ? (
                <>
                  <p className="detail-transcript__note">
                    {hasSummary
                      ? "言い直しや途中で切れた文もそのまま残しています。要約はこの内容から作っています。"
                      : "言い直しや途中で切れた文もそのまま残しています。"}
                  </p>
                  <TranscriptPanel
                    key={m.id}
                    transcript={p.transcript}
                    transcriptPath={m.transcriptPath}
                    participants={p.participants}
                    onLoad={p.setTranscript}
                    onExpand={p.openTranscript}
                    onParticipantAdd={p.onParticipantAdd}
                    onParticipantMerge={p.onParticipantMerge}
                    onSaved={p.onTranscriptSaved}
                    captures={captures}
                    lineTimes={p.lineTimes}
                    saveTranscript={p.saveTranscript}
                  />
                </>
              ) : (
                <p className="detail-empty">文字起こしがありません</p>
              )}
            </section>
          ) : null}
        </div>
      ) : null}

      {p.opened.has("memo") ? (
        <div role="tabpanel" aria-label="メモ" hidden={p.tab !== "memo"} className="detail-tabpanel">
          <NotesEditor initialValue={m.notes ?? ""} onChange={(html) => p.onUpdateNotes(m.id, html)} />
          {captures.length > 0 ? (
            <div className="detail-captures">
              <CaptureStrip captures={captures} />
            </div>
          ) : null}
        </div>
      ) : null}
    </>
  );
}
