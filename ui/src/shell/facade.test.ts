import { beforeEach, describe, expect, it } from "vitest";
import * as shell from ".";
import { FakeBackend } from "./fake";
import type { Transport } from "./transport";

const appWindows = ["main", "mini-recording", "meeting-prompt"] as const;
const allWindows = [...appWindows, "dictation-overlay"] as const;

let backend: FakeBackend;

function as(label: string | null): Transport {
  const transport = backend.connect(label);
  shell.installTransport(transport);
  return transport;
}

/** Collects the payloads of one event seen by one window of the backend. */
async function collector(label: string, event: string): Promise<unknown[]> {
  const seen: unknown[] = [];
  await backend.connect(label).subscribe((name, payload) => {
    if (name === event) seen.push(payload);
  });
  return seen;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  backend = new FakeBackend();
  as("main");
});

describe("invoke", () => {
  it("passes the argument object and answers the result, both as JSON", async () => {
    backend.handle("rename_speaker_profile", (args) => ({ got: args }));
    const result = await shell.invoke("rename_speaker_profile", {
      oldName: "田中",
      newName: "佐藤",
      when: new Date(0),
      skipped: undefined,
    });
    expect(result).toEqual({ got: { oldName: "田中", newName: "佐藤", when: "1970-01-01T00:00:00.000Z" } });
    expect(backend.calls).toEqual([{ window: "main", cmd: "rename_speaker_profile", args: (result as { got: unknown }).got }]);
  });

  it("sends an empty object when a command has no arguments, and null for an empty result", async () => {
    backend.handle("save_meetings", () => undefined);
    await expect(shell.invoke("save_meetings")).resolves.toBeNull();
    expect(backend.calls[0].args).toEqual({});
  });

  it.each([
    ["a thrown text", () => { throw "保存できませんでした"; }, "保存できませんでした"],
    ["a thrown error", () => { throw new Error("disk full"); }, "disk full"],
    ["a rejected promise", () => Promise.reject("読み込めませんでした"), "読み込めませんでした"],
  ])("rejects with the message text for %s", async (_what, body, text) => {
    backend.handle("load_meetings", body);
    await expect(shell.invoke("load_meetings")).rejects.toBe(text);
  });

  it("rejects an unknown command, matching names exactly", async () => {
    backend.handle("load_meetings", () => []);
    await expect(shell.invoke("Load_meetings")).rejects.toMatch(/Load_meetings/);
    await expect(shell.invoke("load_meetings ")).rejects.toMatch(/not found/);
  });

  it("lets every window, the dictation overlay too, call the program's own commands", async () => {
    backend.handle("get_data_dir", () => "/data");
    for (const label of allWindows) {
      as(label);
      await expect(shell.invoke("get_data_dir")).resolves.toBe("/data");
    }
  });
});

describe("events", () => {
  it("a broadcast reaches every window, the sender too", async () => {
    const seen = await Promise.all(allWindows.map((label) => collector(label, "tray-action")));
    await shell.emit("tray-action", "start_system");
    await settle();
    expect(seen).toEqual(allWindows.map(() => ["start_system"]));
  });

  it("emitTo reaches only the target window", async () => {
    const main = await collector("main", "mini-num-speakers-changed");
    const mini = await collector("mini-recording", "mini-num-speakers-changed");
    as("mini-recording");
    await shell.emitTo("main", "mini-num-speakers-changed", 3);
    await settle();
    expect(main).toEqual([3]);
    expect(mini).toEqual([]);
    expect(backend.events).toEqual([{ from: "mini-recording", event: "mini-num-speakers-changed", payload: 3, to: "main" }]);
  });

  it("listen gets only its own event, with name and payload, until unlistened", async () => {
    const got: shell.ShellEvent<unknown>[] = [];
    const unlisten = await shell.listen("recording-state", (e) => got.push(e));
    backend.emitFromBackend("upload-progress", { percent: 5 });
    backend.emitFromBackend("recording-state", { recording: true, startedAt: 1, source: "mic" });
    await settle();
    unlisten();
    unlisten();
    backend.emitFromBackend("recording-state", { recording: false });
    await settle();
    expect(got).toEqual([{ event: "recording-state", payload: { recording: true, startedAt: 1, source: "mic" } }]);
  });

  it("an event without payload arrives with null", async () => {
    const got: unknown[] = [];
    await shell.listen("mini-stop-clicked", (e) => got.push(e.payload));
    await shell.emit("mini-stop-clicked");
    await settle();
    expect(got).toEqual([null]);
  });

  it("the dictation overlay listens but may not emit", async () => {
    as("dictation-overlay");
    const got: unknown[] = [];
    await shell.listen("dictation-level", (e) => got.push(e.payload));
    backend.emitFromBackend("dictation-level", 0.5);
    await settle();
    expect(got).toEqual([0.5]);
    await expect(shell.emit("tray-action", "stop")).rejects.toMatch(/dictation-overlay/);
    await expect(shell.emitTo("main", "tray-action", "stop")).rejects.toMatch(/dictation-overlay/);
    expect(backend.events.map((e) => e.event)).toEqual(["dictation-level"]);
  });
});

