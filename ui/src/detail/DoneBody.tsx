// The finished meeting's body: the finishing card and the notes above the
// tabs, then the action items, the summary with its transcript below, and the
// memo with the captures. The state it shows is held by MeetingDetail, which
// hands each section only what it shows or changes.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { MisrecognitionBanner } from "../dictionary/MisrecognitionBanner";
import { CaptureStrip } from "../finishing/Captures";
import { FinishingCard } from "../finishing/FinishingCard";
import { CheckIcon } from "../icons";
import { NotesEditor } from "../notes/NotesEditor";
import type { ActionItem } from "../rules/actionItems";
import { copyText } from "../rules/failureWording";
import type { MeetingData, ParticipantData } from "../rules/types";
import { TranscriptPanel } from "../transcript/TranscriptPanel";
import { memoHasText, type DetailTab } from "./rules";
import { SummaryView } from "./SummaryView";
import type { DetailTabs } from "./useDetailState";

/** The summary's action items, the summary without them, and how a change is stored. */
export interface ActionItemsState {
  items: ActionItem[];
  openCount: number;
  rest: string;
  toggle: (item: ActionItem) => void;
  storeSummary: (text: string) => void;
}

/** The transcript under the summary: its text once read, and where its edits go. */
export interface TranscriptState {
  text: string | null;
  setText: (text: string) => void;
  lineTimes: number[] | null;
  save?: (path: string, content: string) => Promise<void>;
  onSaved: () => void;
  onParticipantAdd: (label: string) => void;
  onParticipantMerge: (oldLabel: string, newLabel: string) => void;
}

/** The finishing card and the misrecognition banner above the minutes. */
export interface MinutesGuide {
  doneMeetingsCount: number;
  onDictionaryChanged: () => void;
}

export interface DoneBodyProps {
  meeting: MeetingData;
  participants: ParticipantData[];
  tabs: DetailTabs;
  actions: ActionItemsState;
  transcript: TranscriptState;
  /** Absent while a recording runs and in a view that is not the main window's detail. */
  guide?: MinutesGuide;
  onRetry?: (meeting: MeetingData) => void;
  onReprocess?: (meeting: MeetingData, numSpeakers?: number) => void;
  onUpdateNotes: (meetingId: string, html: string) => void;
}

