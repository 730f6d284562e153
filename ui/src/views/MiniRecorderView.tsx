// Window "mini-recording": the floating recorder shown while a recording
// runs. It follows the main window's recording state, takes screen stills,
// changes the speaker count and asks the main window to stop; the main
// window does the work and closes this window.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  AlertIcon,
  CameraIcon,
  CheckIcon,
  MicIcon,
  MinusIcon,
  MonitorIcon,
  OpenWindowIcon,
  PersonIcon,
  PlusIcon,
  StopIcon,
} from "../icons";
import { emit, getCurrentWindow, invoke, listen } from "../shell";
import "./aux/aux.css";
import { useTransparentDocument } from "./aux/transparent";

export interface RecordingNotification {
  recording: boolean;
  startedAt?: number | null;
  source?: string | null;
  numSpeakers?: number | null;
}

/** 0 means the service decides. */
export const SPEAKER_CHOICES = [0, 1, 2, 3, 4, 5, 6] as const;

export const speakerLabel = (n: number): string => (n === 0 ? "自動" : `${n}人`);

/** "mm:ss", or "h:mm:ss" from one hour on. */
export function recorderClock(elapsedMs: number): string {
  const s = Math.max(0, Math.floor(elapsedMs / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  const mmss = `${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return s >= 3600 ? `${Math.floor(s / 3600)}:${mmss}` : mmss;
}

const sourceTitle = (source: string | null | undefined) =>
  source === "system" ? "オンライン会議" : source === "mic" ? "対面" : "録音";

type Busy = null | "capture" | "stop";
type Mark = null | "ok" | "failed";

const STEPPER_OPEN_MS = 3000;
const MARK_MS = 1800;
const STOP_REST_MS = 600;

export function MiniRecorderView() {
  useTransparentDocument();
  const [state, setState] = useState<RecordingNotification>({ recording: false, startedAt: null, source: null });
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState<Busy>(null);
  const [mark, setMark] = useState<Mark>(null);
  const [stepperOpen, setStepperOpen] = useState(false);
  const stepperTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const markTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stopTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    // A notification that arrives before the first answer is newer than it.
    let notified = false;
    invoke<RecordingNotification | null>("get_recording_state").then(
      (value) => {
        if (live && !notified && value && typeof value === "object") setState(value);
      },
      () => {},
    );
    listen<RecordingNotification>("recording-state", ({ payload }) => {
      if (!payload || typeof payload !== "object") return;
      notified = true;
      setState(payload);
    }).then(
      (off) => {
        if (live) unlisten = off;
        else off();
      },
      // A page that cannot reach the program says so in place of this view.
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
      for (const t of [stepperTimer, markTimer, stopTimer]) if (t.current) clearTimeout(t.current);
    };
  }, []);

  useEffect(() => {
    if (!state.recording) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, [state.recording]);

  const startedAt = typeof state.startedAt === "number" ? state.startedAt : null;
  const elapsedMs = startedAt === null ? 0 : now - startedAt;

  const speakers = typeof state.numSpeakers === "number" ? state.numSpeakers : 2;
  const found = SPEAKER_CHOICES.indexOf(speakers as (typeof SPEAKER_CHOICES)[number]);
  const position = found < 0 ? 0 : found;

  const armStepper = useCallback(() => {
    if (stepperTimer.current) clearTimeout(stepperTimer.current);
    stepperTimer.current = setTimeout(() => setStepperOpen(false), STEPPER_OPEN_MS);
  }, []);

  const openStepper = () => {
    setStepperOpen(true);
    armStepper();
  };

  const closeStepper = () => {
    if (stepperTimer.current) clearTimeout(stepperTimer.current);
    setStepperOpen(false);
  };

  const step = (delta: number) => {
    const next = SPEAKER_CHOICES[Math.min(SPEAKER_CHOICES.length - 1, Math.max(0, position + delta))];
    armStepper();
    if (next === speakers) return;
    setState((s) => ({ ...s, numSpeakers: next }));
    emit("mini-num-speakers-changed", next).catch(() => {});
  };

  const capture = async () => {
    if (busy !== null || !state.recording) return;
    setBusy("capture");
    if (markTimer.current) clearTimeout(markTimer.current);
    const elapsedSec = startedAt === null ? 0 : Math.max(0, (Date.now() - startedAt) / 1000);
    try {
      const path = await invoke<string>("capture_screen");
      await emit("mini-capture-taken", { path, elapsedSec });
      setMark("ok");
    } catch (err) {
      console.error("capture_screen failed", err);
      setMark("failed");
    } finally {
      setBusy(null);
      markTimer.current = setTimeout(() => setMark(null), MARK_MS);
    }
  };

  const backToMain = async () => {
    await invoke("show_main_window").catch(() => {});
    try {
      await getCurrentWindow().hide();
    } catch {
      // The main window is in front already; staying visible is harmless.
    }
  };

  const stop = async () => {
    if (busy !== null || !state.recording) return;
    setBusy("stop");
    await emit("mini-stop-clicked").catch(() => {});
    await invoke("show_main_window").catch(() => {});
    stopTimer.current = setTimeout(() => setBusy(null), STOP_REST_MS);
  };

  const stillTitle = mark === "failed" ? "画面を撮れませんでした" : "いまの画面を撮る";
  const StillIcon = mark === "ok" ? CheckIcon : mark === "failed" ? AlertIcon : CameraIcon;
  const SourceIcon = state.source === "mic" ? MicIcon : MonitorIcon;

  return (
    <div className="aux-root" data-view="mini">
      <div className="aux-card titlebar-drag">
        <div className="mini-status">
          <span className={`mini-dot${state.recording ? " animate-pulse-recording" : " mini-dot--idle"}`} />
          <span className="mini-source" title={sourceTitle(state.source)}>
            <SourceIcon size={16} />
          </span>
          <span className="mini-clock" role="timer" aria-label="録音時間">
            {recorderClock(elapsedMs)}
          </span>
        </div>

        <button
          type="button"
          className={`aux-btn aux-btn--icon titlebar-no-drag${mark ? ` aux-btn--${mark}` : ""}`}
          title={stillTitle}
          aria-label={stillTitle}
          disabled={busy !== null || !state.recording}
          onClick={capture}
        >
          <StillIcon size={16} className={mark ? "animate-check-pop" : undefined} />
        </button>

        {stepperOpen ? (
          <span className="mini-stepper titlebar-no-drag">
            <button
              type="button"
              className="aux-btn aux-btn--icon"
              aria-label="人数を減らす"
              disabled={position === 0}
              onClick={() => step(-1)}
            >
              <MinusIcon size={13} />
            </button>
            <button type="button" className="aux-btn" title="閉じる" onClick={closeStepper}>
              {speakerLabel(speakers)}
            </button>
            <button
              type="button"
              className="aux-btn aux-btn--icon"
              aria-label="人数を増やす"
              disabled={position === SPEAKER_CHOICES.length - 1}
              onClick={() => step(1)}
            >
              <PlusIcon size={13} />
            </button>
          </span>
        ) : (
          <button type="button" className="aux-btn titlebar-no-drag" title="話者人数" onClick={openStepper}>
            <PersonIcon size={14} />
            {speakerLabel(speakers)}
          </button>
        )}

        <button
          type="button"
          className="aux-btn aux-btn--icon titlebar-no-drag"
          title="メイン画面に戻る"
          aria-label="メイン画面に戻る"
          onClick={backToMain}
        >
          <OpenWindowIcon size={15} />
        </button>
        <span className="mini-divider" />
        <button
          type="button"
          className="aux-btn aux-btn--stop titlebar-no-drag"
          title="録音を停止"
          disabled={busy !== null || !state.recording}
          onClick={stop}
        >
          <StopIcon size={12} />
          {busy === "stop" ? "…" : "停止"}
        </button>
      </div>
    </div>
  );
}
