// What the detail shows before the minutes exist: the memo, the running
// recording's bar with its screen capture, the processing steps with the
// upload's progress, and the panel of a failed meeting with its retry and
// the recovery of a recording left in the spool.
import { useEffect, useRef, useState } from "react";
import { onUploadProgress } from "../api/processing";
import { NotesEditor } from "../notes/NotesEditor";
import { CheckIcon } from "../icons";
import { explainProcessingError, explainRecordingFailure } from "../rules/failureWording";
import type { MeetingData } from "../rules/types";
import { messageOf } from "../shell/transport";
import { nextUploadEstimate, recordingClock, remainingText, retryLabel, uploadPercent, type UploadEstimate } from "./rules";

const PROCESSING_STEPS = ["文字起こし", "話者判別", "議事録作成"] as const;
export const STEP_OF: Record<string, number> = { transcribing: 0, identifying: 1, summarizing: 2 };

export function Memo({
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

export function RecordingBar({ startTime, onCapture }: { startTime?: number; onCapture?: () => Promise<unknown> }) {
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

export function ProcessingSteps({ current }: { current: number }) {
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

export function UploadBar({ meetingId }: { meetingId: string }) {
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

export function ErrorPanel({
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
