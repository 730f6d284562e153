// The right-hand view of one meeting. What it shows follows the meeting's
// status: the running recording with its memo, the processing steps, the
// pending and failed states, and for a finished meeting the action items, the
// summary with the transcript and the memo. It never writes meetings.json:
// every change goes back through its callbacks and the controller saves it.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { saveSummary } from "../api/lifecycle";
import { onUploadProgress } from "../api/processing";
import { useFocusTrap } from "../components/focusTrap";
import { isComposing } from "../components/ime";
import { ProjectPicker } from "../components/ProjectPicker";
import { readKey, writeKey } from "../components/storage";
import { MisrecognitionBanner } from "../dictionary/MisrecognitionBanner";
import { CaptureStrip } from "../finishing/Captures";
import { FinishingCard } from "../finishing/FinishingCard";
import { CheckIcon } from "../icons";
import { ContinuityDigestButton } from "../lists/ContinuityDigestButton";
import { closePromise, continuityDigest, writeSummary } from "../lists/continuity";
import { ParticipantChips } from "../naming/ParticipantChips";
import { NotesEditor } from "../notes/NotesEditor";
import { parseActionItems, toggleActionItem, type ActionItem } from "../rules/actionItems";
import { copyText, explainProcessingError, explainRecordingFailure } from "../rules/failureWording";
import { isAwaitingUserIphone } from "../rules/meetingRecords";
import type { FolderData, MeetingData, ParticipantData } from "../rules/types";
import { ask, invoke, message, openUrl } from "../shell";
import { messageOf } from "../shell/transport";
import { MeetingShareButton } from "../sharing/MeetingShareButton";
import { TranscriptPanel } from "../transcript/TranscriptPanel";
import type { AreaContext } from "../lifecycle/areaContext";
import {
  commitTitle,
  countAutoTitleEdit,
  distinctByName,
  formatMeetingDate,
  initialSpeakerChoice,
  initialTab,
  memoHasText,
  nextUploadEstimate,
  recordingClock,
  remainingText,
  retryLabel,
  swapWithPreviousVersion,
  uploadPercent,
  type DetailTab,
  type UploadEstimate,
} from "./rules";
import { SummaryView } from "./SummaryView";
import "./detail.css";

export interface SearchJumpTarget {
  source: "summary" | "transcript";
  query: string;
  line: string;
}

export interface MeetingDetailProps {
  meeting: MeetingData;
  folders: FolderData[];
  onUpdate: (meeting: MeetingData) => void;
  onUpdateNotes: (meetingId: string, html: string) => void;
  onTranscriptEdited?: (meetingId: string) => void;
  onDelete: (meetingId: string) => void;
  onRetry?: (meeting: MeetingData) => void;
  onRecoverAudio?: (meeting: MeetingData) => Promise<unknown>;
  onReprocess?: (meeting: MeetingData, numSpeakers?: number) => void;
  onExportNotion?: (meeting: MeetingData) => Promise<string | null | undefined>;
  onCancelProcessing?: (meetingId: string) => void;
  recordingStartTime?: number;
  searchJumpTarget?: SearchJumpTarget | null;
  onSearchJumpHandled?: () => void;
  onCreateFolder?: (name: string) => FolderData | Promise<FolderData>;
  projectMeetings?: MeetingData[];
  onCapture?: () => Promise<unknown>;
  doneMeetingsCount?: number;
  /** Writes a transcript file (the controller queues writes to one file). */
  saveTranscript?: (path: string, content: string) => Promise<void>;
  /** The window's context, for the speaker-naming, finishing and dictionary parts placed in the view. */
  area?: AreaContext;
}

const PROCESSING_STEPS = ["文字起こし", "話者判別", "議事録作成"] as const;
const STEP_OF: Record<string, number> = { transcribing: 0, identifying: 1, summarizing: 2 };
const TRANSCRIPT_SCROLL_DELAY_MS = 120;

export const SINGLE_SPEAKER_TEXT = "話者が1人にまとまっています";
export const AUTO_TITLE_HINT =
  "題名を自分で付けることが多ければ、設定 > 議事録の精度 の「題名を自動で付ける」を切ると、日付の題名のままにできます。";
export const NOTION_FAILED_TEXT = "Notion に書き出せませんでした。設定 > 連携 で接続を確かめてください。";

