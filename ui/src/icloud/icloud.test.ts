import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOUDKIT_DELETED_KEY, CLOUDKIT_GAVEUP_KEY, IPHONE_AWAITING_MESSAGE, readCloudkitIds } from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";
import { ICloudIntake, type IntakeHost } from "./intake";
import {
  backfillDelayMs,
  backfillFailure,
  cloudAudioPath,
  graceMs,
  intakeTiming,
  needsAudioFirst,
  parseNewRecording,
  speakersFromTranscript,
} from "./rules";

const MIN = 60_000;
const NOW = Date.UTC(2026, 11, 14, 1, 0, 0);

describe("phone recording rules", () => {
  it.each([
    ["30 min recording", 1800, 60 * MIN],
    ["2 hour recording", 7200, 62 * MIN],
    ["unknown length", null, 60 * MIN],
  ])("grace of a %s", (_n, duration, expected) => {
    expect(graceMs(duration)).toBe(expected);
  });

  it.each([
    ["10 minutes old, still processing", 10, "transcribing", true, false],
    ["2 hours old", 120, "transcribing", false, false],
    ["recent but the phone gave up", 10, "error", true, true],
    ["recent but the phone finished without text", 10, "done", true, true],
    ["from 6 minutes in the future", -6, null, false, false],
  ])("timing: %s", (_n, minutesAgo, status, withinGrace, iosGaveUp) => {
    const t = intakeTiming(
      { processingStatus: status, transcript: "", summary: "", recordedAtEpoch: (NOW - minutesAgo * MIN) / 1000, durationSec: 1800 },
      NOW,
    );
    expect([t.withinGrace, t.iosGaveUp]).toEqual([withinGrace, iosGaveUp]);
  });

  it("without a recording time the age is endless, so nothing is deferred", () => {
    const t = intakeTiming({ processingStatus: "transcribing", transcript: "", summary: "", recordedAtEpoch: null, durationSec: 60 }, NOW);
    expect(t.ageMs).toBe(Infinity);
    expect(t.withinGrace).toBe(false);
  });

  it("speakers come from line starts, numeric labels and repeats left out", () => {
    const text = ["田中: はじめます", "1: えー", "佐藤：　了解です", "山本：コロン直後に空白なし", "田中: 次に", "  空白: 無視", "これはコロンのない行", "SPEAKER_01: hi"].join("\n");
    expect(speakersFromTranscript(text).map((p) => p.name)).toEqual(["田中", "佐藤", "SPEAKER_01"]);
  });

  it("a recording id names files only through its safe characters", () => {
    expect(cloudAudioPath("/out/", "../../etc/x y")).toBe("/out/cloud_______etc_x_y.m4a");
    expect(cloudAudioPath("/out", "A".repeat(100))).toBe(`/out/cloud_${"A".repeat(80)}.m4a`);
    expect(parseNewRecording({ recording_id: "  " })).toBeNull();
    expect(parseNewRecording({ recording_id: "r1", duration_sec: "x" })?.meta.durationSec).toBeNull();
  });

  it.each([
    [1, 30],
    [2, 60],
    [4, 240],
    [5, 360],
    [9, 360],
  ])("back-fill delay after %i attempts is %i minutes", (n, minutes) => {
    expect(backfillDelayMs(n)).toBe(minutes * MIN);
  });

  it.each([
    ["CloudKit からの音声取得に失敗しました (code 1)", 2, "give-up", 0],
    ["iCloud の準備中です", 0, "retry-later", 1],
    ["iCloud の準備中です", 3, "retry-later", 3],
    ["network down", 2, "retry-later", 3],
  ] as const)("failure %s after %i", (text, prev, kind, count) => {
    expect(backfillFailure(text, prev)).toEqual({ kind, count });
  });

  it("needs its audio first only with the flag and sync on, for a young finished phone meeting without audio", () => {
    const m: MeetingData = { id: "cloud-r", status: "done", source: "iphone", cloudRecordingId: "r", audioPath: "", date: new Date(NOW - 86_400_000).toISOString() };
    const ctx = { flagOn: true, syncOn: true, givenUp: new Set<string>(), retentionDays: 0, now: NOW };
    expect(needsAudioFirst(m, ctx)).toBe(true);
    expect(needsAudioFirst(m, { ...ctx, flagOn: false })).toBe(false);
    expect(needsAudioFirst(m, { ...ctx, givenUp: new Set(["r"]) })).toBe(false);
    expect(needsAudioFirst({ ...m, audioPath: "/a.m4a" }, ctx)).toBe(false);
    expect(needsAudioFirst({ ...m, date: new Date(NOW - 2 * 86_400_000).toISOString() }, { ...ctx, retentionDays: 1 })).toBe(false);
  });
});

