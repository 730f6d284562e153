import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import {
  CLOUDKIT_GAVEUP_KEY,
  IPHONE_AWAITING_MESSAGE,
  addCloudkitId,
  applyAutoTitle,
  cloudkitSkipReason,
  dictionaryCanonicalText,
  djb2Base36,
  durationSeconds,
  elapsedText,
  iphoneAwaitingState,
  iphoneIntakeDecision,
  isDefaultTitle,
  meetingFingerprint,
  planServerMerge,
  readCloudkitIds,
  removeCloudkitId,
  shouldAutoTitle,
  toServerMeeting,
  withTimeout,
  type ServerMeeting,
} from "./meetingRecords";
import type { MeetingData } from "./types";

const NOW = Date.UTC(2026, 11, 14, 3, 0, 0);

it("runs in Japan time", () => {
  expect(new Date(2026, 0, 1).getTimezoneOffset()).toBe(-540);
});

describe("iPhone intake", () => {
  const base: MeetingData = { id: "cloud-r1", source: "iphone", cloudRecordingId: "r1", status: "pending", pendingRetries: 2, nextRetryAt: 5 };
  it.each<[string, Partial<MeetingData>, boolean | null]>([
    ["pending is given up", {}, true],
    ["error is given up", { status: "error", errorMessage: "x" }, true],
    ["transcribing waits without giving up", { status: "transcribing" }, false],
    ["done is left alone", { status: "done" }, null],
    ["a Mac recording is left alone", { source: "mac" }, null],
    ["without an iCloud id", { cloudRecordingId: undefined }, null],
    ["with a transcript", { transcriptPath: "/t.txt" }, null],
    ["the user asked for processing", { userRequestedProcessing: true }, null],
    ["already waiting", { status: "error", errorMessage: IPHONE_AWAITING_MESSAGE }, null],
  ])("%s", (_name, change, gaveUp) => {
    const got = iphoneAwaitingState({ ...base, ...change });
    if (gaveUp === null) return expect(got).toBeNull();
    expect(got?.markGaveUp).toBe(gaveUp);
    expect(got?.meeting.status).toBe("error");
    expect(got?.meeting.errorMessage).toBe(IPHONE_AWAITING_MESSAGE);
    expect(got?.meeting).not.toHaveProperty("pendingRetries");
    expect(got?.meeting).not.toHaveProperty("nextRetryAt");
  });

  it.each([
    [true, true, true, "adopt"],
    [false, true, false, "defer"],
    [false, true, true, "hold"],
    [false, false, false, "hold"],
  ] as const)("intake (result %s, grace %s, gave up %s) -> %s", (r, g, u, want) => {
    expect(iphoneIntakeDecision(r, g, u)).toBe(want);
  });

  it.each([
    [true, false, false, null, "deleted"],
    [true, false, false, "done", null],
    [false, true, false, "error", "gave_up"],
    [false, true, true, "error", null],
    [false, true, false, "done", null],
    [false, false, false, null, null],
  ] as const)("skip (deleted %s, gave up %s, result %s, status %s) -> %s", (d, g, r, s, want) => {
    expect(cloudkitSkipReason(d, g, r, s)).toBe(want);
  });
});

describe("iCloud id lists", () => {
  beforeEach(() => localStorage.clear());
  it("moves a re-added id to the end and keeps the newest 5000", () => {
    localStorage.setItem(CLOUDKIT_GAVEUP_KEY, JSON.stringify(Array.from({ length: 5000 }, (_, i) => `r${i}`)));
    addCloudkitId(CLOUDKIT_GAVEUP_KEY, "new");
    let ids = readCloudkitIds(CLOUDKIT_GAVEUP_KEY);
    expect(ids).toHaveLength(5000);
    expect(ids[0]).toBe("r1");
    expect(ids.at(-1)).toBe("new");
    addCloudkitId(CLOUDKIT_GAVEUP_KEY, "r1");
    ids = readCloudkitIds(CLOUDKIT_GAVEUP_KEY);
    expect(ids.at(-1)).toBe("r1");
    expect(ids.filter((x) => x === "r1")).toHaveLength(1);
    removeCloudkitId(CLOUDKIT_GAVEUP_KEY, "r1");
    expect(readCloudkitIds(CLOUDKIT_GAVEUP_KEY)).not.toContain("r1");
  });
  it.each(["not json", '{"a":1}', '["ok", "", 3, null]'])("reads %j leniently", (raw) => {
    localStorage.setItem(CLOUDKIT_GAVEUP_KEY, raw);
    expect(readCloudkitIds(CLOUDKIT_GAVEUP_KEY)).toEqual(raw.startsWith("[") ? ["ok"] : []);
  });
});

