import { afterEach, describe, expect, it, vi } from "vitest";
import { startHealthWatch, startSystemAudioWatch } from "./watches";

afterEach(() => vi.useRealTimers());

const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe("health watch", () => {
  function setup(answers: string[]) {
    vi.useFakeTimers();
    const calls: string[] = [];
    let recording = true;
    const check = vi.fn(() => Promise.resolve(answers.shift() ?? "ok"));
    const watch = startHealthWatch({
      isRecording: () => recording,
      onExited: () => calls.push("exited"),
      onMicFailed: () => calls.push("mic_failed"),
      onMicStopped: () => calls.push("mic_stopped"),
      check,
    });
    return { calls, check, watch, stopRecording: () => (recording = false) };
  }

  it("asks every 3 s and reports each microphone problem once", async () => {
    const w = setup(["ok", "mic_failed", "mic_failed", "mic_stopped", "mic_stopped", "ok"]);
    await tick(2999);
    expect(w.check).not.toHaveBeenCalled();
    await tick(1);
    expect(w.check).toHaveBeenCalledTimes(1);
    await tick(15000);
    expect(w.check).toHaveBeenCalledTimes(6);
    expect(w.calls).toEqual(["mic_failed", "mic_stopped"]);
    w.watch.stop();
  });

  it("stops when the recorder exited", async () => {
    const w = setup(["ok", "exited", "mic_failed"]);
    await tick(30000);
    expect(w.calls).toEqual(["exited"]);
    expect(w.check).toHaveBeenCalledTimes(2);
  });

  it("never asks twice at once and drops answers after recording ended", async () => {
    vi.useFakeTimers();
    const resolvers: ((v: string) => void)[] = [];
    const onExited = vi.fn();
    let recording = true;
    const check = vi.fn(() => new Promise<string>((r) => resolvers.push(r)));
    startHealthWatch({ isRecording: () => recording, onExited, onMicFailed: vi.fn(), onMicStopped: vi.fn(), check });
    await tick(9000);
    expect(check).toHaveBeenCalledTimes(1);
    recording = false;
    resolvers[0]("exited");
    await tick(9000);
    expect(onExited).not.toHaveBeenCalled();
    expect(check).toHaveBeenCalledTimes(1);
  });

  it("ignores failing checks", async () => {
    vi.useFakeTimers();
    const onExited = vi.fn();
    let n = 0;
    const check = () => (++n === 1 ? Promise.reject(new Error("gone")) : Promise.resolve("exited"));
    startHealthWatch({ isRecording: () => true, onExited, onMicFailed: vi.fn(), onMicStopped: vi.fn(), check });
    await tick(6000);
    expect(onExited).toHaveBeenCalledTimes(1);
  });
});

describe("system-audio watch", () => {
  function setup(startState: "ok" | "failed" | "stopped", audio: string[], health = "ok") {
    vi.useFakeTimers();
    const reports: [string, string, number][] = [];
    let current = true;
    const systemAudio = vi.fn(() => Promise.resolve(audio.shift() ?? "ok"));
    const watch = startSystemAudioWatch({
      startState,
      isCurrent: () => current,
      health: () => Promise.resolve(health),
      systemAudio,
      report: (kind, via) => reports.push([kind, via, Date.now()]),
    });
    return { reports, systemAudio, watch, end: () => (current = false), t0: Date.now() };
  }

  it("reports a system audio that failed at start 4 s later", async () => {
    const w = setup("failed", []);
    await tick(3999);
    expect(w.reports).toEqual([]);
    await tick(1);
    expect(w.reports).toEqual([["failed", "start", w.t0 + 4000]]);
    await tick(60000);
    expect(w.systemAudio).not.toHaveBeenCalled();
  });

  it("says nothing when the recorder has exited by then", async () => {
    const w = setup("stopped", [], "exited");
    await tick(10000);
    expect(w.reports).toEqual([]);
  });

  it("checks at 6 s, then every 20 s, and reports the first loss once", async () => {
    const w = setup("ok", ["ok", "ok", "ok", "ok", "ok", "ok", "stopped", "failed"]);
    await tick(6000);
    expect(w.systemAudio).toHaveBeenCalledTimes(1);
    await tick(120000);
    // 6 s, then at 20, 40, ... 120 s: the loss comes with the check at 120 s
    expect(w.reports).toEqual([["stopped", "later", w.t0 + 120000]]);
    await tick(60000);
    expect(w.systemAudio).toHaveBeenCalledTimes(7);
  });

  it("names the first periodic answer 'soon'", async () => {
    const w = setup("ok", ["ok", "failed"]);
    await tick(20000);
    expect(w.reports).toEqual([["failed", "soon", w.t0 + 20000]]);
  });

  it("ends with the recording it belongs to", async () => {
    const w = setup("ok", ["ok", "ok", "failed"]);
    await tick(21000);
    w.end();
    await tick(60000);
    expect(w.reports).toEqual([]);
    expect(w.systemAudio).toHaveBeenCalledTimes(2);
  });
});
