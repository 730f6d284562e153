// Window "dictation-overlay": a small card at the bottom of the screen that
// tells what voice dictation is doing. It listens to the backend, and tells it
// only its card's size and whether it shows.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { AlertIcon, CheckIcon } from "../icons";
import { invoke, listen } from "../shell";
import "./aux/aux.css";
import { useTransparentDocument } from "./aux/transparent";

export type OverlayState =
  | "preparing"
  | "listening"
  | "refining"
  | "inserted"
  | "copied"
  | "cancelled"
  | "error"
  | "hidden";

export interface OverlayPayload {
  state?: unknown;
  app?: unknown;
  latched?: unknown;
  cut?: unknown;
  moved?: unknown;
  message?: unknown;
}

export interface OverlayPresentation {
  state: OverlayState;
  title: string;
  hint: string;
  /** Replay the press effect. */
  press: boolean;
  /** Hide after this many milliseconds; null keeps the card. */
  hideAfterMs: number | null;
}

export const HIDDEN_PRESENTATION: OverlayPresentation = {
  state: "hidden",
  title: "",
  hint: "",
  press: false,
  hideAfterMs: null,
};

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** What the card shows for one "dictation-overlay" payload. */
export function overlayPresentation(payload: OverlayPayload | null | undefined): OverlayPresentation {
  const p = payload ?? {};
  const shown = (state: OverlayState, title: string, hint = "", hideAfterMs: number | null = null, press = false) => ({
    state,
    title,
    hint,
    press,
    hideAfterMs,
  });
  switch (p.state) {
    case "preparing":
      return shown("preparing", "準備しています", "音が鳴ったら話してください");
    case "listening": {
      const app = text(p.app);
      const hint = p.latched === true ? "もう一度押すと入ります・Esc で取り消す" : app !== "" ? `${app} に入れます` : "";
      return shown("listening", "聞いています", hint, null, true);
    }
    case "refining":
      return shown("refining", "整えています");
    case "inserted":
      return p.cut === true
        ? shown("inserted", "途中まで入れました", "マイクか回線が途中で切れました", 3200)
        : shown("inserted", "入れました", "", 900);
    case "copied":
      return shown(
        "copied",
        p.cut === true ? "途中までコピーしました" : "コピーしました",
        p.moved === true
          ? "アプリが変わったので、入れたい所で貼り付けてください"
          : "入力欄が見つからないので、貼り付けてください",
        3200,
      );
    case "cancelled":
      return shown("cancelled", "取り消しました", "", 700);
    case "error": {
      const message = text(p.message);
      return shown("error", message !== "" ? message : "うまくいきませんでした", "", 2600);
    }
    default:
      return HIDDEN_PRESENTATION;
  }
}

export const BAR_WEIGHTS = [0.45, 0.62, 0.8, 0.94, 1, 0.94, 0.8, 0.62, 0.45];
const FLAT_BAR_PX = 4;

/** The height of one level bar; `r` is a fresh random factor in [0.85, 1.15). */
export function barHeight(level: number, weight: number, r: number): number {
  return 4 + Math.min(1, level * weight * r) * 18;
}

/** min(410, max(150, 68 + label width + 16)) */
export function cardWidth(labelWidth: number): number {
  return Math.min(410, Math.max(150, 68 + labelWidth + 16));
}

/** The card's height (CSS), told to the backend with its width. */
const CARD_HEIGHT_PX = 44;