describe("the per-window table of shell operations", () => {
  type Op = [name: string, run: () => Promise<unknown>];
  const ops: Op[] = [
    ["version", () => shell.getVersion()],
    ["ask", () => shell.ask("?")],
    ["confirm", () => shell.confirm("?")],
    ["message", () => shell.message("!")],
    ["open", () => shell.open()],
    ["save", () => shell.save()],
    ["emit", () => shell.emit("x")],
    ["emitTo", () => shell.emitTo("main", "x")],
    ["openUrl", () => shell.openUrl("https://example.invalid/")],
    ["reveal", () => shell.revealItemInDir("/tmp/a.wav")],
    ["relaunch", () => shell.relaunch()],
    ["check", () => shell.check()],
    ["hide", () => shell.getCurrentWindow().hide()],
    ["close", () => shell.getCurrentWindow().close()],
  ];
  const granted: Record<string, string[]> = {
    main: ["version", "ask", "confirm", "message", "open", "save", "emit", "emitTo", "openUrl", "reveal", "relaunch", "check"],
    "mini-recording": ["version", "ask", "confirm", "message", "open", "save", "emit", "emitTo", "openUrl", "reveal", "relaunch", "check", "hide"],
    "meeting-prompt": ["version", "ask", "confirm", "message", "open", "save", "emit", "emitTo", "openUrl", "reveal", "relaunch", "check", "close"],
    "dictation-overlay": [],
  };
  const cases = allWindows.flatMap((label) => ops.map(([op, run]) => [label, op, granted[label].includes(op), run] as const));

  it.each(cases)("window %s, %s: allowed %s", async (label, _op, allowed, run) => {
    as(label);
    if (allowed) await expect(run()).resolves.not.toThrow();
    else await expect(run()).rejects.toMatch(/not allowed|may not/);
  });

  it("refuses every shell operation to a window whose label is unknown", async () => {
    as("settings");
    await expect(shell.getVersion()).rejects.toMatch(/not allowed/);
    await expect(shell.emit("tray-action", "stop")).rejects.toMatch(/may not/);
  });
});

describe("dialogs", () => {
  it("answer from the queue in order, then as cancelled", async () => {
    backend.answerDialogs(true, "/home/u/会議.m4a", true);
    expect(await shell.ask("今すぐアップデートしますか？", { title: "アップデート", kind: "info", okLabel: "アップデート", cancelLabel: "あとで" })).toBe(true);
    expect(await shell.open({ filters: [{ name: "音声・動画ファイル", extensions: ["wav", "mp3"] }] })).toBe("/home/u/会議.m4a");
    expect(await shell.confirm("削除しますか？")).toBe(true);
    expect(await shell.confirm("もう一度？")).toBe(false);
    expect(await shell.save({ defaultPath: "議事録.md" })).toBeNull();
    expect(await shell.message("書き出しました", { title: "書き出しました" })).toBeUndefined();
    expect(backend.dialogs.map((d) => d.args)).toEqual([
      { message: "今すぐアップデートしますか？", title: "アップデート", kind: "info", okLabel: "アップデート", cancelLabel: "あとで" },
      { filters: [{ name: "音声・動画ファイル", extensions: ["wav", "mp3"] }] },
      { message: "削除しますか？" },
      { message: "もう一度？" },
      { defaultPath: "議事録.md" },
      { message: "書き出しました", title: "書き出しました" },
    ]);
  });

  it("a question counts as yes only for a true answer", async () => {
    backend.answerDialogs("yes", 1);
    expect(await shell.ask("?")).toBe(false);
    expect(await shell.confirm("?")).toBe(false);
  });
});

