// The phone's recordings in the main window, without the DOM: readiness and
// the sync setting, the intake queue (one recording at a time: write back,
// adopt the phone's result, defer, or hold for the user), the write-back of
// finished phone meetings once per run, and the audio back-fill. Almost every
// decision is logged to the iCloud client's log through `cloudkit_log_react`.
import {
  addCloudkitId,
  CLOUDKIT_DELETED_KEY,
  CLOUDKIT_GAVEUP_KEY,
  cloudkitSkipReason,
  iphoneIntakeDecision,
  readCloudkitIds,
  removeCloudkitId,
} from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";
import { ownedFilePaths } from "../lifecycle/rules";
import {
  adoptedRecord,
  BACKFILL_BUSY_WAKE_MS,
  backfillDelayMs,
  backfillFailure,
  CLOUD_AUDIO_GAVEUP_KEY,
  cloudAudioPath,
  cloudSummaryPath,
  cloudTranscriptPath,
  FETCH_TIMEOUT_MS,
  FETCH_TIMEOUT_TEXT,
  heldRecord,
  HOLD_RETRY_MS,
  intakeTiming,
  needsAudioFirst,
  parseNewRecording,
  putRecord,
  READY_POLL_MS,
  REFRESH_ACTIVITY_MS,
  type IntakeEntry,
} from "./rules";

export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

/** The lifecycle controller's part the intake uses. */
export interface IntakeHost {
  meetings(): MeetingData[];
  /** Applies an updater to the live list and saves it. */
  update(fn: (list: MeetingData[]) => MeetingData[]): void;
  subscribe(listener: () => void): () => void;
  inFlight: Set<string>;
  deleting: ReadonlySet<string>;
}

export interface IntakeDeps {
  invoke: Invoke;
  listen: Listen;
  host: IntakeHost;
  now?: () => number;
  console?: Pick<Console, "error" | "warn">;
}

export interface IntakeView {
  syncing: boolean;
  syncOn: boolean;
  ready: boolean;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

export class ICloudIntake {
  private readonly now: () => number;
  private readonly console: Pick<Console, "error" | "warn">;
  private readonly queue: IntakeEntry[] = [];
  private draining = false;
  private refreshing = false;
  private readonly takingIn = new Set<string>();
  private readonly skipLogged = new Set<string>();
  private readonly holdFetching = new Set<string>();
  private readonly holdFailedAt = new Map<string, number>();
  private readonly fetchWaiters = new Map<string, { done: (path: string) => void }>();
  private readonly writebackQueue = new Set<string>();
  private writebackRunning = false;
  private readonly writtenBack = new Set<string>();
  private readonly backfillAttempts = new Map<string, { count: number; at: number }>();
  private readonly backfillGivenUp = new Set<string>();
  private backfillRunning = false;
  private backfillTimer: ReturnType<typeof setTimeout> | null = null;
  private ready = false;
  private syncOn = false;
  private settingFromEvent = false;
  private backfillFlag = false;
  private retentionDays = 0;
  private readyTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private readonly stops: (() => void)[] = [];
  private readonly viewListeners = new Set<() => void>();
  private view: IntakeView = { syncing: false, syncOn: false, ready: false };

  constructor(private readonly deps: IntakeDeps) {
    this.now = deps.now ?? Date.now;
    this.console = deps.console ?? console;
  }

  // ---- life ----

  async start(): Promise<void> {
    const { listen, invoke } = this.deps;
    const on = async (event: string, handler: (payload: unknown) => void) => {
      const off = await listen(event, handler);
      if (this.stopped) off();
      else this.stops.push(off);
    };
    await on("icloud-sync-changed", (payload) => {
      this.settingFromEvent = true;
      this.setSyncOn(payload === true);
    });
    await on("cloudkit-ready", () => this.setReady());
    await on("cloudkit-new-recording", (payload) => this.onNewRecording(payload));
    await on("cloudkit-fetch-complete", (payload) => this.onFetchComplete(payload));
    this.stops.push(this.deps.host.subscribe(() => this.meetingsChanged()));
    void invoke<Record<string, unknown> | null>("load_settings").then(
      (settings) => {
        if (this.settingFromEvent) return;
        this.setSyncOn(settings?.icloud_sync_enabled === true);
        const days = Number(settings?.audio_retention_days ?? 0);
        this.retentionDays = Number.isFinite(days) ? days : 0;
        this.runBackfill();
      },
      () => {
        if (!this.settingFromEvent) this.console.warn("iCloud sync settings unavailable");
      },
    );
    this.pollReady();
  }

  stop(): void {
    this.stopped = true;
    for (const off of this.stops.splice(0)) off();
    if (this.readyTimer !== null) clearTimeout(this.readyTimer);
    if (this.backfillTimer !== null) clearTimeout(this.backfillTimer);
    this.viewListeners.clear();
  }

