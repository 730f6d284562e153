// Window "meeting-prompt": asks whether to record a meeting the detector
// noticed. It closes itself after its hold time, on "閉じる", or once the
// main window has been asked to start recording.
import { useCallback, useEffect, useRef, useState } from "react";
import { CloseIcon, MonitorIcon } from "../icons";
import { emit, getCurrentWindow, invoke } from "../shell";
import "./aux/aux.css";
import { useTransparentDocument } from "./aux/transparent";

export interface MeetingPromptInfo {
  service: string;
  attempt: number;
  holdSecs: number;
}

export const PROMPT_DEFAULTS: MeetingPromptInfo = { service: "会議", attempt: 1, holdSecs: 30 };

export function promptMessage(info: MeetingPromptInfo): string {
  return info.attempt === 1 ? `${info.service} で会議が始まったようです` : `${info.service} の会議がまだ録音されていません`;
}

type CloseReason = "timeout" | "close" | "started";

const TICK_MS = 100;

export function MeetingPromptView() {
  useTransparentDocument();
  const [info, setInfo] = useState<MeetingPromptInfo>(PROMPT_DEFAULTS);
  const [remaining, setRemaining] = useState(1);
  const [acting, setActing] = useState(false);
  const closed = useRef(false);
  const started = useRef(false);

  useEffect(() => {
    let live = true;
    invoke<Partial<MeetingPromptInfo> | null>("get_meeting_prompt").then(
      (value) => {
        if (!live || !value || typeof value !== "object") return;
        setInfo({
          service: typeof value.service === "string" ? value.service : PROMPT_DEFAULTS.service,
          attempt: typeof value.attempt === "number" ? value.attempt : PROMPT_DEFAULTS.attempt,
          holdSecs: typeof value.holdSecs === "number" ? value.holdSecs : PROMPT_DEFAULTS.holdSecs,
        });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const close = useCallback(async (reason: CloseReason) => {
    if (closed.current) return;
    closed.current = true;
    if (reason !== "started") {
      await invoke("log_meeting_prompt_event", {
        kind: reason === "timeout" ? "prompt_timeout" : "prompt_close",
        detail: "",
      }).catch(() => {});
    }
    try {
      await getCurrentWindow().close();
    } catch {
      // The shell closes this window on its own a little later.
    }
  }, []);

  useEffect(() => {
    const totalMs = Math.max(5, info.holdSecs) * 1000;
    const begun = Date.now();
    setRemaining(1);
    const timer = setInterval(() => {
      const left = Math.min(1, Math.max(0, 1 - (Date.now() - begun) / totalMs));
      setRemaining(left);
      if (left <= 0) {
        clearInterval(timer);
        void close("timeout");
      }
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [info.holdSecs, close]);

  const record = async () => {
    if (started.current) return;
    started.current = true;
    setActing(true);
    await invoke("log_meeting_prompt_event", { kind: "prompt_click", detail: `${info.service}#${info.attempt}` }).catch(
      () => {},
    );
    await emit("tray-action", "start_system").catch(() => {});
    await close("started");
  };

  return (
    <div className="aux-root" data-view="prompt">
      <div className="aux-card titlebar-drag" role="alertdialog" aria-labelledby="prompt-title">
        <span className="prompt-icon">
          <MonitorIcon size={18} />
        </span>
        <div className="prompt-text">
          <span id="prompt-title" className="prompt-title">
            {promptMessage(info)}
          </span>
          <span className="prompt-question">録音しますか？</span>
        </div>
        <button
          type="button"
          className="aux-btn aux-btn--record titlebar-no-drag"
          disabled={acting}
          onClick={record}
        >
          {acting ? "…" : "録音する"}
        </button>
        <button
          type="button"
          className="aux-btn aux-btn--icon titlebar-no-drag"
          title="閉じる"
          aria-label="閉じる"
          onClick={() => void close("close")}
        >
          <CloseIcon size={14} />
        </button>
        <span className="prompt-hold" data-testid="prompt-hold" style={{ width: `${remaining * 100}%` }} />
      </div>
    </div>
  );
}