export function DictationOverlayView() {
  useTransparentDocument();
  const [shown, setShown] = useState<OverlayPresentation>(HIDDEN_PRESENTATION);
  const [pressSeq, setPressSeq] = useState(0);
  const [width, setWidth] = useState(150);
  // Without a compositor the backend sizes the window to the card and shows
  // it only with the card; the card then fills the window edge to edge.
  const [fitted, setFitted] = useState(false);
  const labelRef = useRef<HTMLSpanElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const barsRef = useRef<(HTMLSpanElement | null)[]>([]);
  const stateRef = useRef<OverlayState>("hidden");
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const level = useRef({ target: 0, x: 0 });
  const frame = useRef<number | null>(null);

  useEffect(() => {
    const resetBars = () => {
      for (const bar of barsRef.current) if (bar) bar.style.height = `${FLAT_BAR_PX}px`;
      cardRef.current?.style.setProperty("--level", "0");
    };
    const tick = () => {
      const l = level.current;
      l.x += (l.target - l.x) * 0.35;
      barsRef.current.forEach((bar, i) => {
        if (bar) bar.style.height = `${barHeight(l.x, BAR_WEIGHTS[i], 0.85 + Math.random() * 0.3)}px`;
      });
      cardRef.current?.style.setProperty("--level", l.x.toFixed(2));
      frame.current = stateRef.current === "listening" ? requestAnimationFrame(tick) : null;
    };

    const apply = (next: OverlayPresentation) => {
      if (hideTimer.current) {
        clearTimeout(hideTimer.current);
        hideTimer.current = null;
      }
      const wasHidden = stateRef.current === "hidden";
      stateRef.current = next.state;
      // Hiding keeps the last texts, so the card fades out as it was.
      setShown((prev) => (next.state === "hidden" ? { ...prev, state: "hidden" } : next));
      if (next.state === "hidden") return;
      if (next.press && !wasHidden) setPressSeq((n) => n + 1);
      if (next.state === "listening") {
        if (frame.current === null) frame.current = requestAnimationFrame(tick);
      } else {
        level.current.target = 0;
        level.current.x = 0;
        resetBars();
      }
      if (next.hideAfterMs !== null) {
        hideTimer.current = setTimeout(() => apply(HIDDEN_PRESENTATION), next.hideAfterMs);
      }
    };

    let live = true;
    const offs: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => {
          if (live) offs.push(off);
          else off();
        },
        // A page that cannot reach the program says so in place of this view.
        () => {},
      );
    keep(
      listen<unknown>("dictation-level", ({ payload }) => {
        level.current.target = typeof payload === "number" && Number.isFinite(payload) ? payload : 0;
      }),
    );
    keep(
      listen<OverlayPayload | null>("dictation-overlay", ({ payload }) => {
        apply(overlayPresentation(payload && typeof payload === "object" ? payload : {}));
      }),
    );
    return () => {
      live = false;
      offs.forEach((off) => off());
      if (hideTimer.current) clearTimeout(hideTimer.current);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    };
  }, []);

  useLayoutEffect(() => {
    if (shown.state === "hidden") return;
    setWidth(cardWidth(labelRef.current?.scrollWidth ?? 0));
  }, [shown]);

  // The backend hears of every card shown, resized or hidden; its answer says
  // whether the window follows the card. A backend that cannot tell leaves
  // the transparent window as it is. One report at a time, so the window
  // ends as the last one says.
  const visible = shown.state !== "hidden";
  const told = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    let live = true;
    told.current = told.current.then(() =>
      invoke<boolean>("dictation_overlay_card", { shown: visible, width, height: CARD_HEIGHT_PX }).then(
        (follows) => {
          if (live) setFitted(follows === true);
        },
        () => {},
      ),
    );
    return () => {
      live = false;
    };
  }, [visible, width]);

  const pressClass = pressSeq === 0 ? "" : pressSeq % 2 === 1 ? " dictation-card--press-a" : " dictation-card--press-b";
  const done = shown.state === "inserted" || shown.state === "copied";

  return (
    <div className={`dictation-root${fitted ? " dictation-root--fitted" : ""}`} data-view="dictation">
      <div
        ref={cardRef}
        className={`dictation-card${pressClass}`}
        data-state={shown.state}
        style={{ width }}
        role="status"
        aria-live="polite"
      >
        <span className="dictation-mark">
          {done ? (
            <CheckIcon size={20} className="dictation-check" />
          ) : shown.state === "error" ? (
            <AlertIcon size={20} className="dictation-alert" />
          ) : (
            BAR_WEIGHTS.map((_, i) => (
              <span
                key={i}
                ref={(el) => {
                  barsRef.current[i] = el;
                }}
                className="dictation-bar"
                style={{ ["--bar-index" as string]: i }}
              />
            ))
          )}
        </span>
        <span ref={labelRef} className="dictation-label">
          <span className="dictation-title">{shown.title}</span>
          {shown.hint !== "" && <span className="dictation-hint">{shown.hint}</span>}
        </span>
      </div>
    </div>
  );
}
