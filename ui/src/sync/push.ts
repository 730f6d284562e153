// The mirror pushes of meetings and folders to the account server. Each
// push keeps its failure count and back-off between runs; the controller
// decides when a run may start and re-arms it at `backoffUntil` + 1 s.
import type { FolderData, MeetingData } from "../rules/types";
import { djb2Base36, meetingFingerprint, toServerMeeting, type ServerMeeting } from "../rules/meetingRecords";
import type { SyncClient } from "./client";
import {
  backoffMs,
  belongsToAccount,
  countsAsItemFailure,
  ITEM_FAILURES_BEFORE_SKIP,
  MEETING_BATCH_BYTES,
  migrateAccountKey,
  planFolderPush,
  planMeetingBatches,
  PROGRESS_MIN_NEW_ITEMS,
  pushCandidates,
  readConfirmedFolderDeletes,
  readTextMap,
  reconcileFolderOrigin,
  syncOwner,
  SYNCED_FOLDERS_KEY,
  SYNCED_KEY,
  utf8Bytes,
  writeTextMap,
  CONFIRMED_FOLDER_DELETES_KEY,
  type KeyValueStore,
  type SyncOutcome,
} from "./rules";

export interface BackupProgress {
  done: number;
  total: number;
}

export interface PushState {
  failures: number;
  backoffUntil: number | null;
}

export interface MeetingPushDeps {
  client: Pick<SyncClient, "syncMeetingsOutcome">;
  store: KeyValueStore;
  uid: string;
  dataFolder: string | null;
  meetings: readonly MeetingData[];
  folders: readonly FolderData[];
  /** Sets `syncedUpdatedAt` on the sent meetings in the live list and saves it. */
  markSynced(stamps: ReadonlyMap<string, number>): void;
  setProgress(progress: BackupProgress | null): void;
  log(line: string): void;
  now(): number;
  /** The record for one meeting; `toServerMeeting` unless a test hands in its own. */
  toServer?(meeting: MeetingData, folders: readonly FolderData[]): Promise<ServerMeeting>;
}

/** One push of meetings; keeps per-item failure counts and go-alone marks between runs. */
export class MeetingPusher {
  readonly state: PushState = { failures: 0, backoffUntil: null };
  private readonly itemFailures = new Map<string, number>();
  private readonly goAlone = new Set<string>();

  /** Clears the back-off (an early retry on focus). */
  clearBackoff(): void {
    this.state.backoffUntil = null;
  }

  /** One run; true when it had something to send. */
  async run(deps: MeetingPushDeps): Promise<boolean> {
    const { store, uid, log } = deps;
    let failed = false;
    try {
      const mapKey = migrateAccountKey(store, SYNCED_KEY, uid);
      const map = readTextMap(store, mapKey);
      const owner = syncOwner(store, deps.dataFolder, uid);
      const candidates = pushCandidates(deps.meetings, map, uid, owner, meetingFingerprint);
      if (candidates.length === 0) return false;
      const toServer = deps.toServer ?? ((m: MeetingData, f: readonly FolderData[]) => toServerMeeting(m, f, deps.now()));

      const items: { id: string; bytes: number; record: ServerMeeting; fp: string; isNew: boolean }[] = [];
      for (const meeting of candidates) {
        const fp = meetingFingerprint(meeting);
        const record = await toServer(meeting, deps.folders);
        let bytes = utf8Bytes(JSON.stringify(record));
        if (bytes > MEETING_BATCH_BYTES) {
          delete record.transcript;
          bytes = utf8Bytes(JSON.stringify(record));
        }
        if (bytes > MEETING_BATCH_BYTES) {
          log(`server sync (mirror): item ${meeting.id} too large — skipped`);
          map[meeting.id] = `skip:${fp}`;
          continue;
        }
        items.push({ id: meeting.id, bytes, record, fp, isNew: map[meeting.id] === undefined });
      }
      writeTextMap(store, mapKey, map);

      const batches = planMeetingBatches(items, this.goAlone);
      const newCount = items.filter((i) => i.isNew).length;
      const progress = newCount >= PROGRESS_MIN_NEW_ITEMS ? { done: 0, total: items.length } : null;
      if (progress) deps.setProgress({ ...progress });

      const failedBatches: { batch: typeof items; outcome: SyncOutcome }[] = [];
      let anySuccess = false;
      try {
        for (const batch of batches) {
          const outcome = await deps.client.syncMeetingsOutcome(batch.map((i) => i.record));
          if (outcome === "ok") {
            anySuccess = true;
            const stamps = new Map<string, number>();
            for (const item of batch) {
              map[item.id] = item.fp;
              this.itemFailures.delete(item.id);
              this.goAlone.delete(item.id);
              const ms = Date.parse(item.record.updated_at);
              stamps.set(item.id, Number.isFinite(ms) ? ms : deps.now());
            }
            writeTextMap(store, mapKey, map);
            deps.markSynced(stamps);
            if (progress) {
              progress.done += batch.length;
              deps.setProgress({ ...progress });
            }
          } else {
            failedBatches.push({ batch, outcome });
            if (outcome === "server_error" && batch.length > 1) for (const item of batch) this.goAlone.add(item.id);
          }
        }
      } finally {
        if (progress) deps.setProgress(null);
      }

      for (const { batch, outcome } of failedBatches) {
        failed = true;
        if (!countsAsItemFailure(outcome, batch.length)) continue;
        // A lone server error while nothing got through says more about the server than the item.
        if (outcome === "server_error" && !anySuccess) continue;
        for (const item of batch) {
          const n = (this.itemFailures.get(item.id) ?? 0) + 1;
          if (n >= ITEM_FAILURES_BEFORE_SKIP && !item.isNew) {
            log(`server sync (mirror): item ${item.id} failed ${n}x — skipped until next change`);
            map[item.id] = `skip:${item.fp}`;
            this.itemFailures.delete(item.id);
          } else {
            this.itemFailures.set(item.id, n);
          }
        }
      }
      writeTextMap(store, mapKey, map);
      if (failed) log("server sync (mirror) had failures — will retry later");
    } catch {
      failed = true;
      log("server sync (mirror) error");
    }
    if (failed) {
      this.state.failures += 1;
      this.state.backoffUntil = deps.now() + backoffMs(this.state.failures);
    } else {
      this.state.failures = 0;
      this.state.backoffUntil = null;
    }
    return true;
  }
}