describe("opener, version, updater, relaunch", () => {
  it("opens addresses and reveals files through the shell", async () => {
    await shell.openUrl("https://example.invalid/download");
    await shell.revealItemInDir("/home/u/.quellon/data/output/a.wav");
    expect(backend.openedUrls).toEqual(["https://example.invalid/download"]);
    expect(backend.revealedPaths).toEqual(["/home/u/.quellon/data/output/a.wav"]);
  });

  it("in a browser tab the page opens an address the backend accepted in a new tab, and nothing it refused", async () => {
    const tabs: { opener: unknown; location: { href: string }; closed: boolean; close(): void }[] = [];
    const original = window.open;
    window.open = () => {
      const tab = { opener: window as unknown, location: { href: "about:blank" }, closed: false, close: () => (tab.closed = true) };
      tabs.push(tab);
      return tab as unknown as Window;
    };
    try {
      const over = backend.connect("main");
      // The backend's command accepts web addresses and refuses the rest.
      const invoke = (cmd: string, args: Record<string, unknown>) =>
        String(args.url).startsWith("https:") ? over.invoke(cmd, args) : Promise.reject(new Error("このアドレスは開けません"));
      shell.installTransport({ ...over, kind: "loopback", invoke });
      await shell.openUrl("https://example.invalid/help");
      await expect(shell.openUrl("file:///etc/passwd")).rejects.toThrow("このアドレスは開けません");
      expect(tabs.map((t) => [t.location.href, t.opener, t.closed])).toEqual([
        ["https://example.invalid/help", null, false],
        ["about:blank", null, true],
      ]);
    } finally {
      window.open = original;
    }
  });

  it("reads the application version", async () => {
    expect(await shell.getVersion()).toBe("0.4.100");
  });

  it("check answers null without an update", async () => {
    expect(await shell.check()).toBeNull();
  });

  it("check answers the update, which installs itself", async () => {
    backend.update = { version: "0.4.101", currentVersion: "0.4.100" };
    const update = await shell.check();
    expect(update).toMatchObject({ version: "0.4.101", currentVersion: "0.4.100", date: null, body: null });
    await update!.downloadAndInstall();
    expect(backend.installedUpdates).toEqual(["0.4.101"]);
  });

  it("relaunch asks the shell to restart the process", async () => {
    await shell.relaunch();
    expect(backend.restarts).toBe(1);
  });
});

describe("the current window", () => {
  it("knows its label and hides or closes itself", async () => {
    as("mini-recording");
    expect(shell.getCurrentWindow().label).toBe("mini-recording");
    await shell.getCurrentWindow().hide();
    expect(backend.windows.get("mini-recording")).toEqual({ visible: false, closed: false });
    as("meeting-prompt");
    await shell.getCurrentWindow().close();
    expect(backend.windows.get("meeting-prompt")).toEqual({ visible: false, closed: true });
  });

  it("throws when the label cannot be read", () => {
    as(null);
    expect(() => shell.getCurrentWindow()).toThrow(/label/);
  });
});

describe("files", () => {
  it("assetUrl asks the transport for the address of a local file", () => {
    expect(shell.assetUrl("/tmp/録音 1.wav")).toBe("/fake-asset/%2Ftmp%2F%E9%8C%B2%E9%9F%B3%201.wav");
  });

  it("onFileDrop reports well-formed drops and skips the rest", async () => {
    const got: shell.FileDropEvent[] = [];
    const unlisten = await shell.onFileDrop((e) => got.push(e));
    backend.emitFromBackend("file-drop", { type: "enter", paths: ["/tmp/a.wav"] });
    backend.emitFromBackend("file-drop", { type: "drop", paths: ["/tmp/a.wav", 7, "/tmp/b.txt"] });
    backend.emitFromBackend("file-drop", { type: "leave" });
    backend.emitFromBackend("file-drop", { type: "bogus", paths: [] });
    backend.emitFromBackend("file-drop", null);
    await settle();
    unlisten();
    expect(got).toEqual([
      { type: "enter", paths: ["/tmp/a.wav"] },
      { type: "drop", paths: ["/tmp/a.wav", "/tmp/b.txt"] },
      { type: "leave", paths: [] },
    ]);
  });
});
