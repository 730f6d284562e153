// @vitest-environment node
// The sync services against the real `quellon-standin` playing the account
// server: two devices of one account exchanging meetings, a server deletion
// and the dictionary over HTTP on 127.0.0.1. Only the backend commands are
// faked (in memory); the requests are real.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FolderData, MeetingData } from "../rules/types";
import { createSyncClient, type SyncClient } from "./client";
import { runDictionaryRound } from "./dictionary";
import { createPendingDeleteQueue } from "./pendingDeletes";
import { PullRunner } from "./pull";
import { FolderPusher, MeetingPusher } from "./push";

interface StandinHandle {
  baseUrl: string;
  requests(key: string): Promise<{ method: string; path: string; body?: { json?: unknown }; bearer_uid?: string }[]>;
  stop(): Promise<void>;
}

const harnessPath = fileURLToPath(new URL("../../../tests/standins/standin.mjs", import.meta.url));
const harness = (await import(/* @vite-ignore */ harnessPath)) as {
  standinProgram(): string;
  startStandin(opts: { scenario?: unknown }): Promise<StandinHandle>;
};
// Without a build of the stand-in a developer's run skips this file; under
// ./tools/test.sh (QUELLON_REQUIRE_TEST_ENV=1) it runs, and fails when the
// program is missing, rather than passing by skipping.
const available = existsSync(harness.standinProgram()) || process.env.QUELLON_REQUIRE_TEST_ENV === "1";

function memoryStore() {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
  };
}

/** One device: its local storage, data files and lists, behind a fake backend. */
function device(client: SyncClient, uid: string, meetings: MeetingData[] = []) {
  const store = memoryStore();
  const files = new Map<string, string>();
  let dictionary: object = { people: {}, terms: {} };
  let cursor = "{}";
  let pending = "[]";
  const state = { meetings, folders: [] as FolderData[] };
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const answers: Record<string, () => unknown> = {
      load_sync_cursor: () => cursor,
      save_sync_cursor: () => void (cursor = args.content as string),
      load_pending_deletes: () => pending,
      save_pending_deletes: () => void (pending = args.content as string),
      get_output_dir: () => "/out",
      save_transcript: () => void files.set(args.path as string, args.content as string),
      save_summary: () => void files.set(args.path as string, args.content as string),
      read_transcript: () => files.get(args.path as string) ?? "",
      load_dictionary: () => dictionary,
      save_dictionary: () => void (dictionary = args.dictionary as object),
      load_dictionary_deletions: () => ({ people: [], terms: [] }),
      clear_dictionary_deletions: () => undefined,
    };
    const answer = answers[command];
    if (!answer) throw new Error(`unexpected command ${command}`);
    return answer() as T;
  };
  const base = { store, uid, log: () => undefined, now: () => Date.now() };
  return {
    state,
    files,
    pending: () => JSON.parse(pending) as string[],
    dictionary: () => dictionary,
    setDictionary: (d: object) => (dictionary = d),
    pushMeetings: (pusher = new MeetingPusher()) =>
      pusher.run({
        ...base,
        client,
        dataFolder: "/data",
        meetings: state.meetings,
        folders: state.folders,
        markSynced: () => undefined,
        setProgress: () => undefined,
      }),
    pushFolders: () => new FolderPusher().run({ ...base, client, dataFolder: "/data", folders: state.folders }),
    pull: (runner = new PullRunner()) =>
      runner.run({
        ...base,
        invoke,
        client,
        meetings: () => state.meetings,
        folders: () => state.folders,
        saveMeetings: (m) => (state.meetings = m),
        saveFolders: (f) => (state.folders = f),
      }),
    dictionaryRound: () => runDictionaryRound({ invoke, client, store, uid, syncPrimary: true, warn: () => undefined }),
    deletions: () => createPendingDeleteQueue({ invoke, deleteSyncMeeting: (id) => client.deleteSyncMeeting(id), now: () => Date.now() }),
  };
}

describe.runIf(available)("sync against the stand-in account server", () => {
  let standin: StandinHandle;
  let client: SyncClient;
  let uid: string;

  beforeAll(async () => {
    standin = await harness.startStandin({});
    const post = (path: string, body: unknown) =>
      fetch(standin.baseUrl + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const toolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
    await post(`${toolkit}sendOobCode?key=k`, { requestType: "EMAIL_SIGNIN", email: "taro@example.jp", continueUrl: "https://quellon.app/cb" });
    const { oobCode } = (await (await fetch(`${standin.baseUrl}/standin/signin/last-link`)).json()) as { oobCode: string };
    const signedIn = (await (await post(`${toolkit}signInWithEmailLink?key=k`, { email: "taro@example.jp", oobCode })).json()) as {
      idToken: string;
      localId: string;
    };
    uid = signedIn.localId;
    client = createSyncClient({
      getIdToken: async () => signedIn.idToken,
      baseUrl: async () => standin.baseUrl,
      fetchWithTimeout: (url, init) => fetch(url, init),
      authedFetch: (path, init = {}) =>
        fetch(standin.baseUrl + path, { ...init, headers: { "Content-Type": "application/json", Authorization: `Bearer ${signedIn.idToken}` } }),
    });
  });

  afterAll(async () => {
    await standin?.stop();
  });

  it("carries meetings, a folder, a deletion and the dictionary from one device to another", async () => {
    const meetings: MeetingData[] = Array.from({ length: 30 }, (_, i) => ({
      id: `m${i}`,
      title: `会議 ${i}`,
      status: "done",
      summaryMarkdown: `要約 ${i}`,
      folderId: i === 0 ? "f1" : undefined,
      transcriptUpdatedAt: 1_700_000_000_000 + i,
    }));
    const first = device(client, uid, meetings);
    first.state.folders = [{ id: "f1", name: "案件" }];
    await first.pushMeetings();
    await first.pushFolders();
    const pushes = await standin.requests("POST /api/sync/meetings");
    expect(pushes.map((r) => (r.body?.json as { meetings: unknown[] }).meetings.length)).toEqual([20, 10]);
    expect(pushes.every((r) => r.bearer_uid === uid)).toBe(true);

    const second = device(client, uid);
    await second.pull();
    expect(second.state.meetings).toHaveLength(30);
    expect(second.state.meetings[0]).toMatchObject({ id: "m0", title: "会議 0", accountUid: uid, summaryPath: "/out/summary_sync_m0.txt", folderId: "f1" });
    expect(second.files.get("/out/summary_sync_m29.txt")).toBe("要約 29");
    expect(second.state.folders).toEqual([{ id: "f1", name: "案件", accountUid: uid }]);

    await first.deletions().queue("m3");
    expect(first.pending()).toEqual([]);
    const runner = new PullRunner();
    await second.pull(runner);
    await second.pull(runner);
    expect(second.state.meetings.map((m) => m.id)).not.toContain("m3");
    expect(second.files.has("/out/summary_sync_m3.txt")).toBe(true);

    first.setDictionary({ people: { さとう: "佐藤" }, terms: { くえろん: "Quellon" } });
    // The first device pushes its change and reads it back unchanged.
    expect(await first.dictionaryRound()).toBe("merged");
    expect(await standin.requests("PUT /api/sync/dictionary")).toHaveLength(1);
    expect(await second.dictionaryRound()).toBe("merged");
    expect(await standin.requests("PUT /api/sync/dictionary")).toHaveLength(1);
    expect(second.dictionary()).toEqual({ people: { さとう: "佐藤" }, terms: { くえろん: "Quellon" } });
  });
});