/** A fresh view for every meeting: nothing of the previous one is kept. */
export function MeetingDetail(props: MeetingDetailProps) {
  return <MeetingDetailView key={props.meeting.id} {...props} />;
}

function MeetingDetailView(props: MeetingDetailProps) {
  const { meeting: m, onUpdate, onReprocess, onRetry, area } = props;
  const status = m.status ?? "";
  const isDone = status === "done";
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  // ---- state read from the backend ----
  const [participants, setParticipants] = useState<ParticipantData[]>(m.participants ?? []);
  const participantsKey = JSON.stringify(m.participants ?? []);
  useEffect(() => setParticipants(m.participants ?? []), [participantsKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const [recordingExists, setRecordingExists] = useState(true);
  useEffect(() => {
    let current = true;
    if (!m.audioPath) {
      setRecordingExists(false);
      return;
    }
    invoke<boolean>("file_exists", { path: m.audioPath }).then(
      (yes) => current && setRecordingExists(yes === true),
      () => current && setRecordingExists(false),
    );
    return () => void (current = false);
  }, [m.audioPath, status]);

  const [spoolExists, setSpoolExists] = useState(false);
  useEffect(() => {
    let current = true;
    if (status !== "error" || !m.audioPath) {
      setSpoolExists(false);
      return;
    }
    invoke<boolean>("recording_spool_exists", { audioPath: m.audioPath }).then(
      (yes) => current && setSpoolExists(yes === true),
      () => current && setSpoolExists(false),
    );
    return () => void (current = false);
  }, [m.audioPath, status]);

  const [lineTimes, setLineTimes] = useState<number[] | null>(null);
  useEffect(() => {
    let current = true;
    setLineTimes(null);
    if (!m.transcriptPath) return;
    invoke<number[] | null>("read_line_times", { transcriptPath: m.transcriptPath }).then(
      (times) => current && setLineTimes(Array.isArray(times) && times.length > 0 ? times : null),
      () => {},
    );
    return () => void (current = false);
  }, [m.transcriptPath]);

  // ---- tabs and sections ----
  const [tab, setTab] = useState<DetailTab>(initialTab(m));
  const [transcriptOpen, setTranscriptOpen] = useState(!m.summaryMarkdown);
  const [opened, setOpened] = useState<Set<DetailTab>>(() => new Set([initialTab(m)]));
  const [transcriptEverOpened, setTranscriptEverOpened] = useState(!m.summaryMarkdown);
  const bodyRef = useRef<HTMLDivElement>(null);
  const showTab = useCallback((next: DetailTab) => {
    setTab(next);
    setOpened((prev) => (prev.has(next) ? prev : new Set(prev).add(next)));
  }, []);
  useEffect(() => {
    bodyRef.current?.scrollTo?.({ top: 0 });
  }, [tab]);
  const openTranscript = useCallback(() => {
    setTranscriptOpen(true);
    setTranscriptEverOpened(true);
  }, []);
  // The finishing card's dictionary step: the summary tab with the transcript
  // open, then the transcript brought to the top once the tab has drawn (the
  // tab switch itself scrolls the body back to the top first).
  const dictTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (dictTimer.current !== null && clearTimeout(dictTimer.current)), []);
  const openTranscriptForDictionary = useCallback(() => {
    showTab("summary");
    openTranscript();
    if (dictTimer.current !== null) clearTimeout(dictTimer.current);
    dictTimer.current = setTimeout(() => {
      dictTimer.current = null;
      const section = bodyRef.current?.querySelector('[data-section="transcript"]');
      section?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    }, TRANSCRIPT_SCROLL_DELAY_MS);
  }, [showTab, openTranscript]);

  // ---- transcript text held by the view ----
  const [transcript, setTranscript] = useState<string | null>(null);
  const transcriptRef = useRef<string | null>(null);
  transcriptRef.current = transcript;
  const pathRef = useRef(m.transcriptPath);
  pathRef.current = m.transcriptPath;
  const needTranscript = transcriptOpen || !m.summaryMarkdown;
  const reloadTranscript = useCallback(() => {
    const path = pathRef.current;
    if (!path) {
      setTranscript("");
      return;
    }
    const held = transcriptRef.current;
    invoke<string>("read_transcript", { path }).then(
      (text) => {
        if (!live.current || pathRef.current !== path || transcriptRef.current !== held) return;
        setTranscript(typeof text === "string" ? text : "");
      },
      () => live.current && pathRef.current === path && transcriptRef.current === held && setTranscript(""),
    );
  }, []);
  useEffect(() => {
    setTranscript(null);
  }, [m.transcriptPath]);
  useEffect(() => {
    if (needTranscript && transcript === null) reloadTranscript();
  }, [needTranscript, transcript, reloadTranscript, m.transcriptPath]);
  // A rewrite from elsewhere (naming a speaker) stamps the record: read the file again.
  const stamp = useRef(m.transcriptUpdatedAt);
  useEffect(() => {
    if (stamp.current === m.transcriptUpdatedAt) return;
    stamp.current = m.transcriptUpdatedAt;
    if (transcriptRef.current !== null) reloadTranscript();
  }, [m.transcriptUpdatedAt, reloadTranscript]);

  // ---- summary and action items ----
  const summary = m.summaryMarkdown ?? "";
  const parsed = parseActionItems(summary);
  const openCount = parsed.items.filter((i) => !i.checked).length;
  const writer = { onUpdateMeeting: onUpdate, saveSummary };
  const storeSummary = (text: string) => writeSummary(m, text, writer);
  const toggleItem = (item: ActionItem) => {
    const text = toggleActionItem(summary, item.assignee, item.title, item.checked, item.lineIndex);
    if (text !== summary) storeSummary(text);
  };

  // ---- participants ----
  const storeParticipants = (next: ParticipantData[]) => {
    setParticipants(next);
    onUpdate({ ...m, participants: next });
  };
  const onParticipantAdd = (label: string) => {
    if (participants.some((p) => p.originalName === label)) return;
    storeParticipants([...participants, { id: label, name: label, originalName: label }]);
  };
  const onParticipantMerge = (oldLabel: string) => {
    storeParticipants(participants.filter((p) => p.originalName !== oldLabel));
  };

  // ---- header menu ----
  const canRediarize = isDone && !!m.audioPath && recordingExists && !!onReprocess;
  const [reseparating, setReseparating] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const swap = () => {
    onUpdate(swapWithPreviousVersion(m, participants, Date.now()));
    setTranscript(null);
  };
  const exportNotion = async () => {
    if (!props.onExportNotion) return;
    let url: string | null | undefined;
    try {
      url = await props.onExportNotion(m);
    } catch (err) {
      console.error("Notion export failed:", err);
      await message(NOTION_FAILED_TEXT, { title: "書き出せませんでした", kind: "warning" }).catch(() => {});
      return;
    }
    const open = await ask("Notion に書き出しました。", {
      title: "書き出しました",
      okLabel: "Notion で開く",
      cancelLabel: "閉じる",
    }).catch(() => false);
    if (open && url) await openUrl(url).catch(() => {});
  };

  const distinct = distinctByName(participants);
  const singleSpeaker = isDone && new Set(participants.map((p) => p.name)).size === 1 && canRediarize;
  const awaiting = isAwaitingUserIphone(m);

  // Before the minutes exist the memo keeps its place in the body, so a change
  // of status never re-creates the editor under the user's typing.
  let before: ReactNode = null;
  let after: ReactNode = null;
  if (status === "recording") {
    before = (
      <>
        <RecordingBar startTime={props.recordingStartTime} onCapture={props.onCapture} />
        {m.folderId && props.projectMeetings ? (
          <div className="detail-continuity">
            <ContinuityDigestButton
              digest={continuityDigest(props.projectMeetings)}
              onClosePromise={(promise) => closePromise(props.projectMeetings ?? [], promise, writer)}
            />
          </div>
        ) : null}
      </>
    );
  } else if (status in STEP_OF) {
    after = (
      <>
        <ProcessingSteps current={STEP_OF[status]} />
        {status === "transcribing" ? <UploadBar meetingId={m.id} /> : null}
        {props.onCancelProcessing ? (
          <button type="button" className="btn btn--secondary detail-cancel" onClick={() => props.onCancelProcessing!(m.id)}>
            キャンセル
          </button>
        ) : null}
      </>
    );
  } else if (status === "pending") {
    after = (
      <section className="detail-panel">
        <h3 className="detail-panel__title">文字起こしを保留しています</h3>
        <p className="detail-panel__text">
          サーバーと通信できなかったため、処理を保留しています。接続が回復すると自動で文字起こしが始まります。録音は保存されています。
        </p>
        {onRetry && recordingExists ? (
          <button type="button" className="btn btn--primary" onClick={() => onRetry(m)}>
            今すぐ再試行
          </button>
        ) : null}
      </section>
    );
  } else if (status === "error") {
    after = (
      <ErrorPanel
        meeting={m}
        awaiting={awaiting}
        recordingExists={recordingExists}
        spoolExists={spoolExists}
        onRetry={onRetry}
        onRecoverAudio={props.onRecoverAudio}
        onRecovered={() => {
          setSpoolExists(false);
          setRecordingExists(true);
        }}
      />
    );
  }

  const beforeMinutes = status === "recording" || status in STEP_OF || status === "pending" || status === "error";
  let body: ReactNode;
  if (beforeMinutes) {
    body = (
      <>
        {before}
        <Memo
          key="memo"
          meeting={m}
          onUpdateNotes={props.onUpdateNotes}
          placeholder={status === "recording" ? "会議中のメモを入力..." : undefined}
        />
        {after}
      </>
    );
  } else {
    body = (
      <DoneBody
        {...props}
        participants={participants}
        tab={tab}
        showTab={showTab}
        opened={opened}
        openCount={openCount}
        items={parsed.items}
        rest={parsed.rest}
        toggleItem={toggleItem}
        storeSummary={storeSummary}
        transcript={transcript}
        setTranscript={setTranscript}
        transcriptOpen={transcriptOpen}
        transcriptEverOpened={transcriptEverOpened}
        openTranscript={openTranscript}
        openTranscriptForDictionary={openTranscriptForDictionary}
        closeTranscript={() => setTranscriptOpen(false)}
        lineTimes={lineTimes}
        onParticipantAdd={onParticipantAdd}
        onParticipantMerge={onParticipantMerge}
        onTranscriptSaved={() => props.onTranscriptEdited?.(m.id)}
        onDictionaryChanged={() => transcriptRef.current !== null && reloadTranscript()}
      />
    );
  }

  useSearchJump(props, transcript, showTab, openTranscript, bodyRef);

  return (
    <div className="meeting-detail" data-meeting-id={m.id} data-status={status}>
      <header className="detail-header">
        <div className="detail-header__top">
          <TitleEditor meeting={m} onUpdate={onUpdate} />
          {status !== "recording" ? <MeetingShareButton meeting={m} folders={props.folders} /> : null}
          {status !== "recording" ? (
            <HeaderMenu
              entries={[
                canRediarize ? { label: "話者を分け直す…", act: () => setReseparating(true) } : null,
                isDone && m.previousVersion ? { label: "前の分け方に戻す", act: swap } : null,
                isDone && m.transcribedLocally && onReprocess ? { label: "オンラインで再処理", act: () => onReprocess(m) } : null,
                isDone && props.onExportNotion && summary.trim() !== ""
                  ? { label: "Notion に書き出す", act: () => void exportNotion() }
                  : null,
              ]}
              onDelete={() => setDeleting(true)}
            />
          ) : null}
        </div>
        <div className="detail-dateline">
          <span>{formatMeetingDate(m)}</span>
          {/* While recording, the stored length is the placeholder written at
              the start; the recording banner counts the real one. */}
          {m.duration && status !== "recording" ? (
            <>
              <span className="detail-dateline__sep" aria-hidden="true">
                ·
              </span>
              <span>{m.duration}</span>
            </>
          ) : null}
          <span className="detail-dateline__sep" aria-hidden="true">
            ·
          </span>
          <ProjectPicker
            folders={props.folders}
            selectedId={m.folderId}
            onSelect={(id) => {
              const next = { ...m };
              if (id) next.folderId = id;
              else delete next.folderId;
              onUpdate(next);
            }}
            onCreate={props.onCreateFolder}
            tone="neutral"
          />
        </div>
        {distinct.length > 0 || singleSpeaker ? (
          <div className="detail-participants">
            {distinct.length > 0 && area ? <ParticipantChips meeting={m} area={area} /> : null}
            {singleSpeaker ? <span className="detail-participants__note">{SINGLE_SPEAKER_TEXT}</span> : null}
          </div>
        ) : null}
        {reseparating && canRediarize ? (
          <ReseparationPanel
            initial={initialSpeakerChoice(m, participants.length)}
            onCancel={() => setReseparating(false)}
            onConfirm={(count) => {
              setReseparating(false);
              onReprocess!(m, count);
            }}
          />
        ) : null}
      </header>
      <div className="detail-body" ref={bodyRef}>
        <div className="detail-body__inner">{body}</div>
      </div>
      {deleting ? (
        <DeleteDialog
          onCancel={() => setDeleting(false)}
          onConfirm={() => {
            setDeleting(false);
            props.onDelete(m.id);
          }}
        />
      ) : null}
    </div>
  );
}

// ---- the title ----

function TitleEditor({ meeting, onUpdate }: { meeting: MeetingData; onUpdate: (m: MeetingData) => void }) {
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

// ---- the header menu and its panels ----

interface MenuEntry {
  label: string;
  act: () => void;
}

function HeaderMenu({ entries, onDelete }: { entries: (MenuEntry | null)[]; onDelete: () => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const pick = (act: () => void) => {
    setOpen(false);
    act();
  };
  const shown = entries.filter((e): e is MenuEntry => e !== null);
  return (
    <div className="detail-menu" ref={root}>
      <button
        type="button"
        className="icon-btn detail-menu__button"
        aria-label="その他の操作"
        title="その他の操作"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <svg viewBox="0 0 24 24" width="18" height="18" fill="currentColor" aria-hidden="true">
          <circle cx="5.5" cy="12" r="1.6" />
          <circle cx="12" cy="12" r="1.6" />
          <circle cx="18.5" cy="12" r="1.6" />
        </svg>
      </button>
      {open ? (
        <div className="detail-menu__list" role="menu">
          {shown.map((e) => (
            <button key={e.label} type="button" role="menuitem" className="detail-menu__item" onClick={() => pick(e.act)}>
              {e.label}
            </button>
          ))}
          {shown.length > 0 ? <div className="detail-menu__sep" role="separator" /> : null}
          <button type="button" role="menuitem" className="detail-menu__item detail-menu__item--warn" onClick={() => pick(onDelete)}>
            議事録を削除…
          </button>
        </div>
      ) : null}
    </div>
  );
}

function ReseparationPanel({
  initial,
  onCancel,
  onConfirm,
}: {
  initial: number;
  onCancel: () => void;
  onConfirm: (count: number) => void;
}) {
  const [count, setCount] = useState(initial);
  const confirmRun = async () => {
    const yes = await ask("話者分離をやり直します。文字起こしと議事録が再生成されますがよろしいですか？").catch(() => false);
    if (yes) onConfirm(count);
  };
  return (
    <section className="reseparate" aria-label="話者を分け直す">
      <p className="reseparate__lead">自動分離が不正確なときは、実際の人数を指定すると精度が大きく上がります。</p>
      <div className="reseparate__row">
        <span className="reseparate__label">人数</span>
        <div className="reseparate__choices" role="radiogroup" aria-label="人数">
          {[1, 2, 3, 4, 5, 6, 0].map((n) => (
            <button
              key={n}
              type="button"
              role="radio"
              aria-checked={count === n}
              className={`reseparate__choice${count === n ? " is-on" : ""}`}
              onClick={() => setCount(n)}
            >
              {n === 0 ? "自動" : `${n}人`}
            </button>
          ))}
        </div>
      </div>
      <p className={`reseparate__note${count === 0 ? " is-warn" : ""}`}>
        {count === 0 ? "⚠️ 自動は精度が不安定です" : "文字起こしと議事録が再生成されます"}
      </p>
      <div className="reseparate__actions">
        <button type="button" className="btn btn--ghost" onClick={onCancel}>
          キャンセル
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void confirmRun()}>
          再分離する
        </button>
      </div>
    </section>
  );
}

function DeleteDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onCancel);
  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => e.target === e.currentTarget && onCancel()}
    >
      <div
        ref={card}
        className="modal-card animate-card-in detail-delete"
        role="dialog"
        aria-modal="true"
        aria-labelledby="detail-delete-title"
      >
        <h2 id="detail-delete-title" className="modal-title">
          この議事録を削除しますか？
        </h2>
        <p className="modal-text">削除すると元に戻せません。</p>
        <div className="modal-actions">
          <button type="button" className="btn btn--secondary" onClick={onCancel}>
            キャンセル
          </button>
          <button type="button" className="btn detail-delete__confirm" onClick={onConfirm}>
            削除する
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- bodies before the minutes exist ----

