// The UI's periodic task timer: a task runs every period while the window is
// in front, at most hourly behind it, and at once when the window comes back
// after at least 30 s.

export interface Attention {
  /** The page is visible and the window focused. */
  active(): boolean;
  /** Calls back when the window gains focus or the page becomes visible; answers the unsubscribe. */
  onReturn(cb: () => void): () => void;
}

/** Focus and visibility of the current window. */
export function windowAttention(): Attention {
  return {
    active: () => document.visibilityState === "visible" && document.hasFocus(),
    onReturn(cb) {
      const onFocus = () => cb();
      const onVisible = () => {
        if (document.visibilityState !== "hidden") cb();
      };
      window.addEventListener("focus", onFocus);
      document.addEventListener("visibilitychange", onVisible);
      return () => {
        window.removeEventListener("focus", onFocus);
        document.removeEventListener("visibilitychange", onVisible);
      };
    },
  };
}

const HOUR = 3_600_000;
export const RETURN_GAP_MS = 30_000;
const SLACK_MS = 1000;

/** Runs `task` now (or counts now as run) and then as described above; answers the stop function. */
export function runPeriodically(
  task: () => unknown,
  period: number,
  immediate = true,
  attention: Attention = windowAttention(),
  now: () => number = Date.now,
): () => void {
  let last = now();
  const fire = () => {
    last = now();
    try {
      const r = task();
      if (r instanceof Promise) r.catch(() => undefined);
    } catch {
      // The task reports its own failures; the timer keeps going.
    }
  };
  if (immediate) fire();
  const timer = setInterval(() => {
    const p = attention.active() ? period : Math.max(period, HOUR);
    if (now() - last >= p - SLACK_MS) fire();
  }, period);
  const unsubscribe = attention.onReturn(() => {
    if (now() - last >= RETURN_GAP_MS) fire();
  });
  return () => {
    clearInterval(timer);
    unsubscribe();
  };
}
