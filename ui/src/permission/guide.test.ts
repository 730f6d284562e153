import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import { MicPermissionGuide, type GuideOptions } from "./guide";

const T0 = Date.UTC(2026, 11, 14, 1, 0, 0);
let backend: FakeBackend;
let statuses: string[];
let outcome: () => unknown;
let canRestart: boolean;

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  statuses = [];
  canRestart = true;
  outcome = () => ({ result: "granted", ms: 1500, before: "notDetermined" });
  backend = new FakeBackend({
    mic_permission_status: () => statuses.shift() ?? "authorized",
    request_mic_permission: () => outcome(),
    cancel_mic_request: () => null,
    reset_microphone_permission: () => null,
    can_self_restart_for_mic: () => canRestart,
    mark_self_restart_for_mic: () => null,
    take_mic_restart_notice: () => ({ due: false, pending: null }),
    clear_mic_restart_notice: () => null,
    micwatch_suppress: () => null,
    open_mic_settings: () => null,
    show_main_window: () => null,
    relaunch_app: () => null,
  });
  installTransport(backend.connect("main"));
});

afterEach(() => vi.useRealTimers());

const cmds = (name: string) => backend.calls.filter((c) => c.cmd === name);

function guide(over: Partial<GuideOptions> = {}) {
  const started: unknown[] = [];
  const footprints: [string, unknown][] = [];
  const g = new MicPermissionGuide({
    enabled: true,
    startRecording: (r) => {
      started.push(r);
      return true;
    },
    isRecording: () => false,
    isProcessing: () => false,
    footprint: (k, d) => footprints.push([k, d]),
    now: () => Date.now(),
    ...over,
  });
  const panels: (string | null)[] = [];
  g.subscribe((p) => panels.push(p?.kind ?? null));
  return { g, started, footprints, panels };
}

