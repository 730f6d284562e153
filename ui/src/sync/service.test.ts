import { afterEach, describe, expect, it, vi } from "vitest";
import type { ServerMeeting } from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";
import type { SyncClient } from "./client";
import type { Attention } from "./periodic";
import { ServerSync, type ServerSyncInputs } from "./service";
import type { SyncOutcome } from "./rules";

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

function setup(answer: () => SyncOutcome) {
  const returns = new Set<() => void>();
  const attention: Attention = { active: () => true, onReturn: (cb) => (returns.add(cb), () => returns.delete(cb)) };
  const pushes: string[][] = [];
  const deletes: string[] = [];
  let pending = "[]";
  const client = {
    syncMeetingsOutcome: async (items: readonly ServerMeeting[]) => {
      pushes.push(items.map((i) => i.client_id));
      return answer();
    },
    syncFolders: async () => true,
    syncDictionary: async () => true,
    fetchSyncDictionary: async () => null,
    fetchSyncMeetingsPage: async () => null,
    fetchSyncFolders: async () => null,
    deleteSyncMeeting: async (id: string) => (deletes.push(id), true),
    syncMeetings: async () => true,
  } satisfies SyncClient;
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "load_pending_deletes") return pending as T;
    if (command === "save_pending_deletes") return void (pending = args.content as string) as T;
    if (command === "load_dictionary") return { people: {}, terms: {} } as T;
    if (command === "read_transcript") return "" as T;
    throw new Error(`unexpected ${command}`);
  };
  const logs: string[] = [];
  const sync = new ServerSync({
    client,
    invoke,
    store: memoryStore(),
    markSynced: () => undefined,
    setProgress: () => undefined,
    saveMeetings: () => undefined,
    saveFolders: () => undefined,
    log: (l) => logs.push(l),
    warn: (l) => logs.push(l),
    now: () => Date.now(),
    attention,
  });
  return { sync, pushes, deletes, logs, focus: () => returns.forEach((cb) => cb()) };
}

const meetings: MeetingData[] = [{ id: "m1", title: "定例", status: "done" }];
const signedIn: ServerSyncInputs = {
  uid: "u",
  syncEnabled: true,
  syncPrimary: false,
  dataFolder: "/data",
  meetings,
  folders: [],
  meetingsLoaded: true,
  foldersLoaded: true,
};

describe("server sync service", () => {
  afterEach(() => vi.useRealTimers());

  it("pushes nothing while signed out or with the mirror off", async () => {
    vi.useFakeTimers({ now: 0 });
    const s = setup(() => "ok");
    s.sync.update({ ...signedIn, uid: null });
    s.sync.update({ ...signedIn, syncEnabled: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.pushes).toEqual([]);
    await s.sync.queueDelete("m1");
    expect(s.deletes).toEqual([]);
    s.sync.stop();
  });

  it("retries a failed push after its back-off, and early on focus at most every 30 s", async () => {
    vi.useFakeTimers({ now: 0 });
    const s = setup(() => "transient");
    s.sync.update(signedIn);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.pushes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(s.pushes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.pushes).toHaveLength(2);
    // Back-off is now 10 minutes; coming back to the window retries at once.
    await vi.advanceTimersByTimeAsync(60_000);
    s.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.pushes).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(29_000);
    s.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.pushes).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1_000);
    s.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.pushes).toHaveLength(4);
    expect(s.logs.filter((l) => l === "server sync (mirror) had failures — will retry later")).toHaveLength(4);
    s.sync.stop();
  });

  it("pushes once and then rests when the server accepts", async () => {
    vi.useFakeTimers({ now: 0 });
    const s = setup(() => "ok");
    s.sync.update(signedIn);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(s.pushes).toEqual([["m1"]]);
    await s.sync.queueDelete("gone");
    expect(s.deletes).toEqual(["gone"]);
    s.sync.stop();
  });
});
