import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import type { MeetingData } from "../rules/types";
import { RecordingFlow, type MicGuide, type RecordingHost } from "./flow";

const T0 = Date.UTC(2026, 11, 14, 1, 0, 0);
let backend: FakeBackend;
let health: string;
let systemAudio: string;
let stopAnswer: () => string;

function makeHost(initial: MeetingData[] = []) {
  const h = {
    list: initial,
    selected: null as string | null,
    messages: [] as [string, string][],
    asks: [] as string[],
    askAnswer: true,
    footprints: [] as [string, unknown][],
    processed: [] as unknown[][],
  };
  const host: RecordingHost = {
    meetings: () => h.list,
    setAndSaveMeetings: (l) => (h.list = l),
    select: (id) => (h.selected = id),
    processAudio: async (...args) => h.processed.push(args),
    footprint: (kind, detail) => h.footprints.push([kind, detail]),
    message: async (text, o) => void h.messages.push([o.title, text]),
    ask: async (text) => {
      h.asks.push(text);
      return h.askAnswer;
    },
    updateRestarting: () => false,
    accountUid: () => "uid-1",
    now: () => Date.now(),
    log: () => {},
  };
  return { h, host };
}

const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const cmds = (name: string) => backend.calls.filter((c) => c.cmd === name);

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  health = "ok";
  systemAudio = "ok";
  stopAnswer = () => "/data/rec/meeting_1.wav";
  backend = new FakeBackend({
    start_recording: () => ({ audioPath: "/data/rec/meeting_1.wav", systemAudioState: "ok" }),
    stop_recording: () => stopAnswer(),
    recorder_health: () => health,
    recording_system_audio_failed: () => systemAudio,
    notify_recording_state: () => null,
    open_mini_recording: () => null,
    close_mini_recording: () => null,
    show_main_window: () => null,
    get_memory_status: () => ({ totalGb: 16, availableGb: 9, lowMemMachine: false, lowAvailable: false }),
    log_meeting_prompt_event: () => null,
    delete_meeting_files: () => 1,
    delete_capture_files: () => 1,
    open_screen_capture_settings: () => null,
    capture_screen: () => "/data/captures/1.png",
  });
  installTransport(backend.connect("main"));
});

afterEach(() => vi.useRealTimers());

const other: MeetingData = { id: "1700000000000", title: "前の会議", audioPath: "/data/rec/old.wav", status: "done" };

async function started(source: "system" | "mic" = "system", list: MeetingData[] = [other], guide?: MicGuide) {
  const { h, host } = makeHost(list);
  const flow = new RecordingFlow(host, guide);
  await flow.beginRecording(source, "f1");
  return { h, flow };
}

describe("starting", () => {
  it("starts the capture, tells the other windows and creates the running meeting", async () => {
    const { h, flow } = await started("system");
    expect(cmds("start_recording")[0].args).toEqual({ audioSource: "system" });
    expect(cmds("notify_recording_state").at(-1)!.args).toEqual({
      payload: { recording: true, startedAt: T0, source: "system", numSpeakers: 2 },
    });
    expect(cmds("open_mini_recording").length).toBeGreaterThan(0);
    expect(cmds("log_meeting_prompt_event")[0].args).toEqual({ kind: "recording_started", detail: "system" });
    expect(h.list[0]).toMatchObject({
      id: String(T0),
      status: "recording",
      audioPath: "/data/rec/meeting_1.wav",
      folderId: "f1",
      source: "mac",
      recordingType: "online",
      duration: "00:00",
      date: "2026-12-14",
      participants: [],
      accountUid: "uid-1",
    });
    expect(h.selected).toBe(String(T0));
    expect(flow.state).toMatchObject({ recording: true, starting: false, seq: 1 });
  });

  it("leaves a failed start without a record and explains it", async () => {
    backend.handle("start_recording", () => {
      throw "audiotap exited with code 4";
    });
    const { h, flow } = await started("mic");
    expect(h.list).toEqual([other]);
    expect(h.messages[0][0]).toBe("録音を開始できませんでした");
    expect(flow.state.recording).toBe(false);
  });

  it("hands a permission failure to the guidance", async () => {
    backend.handle("start_recording", () => {
      throw "MIC_PERMISSION_DENIED";
    });
    const reportStartFailure = vi.fn(async () => true);
    const guide = { ensureMicPermission: async () => true, reportStartFailure, reportStopFailure: async () => false };
    const { h } = await started("mic", [other], guide);
    expect(reportStartFailure).toHaveBeenCalledWith({ audioSource: "mic", folderId: "f1" }, { explicit: true });
    expect(h.messages).toEqual([]);
  });

  it("asks on a machine short of memory and stops on no", async () => {
    backend.handle("get_memory_status", () => ({ totalGb: 8, availableGb: 1.2, lowMemMachine: true, lowAvailable: true }));
    const { h, host } = makeHost([]);
    h.askAnswer = false;
    await new RecordingFlow(host).beginRecording("mic");
    expect(h.asks[0]).toMatch(/^メモリ残量が 1.2 GB と少なめです（搭載 8 GB）。/);
    expect(cmds("start_recording")).toEqual([]);
  });
});

