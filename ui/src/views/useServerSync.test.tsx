import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AccountState } from "../account/controller";
import { defaultDeps, LifecycleController } from "../lifecycle/controller";
import type { ServerMeeting } from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";
import { useFakeBackend } from "../testing/harness";
import type { AreaContext } from "../lifecycle/areaContext";
import type { SyncClient } from "../sync/client";
import type { SyncOutcome } from "../sync/rules";
import { useServerSync } from "./useServerSync";

afterEach(cleanup);
beforeEach(() => localStorage.clear());

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** An account client whose meeting pushes wait until the test lets them answer. */
function scriptedClient() {
  const pushes: { ids: string[]; answer: (o: SyncOutcome) => void }[] = [];
  const deletes: string[] = [];
  let deleteAnswer = true;
  const client: SyncClient = {
    syncMeetingsOutcome: (items: readonly ServerMeeting[]) => {
      const d = deferred<SyncOutcome>();
      pushes.push({ ids: items.map((i) => i.client_id), answer: d.resolve });
      return d.promise;
    },
    syncMeetings: async () => true,
    syncFolders: async () => true,
    syncDictionary: async () => true,
    fetchSyncDictionary: async () => null,
    fetchSyncMeetingsPage: async () => null,
    fetchSyncFolders: async () => null,
    deleteSyncMeeting: async (id: string) => (deletes.push(id), deleteAnswer),
  };
  return { client, pushes, deletes, failDeletes: () => (deleteAnswer = false) };
}

function backend(meetings: MeetingData[]) {
  const files = { pending: "[]", saved: [] as MeetingData[][] };
  const fake = useFakeBackend("main", {
    load_meetings: () => meetings,
    load_folders: () => [],
    save_meetings: (args) => void files.saved.push(args.meetings as MeetingData[]),
    save_folders: () => null,
    set_processing_count: () => null,
    record_app_event: () => null,
    load_pending_deletes: () => files.pending,
    save_pending_deletes: (args) => void (files.pending = args.content as string),
    load_dictionary: () => ({ people: {}, terms: {} }),
    load_dictionary_deletions: () => ({ people: [], terms: [] }),
    read_transcript: () => "",
    delete_meeting_files: () => null,
    delete_capture_files: () => 0,
  });
  return { fake, files };
}

const account = (uid: string | null, syncEnabled = true): AccountState =>
  ({
    user: uid ? { uid, email: "a@example.jp" } : null,
    ready: true,
    configAnswered: true,
    authRequired: false,
    cloudAudioBackfill: false,
    syncEnabled,
    syncPrimary: false,
    dictationAvailable: false,
    configEpoch: 0,
    gateUp: false,
    setGateSigningIn: () => undefined,
  }) as unknown as AccountState;

function Probe({ area, client }: { area: AreaContext; client: SyncClient }) {
  const { backupProgress } = useServerSync(area, { client, store: localStorage });
  return <div data-testid="progress">{backupProgress ? `${backupProgress.done} / ${backupProgress.total} 件` : "none"}</div>;
}

async function mount(acct: AccountState, client: SyncClient) {
  const ctl = new LifecycleController(defaultDeps({ ask: async () => true }));
  await ctl.loadMeetings();
  await ctl.loadFolders();
  const area = (): AreaContext =>
    ({ ctl, account: acct, meetings: ctl.meetings.list, folders: ctl.folders.list, dataDir: "/data" }) as unknown as AreaContext;
  const view = render(<Probe area={area()} client={client} />);
  const rerender = (next: AccountState = acct) => {
    acct = next;
    view.rerender(<Probe area={area()} client={client} />);
  };
  await act(async () => {});
  return { ctl, rerender };
}

const flush = () => act(async () => {});
const done = (n: number): MeetingData[] =>
  Array.from({ length: n }, (_, i) => ({ id: `m${i + 1}`, title: `会議 ${i + 1}`, status: "done", date: "2026-12-01T10:00:00Z" }));

describe("useServerSync", () => {
  it("pushes the unsynced meetings in batches of 20, shows the progress, and marks them synced", async () => {
    const { files } = backend(done(30));
    const { client, pushes } = scriptedClient();
    const { ctl } = await mount(account("u1"), client);
    await flush();
    expect(pushes).toHaveLength(1);
    expect(pushes[0].ids).toHaveLength(20);
    expect(screen.getByTestId("progress").textContent).toBe("0 / 30 件");

    pushes[0].answer("ok");
    await flush();
    expect(screen.getByTestId("progress").textContent).toBe("20 / 30 件");
    expect(pushes).toHaveLength(2);
    expect(pushes[1].ids).toEqual(done(30).slice(20).map((m) => m.id));

    pushes[1].answer("ok");
    await flush();
    expect(screen.getByTestId("progress").textContent).toBe("none");
    expect(ctl.meetings.list.every((m) => typeof m.syncedUpdatedAt === "number")).toBe(true);
    expect(files.saved.at(-1)!.every((m) => typeof m.syncedUpdatedAt === "number")).toBe(true);
    const map = JSON.parse(localStorage.getItem("quellon_server_synced::u1")!);
    expect(Object.keys(map)).toHaveLength(30);
  });

  it("sends nothing while signed out or with the mirror off, and starts once the account is known", async () => {
    backend(done(2));
    const { client, pushes } = scriptedClient();
    const { rerender } = await mount(account(null), client);
    await flush();
    rerender(account("u1", false));
    await flush();
    expect(pushes).toHaveLength(0);
    rerender(account("u1", true));
    await flush();
    expect(pushes.map((p) => p.ids)).toEqual([["m1", "m2"]]);
    expect(screen.getByTestId("progress").textContent).toBe("none");
  });

  it("a deleted meeting leaves the sync map and its server id is queued until the server accepts it", async () => {
    const meetings: MeetingData[] = [
      ...done(1),
      { id: "cloud-R9", title: "iPhone", status: "done", source: "iphone", cloudRecordingId: "R9" },
    ];
    const { files } = backend(meetings);
    const { client, pushes, deletes, failDeletes } = scriptedClient();
    const { ctl } = await mount(account("u1"), client);
    await flush();
    pushes[0].answer("ok");
    await flush();
    expect(JSON.parse(localStorage.getItem("quellon_server_synced::u1")!)).toHaveProperty("m1");

    failDeletes();
    expect(await ctl.deleteMeeting("m1")).toBe(true);
    await flush();
    expect(JSON.parse(localStorage.getItem("quellon_server_synced::u1")!)).not.toHaveProperty("m1");
    expect(deletes).toContain("m1");
    expect(JSON.parse(files.pending)).toEqual(["m1"]);

    expect(await ctl.deleteMeeting("cloud-R9")).toBe(true);
    await flush();
    expect(deletes).toContain("R9");
    expect(JSON.parse(files.pending)).toEqual(["m1", "R9"]);
  });

  it("with the mirror off a deletion is not queued", async () => {
    const { files } = backend(done(1));
    const { client, deletes } = scriptedClient();
    const { ctl } = await mount(account("u1", false), client);
    expect(await ctl.deleteMeeting("m1")).toBe(true);
    await flush();
    expect(deletes).toEqual([]);
    expect(files.pending).toBe("[]");
  });
});