export interface FolderPushDeps {
  client: Pick<SyncClient, "syncFolders">;
  store: KeyValueStore;
  uid: string;
  dataFolder: string | null;
  folders: readonly FolderData[];
  log(line: string): void;
  now(): number;
}

export class FolderPusher {
  readonly state: PushState = { failures: 0, backoffUntil: null };
  // Each warning once per run of the application, however often the push runs.
  private loggedOrigin = false;
  private loggedSuppressed = false;

  clearBackoff(): void {
    this.state.backoffUntil = null;
  }

  /** One run; true when it had something to send. */
  async run(deps: FolderPushDeps): Promise<boolean> {
    const { store, uid, log } = deps;
    try {
      const mapKey = migrateAccountKey(store, SYNCED_FOLDERS_KEY, uid);
      let map = readTextMap(store, mapKey);
      const owner = syncOwner(store, deps.dataFolder, uid);
      const confirmedAt = readConfirmedFolderDeletes(store, deps.now());
      const confirmed = new Set(Object.keys(confirmedAt));
      const origin = reconcileFolderOrigin(store, uid, deps.dataFolder, map, deps.folders, confirmed);
      map = origin.map;
      const plan = planFolderPush(deps.folders, map, confirmed, (f) => belongsToAccount(f, uid, owner));
      let removals = plan.removals;
      if (!origin.matches && removals.length > 0) {
        if (!this.loggedOrigin) {
          this.loggedOrigin = true;
          log(
            `folder sync (mirror): skipped ${removals.length} deletions — 同期記録の出所が現在のデータ領域と一致しない (${deps.dataFolder ?? "unknown"})`,
          );
        }
        removals = [];
      }
      if (plan.suppressed && !this.loggedSuppressed) {
        this.loggedSuppressed = true;
        log(
          `folder sync (mirror): suppressed mass-delete push — ${deps.folders.length} folders / ${Object.keys(map).length} synced entries (確認していない削除・state/記録の不整合を疑う)`,
        );
      }
      const changes = [...plan.changed, ...removals];
      if (changes.length === 0) return false;
      if (!(await deps.client.syncFolders(changes))) {
        this.fail(deps.now());
        return true;
      }
      for (const f of plan.changed) map[f.client_id] = djb2Base36(f.name);
      for (const r of removals) delete map[r.client_id];
      writeTextMap(store, mapKey, map);
      const left = { ...confirmedAt };
      let changed = false;
      for (const r of removals) {
        if (r.client_id in left) {
          delete left[r.client_id];
          changed = true;
        }
      }
      if (changed) store.setItem(CONFIRMED_FOLDER_DELETES_KEY, JSON.stringify(left));
      this.state.failures = 0;
      this.state.backoffUntil = null;
      return true;
    } catch {
      log("folder sync (mirror) error");
      this.fail(deps.now());
      return true;
    }
  }

  private fail(now: number): void {
    this.state.failures += 1;
    this.state.backoffUntil = now + backoffMs(this.state.failures);
  }
}

/** Records a folder deletion the user confirmed, so the mass-delete guard lets it through. */
export function recordConfirmedFolderDelete(store: KeyValueStore, folderId: string, now: number): void {
  const current = readConfirmedFolderDeletes(store, now);
  current[folderId] = now;
  store.setItem(CONFIRMED_FOLDER_DELETES_KEY, JSON.stringify(current));
}