describe("stopping", () => {
  it("drops a recording of 29 s with its files and says so", async () => {
    const { h, flow } = await started();
    await tick(29_000);
    await flow.requestStop("sidebar");
    expect(h.list).toEqual([other]);
    expect(h.selected).toBe(other.id);
    expect(cmds("delete_meeting_files")[0].args).toEqual({ paths: ["/data/rec/meeting_1.wav"], keepPaths: ["/data/rec/old.wav"] });
    expect(h.messages).toEqual([["短い録音は保存していません", "30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。"]]);
    expect(cmds("notify_recording_state").at(-1)!.args).toEqual({
      payload: { recording: false, startedAt: null, source: null, numSpeakers: null },
    });
  });

  it("opens the dialog at 30 s and saves a transcribing meeting with its duration", async () => {
    const { h, flow } = await started("mic");
    await tick(30_000);
    await flow.requestStop("mini");
    expect(flow.state.stopDialogOpen).toBe(true);
    expect(flow.state.stopName).toBe(h.list[0].title);
    expect(cmds("close_mini_recording").length).toBeGreaterThan(0);
    flow.setNumSpeakers(4);
    flow.setStopFolder("f2");
    await tick(1_000);
    await flow.stopAndSave("  週次MTG ", "click");
    expect(h.list[0]).toMatchObject({ title: "週次MTG", status: "transcribing", duration: "00:31", folderId: "f2" });
    expect(h.processed).toEqual([[String(T0), "/data/rec/meeting_1.wav", "週次MTG", 4]]);
    expect(h.footprints).toContainEqual(["recording_stopped", { via: "click", numSpeakers: 4 }]);
    expect(flow.state).toMatchObject({ recording: false, stopping: false, stopDialogOpen: false });
  });

  it("keeps a meeting whose save failed, in error with the backend's text", async () => {
    const { h, flow } = await started("mic");
    await tick(45_000);
    await flow.requestStop("sidebar");
    stopAnswer = () => {
      throw "WAV の保存に失敗しました SCK_SPOOL_KEPT";
    };
    await flow.stopAndSave("", "enter");
    expect(h.list[0]).toMatchObject({ status: "error", errorMessage: "WAV の保存に失敗しました SCK_SPOOL_KEPT" });
    expect(h.messages[0][0]).toBe("録音を保存できませんでした");
  });

  it("discards after the question, deleting the recording but not other meetings' files", async () => {
    const { h, flow } = await started("mic");
    await tick(60_000);
    await flow.requestStop("sidebar");
    await flow.discardRecording();
    expect(h.asks).toEqual(["この録音を破棄しますか？\n\nここまでの録音は保存されず、元に戻せません。"]);
    expect(h.list).toEqual([other]);
    expect(cmds("delete_meeting_files")[0].args).toEqual({ paths: ["/data/rec/meeting_1.wav"], keepPaths: ["/data/rec/old.wav"] });
    expect(h.messages).toEqual([]);
  });
});

