import { afterEach, describe, expect, it, vi } from "vitest";
import { dictionaryCanonicalText, djb2Base36, meetingFingerprint, type ServerMeeting } from "../rules/meetingRecords";
import type { FolderData, MeetingData } from "../rules/types";
import { createSyncClient, type SyncClient, type SyncTransport } from "./client";
import { DICTIONARY_SUPPRESSED_WARNING, runDictionaryRound } from "./dictionary";
import { createPendingDeleteQueue, pendingDeleteBackoffMs } from "./pendingDeletes";
import { runPeriodically, type Attention } from "./periodic";
import { PullRunner } from "./pull";
import { FolderPusher, MeetingPusher, type BackupProgress } from "./push";
import type { SyncOutcome } from "./rules";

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
  };
}

/** A backend fake answering a few commands from a table, recording every call. */
function fakeInvoke(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    const h = handlers[command];
    if (!h) throw new Error(`unexpected command ${command}`);
    return (await h(args)) as T;
  };
  return { invoke, calls };
}

describe("sync client", () => {
  type Seen = { url: string; init: RequestInit; ms: number };
  function transport(answer: (url: string, init: RequestInit) => Response | Promise<Response>, token: string | null = "tok") {
    const seen: Seen[] = [];
    const t: SyncTransport = {
      getIdToken: async () => token,
      baseUrl: async () => "http://127.0.0.1:9",
      fetchWithTimeout: async (url, init, ms) => {
        seen.push({ url, init, ms });
        return answer(url, init);
      },
      authedFetch: async (path, init = {}) => {
        seen.push({ url: path, init, ms: 30_000 });
        return answer(path, init);
      },
    };
    return { client: createSyncClient(t), seen };
  }
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

  it.each<[number | "throw", SyncOutcome]>([
    [200, "ok"],
    [429, "transient"],
    [500, "server_error"],
    [422, "rejected"],
    ["throw", "transient"],
  ])("a meeting push answered %s is %s", async (status, outcome) => {
    const { client, seen } = transport(() => {
      if (status === "throw") throw new TypeError("network");
      return new Response("", { status });
    });
    expect(await client.syncMeetingsOutcome([{ client_id: "a" } as ServerMeeting])).toBe(outcome);
    expect(seen[0].url).toBe("http://127.0.0.1:9/api/sync/meetings");
    expect(seen[0].ms).toBe(300_000);
    expect(seen[0].init.method).toBe("POST");
    expect(new Headers(seen[0].init.headers).get("authorization")).toBe("Bearer tok");
    expect(JSON.parse(seen[0].init.body as string)).toEqual({ meetings: [{ client_id: "a" }] });
  });

  it("sends nothing for no items, refuses more than the per-request limits, and needs a token", async () => {
    const { client, seen } = transport(() => new Response("", { status: 200 }));
    expect(await client.syncMeetingsOutcome([])).toBe("ok");
    expect(await client.syncMeetingsOutcome(new Array(201).fill({ client_id: "x" }))).toBe("rejected");
    expect(await client.syncFolders([])).toBe(true);
    expect(await client.syncFolders(new Array(501).fill({ client_id: "x", deleted: true }))).toBe(false);
    expect(seen).toHaveLength(0);
    const anonymous = transport(() => new Response("", { status: 200 }), null);
    expect(await anonymous.client.syncMeetingsOutcome([{ client_id: "a" } as ServerMeeting])).toBe("transient");
    expect(await anonymous.client.fetchSyncFolders()).toBeNull();
    expect(anonymous.seen).toHaveLength(0);
  });

  it("sends dictionary deletions only when there are some", async () => {
    const { client, seen } = transport(() => new Response("{}", { status: 200 }));
    await client.syncDictionary({ people: { a: "A" }, terms: {} }, { people: [], terms: [] });
    await client.syncDictionary({ people: {}, terms: {} }, { people: [], terms: ["t"] });
    expect(seen.map((s) => [s.init.method, JSON.parse(s.init.body as string)])).toEqual([
      ["PUT", { entries: { people: { a: "A" }, terms: {} } }],
      ["PUT", { entries: { people: {}, terms: {} }, deleted: { people: [], terms: ["t"] } }],
    ]);
  });

  it("reads a meetings page with its query and defaults", async () => {
    const { client, seen } = transport(() => json({ meetings: [{ client_id: "a" }], next_since: 5, has_more: "yes" }));
    const page = await client.fetchSyncMeetingsPage({ since: "2026-01-01T00:00:00Z", afterId: 4, limit: 100 });
    expect(page).toEqual({ meetings: [{ client_id: "a" }], count: 1, next_since: null, next_id: 0, has_more: false });
    expect(seen[0].url).toBe("http://127.0.0.1:9/api/sync/meetings?since=2026-01-01T00%3A00%3A00Z&after_id=4&limit=100");
    expect(seen[0].ms).toBe(60_000);
    expect(new Headers(seen[0].init.headers).get("content-type")).toBeNull();
    await client.fetchSyncMeetingsPage({ since: "", afterId: 0 });
    expect(seen[1].url).toBe("http://127.0.0.1:9/api/sync/meetings");
  });

  it.each<[string, Response, unknown]>([
    ["a list of entries is not a dictionary", json({ entries: [] }), null],
    ["an object is", json({ entries: { people: {} } }), { people: {} }],
    ["an error status", json({ entries: {} }, 500), null],
    ["a broken body", new Response("{", { status: 200 }), null],
  ])("dictionary fetch: %s", async (_, response, expected) => {
    const { client } = transport(() => response);
    expect(await client.fetchSyncDictionary()).toEqual(expected);
  });

  it("deletes through the account client with the id encoded", async () => {
    const { client, seen } = transport((url) => new Response("", { status: url.includes("bad") ? 404 : 200 }));
    expect(await client.deleteSyncMeeting("a/b c")).toBe(true);
    expect(seen[0]).toMatchObject({ url: "/api/sync/meetings/a%2Fb%20c", init: { method: "DELETE" } });
    expect(await client.deleteSyncMeeting("bad")).toBe(false);
  });
});

