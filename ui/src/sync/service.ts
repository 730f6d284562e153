// The whole server sync as one object the main controller feeds: it hands in
// the sign-in state, the two server switches and the current lists whenever
// they change, and the object decides which push may run, re-arms them after
// their back-off, retries early when the window comes back, and runs the
// dictionary rounds, the pull and the deletion queue on their timers.
import type { FolderData, MeetingData } from "../rules/types";
import type { SyncClient } from "./client";
import { DICTIONARY_SYNC_PERIOD_MS, runDictionaryRound } from "./dictionary";
import { createPendingDeleteQueue, PENDING_DELETE_FLUSH_PERIOD_MS, type InvokeFn, type PendingDeleteQueue } from "./pendingDeletes";
import { runPeriodically, windowAttention, type Attention } from "./periodic";
import { PULL_PERIOD_MS, PullRunner } from "./pull";
import { FolderPusher, MeetingPusher, type BackupProgress } from "./push";
import { earlyRetryDue, REARM_DELAY_MS, type KeyValueStore } from "./rules";

export interface ServerSyncDeps {
  client: SyncClient;
  invoke: InvokeFn;
  store: KeyValueStore;
  /** Sets `syncedUpdatedAt` on the sent meetings and saves the list. */
  markSynced(stamps: ReadonlyMap<string, number>): void;
  /** The sidebar's `backupProgress`. */
  setProgress(progress: BackupProgress | null): void;
  /** Replace and save the lists after a pull. */
  saveMeetings(next: MeetingData[]): void;
  saveFolders(next: FolderData[]): void;
  /** The live lists, when they can change between two `update` calls (the pull merges into them). */
  liveMeetings?(): readonly MeetingData[];
  liveFolders?(): readonly FolderData[];
  log(line: string): void;
  warn(line: string): void;
  now?(): number;
  attention?: Attention;
}

export interface ServerSyncInputs {
  uid: string | null;
  syncEnabled: boolean;
  syncPrimary: boolean;
  dataFolder: string | null;
  meetings: readonly MeetingData[];
  folders: readonly FolderData[];
  meetingsLoaded: boolean;
  foldersLoaded: boolean;
}

const OFF: ServerSyncInputs = {
  uid: null,
  syncEnabled: false,
  syncPrimary: false,
  dataFolder: null,
  meetings: [],
  folders: [],
  meetingsLoaded: false,
  foldersLoaded: false,
};

interface Job {
  running: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

export class ServerSync {
  private inputs: ServerSyncInputs = OFF;
  private meetingPusher = new MeetingPusher();
  private folderPusher = new FolderPusher();
  private pullRunner = new PullRunner();
  private readonly meetingJob: Job = { running: false, timer: null };
  private readonly folderJob: Job = { running: false, timer: null };
  private stops: (() => void)[] = [];
  private timersKey = "";
  private lastEarlyRetry: number | null = null;
  private readonly deletions: PendingDeleteQueue;
  private readonly now: () => number;
  private readonly attention: Attention;
  private readonly unsubscribeReturn: () => void;

  constructor(private readonly deps: ServerSyncDeps) {
    this.now = deps.now ?? Date.now;
    this.attention = deps.attention ?? windowAttention();
    this.deletions = createPendingDeleteQueue({
      invoke: deps.invoke,
      deleteSyncMeeting: (id) => deps.client.deleteSyncMeeting(id),
      now: this.now,
    });
    this.unsubscribeReturn = this.attention.onReturn(() => this.earlyRetry());
  }

  /** New sign-in state, switches or lists; re-evaluates what may run. */
  update(next: ServerSyncInputs): void {
    if (next.uid !== this.inputs.uid) {
      // Another account starts with its own failure counts and pull cursor.
      this.meetingPusher = new MeetingPusher();
      this.folderPusher = new FolderPusher();
      this.pullRunner = new PullRunner();
      this.clearJobTimers();
    }
    this.inputs = next;
    this.restartTimers();
    this.evaluateMeetingPush();
    this.evaluateFolderPush();
  }

  /** Queues the server deletion of a meeting the user deleted. */
  queueDelete(serverId: string): Promise<void> {
    if (!this.inputs.syncEnabled && !this.inputs.syncPrimary) return Promise.resolve();
    return this.deletions.queue(serverId);
  }

  stop(): void {
    this.inputs = OFF;
    this.restartTimers();
    this.clearJobTimers();
    this.unsubscribeReturn();
  }

  private clearJobTimers(): void {
    for (const job of [this.meetingJob, this.folderJob]) {
      if (job.timer !== null) clearTimeout(job.timer);
      job.timer = null;
    }
  }