  /** The server flag and the audio retention setting of the back-fill. */
  setBackfillFlag(on: boolean): void {
    if (this.backfillFlag === on) return;
    this.backfillFlag = on;
    this.runBackfill();
  }

  onView(listener: () => void): () => void {
    this.viewListeners.add(listener);
    return () => this.viewListeners.delete(listener);
  }

  current(): IntakeView {
    return this.view;
  }

  private publish(): void {
    const next = { syncing: this.draining || this.refreshing, syncOn: this.syncOn, ready: this.ready };
    if (next.syncing === this.view.syncing && next.syncOn === this.view.syncOn && next.ready === this.view.ready) return;
    this.view = next;
    for (const l of this.viewListeners) l();
  }

  private pollReady(): void {
    if (this.stopped || this.ready) return;
    this.deps.invoke<boolean>("cloudkit_listener_status").then(
      (ok) => {
        if (ok === true) this.setReady();
        else this.readyTimer = setTimeout(() => this.pollReady(), READY_POLL_MS);
      },
      () => {
        this.readyTimer = setTimeout(() => this.pollReady(), READY_POLL_MS);
      },
    );
  }

  private setReady(): void {
    if (this.ready) return;
    this.ready = true;
    if (this.readyTimer !== null) clearTimeout(this.readyTimer);
    this.publish();
    this.meetingsChanged();
  }

  private setSyncOn(on: boolean): void {
    this.syncOn = on;
    this.publish();
    this.meetingsChanged();
  }

  private log(msg: string): void {
    this.deps.invoke("cloudkit_log_react", { msg }).catch(() => {});
  }

  private logOnce(key: string, msg: string): void {
    if (this.skipLogged.has(key)) return;
    this.skipLogged.add(key);
    this.log(msg);
  }

  // ---- the sidebar's refresh ----

  refresh(): void {
    this.refreshing = true;
    this.publish();
    void this.deps
      .invoke("cloudkit_list_pending")
      .catch((err) => this.console.error("CloudKit sync failed", err))
      .finally(() =>
        setTimeout(() => {
          this.refreshing = false;
          this.publish();
        }, REFRESH_ACTIVITY_MS),
      );
  }

  // ---- downloads ----