// ---- the intake against a fake backend ------------------------------------------

function harness(initial: MeetingData[] = [], settings: Record<string, unknown> = { icloud_sync_enabled: true }) {
  let list = initial;
  const listeners = new Set<() => void>();
  const host: IntakeHost = {
    meetings: () => list,
    update: (fn) => {
      list = fn(list);
      for (const l of listeners) l();
    },
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    inFlight: new Set(),
    deleting: new Set(),
  };
  const handlers = new Map<string, (payload: unknown) => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const logs: string[] = [];
  let fetchAnswer: (args: Record<string, unknown>) => Promise<unknown> = async (args) => {
    queueMicrotask(() => handlers.get("cloudkit-fetch-complete")?.({ recording_id: args.recordingId, path: args.outputPath }));
    return null;
  };
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    switch (cmd) {
      case "cloudkit_log_react":
        logs.push(args.msg as string);
        return null as T;
      case "cloudkit_listener_status":
        return true as T;
      case "load_settings":
        return settings as T;
      case "get_output_dir":
        return "/out" as T;
      case "cloudkit_fetch_audio":
        return (await fetchAnswer(args)) as T;
      default:
        return null as T;
    }
  };
  const intake = new ICloudIntake({
    invoke,
    listen: async (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)),
    host,
    now: () => Date.now(),
    console: { error: () => undefined, warn: () => undefined },
  });
  return {
    intake,
    calls,
    logs,
    meetings: () => list,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    setFetch: (f: typeof fetchAnswer) => (fetchAnswer = f),
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const epoch = (minutesAgo: number) => (Date.now() - minutesAgo * MIN) / 1000;

describe("iCloud intake", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ now: NOW });
  });
  afterEach(() => vi.useRealTimers());

  it("adopts a phone transcript: files saved, participants from the speakers, done, written back once", async () => {
    const h = harness();
    await h.intake.start();
    await settle();
    h.emit("cloudkit-new-recording", {
      recording_id: "rec-1",
      title: "定例",
      transcript: "田中: 開始します\n2: はい\n鈴木: 了解",
      summary: "## 要約",
      processing_status: "done",
      recorded_at_epoch: epoch(30),
      duration_sec: 125,
    });
    await settle();
    const [m] = h.meetings();
    expect(m).toMatchObject({
      id: "cloud-rec-1",
      title: "定例",
      status: "done",
      duration: "02:05",
      audioPath: "/out/cloud_rec-1.m4a",
      transcriptPath: "/out/transcript_cloud_rec-1.txt",
      summaryPath: "/out/summary_cloud_rec-1.txt",
      summaryMarkdown: "## 要約",
      source: "iphone",
      cloudRecordingId: "rec-1",
      recordingType: "mobile",
    });
    expect(m.participants!.map((p) => p.name)).toEqual(["田中", "鈴木"]);
    expect(h.named("save_transcript")).toEqual([{ path: "/out/transcript_cloud_rec-1.txt", content: "田中: 開始します\n2: はい\n鈴木: 了解" }]);
    expect(h.named("cloudkit_writeback_for_meeting")).toEqual([
      { recordingId: "rec-1", transcriptPath: "/out/transcript_cloud_rec-1.txt", summaryMarkdown: "## 要約" },
    ]);
    expect(h.logs).toContain("adopted iPhone result (no reprocess): cloud-rec-1 speakers=2");
    // A later change of the list writes nothing back again in this run.
    h.emit("cloudkit-new-recording", { recording_id: "rec-1", transcript: "x: y" });
    await settle();
    expect(h.named("cloudkit_writeback_for_meeting")).toHaveLength(1);
  });

  it("defers a recent recording still processing on the phone, and holds it once the phone gave up", async () => {
    const h = harness();
    await h.intake.start();
    await settle();
    h.emit("cloudkit-new-recording", { recording_id: "r2", processing_status: "transcribing", recorded_at_epoch: epoch(10), duration_sec: 1800 });
    await settle();
    expect(h.meetings()).toEqual([]);
    expect(h.logs).toContain("defer (iPhone processing, age=600s): r2");

    h.emit("cloudkit-new-recording", { recording_id: "r2", processing_status: "error", recorded_at_epoch: epoch(11), duration_sec: 1800 });
    await settle();
    expect(h.meetings()[0]).toMatchObject({ id: "cloud-r2", status: "error", errorMessage: IPHONE_AWAITING_MESSAGE, audioPath: "/out/cloud_r2.m4a" });
    expect(readCloudkitIds(CLOUDKIT_GAVEUP_KEY)).toEqual(["r2"]);
    h.emit("cloudkit-new-recording", { recording_id: "r2", processing_status: "error" });
    h.emit("cloudkit-new-recording", { recording_id: "r2", processing_status: "error" });
    await settle();
    expect(h.logs.filter((l) => l.startsWith("skip (gave_up"))).toEqual(["skip (gave_up, manual retry only; logged once per launch): r2"]);
    expect(h.named("cloudkit_writeback_for_meeting")).toEqual([]);
  });

  it("the same recording twice while the first waits in the queue is skipped as already queued", async () => {
    const h = harness();
    let release!: () => void;
    h.setFetch((args) => new Promise((resolve) => (release = () => {
      h.emit("cloudkit-fetch-complete", { recording_id: args.recordingId, path: args.outputPath });
      resolve(null);
    })));
    await h.intake.start();
    await settle();
    const payload = { recording_id: "a", transcript: "x: y" };
    h.emit("cloudkit-new-recording", payload);
    h.emit("cloudkit-new-recording", { recording_id: "b", transcript: "x: y" });
    h.emit("cloudkit-new-recording", { recording_id: "b", transcript: "x: y" });
    await settle();
    expect(h.intake.current().syncing).toBe(true);
    expect(h.logs).toContain("skip (already queued): b");
    release();
    await settle();
    release();
    await settle();
    expect(h.meetings().map((m) => m.id)).toEqual(["cloud-a", "cloud-b"]);
    expect(h.intake.current().syncing).toBe(false);
    expect(h.logs.at(-1)).toBe("queue drain end");
  });

  it("a download whose completion never comes fails after 300 s and the hold retries only 30 minutes later", async () => {
    const h = harness();
    h.setFetch(async () => null);
    await h.intake.start();
    await settle();
    const held = { recording_id: "slow", processing_status: "error" };
    h.emit("cloudkit-new-recording", held);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(h.logs).toContain("hold fetch failed (retry in 30 min): slow - 音声ダウンロードがタイムアウトしました");
    expect(h.meetings()).toEqual([]);
    h.emit("cloudkit-new-recording", held);
    await settle();
    expect(h.named("cloudkit_fetch_audio")).toHaveLength(1);
  });

  it("a deleted phone meeting reported again is skipped as deleted", async () => {
    localStorage.setItem(CLOUDKIT_DELETED_KEY, JSON.stringify(["gone"]));
    const h = harness();
    await h.intake.start();
    await settle();
    h.emit("cloudkit-new-recording", { recording_id: "gone", transcript: "a: b" });
    await settle();
    expect(h.meetings()).toEqual([]);
    expect(h.logs).toEqual(["skip (deleted, manual retry only; logged once per launch): gone"]);
  });

  it("back-fills the audio of a finished phone meeting before writing it back; a missing asset gives up and writes back", async () => {
    const meetings: MeetingData[] = [
      { id: "cloud-x", status: "done", source: "iphone", cloudRecordingId: "x", audioPath: "", date: new Date(NOW - MIN).toISOString(), summaryMarkdown: "s" },
      { id: "cloud-y", status: "done", source: "iphone", cloudRecordingId: "y", audioPath: "", date: new Date(NOW - MIN).toISOString() },
    ];
    const h = harness(meetings);
    h.setFetch(async (args) => {
      if (args.recordingId === "y") throw "CloudKit からの音声取得に失敗しました (code 1)";
      return null;
    });
    h.intake.setBackfillFlag(true);
    await h.intake.start();
    await settle();
    await settle();
    expect(h.meetings()[0].audioPath).toBe("/out/cloud_x.m4a");
    expect(h.logs).toContain("backfilled audio from iCloud: x");
    expect(h.logs).toContain("audio backfill failed (give-up): y - CloudKit からの音声取得に失敗しました (code 1)");
    expect(readCloudkitIds("quellon_cloud_audio_gaveup")).toEqual(["y"]);
    expect(h.named("cloudkit_writeback_for_meeting").map((a) => a.recordingId).sort()).toEqual(["x", "y"]);
  });

  it("with iCloud sync off nothing is written back and no refresh is offered", async () => {
    const h = harness([{ id: "cloud-z", status: "done", source: "iphone", cloudRecordingId: "z", audioPath: "/a" }], {});
    await h.intake.start();
    await settle();
    expect(h.intake.current()).toMatchObject({ syncOn: false, ready: true });
    expect(h.named("cloudkit_writeback_for_meeting")).toEqual([]);
    h.emit("icloud-sync-changed", true);
    await settle();
    expect(h.named("cloudkit_writeback_for_meeting")).toEqual([{ recordingId: "z", transcriptPath: null, summaryMarkdown: null }]);
  });
});
