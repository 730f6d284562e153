// The main window's server sync: started once the account is known, and what
// the sidebar shows of it. One `ServerSync` lives as long as the page; this
// hook hands it the sign-in state, the two server switches and the lists
// whenever they change, and joins the lifecycle's deletions to it.
import { useEffect, useMemo, useRef, useState } from "react";
import type { LifecycleController } from "../lifecycle/controller";
import type { MeetingData } from "../rules/types";
import { invoke } from "../shell";
import type { AreaContext } from "../lifecycle/areaContext";
import type { SyncClient } from "../sync/client";
import type { BackupProgress } from "../sync/push";
import { accountKey, readTextMap, SYNCED_KEY, writeTextMap, type KeyValueStore } from "../sync/rules";
import { ServerSync, type ServerSyncDeps } from "../sync/service";
import { accountSyncClient } from "../sync/transport";

export interface ServerSyncView {
  /** The push's progress while meetings are being saved to the account. */
  backupProgress: { done: number; total: number } | null;
}

/** What tests hand in instead of the account server and the window. */
export interface ServerSyncOptions {
  client?: SyncClient;
  store?: KeyValueStore;
  now?: () => number;
  attention?: ServerSyncDeps["attention"];
}

/** The id under which the account server knows a meeting. */
export function serverIdOf(meeting: MeetingData): string {
  if (meeting.source === "iphone") return meeting.cloudRecordingId || meeting.id.replace(/^cloud-/, "");
  return meeting.id;
}

/** Sets `syncedUpdatedAt` on the meetings the server accepted and saves the list. */
export function markSyncedIn(ctl: LifecycleController, stamps: ReadonlyMap<string, number>): void {
  if (stamps.size === 0) return;
  const list = ctl.updateMeetings((cur) =>
    cur.map((m) => {
      const at = stamps.get(m.id);
      return at === undefined ? m : { ...m, syncedUpdatedAt: at };
    }),
  );
  void ctl.saveMeetings(list);
}

export function useServerSync(area: AreaContext, options: ServerSyncOptions = {}): ServerSyncView {
  const { ctl, account, meetings, folders, dataDir } = area;
  const [backupProgress, setBackupProgress] = useState<BackupProgress | null>(null);
  const optionsRef = useRef(options);
  const uid = account.user?.uid ?? null;
  const inputsRef = useRef({ uid, syncEnabled: account.syncEnabled, syncPrimary: account.syncPrimary });
  inputsRef.current = { uid, syncEnabled: account.syncEnabled, syncPrimary: account.syncPrimary };

  const store = useMemo(() => optionsRef.current.store ?? window.localStorage, []);
  const [sync, setSync] = useState<ServerSync | null>(null);
  useEffect(() => {
    const o = optionsRef.current;
    const next = new ServerSync({
      client: o.client ?? accountSyncClient(),
      invoke: (command, args) => invoke(command, args),
      store,
      markSynced: (stamps) => markSyncedIn(ctl, stamps),
      setProgress: (p) => setBackupProgress(p ? { ...p } : null),
      saveMeetings: (list) => void ctl.setAndSaveMeetings(list),
      saveFolders: (list) => void ctl.setAndSaveFolders(list),
      liveMeetings: () => ctl.meetings.list,
      liveFolders: () => ctl.folders.list,
      log: (line) => console.log(line),
      warn: (line) => console.warn(line),
      now: o.now,
      attention: o.attention,
    });
    setSync(next);
    return () => {
      next.stop();
      setBackupProgress(null);
    };
  }, [ctl, store]);

  // A deleted meeting leaves the sync map and is deleted on the server too.
  useEffect(() => {
    if (!sync) return;
    const previous = ctl.deps.onMeetingDeleted;
    ctl.deps.onMeetingDeleted = (meeting) => {
      previous?.(meeting);
      const { uid, syncEnabled, syncPrimary } = inputsRef.current;
      if (!syncEnabled && !syncPrimary) return;
      if (uid) {
        try {
          const key = accountKey(SYNCED_KEY, uid);
          const map = readTextMap(store, key);
          if (meeting.id in map) {
            delete map[meeting.id];
            writeTextMap(store, key, map);
          }
        } catch {
          // Storage unavailable: the meeting is simply pushed again if it returns.
        }
      }
      void sync.queueDelete(serverIdOf(meeting)).catch((err) => console.error("server delete queue failed:", err));
    };
    return () => {
      ctl.deps.onMeetingDeleted = previous;
    };
  }, [ctl, sync, store]);

  useEffect(() => {
    sync?.update({
      uid,
      syncEnabled: account.syncEnabled,
      syncPrimary: account.syncPrimary,
      dataFolder: dataDir || null,
      meetings,
      folders,
      meetingsLoaded: ctl.meetingsLoaded,
      foldersLoaded: ctl.foldersLoaded,
    });
  }, [sync, ctl, uid, account.syncEnabled, account.syncPrimary, dataDir, meetings, folders]);

  return { backupProgress };
}