describe("a window loaded again while the program records", () => {
  const running: MeetingData = { id: String(T0 - 60_000), title: "録音中の会議", audioPath: "/data/rec/meeting_0.wav", status: "recording" };

  it.each<[string, unknown, boolean, string | null, number]>([
    ["takes up a recording of system audio", { recording: true, startedAt: T0 - 60_000, source: "system", numSpeakers: 3 }, true, "system", 3],
    ["takes up a microphone recording", { recording: true, startedAt: T0 - 60_000, source: "mic", numSpeakers: 0 }, true, "mic", 0],
    ["leaves a window alone when nothing records", { recording: false, startedAt: null, source: null, numSpeakers: null }, false, null, 2],
    ["leaves it alone when the state cannot be read", new Error("no state"), false, null, 2],
  ])("%s", async (_what, answer, recording, source, speakers) => {
    backend.handle("get_recording_state", () => {
      if (answer instanceof Error) throw answer.message;
      return answer;
    });
    const { host } = makeHost([running, other]);
    const flow = new RecordingFlow(host);
    await flow.resume();
    expect([flow.state.recording, flow.state.source, flow.state.numSpeakers]).toEqual([recording, source, speakers]);
    expect(cmds("open_mini_recording")).toHaveLength(recording ? 1 : 0);
    if (recording) expect(flow.state.startedAt).toBe(T0 - 60_000);
  });

  it("stops the recording it took up into the record still marked as recording", async () => {
    backend.handle("get_recording_state", () => ({ recording: true, startedAt: T0 - 60_000, source: "system", numSpeakers: 2 }));
    const { h, host } = makeHost([running, other]);
    const flow = new RecordingFlow(host);
    await flow.resume();
    await flow.requestStop("sidebar");
    expect(flow.state.stopDialogOpen).toBe(true);
    expect(flow.state.stopName).toBe("録音中の会議");
    await flow.stopAndSave("週次MTG", "click");
    expect(cmds("stop_recording")).toHaveLength(1);
    expect(h.list[0]).toMatchObject({ id: running.id, title: "週次MTG", status: "transcribing", duration: "01:00" });
    expect(h.processed).toEqual([[running.id, "/data/rec/meeting_1.wav", "週次MTG", 2]]);
  });
});