describe("pending deletes", () => {
  function setup(accept: (id: string) => boolean, initial = "[]") {
    let file = initial;
    let now = 0;
    const sent: string[] = [];
    const { invoke } = fakeInvoke({
      load_pending_deletes: () => file,
      save_pending_deletes: (a) => {
        file = a.content as string;
      },
    });
    const queue = createPendingDeleteQueue({
      invoke,
      deleteSyncMeeting: async (id) => {
        sent.push(id);
        return accept(id);
      },
      now: () => now,
    });
    return { queue, sent, file: () => JSON.parse(file) as unknown[], setNow: (t: number) => (now = t) };
  }

  it("sends queued ids, keeps refused ones and drops broken entries", async () => {
    const s = setup((id) => id !== "refused", JSON.stringify(["old", "", 7, "refused"]));
    await s.queue.queue("new");
    expect(s.sent).toEqual(["old", "refused", "new"]);
    expect(s.file()).toEqual(["refused"]);
    await s.queue.queue("refused");
    expect(s.file()).toEqual(["refused"]);
  });

  it("backs the timer flush off for 1, 5, 15 and then 60 minutes after failing flushes", async () => {
    const s = setup(() => false, JSON.stringify(["x"]));
    let t = 0;
    for (const minutes of [1, 5, 15, 60, 60]) {
      const before = s.sent.length;
      await s.queue.flush(true);
      expect(s.sent.length).toBe(before + 1);
      s.setNow(t + minutes * 60_000 - 1);
      await s.queue.flush(true);
      expect(s.sent.length).toBe(before + 1);
      t += minutes * 60_000;
      s.setNow(t);
    }
    // An asked flush does not wait; one that succeeds resets the count.
    s.setNow(t + 1);
    await s.queue.flush();
    expect(s.queue.failures()).toBe(6);
    expect(pendingDeleteBackoffMs(0)).toBe(0);
  });

  it("keeps a refused deletion across a restart until the server accepts it", async () => {
    let accept = false;
    const first = setup(() => accept);
    await first.queue.queue("m1");
    expect(first.file()).toEqual(["m1"]);
    const restarted = setup(() => accept, JSON.stringify(first.file()));
    accept = true;
    await restarted.queue.flush();
    expect(restarted.file()).toEqual([]);
    expect(restarted.queue.failures()).toBe(0);
  });
});