function Memo({
  meeting,
  onUpdateNotes,
  placeholder,
}: {
  meeting: MeetingData;
  onUpdateNotes: (id: string, html: string) => void;
  placeholder?: string;
}) {
  return (
    <div className="detail-memo">
      <NotesEditor initialValue={meeting.notes ?? ""} onChange={(html) => onUpdateNotes(meeting.id, html)} placeholder={placeholder} />
    </div>
  );
}

function RecordingBar({ startTime, onCapture }: { startTime?: number; onCapture?: () => Promise<unknown> }) {
  const mounted = useRef(Date.now());
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const from = startTime ?? mounted.current;
  return (
    <div className="recording-bar">
      <span className="recording-bar__dot animate-pulse-recording" aria-hidden="true" />
      <span className="recording-bar__label">録音中</span>
      <span className="recording-bar__clock" role="timer">
        {recordingClock((now - from) / 1000)}
      </span>
      {onCapture ? <CaptureButton onCapture={onCapture} /> : null}
    </div>
  );
}

function CaptureButton({ onCapture }: { onCapture: () => Promise<unknown> }) {
  const [state, setState] = useState<"idle" | "busy" | "ok" | "failed">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const take = async () => {
    if (state === "busy") return;
    setState("busy");
    let outcome: "ok" | "failed" = "ok";
    try {
      await onCapture();
    } catch (err) {
      console.error("capture failed:", err);
      outcome = "failed";
    }
    setState(outcome);
    timer.current = setTimeout(() => setState("idle"), 1800);
  };
  return (
    <button
      type="button"
      className="btn btn--secondary recording-bar__capture"
      title="いまの画面を 1 枚撮って、この打ち合わせに残します"
      disabled={state === "busy"}
      onClick={() => void take()}
    >
      {state === "ok" ? "撮りました" : state === "failed" ? "撮れませんでした" : "画面を撮る"}
    </button>
  );
}