  /** Downloads a recording's audio; finished only when its completion event names a path. */
  fetchCloudAudio(id: string, outputPath: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const finish = (err?: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (this.fetchWaiters.get(id) === waiter) this.fetchWaiters.delete(id);
        if (err === undefined) resolve();
        else reject(err);
      };
      const waiter = { done: () => finish() };
      this.fetchWaiters.set(id, waiter);
      const timer = setTimeout(() => finish(new Error(FETCH_TIMEOUT_TEXT)), FETCH_TIMEOUT_MS);
      this.deps.invoke("cloudkit_fetch_audio", { recordingId: id, outputPath }).catch((err) => finish(err));
    });
  }

  private onFetchComplete(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    if (typeof p.recording_id !== "string" || typeof p.path !== "string" || !p.path) return;
    this.fetchWaiters.get(p.recording_id)?.done(p.path);
  }

  // ---- intake ----

  private meetingOf(id: string): MeetingData | undefined {
    return this.deps.host.meetings().find((m) => m.cloudRecordingId === id);
  }

  private skipReason(id: string, hasResult: boolean) {
    return cloudkitSkipReason(
      readCloudkitIds(CLOUDKIT_DELETED_KEY).includes(id),
      readCloudkitIds(CLOUDKIT_GAVEUP_KEY).includes(id),
      hasResult,
      this.meetingOf(id)?.status ?? null,
    );
  }

  onNewRecording(payload: unknown): void {
    const entry = parseNewRecording(payload);
    if (!entry) return;
    const R = entry.id;
    const hasResult = entry.meta.transcript.trim() !== "";
    const skip = this.skipReason(R, hasResult);
    if (skip) {
      this.logOnce(`skip:${R}`, `skip (${skip}, manual retry only; logged once per launch): ${R}`);
      return;
    }
    const existing = this.meetingOf(R);
    if (existing && this.needsAudio(existing)) {
      this.logOnce(`backfill:${R}`, `skip (waiting for audio backfill; logged once per launch): ${R}`);
      return;
    }
    this.log(`received new_recording: ${R} status=${entry.meta.processingStatus ?? "?"} hasTranscript=${hasResult}`);
    if (this.takingIn.has(R)) return this.log(`skip (already synced): ${R}`);
    if (this.queue.some((e) => e.id === R)) return this.log(`skip (already queued): ${R}`);
    this.queue.push(entry);
    this.log(`enqueued (size=${this.queue.length}): ${R}`);
    this.drain().catch((err) => this.console.error("drainQueue", err));
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    this.publish();
    this.log(`queue drain start (size=${this.queue.length})`);
    try {
      while (this.queue.length > 0 && !this.stopped) {
        const entry = this.queue.shift()!;
        const R = entry.id;
        if (this.takingIn.has(R)) {
          this.log(`queue skip already-synced: ${R}`);
          continue;
        }
        this.takingIn.add(R);
        this.log(`queue start (remaining=${this.queue.length}): ${R}`);
        try {
          await this.ingestRecording(entry);
          this.log(`queue done: ${R}`);
        } catch (err) {
          this.console.error("CloudKit ingest failed", err);
          this.log(`queue ERROR: ${R} - ${errorText(err)}`);
        } finally {
          this.takingIn.delete(R);
        }
      }
    } finally {
      this.draining = false;
      this.publish();
      this.log("queue drain end");
    }
  }

  async ingestRecording(entry: IntakeEntry): Promise<void> {
    const R = entry.id;
    const existing = this.meetingOf(R);
    const retryable = !!existing && existing.status === "error";
    this.log(`step2 existing=${existing?.status ?? "none"} retryable=${retryable}: ${R}`);
    if (existing && !retryable) {
      if (existing.status === "done" && !this.writtenBack.has(R)) {
        this.writebackQueue.add(R);
        void this.drainWriteback();
      }
      return;
    }
    const hasResult = entry.meta.transcript.trim() !== "";
    const skip = this.skipReason(R, hasResult);
    if (skip) {
      this.log(`skip (${skip}, manual retry only): ${R}`);
      return;
    }
    const outputDir = await this.deps.invoke<string>("get_output_dir");
    const audioPath = cloudAudioPath(outputDir, R);
    if (hasResult) {
      removeCloudkitId(CLOUDKIT_GAVEUP_KEY, R);
      await this.adopt(entry, outputDir, audioPath);
      return;
    }
    const timing = intakeTiming(entry.meta, this.now());
    const decision = iphoneIntakeDecision(false, timing.withinGrace, timing.iosGaveUp);
    if (decision === "defer") {
      this.log(`defer (iPhone processing, age=${Math.floor(timing.ageMs / 1000)}s): ${R}`);
      return;
    }
    this.log(`hold (no iPhone result, status=${entry.meta.processingStatus ?? "?"}, waiting for the user): ${R}`);
    const lastFailed = this.holdFailedAt.get(R);
    if (this.holdFetching.has(R) || (lastFailed !== undefined && this.now() - lastFailed < HOLD_RETRY_MS)) return;
    this.holdFetching.add(R);
    try {
      await this.fetchCloudAudio(R, audioPath);
    } catch (err) {
      this.holdFailedAt.set(R, this.now());
      this.log(`hold fetch failed (retry in 30 min): ${R} - ${errorText(err)}`);
      return;
    } finally {
      this.holdFetching.delete(R);
    }
    this.holdFailedAt.delete(R);
    const held = heldRecord(entry, audioPath, this.now());
    this.deps.host.update((list) => {
      const i = list.findIndex((m) => m.id === held.id);
      if (i < 0) return [...list, held];
      const out = list.slice();
      out[i] = { ...list[i], audioPath, status: "error", errorMessage: held.errorMessage };
      return out;
    });
    addCloudkitId(CLOUDKIT_GAVEUP_KEY, R);
  }

  private async adopt(entry: IntakeEntry, outputDir: string, audioPath: string): Promise<void> {
    const key = `cloud-${entry.id}`;
    const { inFlight } = this.deps.host;
    if (inFlight.has(key)) {
      this.log(`adopt skipped (in flight): ${key}`);
      return;
    }
    inFlight.add(key);
    try {
      await this.fetchCloudAudio(entry.id, audioPath);
      const transcriptPath = cloudTranscriptPath(outputDir, entry.id);
      const summaryPath = cloudSummaryPath(outputDir, entry.id);
      await this.deps.invoke("save_transcript", { path: transcriptPath, content: entry.meta.transcript });
      if (entry.meta.summary.trim()) await this.deps.invoke("save_summary", { path: summaryPath, content: entry.meta.summary });
      const record = adoptedRecord(entry, { audioPath, transcriptPath, summaryPath }, this.now());
      this.deps.host.update((list) => putRecord(list, record));
      this.log(`adopted iPhone result (no reprocess): ${key} speakers=${record.participants?.length ?? 0}`);
    } finally {
      inFlight.delete(key);
    }
  }

  // ---- write-back ----

  private backfillGivenUpIds(): Set<string> {
    return new Set([...this.backfillGivenUp, ...readCloudkitIds(CLOUD_AUDIO_GAVEUP_KEY)]);
  }

  private needsAudio(m: MeetingData, givenUp = this.backfillGivenUpIds()): boolean {
    return needsAudioFirst(m, {
      flagOn: this.backfillFlag,
      syncOn: this.syncOn,
      givenUp,
      retentionDays: this.retentionDays,
      now: this.now(),
    });
  }

  private meetingsChanged(): void {
    if (this.stopped || !this.ready) return;
    for (const m of this.deps.host.meetings()) {
      if (m.source === "iphone" && m.status === "done" && m.cloudRecordingId && !this.writtenBack.has(m.cloudRecordingId)) {
        this.writebackQueue.add(m.cloudRecordingId);
      }
    }
    void this.drainWriteback();
    this.runBackfill();
  }

  private async drainWriteback(): Promise<void> {
    if (this.writebackRunning) return;
    this.writebackRunning = true;
    try {
      while (this.writebackQueue.size > 0 && !this.stopped) {
        const id: string = this.writebackQueue.values().next().value!;
        this.writebackQueue.delete(id);
        if (this.writtenBack.has(id)) continue;
        const m = this.meetingOf(id);
        if (!m || m.status !== "done" || !this.syncOn || this.needsAudio(m)) continue;
        try {
          await this.deps.invoke("cloudkit_writeback_for_meeting", {
            recordingId: id,
            transcriptPath: m.transcriptPath ?? null,
            summaryMarkdown: m.summaryMarkdown ?? null,
          });
          this.writtenBack.add(id);
        } catch (err) {
          this.console.error("CloudKit writeback failed", err);
        }
      }
    } finally {
      this.writebackRunning = false;
    }
  }

  // ---- audio back-fill ----

  private runBackfill(): void {
    if (this.stopped || !this.ready || this.backfillRunning) return;
    const now = this.now();
    const givenUp = this.backfillGivenUpIds();
    const host = this.deps.host;
    let target: MeetingData | undefined;
    let busySeen = false;
    for (const m of host.meetings()) {
      if (host.deleting.has(m.id) || !this.needsAudio(m, givenUp)) continue;
      const last = this.backfillAttempts.get(m.cloudRecordingId!);
      if (last && now - last.at < backfillDelayMs(last.count)) continue;
      if (host.inFlight.has(m.id) || this.holdFetching.has(m.cloudRecordingId!)) {
        busySeen = true;
        continue;
      }
      target = m;
      break;
    }
    if (!target) {
      if (busySeen) this.wakeBackfill(BACKFILL_BUSY_WAKE_MS);
      return;
    }
    this.backfillRunning = true;
    void this.backfillOne(target.cloudRecordingId!).finally(() => {
      this.backfillRunning = false;
      this.runBackfill();
    });
  }

  private wakeBackfill(ms: number): void {
    if (this.backfillTimer !== null) return;
    this.backfillTimer = setTimeout(() => {
      this.backfillTimer = null;
      this.runBackfill();
    }, ms);
  }

  private alive(R: string): boolean {
    const host = this.deps.host;
    return host.meetings().some((m) => m.cloudRecordingId === R && !host.deleting.has(m.id));
  }

  private async discardOrphan(R: string, path: string): Promise<void> {
    const keep = this.deps.host.meetings().flatMap((m) => ownedFilePaths(m));
    await this.deps
      .invoke("delete_meeting_files", { paths: [path], keepPaths: keep })
      .catch((err) => this.console.error("orphan backfill audio cleanup failed", err));
    this.log(`audio backfill discarded (meeting deleted): ${R}`);
  }

  private async backfillOne(R: string): Promise<void> {
    let path = "";
    try {
      path = cloudAudioPath(await this.deps.invoke<string>("get_output_dir"), R);
      await this.deps.invoke("cloudkit_fetch_audio", { recordingId: R, outputPath: path });
    } catch (err) {
      if (path && !this.alive(R)) return this.discardOrphan(R, path);
      const text = errorText(err);
      const previous = this.backfillAttempts.get(R)?.count ?? 0;
      const failure = backfillFailure(text, previous);
      if (failure.kind === "give-up") {
        this.backfillGivenUp.add(R);
        addCloudkitId(CLOUD_AUDIO_GAVEUP_KEY, R);
        this.backfillAttempts.delete(R);
        this.writebackQueue.add(R);
        void this.drainWriteback();
      } else {
        this.backfillAttempts.set(R, { count: failure.count, at: this.now() });
        this.wakeBackfill(backfillDelayMs(failure.count));
      }
      this.log(`audio backfill failed (${failure.kind}): ${R} - ${text}`);
      return;
    }
    this.backfillAttempts.delete(R);
    if (!this.alive(R)) return this.discardOrphan(R, path);
    this.deps.host.update((list) =>
      list.map((m) => (m.cloudRecordingId === R && !(m.audioPath ?? "").trim() ? { ...m, audioPath: path } : m)),
    );
    this.log(`backfilled audio from iCloud: ${R}`);
    this.writebackQueue.add(R);
    void this.drainWriteback();
  }
}