describe("dictionary round", () => {
  function setup(opts: { local: object; remote?: object | null; stored?: Record<string, string>; deletions?: object; pushOk?: boolean; primary?: boolean }) {
    let local = opts.local;
    const store = memoryStore(opts.stored ?? {});
    const pushes: [object, object][] = [];
    const warnings: string[] = [];
    const { invoke, calls } = fakeInvoke({
      load_dictionary: () => local,
      save_dictionary: (a) => {
        local = a.dictionary as object;
      },
      load_dictionary_deletions: () => opts.deletions ?? { people: [], terms: [] },
      clear_dictionary_deletions: () => undefined,
    });
    const client = {
      syncDictionary: async (entries: object, deleted: object) => {
        pushes.push([entries, deleted]);
        return opts.pushOk ?? true;
      },
      fetchSyncDictionary: async () => (opts.remote === undefined ? null : (opts.remote as Record<string, unknown>)),
    };
    const run = () => runDictionaryRound({ invoke, client, store, uid: "u", syncPrimary: opts.primary ?? true, warn: (l) => warnings.push(l) });
    return { run, store, pushes, warnings, calls, local: () => local };
  }

  it("does not push an empty dictionary on a new device and merges the remote in", async () => {
    const s = setup({ local: { people: {}, terms: {} }, remote: { people: { a: "A" }, terms: { t: "T" }, other: 1 } });
    expect(await s.run()).toBe("merged");
    expect(s.pushes).toEqual([]);
    expect(s.local()).toEqual({ people: { a: "A" }, terms: { t: "T" } });
    expect(JSON.parse(s.store.getItem("quellon_server_synced_dict_keys::u") as string)).toEqual({ people: ["a"], terms: ["t"] });
  });

  it("pushes a change with its recorded deletions and clears them", async () => {
    const s = setup({ local: { people: { a: "A" }, terms: {} }, deletions: { people: ["gone", "a"], terms: [] }, primary: false });
    expect(await s.run()).toBe("pushed");
    expect(s.pushes).toEqual([[{ people: { a: "A" }, terms: {} }, { people: ["gone"], terms: [] }]]);
    expect(s.calls.find((c) => c[0] === "clear_dictionary_deletions")?.[1]).toEqual({ uid: "u", people: ["gone"], terms: [] });
    expect(await s.run()).toBe("unchanged");
    expect(s.pushes).toHaveLength(1);
  });

  it("leaves the hash alone when the push fails so the next round tries again", async () => {
    const s = setup({ local: { people: { a: "A" }, terms: {} }, pushOk: false, remote: {} });
    expect(await s.run()).toBe("push_failed");
    expect(s.store.getItem("quellon_server_synced_dict::u")).toBeNull();
  });

  it("keeps local terms when the remote lacks 3 of 4 known ones, and says so", async () => {
    const local = { people: { a: "A", b: "B" }, terms: { c: "C", d: "D" } };
    const s = setup({
      local,
      remote: { people: { a: "A" }, terms: {} },
      stored: {
        "quellon_server_synced_dict::u": djb2Base36(dictionaryCanonicalText(local)),
        "quellon_server_synced_dict_keys::u": JSON.stringify({ people: ["a", "b"], terms: ["c", "d"] }),
      },
    });
    await s.run();
    expect(s.local()).toEqual(local);
    expect(s.warnings).toEqual([DICTIONARY_SUPPRESSED_WARNING]);
    // The merge keeps all four, so they go back to the server.
    expect(s.pushes).toEqual([[local, { people: [], terms: [] }]]);
  });

  it("removes a key deleted on another device", async () => {
    const local = { people: { a: "A", b: "B", c: "C" }, terms: {} };
    const s = setup({
      local,
      remote: { people: { a: "A", c: "C" }, terms: {} },
      stored: {
        "quellon_server_synced_dict::u": djb2Base36(dictionaryCanonicalText(local)),
        "quellon_server_synced_dict_keys::u": JSON.stringify({ people: ["a", "b", "c"], terms: [] }),
      },
    });
    await s.run();
    expect(s.local()).toEqual({ people: { a: "A", c: "C" }, terms: {} });
    expect(s.pushes).toEqual([]);
    expect(s.warnings).toEqual([]);
  });
});

