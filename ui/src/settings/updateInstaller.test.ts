import { describe, expect, it, vi, type Mock } from "vitest";
import { checkForUpdate, createUpdateInstaller, UPDATE_WAIT_POLL_MS, type InstallerDeps, type InstallPhase, type UpdateCheckDeps, type UpdateCheckPhase } from "./updateInstaller";

function deps(over: Partial<InstallerDeps> = {}) {
  const events: [string, unknown][] = [];
  const slept: number[] = [];
  const d: InstallerDeps = {
    isRecording: () => false,
    isProcessing: () => false,
    recordAppEvent: (kind, detail) => events.push([kind, detail]),
    relaunchApp: vi.fn(async () => undefined),
    restartProcess: vi.fn(async () => undefined),
    sleep: async (ms) => {
      slept.push(ms);
    },
    ...over,
  };
  return { d, events, slept };
}

const update = (fail = false) => ({
  version: "9.9.9",
  currentVersion: "1.0.0",
  date: null,
  body: null,
  downloadAndInstall: vi.fn(async () => {
    if (fail) throw new Error("download failed");
  }),
});

describe("runUpdateInstall", () => {
  it("installs and restarts at once when nothing runs", async () => {
    const { d, events } = deps();
    const { install, phase } = createUpdateInstaller(d);
    const phases: string[] = [];
    expect(await install(update(), "startup", (p) => phases.push(p))).toBe("restarted");
    expect(phases).toEqual(["installing", "restarting", "idle"]);
    expect(events).toEqual([]);
    expect(d.relaunchApp).toHaveBeenCalledTimes(1);
    expect(phase()).toBe("idle");
  });

  it("waits for a recording and processing to end, records the deferral, and polls every 3 s", async () => {
    let busyRounds = 3;
    const { d, events, slept } = deps({ isRecording: () => busyRounds-- > 1, isProcessing: () => busyRounds === 1 });
    const { install } = createUpdateInstaller(d);
    const phases: string[] = [];
    await install(update(), "settings", (p) => phases.push(p));
    expect(phases).toEqual(["installing", "waiting", "restarting", "idle"]);
    expect(events).toEqual([["update_relaunch_deferred", { source: "settings" }]]);
    expect(slept.every((ms) => ms === UPDATE_WAIT_POLL_MS)).toBe(true);
    expect(slept.length).toBeGreaterThan(0);
  });

  it("answers already_running while one runs, falls back to the process restart, and returns to idle on failure", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { d } = deps({ relaunchApp: vi.fn(async () => Promise.reject(new Error("no"))) });
    const { install, phase } = createUpdateInstaller(d);
    const slow = { downloadAndInstall: () => gate };
    const first = install(slow, "startup");
    expect(phase()).toBe("installing");
    expect(await install(update(), "settings")).toBe("already_running");
    release();
    expect(await first).toBe("restarted");
    expect(d.restartProcess).toHaveBeenCalledTimes(1);

    await expect(install(update(true), "settings")).rejects.toThrow("download failed");
    expect(phase()).toBe("idle");
  });
});

describe("the settings' update check", () => {
  const run = async (over: Record<string, unknown>) => {
    const shown: UpdateCheckPhase[] = [];
    const d = {
      installerPhase: () => "idle" as InstallPhase,
      check: async () => null,
      ask: vi.fn(async () => false),
      install: vi.fn(async () => "restarted" as const),
      openUrl: vi.fn(async () => undefined),
      downloadPageUrl: "https://example.invalid/download",
      ...over,
    } as UpdateCheckDeps & { ask: Mock; install: Mock; openUrl: Mock };
    await checkForUpdate(d, (p) => shown.push(p));
    return { shown, d };
  };

  it.each([
    ["no update", { check: async () => null }, ["checking", "latest"]],
    ["a failing check", { check: async () => Promise.reject(new Error("x")) }, ["checking", "error"]],
    ["an installer already waiting", { installerPhase: () => "waiting" as const }, ["waiting"]],
  ])("%s", async (_n, over, shown) => {
    const r = await run(over);
    expect(r.shown).toEqual(shown);
    expect(r.d.install).not.toHaveBeenCalled();
  });

  it("asks, installs from the settings, and offers the download page when installing fails", async () => {
    const answers = [true, true];
    const { d } = await run({
      check: async () => update(),
      ask: vi.fn(async () => answers.shift() ?? false),
      install: vi.fn(async () => Promise.reject(new Error("broken"))),
    });
    expect(d.ask.mock.calls[0]).toEqual([
      "Quellon v9.9.9 が利用可能です。\n今すぐアップデートしますか？",
      { title: "アップデート", kind: "info", okLabel: "アップデート", cancelLabel: "あとで" },
    ]);
    expect((d.install.mock.calls[0] as unknown[])[1]).toBe("settings");
    expect((d.ask.mock.calls[1] as unknown[])[1]).toMatchObject({ kind: "error", okLabel: "ダウンロードページを開く", cancelLabel: "閉じる" });
    expect(d.openUrl).toHaveBeenCalledWith("https://example.invalid/download");
  });
});
