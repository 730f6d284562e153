// The two watches over a running capture. Each belongs to one recording
// (its sequence number): answers that arrive after the watch stopped, or
// after a newer recording began, are dropped.
import type { RecorderHealth, SystemAudioState } from "../api/recording";

export interface HealthWatchOptions {
  isRecording: () => boolean;
  onExited: () => void;
  onMicFailed: () => void;
  onMicStopped: () => void;
  check: () => Promise<RecorderHealth | string>;
  intervalMs?: number;
}

export interface Watch {
  stop(): void;
}

/** Asks the recorder's health every 3 s; each problem is reported once. */
export function startHealthWatch(opts: HealthWatchOptions): Watch {
  let stopped = false;
  let outstanding = false;
  let micFailedSeen = false;
  let micStoppedSeen = false;
  const timer = setInterval(() => {
    if (stopped) return;
    if (!opts.isRecording()) {
      stop();
      return;
    }
    if (outstanding) return;
    outstanding = true;
    opts
      .check()
      .then((answer) => {
        if (stopped || !opts.isRecording()) return;
        if (answer === "exited") {
          stop();
          opts.onExited();
        } else if (answer === "mic_failed" && !micFailedSeen) {
          micFailedSeen = true;
          opts.onMicFailed();
        } else if (answer === "mic_stopped" && !micStoppedSeen) {
          micStoppedSeen = true;
          opts.onMicStopped();
        }
      })
      .catch(() => {})
      .finally(() => {
        outstanding = false;
      });
  }, opts.intervalMs ?? 3000);
  function stop() {
    stopped = true;
    clearInterval(timer);
  }
  return { stop };
}

export type SystemAudioVia = "start" | "soon" | "later";

export interface SystemAudioWatchOptions {
  /** What `start_recording` said of system audio. */
  startState: SystemAudioState;
  /** False once recording ended or a newer watch took over. */
  isCurrent: () => boolean;
  health: () => Promise<RecorderHealth | string>;
  systemAudio: () => Promise<SystemAudioState | string>;
  report: (kind: "failed" | "stopped", via: SystemAudioVia) => void;
}

/**
 * A system audio that failed at start is reported 4 s later unless the
 * recorder has exited; otherwise it is checked 6 s after the start and
 * every 20 s, and the first loss is reported once.
 */
export function startSystemAudioWatch(opts: SystemAudioWatchOptions): Watch {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let stopped = false;
  const live = () => !stopped && opts.isCurrent();
  const later = (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.delete(t);
      if (live()) fn();
    }, ms);
    timers.add(t);
  };
  const lost = (s: string): s is "failed" | "stopped" => s === "failed" || s === "stopped";

  if (lost(opts.startState)) {
    const kind = opts.startState;
    later(4000, () => {
      opts.health().then(
        (h) => {
          if (h !== "exited" && live()) opts.report(kind, "start");
        },
        () => {
          if (live()) opts.report(kind, "start");
        },
      );
    });
  } else {
    let periodicAnswers = 0;
    const ask = (via: SystemAudioVia, periodic: boolean) => {
      opts
        .systemAudio()
        .then((s) => {
          if (!live()) return;
          if (lost(s)) {
            stop();
            opts.report(s, via);
          }
        })
        .catch(() => {});
      if (periodic) periodicAnswers += 1;
    };
    later(6000, () => ask("soon", false));
    const interval = setInterval(() => {
      if (!live()) {
        stop();
        return;
      }
      ask(periodicAnswers === 0 ? "soon" : "later", true);
    }, 20000);
    timers.add(interval as unknown as ReturnType<typeof setTimeout>);
  }

  function stop() {
    stopped = true;
    for (const t of timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    timers.clear();
  }
  return { stop };
}