describe("meeting push", () => {
  const meetings = (n: number): MeetingData[] => Array.from({ length: n }, (_, i) => ({ id: `m${i}`, title: `t${i}`, status: "done" }));
  function setup(list: MeetingData[], answer: (batch: ServerMeeting[]) => SyncOutcome, stored: Record<string, string> = {}) {
    const store = memoryStore(stored);
    const batches: string[][] = [];
    const progress: (BackupProgress | null)[] = [];
    const logs: string[] = [];
    const synced = new Map<string, number>();
    let now = 1_000_000;
    const pusher = new MeetingPusher();
    const client = {
      syncMeetingsOutcome: async (items: readonly ServerMeeting[]) => {
        batches.push(items.map((i) => i.client_id));
        return answer([...items]);
      },
    };
    const run = (extra: Partial<Parameters<MeetingPusher["run"]>[0]> = {}) =>
      pusher.run({
        client,
        store,
        uid: "u",
        dataFolder: "/data",
        meetings: list,
        folders: [],
        markSynced: (stamps) => stamps.forEach((v, k) => synced.set(k, v)),
        setProgress: (p) => progress.push(p),
        log: (l) => logs.push(l),
        now: () => now,
        toServer: async (m) => ({ client_id: m.id, transcript: m.notes, updated_at: "2026-01-01T00:00:00.000Z" }) as ServerMeeting,
        ...extra,
      });
    return { pusher, run, store, batches, progress, logs, synced, setNow: (t: number) => (now = t) };
  }

  it("pushes 30 new meetings as 20 + 10 with progress, then nothing", async () => {
    const s = setup(meetings(30), () => "ok");
    await s.run();
    expect(s.batches.map((b) => b.length)).toEqual([20, 10]);
    expect(s.progress).toEqual([{ done: 0, total: 30 }, { done: 20, total: 30 }, { done: 30, total: 30 }, null]);
    expect(s.synced.get("m0")).toBe(Date.parse("2026-01-01T00:00:00.000Z"));
    const map = JSON.parse(s.store.getItem("quellon_server_synced::u") as string);
    expect(map.m29).toBe(meetingFingerprint(meetings(30)[29]));
    await s.run();
    expect(s.batches).toHaveLength(2);
    expect(s.pusher.state).toEqual({ failures: 0, backoffUntil: null });
  });

  it("sends each item of a failed batch alone next time, and backs off", async () => {
    let fail = true;
    const s = setup(meetings(3), () => (fail ? "server_error" : "ok"));
    await s.run();
    expect(s.logs).toEqual(["server sync (mirror) had failures — will retry later"]);
    expect(s.pusher.state).toEqual({ failures: 1, backoffUntil: 1_000_000 + 5 * 60_000 });
    fail = false;
    await s.run();
    expect(s.batches).toEqual([["m0", "m1", "m2"], ["m0"], ["m1"], ["m2"]]);
    expect(s.pusher.state.failures).toBe(0);
  });

  it("skips a synced item rejected five times until it changes; never a new one", async () => {
    const list = meetings(2);
    const s = setup(list, (batch) => (batch.length === 1 && batch[0].client_id === "m0" ? "ok" : "rejected"), {
      "quellon_server_synced::u": JSON.stringify({ m1: "old" }),
    });
    for (let i = 0; i < 5; i++) await s.run();
    // Both went together first; a rejected batch of two does not go alone.
    const map = JSON.parse(s.store.getItem("quellon_server_synced::u") as string);
    expect(map.m1).toBe(`skip:${meetingFingerprint(list[1])}`);
    expect(s.logs).toContain("server sync (mirror): item m1 failed 5x — skipped until next change");
    const neverSynced = setup(meetings(1), () => "rejected");
    for (let i = 0; i < 6; i++) await neverSynced.run();
    expect(neverSynced.batches).toHaveLength(6);
  });

  it("counts a lone item's server error only when another batch of the run got through", async () => {
    const list = meetings(2);
    const stored = { "quellon_server_synced::u": JSON.stringify({ m0: "old", m1: "old" }) };
    // m1 always fails with 500; a new meeting appears each run and gets through.
    const withSuccess = setup(list, (batch) => (batch.length === 2 || batch[0].client_id === "m1" ? "server_error" : "ok"), stored);
    for (let i = 0; i < 6; i++) await withSuccess.run({ meetings: [list[1], { id: `new${i}`, status: "done" }] });
    expect(withSuccess.batches.slice(0, 3)).toEqual([["m1", "new0"], ["m1"], ["new1"]]);
    expect(withSuccess.logs).toContain("server sync (mirror): item m1 failed 5x — skipped until next change");
    const allDown = setup(list, () => "server_error", stored);
    for (let i = 0; i < 8; i++) await allDown.run();
    expect(allDown.logs.some((l) => l.includes("skipped until next change"))).toBe(false);
  });

  it("drops the transcript of a large item and skips one still too large", async () => {
    const big = "x".repeat(3_200_000);
    const list: MeetingData[] = [
      { id: "withText", status: "done", notes: big },
      { id: "huge", status: "done" },
    ];
    const s = setup(list, () => "ok");
    await s.run({
      toServer: async (m) =>
        ({ client_id: m.id, transcript: m.notes, title: m.id === "huge" ? big : "", updated_at: "bad" }) as ServerMeeting,
    });
    expect(s.batches).toEqual([["withText"]]);
    expect(s.logs).toEqual(["server sync (mirror): item huge too large — skipped"]);
    expect(s.synced.get("withText")).toBe(1_000_000);
  });
});