describe("recorder problems", () => {
  it("a recorder that stops at 10 s: the message, then the meeting goes without the short-recording message", async () => {
    const { h } = await started("mic");
    await tick(9_000);
    health = "exited";
    await tick(3_000);
    expect(h.messages[0][0]).toBe("録音が止まりました");
    expect(h.messages).toHaveLength(1);
    expect(h.list).toEqual([other]);
  });

  it("a recorder that stops at 5 minutes: a dialog that cannot be dismissed and the frozen duration", async () => {
    const { h, flow } = await started("mic");
    await tick(297_000);
    health = "exited";
    await tick(3_000);
    expect(h.messages[0][1]).toMatch(/^録音の部品が止まったため、ここから先は録音されていません。/);
    expect(flow.state).toMatchObject({ stopDialogOpen: true, frozenElapsed: 300 });
    flow.dismissStopDialog(true);
    expect(flow.state.stopDialogOpen).toBe(true);
    await tick(120_000);
    await flow.stopAndSave("定例", "click");
    expect(h.list[0]).toMatchObject({ duration: "05:00", status: "transcribing" });
  });

  it("the microphone stopping while system audio runs", async () => {
    const { h } = await started("system");
    health = "mic_stopped";
    await tick(3_000);
    await tick(3_000);
    expect(h.messages).toEqual([
      [
        "マイクの音が届いていません",
        "録音の途中から、自分の声 (マイク) が録れていません。相手の声 (パソコンの音) は録音を続けています。\n\nイヤホンやマイクを外すか、つなぎ直してください。直らないときは、録音を終えてからもう一度始めてください。",
      ],
    ]);
  });

  it("system audio failing at start: the notice about 4 s later, with the settings offered after the stop", async () => {
    backend.handle("start_recording", () => ({ audioPath: "/data/rec/meeting_1.wav", systemAudioState: "failed" }));
    const { flow } = await started("system");
    await tick(3_900);
    expect(flow.state.notice).toBeNull();
    await tick(100);
    expect(flow.state.notice?.content.title).toBe("相手の声が録れていません");
    expect(flow.state.notice?.offersSettings).toBe(true);
    flow.noticePrimary();
    await tick(60_000);
    await flow.requestStop("sidebar");
    await flow.stopAndSave("x", "click");
    expect(flow.state.notice?.content.title).toBe("音を録れる出力装置を選びますか");
    flow.noticeSecondary();
    await tick(500);
    expect(cmds("open_screen_capture_settings")).toHaveLength(1);
  });

  it("a late answer of an earlier recording shows nothing for the next one", async () => {
    backend.handle("start_recording", () => ({ audioPath: "/data/rec/meeting_1.wav", systemAudioState: "stopped" }));
    const { h, flow } = await started("system");
    await tick(2_000);
    await flow.requestStop("sidebar"); // under 30 s: gone
    backend.handle("start_recording", () => ({ audioPath: "/data/rec/meeting_2.wav", systemAudioState: "ok" }));
    await flow.beginRecording("system");
    await tick(5_000);
    expect(flow.state.notice).toBeNull();
    expect(h.footprints.filter(([k]) => k === "system_audio_failed")).toEqual([]);
  });

  it("system audio stopping after two minutes comes with the next 20 s check", async () => {
    const { h, flow } = await started("system");
    await tick(120_000);
    systemAudio = "stopped";
    await tick(19_000);
    expect(flow.state.notice).toBeNull();
    await tick(1_000);
    expect(flow.state.notice?.content.title).toBe("相手の声が録れなくなりました");
    expect(h.footprints).toContainEqual(["system_audio_failed", { via: "later", kind: "stopped" }]);
  });
});

describe("sleep, stills and the tray", () => {
  it("system sleep saves the recording with a mark in its title and processes it", async () => {
    const { h, flow } = await started("mic");
    const title = h.list[0].title;
    await tick(90_000);
    await flow.onSystemSleep();
    expect(h.list[0]).toMatchObject({ title: `${title}（スリープで停止）`, status: "transcribing", duration: "01:30" });
    expect(h.processed[0]).toEqual([String(T0), "/data/rec/meeting_1.wav", `${title}（スリープで停止）`, 0]);
  });

  it("stores a still once per path", async () => {
    const { h, flow } = await started("mic");
    await tick(12_500);
    await flow.takeScreenCapture();
    flow.addCapture("/data/captures/1.png", 20);
    expect(h.list[0].captures).toEqual([{ path: "/data/captures/1.png", elapsedSec: 12.5 }]);
  });

  it("tray starts only when idle and stops only when recording", async () => {
    const { h, host } = makeHost([]);
    const flow = new RecordingFlow(host);
    await flow.onTrayAction("stop", false);
    expect(cmds("stop_recording")).toEqual([]);
    await flow.onTrayAction("start_mic", true);
    expect(cmds("start_recording")).toEqual([]);
    await flow.onTrayAction("start_mic", false);
    await flow.onTrayAction("start_system", false);
    expect(cmds("start_recording").map((c) => c.args)).toEqual([{ audioSource: "mic" }]);
    expect(h.list[0].recordingType).toBe("offline");
    flow.setNumSpeakers(5);
    flow.setNumSpeakers(7);
    expect(flow.state.numSpeakers).toBe(5);
    expect(cmds("notify_recording_state").at(-1)!.args).toMatchObject({ payload: { numSpeakers: 5 } });
    flow.dispose();
  });
});