describe("before a recording", () => {
  it("goes on when the permission is there, or not enabled at all", async () => {
    statuses = ["authorized"];
    expect(await guide().g.ensureMicPermission({ audioSource: "mic" })).toBe(true);
    expect(await guide({ enabled: false }).g.ensureMicPermission({ audioSource: "mic" })).toBe(true);
    expect(cmds("mic_permission_status")).toHaveLength(1);
  });

  it("asks when undecided: the notice strip, then a grant goes on at once", async () => {
    statuses = ["notDetermined"];
    const { g, panels, footprints } = guide();
    expect(await g.ensureMicPermission({ audioSource: "system" })).toBe(true);
    expect(panels).toEqual(["notice", null]);
    expect(footprints).toContainEqual(["mic_permission_ok", { source: "prestart" }]);
    expect(g.mode).toBe("idle");
  });

  it("closing the strip while the system asks cancels the question and does not start", async () => {
    statuses = ["notDetermined"];
    let answer!: (v: unknown) => void;
    outcome = () => new Promise((r) => (answer = r));
    const { g } = guide();
    const result = g.ensureMicPermission({ audioSource: "mic" });
    await vi.advanceTimersByTimeAsync(0);
    g.onClose();
    answer({ result: "granted", ms: 3000, before: "notDetermined" });
    expect(await result).toBe(false);
    expect(cmds("cancel_mic_request")).toHaveLength(1);
  });

  it("shows the denied panel for a refusal the user gave", async () => {
    statuses = ["notDetermined", "denied"];
    outcome = () => ({ result: "denied", ms: 2400, before: "notDetermined" });
    const { g } = guide();
    expect(await g.ensureMicPermission({ audioSource: "mic", folderId: "f1" })).toBe(false);
    expect(g.panel).toEqual({ kind: "denied", reason: null, working: false });
    expect(cmds("micwatch_suppress")[0].args).toEqual({ minutes: 180, status: "denied" });
  });

  it("restarts by itself after an instant refusal, remembering the recording", async () => {
    statuses = ["notDetermined", "denied"];
    outcome = () => ({ result: "denied", ms: 90, before: "notDetermined" });
    const { g } = guide();
    const ok = g.ensureMicPermission({ audioSource: "system", folderId: "f1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(g.panel?.kind).toBe("restarting");
    expect(cmds("relaunch_app")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(await ok).toBe(false);
    expect(cmds("mark_self_restart_for_mic")[0].args).toEqual({
      pending: { audioSource: "system", folderId: "f1", requestedAt: T0 },
    });
    expect(cmds("relaunch_app")).toHaveLength(1);
  });

  it("waits for processing to end before that restart", async () => {
    statuses = ["notDetermined", "denied"];
    outcome = () => ({ result: "denied", ms: 90, before: "notDetermined" });
    let processing = true;
    const { g } = guide({ isProcessing: () => processing });
    await g.ensureMicPermission({ audioSource: "mic" });
    expect(g.panel?.kind).toBe("restart_waiting");
    await vi.advanceTimersByTimeAsync(6000);
    expect(cmds("mark_self_restart_for_mic")).toEqual([]);
    processing = false;
    await vi.advanceTimersByTimeAsync(2000 + 1500);
    expect(cmds("relaunch_app")).toHaveLength(1);
  });

  it("gives the settings panel when a self-restart is not allowed now", async () => {
    statuses = ["notDetermined", "denied"];
    outcome = () => ({ result: "denied", ms: 90, before: "notDetermined" });
    canRestart = false;
    const { g } = guide();
    await g.ensureMicPermission({ audioSource: "mic" });
    expect(g.panel?.kind).toBe("settings");
  });
});

describe("the denied panel", () => {
  it("resets a denied permission, asks again and starts the remembered recording", async () => {
    statuses = ["denied", "denied", "notDetermined"];
    const { g, started, panels } = guide();
    await g.ensureMicPermission({ audioSource: "mic", folderId: "f1" });
    await g.onAllow();
    expect(panels).toContain("denied");
    expect(cmds("reset_microphone_permission")).toHaveLength(1);
    expect(started).toEqual([{ audioSource: "mic", folderId: "f1" }]);
    expect(g.panel).toBeNull();
    expect(cmds("micwatch_suppress").at(-1)!.args).toEqual({ minutes: 0, status: null });
  });
});

describe("failures of the recorder", () => {
  it("leaves failures that are not about the permission to the recording flow", async () => {
    statuses = ["authorized"];
    expect(await guide().g.reportStartFailure({ audioSource: "mic" }, { explicit: false })).toBe(false);
  });

  it("shows the stop note when a stop failed for the permission", async () => {
    statuses = ["denied"];
    const { g } = guide();
    expect(await g.reportStopFailure({ explicit: true })).toBe(true);
    expect(g.panel).toEqual({ kind: "denied", reason: "stop", working: false });
  });
});

describe("after a restart for the microphone", () => {
  it("starts a fresh remembered recording and says so for 5 s", async () => {
    backend.handle("take_mic_restart_notice", () => ({
      due: true,
      pending: { audioSource: "system", folderId: "f1", requestedAt: T0 - 60_000 },
    }));
    const { g, started } = guide();
    await g.afterRestart();
    expect(started).toEqual([{ audioSource: "system", folderId: "f1" }]);
    expect(g.panel?.kind).toBe("fixed_started");
    await vi.advanceTimersByTimeAsync(5000);
    expect(g.panel).toBeNull();
  });

  it("offers to start a recording asked for more than 3 minutes ago", async () => {
    backend.handle("take_mic_restart_notice", () => ({
      due: true,
      pending: { audioSource: "mic", requestedAt: T0 - 200_000 },
    }));
    statuses = ["authorized"];
    const { g, started } = guide();
    await g.afterRestart();
    expect(started).toEqual([]);
    expect(g.panel).toEqual({ kind: "fixed", canStart: true });
    await g.onStartPending();
    expect(started).toEqual([{ audioSource: "mic" }]);
  });
});