describe("folder push", () => {
  function setup(folders: FolderData[], stored: Record<string, string>, ok = true) {
    const store = memoryStore({ "quellon_server_synced_folders::u::origin": "/data", ...stored });
    const sent: unknown[][] = [];
    const logs: string[] = [];
    const pusher = new FolderPusher();
    const run = (dataFolder = "/data") =>
      pusher.run({
        client: { syncFolders: async (f) => (sent.push([...f]), ok) },
        store,
        uid: "u",
        dataFolder,
        folders,
        log: (l) => logs.push(l),
        now: () => 5_000,
      });
    return { pusher, run, store, sent, logs };
  }
  const map = (...ids: string[]) => JSON.stringify(Object.fromEntries(ids.map((id) => [id, djb2Base36(id)])));

  it("holds back six unconfirmed removals and says so", async () => {
    const s = setup([{ id: "k", name: "k" }], { "quellon_server_synced_folders::u": map("k", "a", "b", "c", "d", "e", "f") });
    await s.run();
    expect(s.sent).toEqual([]);
    expect(s.logs).toEqual(["folder sync (mirror): suppressed mass-delete push — 1 folders / 7 synced entries (確認していない削除・state/記録の不整合を疑う)"]);
  });

  it("sends confirmed removals and forgets their confirmation", async () => {
    const s = setup([], {
      "quellon_server_synced_folders::u": map("a"),
      quellon_confirmed_folder_deletes: JSON.stringify({ a: 4_000 }),
    });
    await s.run();
    expect(s.sent).toEqual([[{ client_id: "a", deleted: true }]]);
    expect(JSON.parse(s.store.getItem("quellon_server_synced_folders::u") as string)).toEqual({});
    expect(JSON.parse(s.store.getItem("quellon_confirmed_folder_deletes") as string)).toEqual({});
  });

  it("sends no removals from a map made in another data folder", async () => {
    const s = setup([{ id: "n", name: "新" }], { "quellon_server_synced_folders::u": map("a") });
    await s.run("/copy");
    expect(s.sent).toEqual([[{ client_id: "n", name: "新" }]]);
    expect(s.logs).toEqual([]);
  });

  it("backs off when the server refuses", async () => {
    const s = setup([{ id: "n", name: "新" }], {}, false);
    await s.run();
    expect(s.pusher.state).toEqual({ failures: 1, backoffUntil: 5_000 + 5 * 60_000 });
  });
});