function ProcessingSteps({ current }: { current: number }) {
  return (
    <ol className="processing-steps" aria-label="処理の進み具合">
      {PROCESSING_STEPS.map((label, i) => {
        const state = i < current ? "done" : i === current ? "current" : "later";
        return (
          <li key={label} className={`processing-step is-${state}`} aria-current={state === "current" ? "step" : undefined}>
            <span className="processing-step__mark" aria-hidden="true">
              {state === "done" ? <CheckIcon width={14} height={14} /> : state === "current" ? <span className="detail-spinner" /> : i + 1}
            </span>
            <span className="processing-step__label">{state === "current" ? `${label}…` : label}</span>
          </li>
        );
      })}
    </ol>
  );
}

function UploadBar({ meetingId }: { meetingId: string }) {
  const [progress, setProgress] = useState<{ sent: number; total: number } | null>(null);
  const [estimate, setEstimate] = useState<UploadEstimate>({ ref: null, seconds: null });
  const estimateRef = useRef(estimate);
  useEffect(() => {
    let current = true;
    let unlisten: (() => void) | null = null;
    onUploadProgress((p) => {
      if (!current || p.meetingId !== meetingId) return;
      const next = nextUploadEstimate(estimateRef.current, p.sent, p.total, Date.now());
      estimateRef.current = next;
      setEstimate(next);
      setProgress({ sent: p.sent, total: p.total });
    }).then(
      (fn) => (current ? (unlisten = fn) : fn()),
      (err) => console.error("upload-progress listen failed:", err),
    );
    return () => {
      current = false;
      unlisten?.();
    };
  }, [meetingId]);
  if (!progress || progress.total <= 1 || progress.sent >= progress.total) return null;
  const percent = uploadPercent(progress.sent, progress.total);
  return (
    <div className="upload-bar">
      <div className="upload-bar__line">
        <span>{`音声を送信中 ${progress.sent} / ${progress.total}`}</span>
        {estimate.seconds !== null ? <span className="upload-bar__eta">{remainingText(estimate.seconds)}</span> : null}
      </div>
      <div className="upload-bar__track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="upload-bar__fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

function ErrorPanel({
  meeting: m,
  awaiting,
  recordingExists,
  spoolExists,
  onRetry,
  onRecoverAudio,
  onRecovered,
}: {
  meeting: MeetingData;
  awaiting: boolean;
  recordingExists: boolean;
  spoolExists: boolean;
  onRetry?: (m: MeetingData) => void;
  onRecoverAudio?: (m: MeetingData) => Promise<unknown>;
  onRecovered: () => void;
}) {
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const busy = useRef(false);
  const restore = async () => {
    if (!onRecoverAudio || busy.current) return;
    busy.current = true;
    setRestoring(true);
    setRestoreError(null);
    try {
      await onRecoverAudio(m);
      onRecovered();
    } catch (err) {
      setRestoreError(explainRecordingFailure("stop", messageOf(err)));
    } finally {
      busy.current = false;
      setRestoring(false);
    }
  };
  return (
    <section className="detail-panel detail-panel--error">
      <h3 className={`detail-panel__title${awaiting ? "" : " is-warn"}`}>
        {awaiting ? "まだ議事録を作っていません" : "処理中にエラーが発生しました"}
      </h3>
      <p className="detail-panel__text">{explainProcessingError(m.errorMessage).message}</p>
      {recordingExists && !spoolExists ? <p className="detail-panel__text detail-panel__text--quiet">録音は保存されています。</p> : null}
      {m.errorMessage && !awaiting ? (
        <details className="detail-raw">
          <summary>詳しい情報</summary>
          <pre>{m.errorMessage}</pre>
        </details>
      ) : null}
      {onRetry && recordingExists && !spoolExists ? (
        <button type="button" className="btn btn--primary" onClick={() => onRetry(m)}>
          {retryLabel(m, awaiting)}
        </button>
      ) : null}
      {spoolExists ? (
        <>
          <p className="detail-panel__text">録音の生データが残っています。録音を復元すると、議事録を作り直せます。</p>
          {onRecoverAudio ? (
            <button type="button" className="btn btn--primary" disabled={restoring} onClick={() => void restore()}>
              {restoring ? "復元しています…" : "録音を復元する"}
            </button>
          ) : null}
          {restoreError ? <p className="detail-panel__text is-warn">{restoreError}</p> : null}
        </>
      ) : null}
      {!recordingExists && !spoolExists ? (
        <p className="detail-panel__text detail-panel__text--quiet">音声ファイルが見つかりません。リトライできません。</p>
      ) : null}
    </section>
  );
}

// ---- the finished meeting ----

interface DoneBodyProps extends MeetingDetailProps {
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

function DoneBody(p: DoneBodyProps) {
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

// ---- a search hit to land on ----

function useSearchJump(
  props: MeetingDetailProps,
  transcript: string | null,
  showTab: (t: DetailTab) => void,
  openTranscript: () => void,
  bodyRef: React.RefObject<HTMLDivElement | null>,
) {
  const target = props.searchJumpTarget;
  const handled = useRef(props.onSearchJumpHandled);
  handled.current = props.onSearchJumpHandled;
  const loaded = useRef(transcript !== null);
  loaded.current = transcript !== null;
  useEffect(() => {
    if (!target) return;
    showTab("summary");
    const toTranscript = target.source === "transcript";
    if (toTranscript) openTranscript();
    const wait = toTranscript && !loaded.current ? 700 : 300;
    const timer = setTimeout(() => {
      const section = bodyRef.current?.querySelector(`[data-section="${target.source}"]`);
      if (!section) {
        handled.current?.();
        return;
      }
      const candidates = Array.from(section.querySelectorAll<HTMLElement>("p, li, [data-line]"));
      const line = target.line.trim();
      const query = target.query.toLowerCase();
      let hit = line ? candidates.find((el) => (el.textContent ?? "").trim().includes(line)) : undefined;
      if (!hit) {
        const matching = candidates.filter((el) => (el.textContent ?? "").toLowerCase().includes(query));
        hit = matching.sort((a, b) => (a.textContent ?? "").length - (b.textContent ?? "").length)[0];
      }
      if (hit) {
        hit.scrollIntoView?.({ behavior: "smooth", block: "center" });
        hit.classList.add("search-highlight-flash");
        const el = hit;
        setTimeout(() => el.classList.remove("search-highlight-flash"), 2400);
      }
      handled.current?.();
    }, wait);
    // The highlight outlives the jump: it fades by itself once handled.
    return () => clearTimeout(timer);
  }, [target]); // eslint-disable-line react-hooks/exhaustive-deps
}