export function DoneBody({ meeting: m, participants, tabs, actions, transcript, guide, onRetry, onReprocess, onUpdateNotes }: DoneBodyProps) {
  const captures = m.captures ?? [];
  const memoDot = memoHasText(m.notes) || captures.length > 0;
  const tabList: { id: DetailTab; label: ReactNode }[] = [
    {
      id: "actions",
      label: (
        <>
          アクションアイテム{actions.openCount > 0 ? <span className="detail-tab__count">{actions.openCount}</span> : null}
        </>
      ),
    },
    { id: "summary", label: "AI要約" },
    { id: "memo", label: <>メモ{memoDot ? <span className="detail-tab__dot" aria-label="メモあり" /> : null}</> },
  ];

  return (
    <>
      <MinutesNotes
        meeting={m}
        guide={guide}
        transcript={transcript.text}
        onDict={tabs.openTranscriptForDictionary}
        onPromise={() => tabs.showTab("actions")}
        onRetry={onRetry}
        onReprocess={onReprocess}
      />

      <div className="detail-tabs" role="tablist" aria-label="議事録の表示切替">
        {tabList.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tabs.tab === t.id}
            className={`detail-tab${tabs.tab === t.id ? " is-active" : ""}`}
            onClick={() => tabs.showTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>

      {tabs.opened.has("actions") ? (
        <div role="tabpanel" aria-label="アクションアイテム" hidden={tabs.tab !== "actions"} className="detail-tabpanel">
          <ActionItemList items={actions.items} hasSummary={(m.summaryMarkdown ?? "") !== ""} onToggle={actions.toggle} />
        </div>
      ) : null}

      {tabs.opened.has("summary") ? (
        <div role="tabpanel" aria-label="AI要約" hidden={tabs.tab !== "summary"} className="detail-tabpanel">
          <SummarySection meeting={m} rest={actions.rest} onSummaryChange={actions.storeSummary} />
          <TranscriptSection meeting={m} participants={participants} tabs={tabs} transcript={transcript} />
        </div>
      ) : null}

      {tabs.opened.has("memo") ? (
        <div role="tabpanel" aria-label="メモ" hidden={tabs.tab !== "memo"} className="detail-tabpanel">
          <NotesEditor initialValue={m.notes ?? ""} onChange={(html) => onUpdateNotes(m.id, html)} />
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

/** What stands above the tabs: the guide, and the notes on a local transcription or a missing summary. */
function MinutesNotes(p: {
  meeting: MeetingData;
  guide?: MinutesGuide;
  transcript: string | null;
  onDict: () => void;
  onPromise: () => void;
  onRetry?: (meeting: MeetingData) => void;
  onReprocess?: (meeting: MeetingData, numSpeakers?: number) => void;
}) {
  const m = p.meeting;
  const hasSummary = (m.summaryMarkdown ?? "") !== "";
  return (
    <>
      {p.guide ? (
        <>
          <MisrecognitionBanner meeting={m} onDictionaryChanged={p.guide.onDictionaryChanged} />
          <FinishingCard meeting={m} doneMeetingsCount={p.guide.doneMeetingsCount} onDict={p.onDict} onPromise={p.onPromise} />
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
    </>
  );
}

function ActionItemList({ items, hasSummary, onToggle }: { items: ActionItem[]; hasSummary: boolean; onToggle: (item: ActionItem) => void }) {
  if (items.length === 0) {
    return (
      <p className="detail-empty">
        {hasSummary ? "この議事録にアクションアイテムはありません" : "AI要約がまだないため、アクションアイテムを取り出せていません"}
      </p>
    );
  }
  return (
    <ul className="stack-list action-items">
      {items.map((item) => (
        <li
          key={`${item.lineIndex}-${item.assignee}-${item.title}`}
          className={`action-item${item.checked ? " is-checked" : ""}`}
          role="checkbox"
          aria-checked={item.checked}
          tabIndex={0}
          onClick={() => {
            if ((window.getSelection?.()?.toString() ?? "") !== "") return;
            onToggle(item);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              onToggle(item);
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
  );
}

/** The summary with its copy button. */
function SummarySection({ meeting: m, rest, onSummaryChange }: { meeting: MeetingData; rest: string; onSummaryChange: (text: string) => void }) {
  const summary = m.summaryMarkdown ?? "";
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

  return (
    <section data-section="summary" className="detail-summary">
      {summary !== "" ? (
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
          <SummaryView rest={rest} summary={summary} onSummaryChange={onSummaryChange} />
        </>
      ) : (
        <p className="detail-empty">AI要約はまだありません</p>
      )}
    </section>
  );
}

/** The toggle under the summary and the transcript it opens, drawn once first opened. */
function TranscriptSection({
  meeting: m,
  participants,
  tabs,
  transcript,
}: {
  meeting: MeetingData;
  participants: ParticipantData[];
  tabs: Pick<DetailTabs, "transcriptOpen" | "transcriptEverOpened" | "openTranscript" | "closeTranscript">;
  transcript: TranscriptState;
}) {
  const hasSummary = (m.summaryMarkdown ?? "") !== "";
  return (
    <>
      {m.transcriptPath ? (
        <button
          type="button"
          className="detail-transcript-toggle"
          aria-expanded={tabs.transcriptOpen}
          onClick={() => (tabs.transcriptOpen ? tabs.closeTranscript() : tabs.openTranscript())}
        >
          {tabs.transcriptOpen ? "文字起こしを閉じる" : "文字起こしを見る"}
        </button>
      ) : null}
      {tabs.transcriptEverOpened ? (
        <section data-section="transcript" className="detail-transcript" hidden={!tabs.transcriptOpen}>
          {m.transcriptPath ? (
            <>
              <p className="detail-transcript__note">
                {hasSummary
                  ? "言い直しや途中で切れた文もそのまま残しています。要約はこの内容から作っています。"
                  : "言い直しや途中で切れた文もそのまま残しています。"}
              </p>
              <TranscriptPanel
                key={m.id}
                transcript={transcript.text}
                transcriptPath={m.transcriptPath}
                participants={participants}
                onLoad={transcript.setText}
                onExpand={tabs.openTranscript}
                onParticipantAdd={transcript.onParticipantAdd}
                onParticipantMerge={transcript.onParticipantMerge}
                onSaved={transcript.onSaved}
                captures={m.captures ?? []}
                lineTimes={transcript.lineTimes}
                saveTranscript={transcript.save}
              />
            </>
          ) : (
            <p className="detail-empty">文字起こしがありません</p>
          )}
        </section>
      ) : null}
    </>
  );
}