describe("pull", () => {
  const page = (meetings: Partial<ServerMeeting>[], more: Partial<{ next_since: string | null; next_id: number; has_more: boolean }> = {}) => ({
    meetings: meetings.map((m) => ({ participants: [], folder_id: null, folder_name: null, source_device: "mac", recorded_at: "", duration_sec: 0, updated_at: "2026-02-01T00:00:00.000Z", ...m }) as ServerMeeting),
    count: meetings.length,
    next_since: more.next_since ?? null,
    next_id: more.next_id ?? 0,
    has_more: more.has_more ?? false,
  });

  function setup(pages: ReturnType<typeof page>[], initialMeetings: MeetingData[] = [], cursorFile = "{}") {
    let meetings = initialMeetings;
    let folders: FolderData[] = [];
    let cursor = cursorFile;
    const store = memoryStore();
    const asked: unknown[] = [];
    const logs: string[] = [];
    const files: Record<string, string> = {};
    const { invoke } = fakeInvoke({
      load_sync_cursor: () => cursor,
      save_sync_cursor: (a) => {
        cursor = a.content as string;
      },
      get_output_dir: () => "/out",
      save_transcript: (a) => {
        files[a.path as string] = a.content as string;
      },
      save_summary: (a) => {
        files[a.path as string] = a.content as string;
      },
    });
    const client: Pick<SyncClient, "fetchSyncMeetingsPage" | "fetchSyncFolders"> = {
      fetchSyncMeetingsPage: async (q) => {
        asked.push(q);
        return pages.shift() ?? null;
      },
      fetchSyncFolders: async () => [{ client_id: "f1", name: " 案件 " }],
    };
    const runner = new PullRunner();
    const run = () =>
      runner.run({
        invoke,
        client,
        store,
        uid: "u",
        meetings: () => meetings,
        folders: () => folders,
        saveMeetings: (m) => (meetings = m),
        saveFolders: (f) => (folders = f),
        log: (l) => logs.push(l),
        now: () => Date.parse("2026-03-01T00:00:00.000Z"),
      });
    return { run, asked, logs, files, store, meetings: () => meetings, folders: () => folders, cursor: () => cursor };
  }

  it("materialises a pulled meeting under a sanitised name, lists it and saves the cursor", async () => {
    const s = setup(
      [
        page([{ client_id: "a/../b", title: "遠隔会議", transcript: "本文", summary_md: "要約", status: "done" }], { next_since: "2026-02-02T00:00:00.000Z", next_id: 9, has_more: true }),
        page([], { next_since: "2026-02-03T00:00:00.000Z", next_id: 0 }),
      ],
      [],
      JSON.stringify({ since: "2026-01-10T00:00:00.000Z", afterId: 3, uid: "u" }),
    );
    await s.run();
    expect(s.asked).toEqual([
      { since: "2026-01-09T00:00:00.000Z", afterId: 0, limit: 100 },
      { since: "2026-02-02T00:00:00.000Z", afterId: 9, limit: 100 },
    ]);
    expect(s.files).toEqual({ "/out/transcript_sync_a____b.txt": "本文", "/out/summary_sync_a____b.txt": "要約" });
    expect(s.meetings()).toMatchObject([{ id: "a/../b", title: "遠隔会議", accountUid: "u", transcriptPath: "/out/transcript_sync_a____b.txt", audioPath: "" }]);
    expect(s.folders()).toEqual([{ id: "f1", name: "案件", accountUid: "u" }]);
    expect(JSON.parse(s.cursor())).toEqual({ since: "2026-02-03T00:00:00.000Z", afterId: 0, uid: "u" });
    expect(s.store.getItem("quellon_server_pull_cursor::u")).toBe(s.cursor());
  });

  it("removes a meeting deleted on the server but keeps its files", async () => {
    const s = setup([page([{ client_id: "m1", deleted_at: "2026-02-01T00:00:00.000Z" }])], [
      { id: "m1", status: "done", transcriptPath: "/out/transcript_sync_m1.txt" },
      { id: "m2", status: "done" },
    ]);
    await s.run();
    expect(s.meetings().map((m) => m.id)).toEqual(["m2"]);
    expect(s.files).toEqual({});
  });

  it("lets a stuck run be replaced after 20 minutes, and only the newest run goes on", async () => {
    let now = 0;
    let release: (v: null) => void = () => undefined;
    const asked: number[] = [];
    const logs: string[] = [];
    const runner = new PullRunner();
    const deps = {
      invoke: (async () => "{}") as never,
      client: {
        fetchSyncMeetingsPage: () => {
          asked.push(now);
          return asked.length === 1 ? new Promise<null>((r) => (release = r)) : Promise.resolve(null);
        },
        fetchSyncFolders: async () => null,
      },
      store: memoryStore(),
      uid: "u",
      meetings: () => [],
      folders: () => [],
      saveMeetings: () => undefined,
      saveFolders: () => undefined,
      log: (l: string) => logs.push(l),
      now: () => now,
    };
    const stuck = runner.run(deps);
    await new Promise((r) => setTimeout(r, 0));
    now = 19 * 60_000;
    await runner.run(deps);
    expect(asked).toEqual([0]);
    now = 20 * 60_000;
    await runner.run(deps);
    expect(asked).toEqual([0, 20 * 60_000]);
    expect(logs).toEqual(["server pull watchdog: 前回の実行が終わらないので打ち切って再開します"]);
    release(null);
    await stuck;
    expect(logs).toHaveLength(1);
  });

  it("logs a failing run and starts afresh next time", async () => {
    const s = setup([]);
    const broken = new PullRunner();
    await broken.run({
      invoke: async () => {
        throw new Error("backend gone");
      },
      client: { fetchSyncMeetingsPage: async () => null, fetchSyncFolders: async () => null },
      store: memoryStore(),
      uid: "u",
      meetings: () => [],
      folders: () => [],
      saveMeetings: () => undefined,
      saveFolders: () => undefined,
      log: (l) => s.logs.push(l),
      now: () => 0,
    });
    expect(s.logs).toEqual(["server pull error"]);
  });
});

