// The pull of meetings and folders from the account server: pages from a
// cursor kept in sync_cursor.json, each merged into the local list, with the
// remote transcript and summary written as files of their own.
import type { FolderData, MeetingData } from "../rules/types";
import { meetingFingerprint, planServerMerge, remoteStamp, type ServerFolder, type ServerMeeting } from "../rules/meetingRecords";
import type { SyncClient } from "./client";
import type { InvokeFn } from "./pendingDeletes";
import {
  fromServerMeeting,
  mergePulledMeetings,
  migrateAccountKey,
  PULL_CURSOR_KEY,
  readConfirmedFolderDeletes,
  readTextMap,
  resolvePullCursor,
  SYNCED_KEY,
  syncSummaryPath,
  syncTranscriptPath,
  type KeyValueStore,
  type PulledMeeting,
} from "./rules";

export const PULL_PERIOD_MS = 60_000;
export const PULL_WATCHDOG_MS = 20 * 60_000;
export const PULL_RUN_MAX_MS = 10 * 60_000;
export const PULL_MAX_PAGES = 20;
export const PULL_PAGE_LIMIT = 100;
export const FOLDER_PULL_GAP_MS = 10 * 60_000;
export const PULL_WATCHDOG_LINE = "server pull watchdog: 前回の実行が終わらないので打ち切って再開します";
export const PULL_ERROR_LINE = "server pull error";

export interface PullDeps {
  invoke: InvokeFn;
  client: Pick<SyncClient, "fetchSyncMeetingsPage" | "fetchSyncFolders">;
  store: KeyValueStore;
  uid: string;
  /** The live lists (read afresh at each page). */
  meetings(): readonly MeetingData[];
  folders(): readonly FolderData[];
  /** Replace and save the lists. */
  saveMeetings(next: MeetingData[]): void;
  saveFolders(next: FolderData[]): void;
  log(line: string): void;
  now(): number;
}

export class PullRunner {
  private runNo = 0;
  private activeSince: number | null = null;
  private firstRead = true;
  private lastFolderPull: number | null = null;

  /** Starts a run unless one is active and younger than the watchdog limit. */
  async run(deps: PullDeps): Promise<void> {
    const started = deps.now();
    if (this.activeSince !== null) {
      if (started - this.activeSince < PULL_WATCHDOG_MS) return;
      deps.log(PULL_WATCHDOG_LINE);
    }
    const mine = ++this.runNo;
    this.activeSince = started;
    const current = () => this.runNo === mine;
    try {
      await this.pages(deps, started, current);
    } catch {
      if (current()) deps.log(PULL_ERROR_LINE);
    } finally {
      if (current()) this.activeSince = null;
    }
  }

  private async pages(deps: PullDeps, started: number, current: () => boolean): Promise<void> {
    const { invoke, store, uid } = deps;
    const copyKey = migrateAccountKey(store, PULL_CURSOR_KEY, uid);
    const mapKey = migrateAccountKey(store, SYNCED_KEY, uid);
    const fileText = await invoke<string>("load_sync_cursor");
    if (!current()) return;
    let { since, afterId } = resolvePullCursor(fileText, store.getItem(copyKey), uid, this.firstRead);
    this.firstRead = false;
    let outputDir: string | null = null;

    for (let page = 0; page < PULL_MAX_PAGES && deps.now() - started < PULL_RUN_MAX_MS; page++) {
      const wantFolders = page === 0 && (this.lastFolderPull === null || deps.now() - this.lastFolderPull >= FOLDER_PULL_GAP_MS);
      const [got, remoteFolders] = await Promise.all([
        deps.client.fetchSyncMeetingsPage({ since: since || null, afterId, limit: PULL_PAGE_LIMIT }),
        wantFolders ? deps.client.fetchSyncFolders() : Promise.resolve(null),
      ]);
      if (!current()) return;
      if (remoteFolders !== null) this.lastFolderPull = deps.now();
      if (got === null) return;

      const map = readTextMap(store, mapKey);
      const planned = deps.meetings().map((m) =>
        Math.max(m.transcriptUpdatedAt ?? 0, m.syncedUpdatedAt ?? 0) === 0 && map[m.id] === meetingFingerprint(m)
          ? { ...m, syncedUpdatedAt: 1 }
          : m,
      );
      const plan = planServerMerge(planned, deps.folders(), got.meetings, (remoteFolders ?? []) as ServerFolder[]);
      const used: ServerMeeting[] = [...plan.toAdd, ...plan.toFill.map((f) => f.remote), ...plan.toUpdate.map((u) => u.remote)];
      const pulled = new Map<string, PulledMeeting>();
      if (used.length > 0) {
        if (outputDir === null) outputDir = await invoke<string>("get_output_dir");
        for (const remote of used) pulled.set(remote.client_id, await this.materialise(deps, outputDir, remote));
        if (!current()) return;
      }
      if (plan.toRemoveIds.length > 0 || pulled.size > 0) deps.saveMeetings(mergePulledMeetings(deps.meetings(), plan, pulled));

      if (plan.folderRemoveIds.length > 0 || plan.folderAdds.length > 0) {
        const confirmed = readConfirmedFolderDeletes(store, deps.now());
        const removeIds = new Set(plan.folderRemoveIds);
        const next = deps.folders().filter((f) => !removeIds.has(f.id));
        for (const add of plan.folderAdds) {
          if (add.id in confirmed || next.some((f) => f.id === add.id)) continue;
          next.push({ id: add.id, name: add.name, accountUid: uid });
        }
        deps.saveFolders(next);
      }

      if (got.next_since !== null) {
        const content = JSON.stringify({ since: got.next_since, afterId: got.next_id, uid });
        await invoke<void>("save_sync_cursor", { content });
        store.setItem(copyKey, content);
      }
      since = got.next_since ?? since;
      afterId = got.next_id;
      if (!got.has_more) return;
    }
  }

  private async materialise(deps: PullDeps, outputDir: string, remote: ServerMeeting): Promise<PulledMeeting> {
    let transcriptPath: string | undefined;
    let summaryPath: string | undefined;
    if (typeof remote.transcript === "string" && remote.transcript.trim() !== "") {
      transcriptPath = syncTranscriptPath(outputDir, remote.client_id);
      await deps.invoke<void>("save_transcript", { path: transcriptPath, content: remote.transcript });
    }
    if (typeof remote.summary_md === "string" && remote.summary_md.trim() !== "") {
      summaryPath = syncSummaryPath(outputDir, remote.client_id);
      await deps.invoke<void>("save_summary", { path: summaryPath, content: remote.summary_md });
    }
    const record = fromServerMeeting(remote, { audioPath: "", transcriptPath, summaryPath }, deps.now());
    record.accountUid = deps.uid;
    const stamp = remoteStamp(remote);
    return { record, stamp: stamp > 0 ? stamp : null };
  }
}