  private restartTimers(): void {
    const { uid, syncEnabled, syncPrimary, meetingsLoaded } = this.inputs;
    const key = JSON.stringify([uid, syncEnabled, syncPrimary, meetingsLoaded]);
    if (key === this.timersKey) return;
    this.timersKey = key;
    for (const stop of this.stops) stop();
    this.stops = [];
    if (uid === null) return;
    const run = (task: () => unknown, period: number, immediate = true) =>
      this.stops.push(runPeriodically(task, period, immediate, this.attention, this.now));
    if (syncEnabled) run(() => this.dictionaryRound(), DICTIONARY_SYNC_PERIOD_MS);
    if (syncPrimary && meetingsLoaded) run(() => this.pull(), PULL_PERIOD_MS);
    if (syncEnabled || syncPrimary) {
      void this.deletions.flush();
      run(() => this.deletions.flush(true), PENDING_DELETE_FLUSH_PERIOD_MS, false);
    }
  }

  private dictionaryRound() {
    const { uid, syncPrimary } = this.inputs;
    if (uid === null) return;
    return runDictionaryRound({
      invoke: this.deps.invoke,
      client: this.deps.client,
      store: this.deps.store,
      uid,
      syncPrimary,
      warn: this.deps.warn,
    });
  }

  private pull() {
    const uid = this.inputs.uid;
    if (uid === null) return;
    return this.pullRunner.run({
      invoke: this.deps.invoke,
      client: this.deps.client,
      store: this.deps.store,
      uid,
      meetings: () => this.deps.liveMeetings?.() ?? this.inputs.meetings,
      folders: () => this.deps.liveFolders?.() ?? this.inputs.folders,
      saveMeetings: (m) => {
        this.inputs = { ...this.inputs, meetings: m };
        this.deps.saveMeetings(m);
      },
      saveFolders: (f) => {
        this.inputs = { ...this.inputs, folders: f };
        this.deps.saveFolders(f);
      },
      log: this.deps.log,
      now: this.now,
    });
  }

  // After a run: wait for the back-off (plus a second), or look again at once
  // when the run sent something (the lists may have changed meanwhile).
  private settle(job: Job, current: boolean, sent: boolean, backoffUntil: number | null, again: () => void): void {
    job.running = false;
    // Another account took over meanwhile: its own push gets its turn now.
    if (!current) {
      again();
      return;
    }
    if (job.timer !== null) clearTimeout(job.timer);
    job.timer = null;
    if (backoffUntil !== null) job.timer = setTimeout(again, Math.max(0, backoffUntil - this.now()) + REARM_DELAY_MS);
    else if (sent) again();
  }

  private evaluateMeetingPush(): void {
    const { uid, syncEnabled, meetingsLoaded } = this.inputs;
    const pusher = this.meetingPusher;
    if (!syncEnabled || uid === null || !meetingsLoaded || this.meetingJob.running) return;
    if (pusher.state.backoffUntil !== null && this.now() < pusher.state.backoffUntil) return;
    this.meetingJob.running = true;
    void pusher
      .run({
        client: this.deps.client,
        store: this.deps.store,
        uid,
        dataFolder: this.inputs.dataFolder,
        meetings: this.inputs.meetings,
        folders: this.inputs.folders,
        markSynced: this.deps.markSynced,
        setProgress: this.deps.setProgress,
        log: this.deps.log,
        now: this.now,
      })
      .then(
        (sent) => this.settle(this.meetingJob, pusher === this.meetingPusher, sent, pusher.state.backoffUntil, () => this.evaluateMeetingPush()),
        () => this.settle(this.meetingJob, true, false, null, () => undefined),
      );
  }

  private evaluateFolderPush(): void {
    const { uid, syncEnabled, foldersLoaded } = this.inputs;
    const pusher = this.folderPusher;
    if (!syncEnabled || uid === null || !foldersLoaded || this.folderJob.running) return;
    if (pusher.state.backoffUntil !== null && this.now() < pusher.state.backoffUntil) return;
    this.folderJob.running = true;
    void pusher
      .run({
        client: this.deps.client,
        store: this.deps.store,
        uid,
        dataFolder: this.inputs.dataFolder,
        folders: this.inputs.folders,
        log: this.deps.log,
        now: this.now,
      })
      .then(
        (sent) => this.settle(this.folderJob, pusher === this.folderPusher, sent, pusher.state.backoffUntil, () => this.evaluateFolderPush()),
        () => this.settle(this.folderJob, true, false, null, () => undefined),
      );
  }

  private earlyRetry(): void {
    const now = this.now();
    const pushers = [this.meetingPusher, this.folderPusher];
    if (!earlyRetryDue(pushers.map((p) => p.state.backoffUntil), this.lastEarlyRetry, now)) return;
    this.lastEarlyRetry = now;
    if (this.meetingPusher.state.backoffUntil !== null && this.meetingPusher.state.backoffUntil > now) {
      this.meetingPusher.clearBackoff();
      this.evaluateMeetingPush();
    }
    if (this.folderPusher.state.backoffUntil !== null && this.folderPusher.state.backoffUntil > now) {
      this.folderPusher.clearBackoff();
      this.evaluateFolderPush();
    }
  }
}