describe("runPeriodically", () => {
  afterEach(() => vi.useRealTimers());

  function attention(active: boolean) {
    let cb: () => void = () => undefined;
    const a: Attention & { active: () => boolean; fire: () => void; set: (v: boolean) => void } = {
      active: () => active,
      onReturn: (f) => {
        cb = f;
        return () => undefined;
      },
      fire: () => cb(),
      set: (v) => (active = v),
    };
    return a;
  }

  it("runs every period while in front, hourly behind, and on return after 30 s", () => {
    vi.useFakeTimers({ now: 0 });
    const task = vi.fn();
    const a = attention(true);
    const stop = runPeriodically(task, 60_000, true, a, Date.now);
    expect(task).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60_000);
    expect(task).toHaveBeenCalledTimes(2);
    a.set(false);
    vi.advanceTimersByTime(59 * 60_000);
    expect(task).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(60_000);
    expect(task).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(29_000);
    a.fire();
    expect(task).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(1_000);
    a.fire();
    expect(task).toHaveBeenCalledTimes(4);
    stop();
    vi.advanceTimersByTime(10 * 3_600_000);
    expect(task).toHaveBeenCalledTimes(4);
  });

  it("counts now as the last run when not immediate", () => {
    vi.useFakeTimers({ now: 0 });
    const task = vi.fn();
    const stop = runPeriodically(task, 300_000, false, attention(true), Date.now);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(300_000);
    expect(task).toHaveBeenCalledTimes(1);
    stop();
  });
});