describe("toServerMeeting", () => {
  afterEach(() => installTransport(new FakeBackend().connect("main")));

  it.each<[string, Partial<MeetingData>, string]>([
    ["a millisecond id", { id: "1765000000000" }, new Date(1765000000000).toISOString()],
    ["a legacy id in UTC+09:00", { id: "20250401_093000" }, "2025-04-01T00:30:00.000Z"],
    ["a legacy id just after midnight", { id: "20250401_000500" }, "2025-03-31T15:05:00.000Z"],
    ["the date when the id says nothing", { id: "abc", date: "2025-05-02" }, "2025-05-02T00:00:00.000Z"],
    ["now as a last resort", { id: "abc", date: "いつか" }, new Date(NOW).toISOString()],
  ])("recorded_at from %s", async (_name, meeting, want) => {
    installTransport(new FakeBackend().connect("main"));
    const body = await toServerMeeting({ id: "x", ...meeting } as MeetingData, [], NOW);
    expect(body.recorded_at).toBe(want);
  });

  it.each([
    ["1:02:03", 3723],
    ["12:05", 725],
    ["90", 90],
    ["", 0],
    ["abc", 0],
    ["1:xx", 0],
  ])("duration %j is %d seconds", (text, secs) => {
    expect(durationSeconds(text)).toBe(secs);
  });

  it("writes every key in order, the transcript read through the backend", async () => {
    const backend = new FakeBackend({ read_transcript: (args) => `本文 ${String(args.path)}` });
    installTransport(backend.connect("main"));
    const meeting: MeetingData = {
      id: "1765000000000",
      title: "定例",
      duration: "05:00",
      status: "done",
      participants: [
        { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
        { id: "SPEAKER_01", name: "", noName: true },
      ],
      folderId: "f1",
      source: "iphone",
      recordingType: "mobile",
      transcriptPath: "/out/t.txt",
      summaryMarkdown: "## 要約",
      notes: "",
      numSpeakers: 2,
      transcriptUpdatedAt: 1765000001000,
      syncedUpdatedAt: 1765000000500,
    };
    const body = await toServerMeeting(meeting, [{ id: "f1", name: "営業" }], NOW);
    expect(Object.keys(body)).toEqual([
      "client_id", "title", "recorded_at", "duration_sec", "status", "participants", "folder_id", "folder_name",
      "source_device", "recording_type", "transcript", "summary_md", "num_speakers", "updated_at",
    ]);
    expect(body).toMatchObject({
      duration_sec: 300,
      folder_name: "営業",
      source_device: "iphone",
      transcript: "本文 /out/t.txt",
      updated_at: new Date(1765000001000).toISOString(),
    });
    expect(body.participants).toEqual([
      { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
      { id: "SPEAKER_01", name: "", noName: true },
    ]);
  });

  it("leaves the transcript out when it cannot be read and stamps now without a local stamp", async () => {
    installTransport(new FakeBackend({ read_transcript: () => { throw "ファイルの読み込みに失敗しました。"; } }).connect("main"));
    const body = await toServerMeeting({ id: "m", transcriptPath: "/gone", folderId: "nope", source: "windows" }, [], NOW);
    expect(body).not.toHaveProperty("transcript");
    expect(body).not.toHaveProperty("recording_type");
    expect(body.folder_id).toBe("nope");
    expect(body.folder_name).toBeNull();
    expect(body.source_device).toBe("windows");
    expect(body.updated_at).toBe(new Date(NOW).toISOString());
  });
});

describe("planServerMerge", () => {
  const remote = (r: Partial<ServerMeeting>): ServerMeeting => ({
    client_id: "m1", recorded_at: "", duration_sec: 0, participants: [], folder_id: null, folder_name: null,
    source_device: "mac", updated_at: "2026-01-02T00:00:00.000Z", status: "done", ...r,
  });
  const later = Date.parse("2026-01-01T00:00:00.000Z");

  it.each<[string, MeetingData[], ServerMeeting, keyof ReturnType<typeof planServerMerge> | null]>([
    ["a deleted remote removes the local one", [{ id: "m1" }], remote({ deleted_at: "x" }), "toRemoveIds"],
    ["a deleted remote found by cloud- prefix", [{ id: "cloud-m1" }], remote({ deleted_at: "x" }), "toRemoveIds"],
    ["a deleted remote without local is ignored", [], remote({ deleted_at: "x" }), null],
    ["remote content fills an empty local", [{ id: "m1", status: "done" }], remote({ transcript: "t" }), "toFill"],
    ["found by cloudRecordingId", [{ id: "cloud-x", cloudRecordingId: "m1", status: "error" }], remote({ summary_md: "s" }), "toFill"],
    ["a newer remote updates", [{ id: "m1", status: "done", summaryMarkdown: "a", transcriptUpdatedAt: later }], remote({ summary_md: "b" }), "toUpdate"],
    ["an older remote does not", [{ id: "m1", status: "done", summaryMarkdown: "a", transcriptUpdatedAt: Date.parse("2026-02-01") }], remote({ summary_md: "b" }), null],
    ["a local stamp of 0 never updates", [{ id: "m1", status: "done", summaryMarkdown: "a" }], remote({ summary_md: "b" }), null],
    ["busy local meetings are skipped", [{ id: "m1", status: "pending" }], remote({ transcript: "t" }), null],
    ["blank remote content is no content", [{ id: "m1", status: "done" }], remote({ transcript: "  " }), null],
    ["a new done meeting is added", [], remote({}), "toAdd"],
    ["a new meeting without status is added", [], remote({ status: "" }), "toAdd"],
    ["a new error meeting is not added", [], remote({ status: "error" }), null],
    ["a blank client id is ignored", [], remote({ client_id: " " }), null],
  ])("%s", (_name, local, r, where) => {
    const plan = planServerMerge(local, [], [r], []);
    for (const key of ["toAdd", "toRemoveIds", "toFill", "toUpdate"] as const) {
      expect(plan[key].length, key).toBe(key === where ? 1 : 0);
    }
  });

  it("plans folders: removals of known ones, additions once, and folders of added meetings", () => {
    const plan = planServerMerge(
      [],
      [{ id: "f1", name: "A" }, { id: "f2", name: "B" }],
      [
        remote({ client_id: "a", folder_id: "f3", folder_name: "新" }),
        remote({ client_id: "b", folder_id: "f4", folder_name: " 別 " }),
        remote({ client_id: "c", folder_id: "f1", folder_name: "A" }),
      ],
      [
        { client_id: "f2", deleted_at: "x" },
        { client_id: "f9", deleted_at: "x" },
        { client_id: "f3", name: " 新しい " },
        { client_id: "f5", name: "  " },
        { client_id: "f1", name: "A" },
      ],
    );
    expect(plan.folderRemoveIds).toEqual(["f2"]);
    expect(plan.folderAdds).toEqual([
      { id: "f3", name: "新しい" },
      { id: "f4", name: "別" },
    ]);
    expect(plan.toAdd.map((m) => m.client_id)).toEqual(["a", "b", "c"]);
  });
});

describe("fingerprints", () => {
  it.each([
    ["", "45h"],
    ["a", "3t3a"],
    ["議事録", (() => { let h = 5381; for (const c of "議事録") h = (h * 33 + c.charCodeAt(0)) % 2 ** 32; return h.toString(36); })()],
  ])("djb2Base36(%j) = %s", (text, want) => {
    expect(djb2Base36(text)).toBe(want);
  });

  it("wraps at 2^32 like the reference arithmetic", () => {
    const text = "とても長い議事録の要約".repeat(50);
    let h = 5381n;
    for (let i = 0; i < text.length; i++) h = (h * 33n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
    expect(djb2Base36(text)).toBe(h.toString(36));
  });

  it("joins the fields with NUL and missing ones as empty", () => {
    const m: MeetingData = {
      id: "x", status: "done", title: "t", participants: [{ id: "S0", name: "a", noName: true }, { id: "S1", name: "b" }],
      numSpeakers: 2, transcriptUpdatedAt: 7,
    };
    expect(meetingFingerprint(m)).toBe(djb2Base36(["done", "t", "", "S0:a:noName,S1:b", "", "", "", "", "7", "2"].join("\0")));
    expect(meetingFingerprint({ ...m, title: "u" })).not.toBe(meetingFingerprint(m));
  });

  it("writes the dictionary with its pairs sorted by key", () => {
    expect(dictionaryCanonicalText({ people: { b: "B", a: "A" } })).toBe('{"people":[["a","A"],["b","B"]],"terms":[]}');
  });
});

describe("automatic titles", () => {
  it.each([
    ["", true],
    ["  ", true],
    ["2026/12/12 17:45", true],
    ["2026/1/2 7:05", true],
    ["録音 2026/12/12 17:45", true],
    ["定例 2026/12/12 17:45", false],
    ["2026-12-12 17:45", false],
    ["週次定例", false],
  ])("isDefaultTitle(%j) = %s", (title, want) => {
    expect(isDefaultTitle(title)).toBe(want);
  });

  it("asks for a title only for a default title with a summary", () => {
    expect(shouldAutoTitle({ id: "a", title: "2026/12/12 17:45" }, "## 要約")).toBe(true);
    expect(shouldAutoTitle({ id: "a", title: "2026/12/12 17:45" }, "  ")).toBe(false);
    expect(shouldAutoTitle({ id: "a", title: "商談" }, "## 要約")).toBe(false);
    expect(shouldAutoTitle(undefined, "## 要約")).toBe(false);
  });

  it("titles a meeting that still has its default title and remembers the old one", () => {
    const list: MeetingData[] = [{ id: "a", title: "2026/12/12 17:45" }, { id: "b", title: "" }];
    const out = applyAutoTitle(list, "a", "  定例会議 ");
    expect(out).not.toBe(list);
    expect(out[0]).toEqual({ id: "a", title: "定例会議", autoTitleFrom: "2026/12/12 17:45" });
    expect(out[1]).toBe(list[1]);
  });

  it.each([
    ["the user renamed it meanwhile", [{ id: "a", title: "自分で付けた" }], "a", "題名"],
    ["an empty title", [{ id: "a", title: "" }], "a", "  "],
    ["an unknown id", [{ id: "a", title: "" }], "z", "題名"],
  ])("returns the very same list when %s", (_name, list, id, title) => {
    expect(applyAutoTitle(list as MeetingData[], id, title)).toBe(list);
  });
});

describe("elapsedText", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [75 * 60 + 3, "75:03"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
  ])("%d s -> %s", (s, want) => {
    expect(elapsedText(s)).toBe(want);
  });
});

describe("withTimeout", () => {
  it("settles as the promise does or fails with timeout", async () => {
    await expect(withTimeout(Promise.resolve(3), 50)).resolves.toBe(3);
    await expect(withTimeout(Promise.reject(new Error("boom")), 50)).rejects.toThrow("boom");
    await expect(withTimeout(new Promise(() => {}), 10)).rejects.toThrow(/^timeout$/);
  });
});
