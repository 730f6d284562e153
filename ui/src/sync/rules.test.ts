import { describe, expect, it } from "vitest";
import { djb2Base36, planServerMerge, type ServerMeeting } from "../rules/meetingRecords";
import type { FolderData, MeetingData } from "../rules/types";
import {
  accountKey,
  backoffMs,
  belongsToAccount,
  classifySyncStatus,
  countsAsItemFailure,
  durationText,
  earlyRetryDue,
  fromServerMeeting,
  mergeDictionaries,
  mergePulledMeetings,
  migrateAccountKey,
  planFolderPush,
  planMeetingBatches,
  pushCandidates,
  readConfirmedFolderDeletes,
  reconcileFolderOrigin,
  resolvePullCursor,
  sanitizeSyncId,
  sentDeletions,
  syncOwner,
  syncTranscriptPath,
  type DictKeys,
  type PulledMeeting,
} from "./rules";

function memoryStore(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return {
    m,
    getItem: (k: string) => (m.has(k) ? (m.get(k) as string) : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
  };
}

describe("per-account keys", () => {
  it("labels keys with the uid, or leaves them alone without one", () => {
    expect(accountKey("quellon_server_synced", "u1")).toBe("quellon_server_synced::u1");
    expect(accountKey("quellon_server_synced", null)).toBe("quellon_server_synced");
  });

  it.each<[string, Record<string, string>, Record<string, string>]>([
    ["moves the old value", { quellon_server_synced: "{\"a\":\"x\"}" }, { "quellon_server_synced::u1": "{\"a\":\"x\"}" }],
    [
      "keeps an existing account value and drops the old one",
      { quellon_server_synced: "old", "quellon_server_synced::u1": "mine" },
      { "quellon_server_synced::u1": "mine" },
    ],
    ["drops the dictionary hash instead of adopting it", { quellon_server_synced_dict: "h" }, {}],
    ["drops the dictionary key lists too", { quellon_server_synced_dict_keys: "[]" }, {}],
  ])("%s", (_, before, after) => {
    const store = memoryStore(before);
    const key = Object.keys(before).find((k) => !k.includes("::")) as string;
    migrateAccountKey(store, key, "u1");
    expect(Object.fromEntries(store.m)).toEqual(after);
  });
});

describe("ownership", () => {
  it("picks the uid with strictly most synced entries and keeps it", () => {
    const store = memoryStore({
      "quellon_server_synced::a": JSON.stringify({ m1: "x", m2: "y" }),
      "quellon_server_synced::b": JSON.stringify({ m1: "x", m2: "y" }),
      "quellon_server_synced::c": JSON.stringify({ m1: "x" }),
    });
    expect(syncOwner(store, "/data", "me")).toBe("a");
    expect(store.getItem("quellon_sync_owner::/data")).toBe("a");
    store.setItem("quellon_server_synced::z", JSON.stringify({ a: "1", b: "2", c: "3" }));
    expect(syncOwner(store, "/data", "me")).toBe("a");
  });

  it.each<[string | null, string | null, string | null]>([
    [null, "u", null],
    ["/d", null, null],
    ["/d", "u", "u"],
  ])("folder %s uid %s → %s on an empty store", (folder, uid, owner) => {
    expect(syncOwner(memoryStore(), folder, uid)).toBe(owner);
  });

  it.each<[{ accountUid?: string }, string | null, boolean]>([
    [{ accountUid: "u" }, "other", true],
    [{ accountUid: "v" }, "u", false],
    [{}, "u", true],
    [{}, "other", false],
    [{}, null, false],
  ])("record %o with owner %s belongs to u: %s", (record, owner, belongs) => {
    expect(belongsToAccount(record, "u", owner)).toBe(belongs);
  });
});

describe("outcomes and back-off", () => {
  it.each<[number | null, string]>([
    [200, "ok"],
    [204, "ok"],
    [401, "transient"],
    [403, "transient"],
    [408, "transient"],
    [429, "transient"],
    [null, "transient"],
    [500, "server_error"],
    [503, "server_error"],
    [400, "rejected"],
    [404, "rejected"],
    [413, "rejected"],
    [302, "rejected"],
  ])("status %s is %s", (status, outcome) => {
    expect(classifySyncStatus(status)).toBe(outcome);
  });

  it.each<[Parameters<typeof countsAsItemFailure>[0], number, boolean]>([
    ["rejected", 20, true],
    ["rejected", 1, true],
    ["server_error", 1, true],
    ["server_error", 2, false],
    ["transient", 1, false],
  ])("%s of a batch of %i counts against items: %s", (outcome, size, counts) => {
    expect(countsAsItemFailure(outcome, size)).toBe(counts);
  });

  it.each([
    [1, 5],
    [2, 10],
    [3, 20],
    [4, 40],
    [5, 60],
    [6, 60],
    [20, 60],
  ])("failure %i waits %i minutes", (n, minutes) => {
    expect(backoffMs(n)).toBe(minutes * 60_000);
  });

  it.each<[(number | null)[], number | null, boolean]>([
    [[null, null], null, false],
    [[500, null], null, false],
    [[2000, null], null, true],
    [[null, 2000], 1000 - 29_000, false],
    [[null, 2000], 1000 - 30_000, true],
  ])("back-off %o, last early retry %s → retry %s", (until, last, due) => {
    expect(earlyRetryDue(until, last, 1000)).toBe(due);
  });
});

describe("meeting push candidates and batches", () => {
  const fp = (m: MeetingData) => `fp-${m.id}`;
  it("takes done, own, non-iPhone meetings whose entry is not their fingerprint", () => {
    const meetings: MeetingData[] = [
      { id: "new", status: "done" },
      { id: "same", status: "done" },
      { id: "seeded", status: "done" },
      { id: "skipped", status: "done" },
      { id: "skipped-changed", status: "done" },
      { id: "phone", status: "done", source: "iphone" },
      { id: "busy", status: "transcribing" },
      { id: "theirs", status: "done", accountUid: "other" },
    ];
    const synced = { same: "fp-same", seeded: "seed:fp-seeded", skipped: "skip:fp-skipped", "skipped-changed": "skip:old" };
    expect(pushCandidates(meetings, synced, "u", "u", fp).map((m) => m.id)).toEqual(["new", "skipped-changed"]);
  });

  const items = (n: number, bytes = 10) => Array.from({ length: n }, (_, i) => ({ id: `m${i}`, bytes }));
  it.each<[string, { id: string; bytes: number }[], string[], number[]]>([
    ["30 items go as 20 + 10", items(30), [], [20, 10]],
    ["bytes close a batch", items(3, 1_500_000), [], [2, 1]],
    ["one item above the limit still travels", [{ id: "big", bytes: 4_000_000 }, ...items(2)], [], [1, 2]],
    ["go-alone items get their own batch", items(5), ["m1", "m3"], [1, 1, 3]],
  ])("%s", (_, list, alone, sizes) => {
    expect(planMeetingBatches(list, new Set(alone)).map((b) => b.length)).toEqual(sizes);
  });
});

describe("folder push plan", () => {
  const folder = (id: string, name = id): FolderData => ({ id, name });
  const synced = (...ids: string[]) => Object.fromEntries(ids.map((id) => [id, djb2Base36(id)]));

  it("sends renamed and new own folders only", () => {
    const plan = planFolderPush(
      [folder("a"), folder("b", "renamed"), folder("c"), { id: "x", name: "x", accountUid: "other" }],
      synced("a", "b"),
      new Set(),
      (f) => f.accountUid === undefined,
    );
    expect(plan.changed).toEqual([
      { client_id: "b", name: "renamed" },
      { client_id: "c", name: "c" },
    ]);
    expect(plan.removals).toEqual([]);
  });

  it.each<[string, FolderData[], string[], string[], string[], boolean]>([
    ["four removals go as they are", [folder("k")], ["k", "a", "b", "c", "d"], [], ["a", "b", "c", "d"], false],
    ["five unconfirmed removals are held back", [folder("k")], ["k", "a", "b", "c", "d", "e"], [], [], true],
    ["six with two confirmed send those two", [folder("k")], ["k", "a", "b", "c", "d", "e", "f"], ["b", "e"], ["b", "e"], true],
    ["at most four confirmed per push", [], ["a", "b", "c", "d", "e", "f"], ["a", "b", "c", "d", "e", "f"], ["a", "b", "c", "d"], false],
    ["no folders with two removals is guarded", [], ["a", "b"], [], [], true],
    ["no folders with one removal goes", [], ["a"], [], ["a"], false],
  ])("%s", (_, folders, mapIds, confirmed, removed, suppressed) => {
    const plan = planFolderPush(folders, synced(...mapIds), new Set(confirmed));
    expect(plan.removals.map((r) => r.client_id)).toEqual(removed);
    expect(plan.removals.every((r) => r.deleted === true)).toBe(true);
    expect(plan.suppressed).toBe(suppressed);
  });

  it("forgets confirmations older than 720 hours when read", () => {
    const now = 1_000 * 3_600_000;
    const store = memoryStore({ quellon_confirmed_folder_deletes: JSON.stringify({ young: now - 719 * 3_600_000, old: now - 721 * 3_600_000, bad: "x" }) });
    expect(Object.keys(readConfirmedFolderDeletes(store, now))).toEqual(["young"]);
    expect(Object.keys(JSON.parse(store.getItem("quellon_confirmed_folder_deletes") as string))).toEqual(["young"]);
  });

  it("tags the map with its data folder and reduces a map from elsewhere", () => {
    const store = memoryStore();
    const map = synced("a", "gone", "confirmed");
    expect(reconcileFolderOrigin(store, "u", "/one", map, [folder("a")], new Set(["confirmed"])).matches).toBe(false);
    expect(reconcileFolderOrigin(store, "u", "/one", map, [folder("a")], new Set(["confirmed"])).matches).toBe(true);
    const moved = reconcileFolderOrigin(store, "u", "/two", map, [folder("a")], new Set(["confirmed"]));
    expect(moved.matches).toBe(false);
    expect(Object.keys(moved.map)).toEqual(["a", "confirmed"]);
    expect(store.getItem("quellon_server_synced_folders::u::origin")).toBe("/two");
    expect(reconcileFolderOrigin(store, "u", null, map, [], new Set()).matches).toBe(false);
  });
});

describe("dictionary merge", () => {
  const keys = (people: string[], terms: string[] = []): DictKeys => ({ people, terms });

  it.each<[string, object, object, DictKeys | null, object | null, object, boolean, boolean, boolean]>([
    [
      "remote additions are taken, local keys kept",
      { people: { a: "A" }, terms: {} },
      { people: { b: "B" }, terms: { t: "T" } },
      keys([]),
      null,
      { people: { a: "A", b: "B" }, terms: { t: "T" } },
      true,
      true,
      false,
    ],
    [
      "a key deleted elsewhere is removed",
      { people: { a: "A", b: "B", c: "C" }, terms: {} },
      { people: { a: "A", c: "C" }, terms: {} },
      keys(["a", "b", "c"]),
      null,
      { people: { a: "A", c: "C" }, terms: {} },
      true,
      false,
      false,
    ],
    [
      "without key lists nothing is removed",
      { people: { a: "A", b: "B" }, terms: {} },
      { people: { a: "A" }, terms: {} },
      null,
      null,
      { people: { a: "A", b: "B" }, terms: {} },
      false,
      true,
      false,
    ],
    [
      "remote lacking 3 of 4 known keys removes nothing",
      { people: { a: "A", b: "B" }, terms: { c: "C", d: "D" } },
      { people: { a: "A" }, terms: {} },
      keys(["a", "b"], ["c", "d"]),
      null,
      { people: { a: "A", b: "B" }, terms: { c: "C", d: "D" } },
      false,
      true,
      true,
    ],
    [
      "two removals out of four are applied",
      { people: { a: "A", b: "B" }, terms: { c: "C", d: "D" } },
      { people: { a: "A" }, terms: { c: "C" } },
      keys(["a", "b"], ["c", "d"]),
      null,
      { people: { a: "A" }, terms: { c: "C" } },
      true,
      false,
      false,
    ],
    [
      "an empty remote with known keys is suppressed",
      { people: { a: "A" }, terms: {} },
      {},
      keys(["a"]),
      null,
      { people: { a: "A" }, terms: {} },
      false,
      true,
      true,
    ],
    [
      "a local edit since the round started wins over the remote",
      { people: { a: "new", x: "X" }, terms: {} },
      { people: { a: "server" }, terms: {} },
      keys(["a"]),
      { people: { a: "old" }, terms: {} },
      { people: { a: "new", x: "X" }, terms: {} },
      false,
      true,
      false,
    ],
    [
      "a local removal since the round started stays removed",
      { people: { b: "B" }, terms: {} },
      { people: { a: "A", b: "B" }, terms: {} },
      keys(["a", "b"]),
      { people: { a: "A", b: "B" }, terms: {} },
      { people: { b: "B" }, terms: {} },
      false,
      true,
      false,
    ],
    [
      "a wiped local dictionary is not read as edits",
      {},
      { people: { a: "A", b: "B", c: "C" }, terms: {} },
      null,
      { people: { a: "A", b: "B", c: "C" }, terms: {} },
      { people: { a: "A", b: "B", c: "C" }, terms: {} },
      true,
      false,
      false,
    ],
  ])("%s", (_, local, remote, lastKeys, before, result, saveLocal, pushAfter, suppressed) => {
    const merge = mergeDictionaries(local, remote, lastKeys, before);
    expect(merge.result).toEqual(result);
    expect([merge.saveLocal, merge.pushAfter, merge.suppressed]).toEqual([saveLocal, pushAfter, suppressed]);
  });

  it("sends recorded deletions that are not keys now, distinct and sorted", () => {
    expect(sentDeletions({ people: ["b", "a", "a", "", "kept"], terms: undefined }, { people: { kept: "K" } })).toEqual({
      people: ["a", "b"],
      terms: [],
    });
  });
});

describe("pulled records", () => {
  it.each([
    ["abc-DEF_123", "abc-DEF_123"],
    ["../../etc/passwd", "______etc_passwd"],
    ["日本語 id", "____id"],
    ["a/b\\c.d", "a_b_c_d"],
    ["x".repeat(100), "x".repeat(80)],
  ])("id %j names files as %j", (id, name) => {
    expect(sanitizeSyncId(id)).toBe(name);
  });

  it("keeps the materialised files inside the output folder", () => {
    expect(syncTranscriptPath("/out/", "../x")).toBe("/out/transcript_sync____x.txt");
  });

  it.each([
    [0, "00:00"],
    [59.6, "01:00"],
    [-5, "00:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36_061, "10:01:01"],
  ])("%s seconds read %s", (sec, text) => {
    expect(durationText(sec)).toBe(text);
  });

  const remote = (extra: Partial<ServerMeeting> = {}): ServerMeeting => ({
    client_id: "c1",
    recorded_at: "2026-01-02T03:04:05.000Z",
    duration_sec: 65,
    participants: [],
    folder_id: null,
    folder_name: null,
    source_device: "mac",
    updated_at: "2026-01-03T00:00:00.000Z",
    ...extra,
  });

  it("reads a Mac meeting", () => {
    const m = fromServerMeeting(
      remote({
        title: "  定例 ",
        status: "weird",
        participants: ["  佐藤 ", " ", { id: "S1", name: "" }, { name: "鈴木", noName: true }, { id: "" }] as never,
        summary_md: " 要約 ",
        folder_id: " f1 ",
        notes: "",
        recording_type: "online",
        num_speakers: 2,
      }),
      { audioPath: "", transcriptPath: "/o/t.txt" },
    );
    expect(m).toEqual({
      id: "c1",
      title: "定例",
      date: "2026-01-02T03:04:05.000Z",
      duration: "01:05",
      audioPath: "",
      status: "done",
      participants: [
        { id: "佐藤", name: "佐藤", originalName: "佐藤" },
        { id: "S1", name: "S1", originalName: "S1" },
        { id: "鈴木", name: "鈴木", originalName: "鈴木", noName: true },
      ],
      source: "mac",
      transcriptPath: "/o/t.txt",
      summaryMarkdown: "要約",
      folderId: "f1",
      recordingType: "online",
      numSpeakers: 2,
      syncedUpdatedAt: Date.parse("2026-01-03T00:00:00.000Z"),
    });
  });

  it("reads an iPhone meeting with its defaults", () => {
    const m = fromServerMeeting(remote({ source_device: "iphone", recorded_at: "", updated_at: "" }), { audioPath: "" }, 0);
    expect(m).toMatchObject({ id: "cloud-c1", title: "iPhone 録音", cloudRecordingId: "c1", source: "iphone", recordingType: "mobile", date: new Date(0).toISOString() });
    expect(m.syncedUpdatedAt).toBeUndefined();
    expect(fromServerMeeting(remote(), { audioPath: "" }).title).toBe("タイトル未設定");
  });

  it("merges removals, fills, updates and adds into the list", () => {
    const local: MeetingData[] = [
      { id: "gone", status: "done" },
      { id: "empty", title: "", status: "done", participants: [{ id: "p", name: "P" }] },
      { id: "old", title: "旧", status: "done", transcriptPath: "/t", transcriptUpdatedAt: 10, notes: "n" },
      { id: "keep", status: "done" },
    ];
    const remotes = [
      remote({ client_id: "gone", deleted_at: "2026-01-01T00:00:00Z" }),
      remote({ client_id: "empty", title: "遠隔", transcript: "T", participants: ["X"] as never }),
      remote({ client_id: "old", title: "", transcript: "T2", notes: "new notes", participants: ["Y"] as never }),
      remote({ client_id: "fresh", title: "新規", summary_md: "S" }),
    ];
    const plan = planServerMerge(local, [], remotes, []);
    const pulled = new Map<string, PulledMeeting>(
      [...plan.toAdd, ...plan.toFill.map((f) => f.remote), ...plan.toUpdate.map((u) => u.remote)].map((r) => [
        r.client_id,
        { record: fromServerMeeting(r, { audioPath: "", transcriptPath: r.transcript ? `/o/transcript_sync_${r.client_id}.txt` : undefined }), stamp: 77 },
      ]),
    );
    const merged = mergePulledMeetings(local, plan, pulled);
    expect(merged.map((m) => m.id)).toEqual(["empty", "old", "keep", "fresh"]);
    expect(merged[0]).toMatchObject({ title: "遠隔", participants: [{ id: "p", name: "P" }], transcriptPath: "/o/transcript_sync_empty.txt", syncedUpdatedAt: 77 });
    expect(merged[1]).toMatchObject({ title: "旧", notes: "new notes", participants: [{ id: "Y", name: "Y", originalName: "Y" }], transcriptPath: "/o/transcript_sync_old.txt" });
    expect(merged[2]).toBe(local[3]);
    expect(mergePulledMeetings(merged, plan, pulled).filter((m) => m.id === "fresh")).toHaveLength(1);
  });
});

describe("pull cursor", () => {
  const cursor = (since: string, afterId: unknown, uid = "u") => JSON.stringify({ since, afterId, uid });
  it.each<[string, string, string | null, boolean, { since: string; afterId: number }]>([
    ["the file's cursor", cursor("2026-01-02T00:00:00.000Z", 7), null, false, { since: "2026-01-02T00:00:00.000Z", afterId: 7 }],
    ["another uid's cursor starts over", cursor("2026-01-02T00:00:00.000Z", 7, "v"), null, false, { since: "", afterId: 0 }],
    ["the copy when the file has none", "{}", cursor("2026-01-02T00:00:00.000Z", 3), false, { since: "2026-01-02T00:00:00.000Z", afterId: 3 }],
    ["a non-number afterId is 0", cursor("2026-01-02T00:00:00.000Z", "7"), null, false, { since: "2026-01-02T00:00:00.000Z", afterId: 0 }],
    ["nothing stored starts at the beginning", "{}", null, false, { since: "", afterId: 0 }],
    ["the first read goes a day back", cursor("2026-01-02T00:00:00.000Z", 7), null, true, { since: "2026-01-01T00:00:00.000Z", afterId: 0 }],
    ["a first read of an unreadable since starts over", cursor("yesterday", 7), null, true, { since: "", afterId: 0 }],
  ])("%s", (_, file, copy, first, expected) => {
    expect(resolvePullCursor(file, copy, "u", first)).toEqual(expected);
  });
});
