// The main window's meeting lifecycle without the DOM: the authoritative
// lists and their saves, start-up, import, changes from the views, deletion,
// the rebuild offer, and processing with its pending queue. The component
// (views/MeetingController.tsx) only wires this to the screen.
import * as api from "../api/lifecycle";
import { checkProcessingOnline, isOfflinePending, transcribeOnly, type TranscribeResult } from "../api/processing";
import { completeAllActionItems, parseActionItems } from "../rules/actionItems";
import {
  addCloudkitId,
  applyAutoTitle,
  CLOUDKIT_DELETED_KEY,
  CLOUDKIT_GAVEUP_KEY,
  isAwaitingUserIphone,
  removeCloudkitId,
  shouldAutoTitle,
} from "../rules/meetingRecords";
import { blockedCarryLabels, carryOverNames, mergeSuggestedNames } from "../rules/speakerNaming";
import type { FolderData, MeetingData } from "../rules/types";
import { invoke, type ConfirmOptions, type MessageOptions } from "../shell";
import {
  applyPendingRetry,
  CANCELLED_MESSAGE,
  folderDeleteQuestion,
  hasPendingAudio,
  isDue,
  newImportRecord,
  othersOwnedPaths,
  ownedFilePaths,
  participantNames,
  participantsFromSpeakers,
  processingCount,
  repairMeetings,
  replaceMeeting,
  takeViewUpdate,
  uniqueMsId,
} from "./rules";
import { CoalescingSaver, ListStore, type Updater } from "./store";
import { recordConfirmedFolderDelete as recordConfirmedDelete } from "../sync/push";
import { CONFIRMED_FOLDER_DELETES_KEY } from "../sync/rules";

export type Backend = typeof api & {
  transcribeOnly: typeof transcribeOnly;
  checkProcessingOnline: typeof checkProcessingOnline;
};

export const defaultBackend: Backend = { ...api, transcribeOnly, checkProcessingOnline };

export interface LifecycleDeps {
  backend: Backend;
  now: () => number;
  ask: (message: string, options: ConfirmOptions) => Promise<boolean>;
  message: (text: string, options: MessageOptions) => Promise<void>;
  sleep: (ms: number) => Promise<void>;
  /** Whether the sign-in gate covers the window. */
  gateUp: () => boolean;
  /** Whether the update installer is restarting the application. */
  restarting: () => boolean;
  accountUid: () => string | undefined;
  scheduleNotionAutoExport: (meetingId: string) => void;
  /** Server side of a deletion (sync); absent until sync is on. */
  onMeetingDeleted?: (meeting: MeetingData) => void;
}

export const defaultDeps = (over: Partial<LifecycleDeps> = {}): LifecycleDeps => ({
  backend: defaultBackend,
  now: () => Date.now(),
  ask: async () => false,
  message: async () => {},
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  gateUp: () => false,
  restarting: () => false,
  accountUid: () => undefined,
  scheduleNotionAutoExport: () => {},
  ...over,
});

export const DELETE_REFUSED_TEXT =
  "この議事録は、まだ裏で作っている途中です (「キャンセル」を押していても、送った処理は止まりません)。できあがってから削除してください。";
export const DELETE_FAILED_TEXT = "一部のファイルを削除できませんでした。議事録は一覧に残しています。もう一度削除してください。";
export const CANCEL_QUESTION =
  "この議事録の処理を中止しますか？\n\n録音は残るので、あとから「文字起こしからリトライ」で作り直せます。";
export const PENDING_GAVE_UP_SLACK = "文字起こしを完了できませんでした。アプリを開いて再試行してください。";
export { CONFIRMED_FOLDER_DELETES_KEY };

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

function recordConfirmedFolderDelete(id: string, now: number) {
  try {
    recordConfirmedDelete(localStorage, id, now);
  } catch {
    // Storage unavailable: the deletion itself goes on.
  }
}

export class LifecycleController {
  readonly meetings = new ListStore<MeetingData>();
  readonly folders = new ListStore<FolderData>();
  /** Meetings whose processing, summary step or deletion runs in this window. */
  readonly inFlight = new Set<string>();
  readonly retriedSummary = new Set<string>();
  readonly deleting = new Set<string>();
  meetingsLoaded = false;
  foldersLoaded = false;
  /** The backend's text when a list file could not be loaded (a damaged one is moved aside). */
  meetingsLoadError: string | null = null;
  foldersLoadError: string | null = null;
  queueRunning = false;
  private wasOffline = false;
  private lastCount = -1;
  private readonly saver: CoalescingSaver<unknown>;
  private readonly busyListeners = new Set<() => void>();

  constructor(readonly deps: LifecycleDeps) {
    const b = deps.backend;
    this.saver = new CoalescingSaver<unknown>((key, content) => {
      if (key === "meetings") return b.saveMeetings(content as MeetingData[]);
      if (key === "folders") return b.saveFolders(content as FolderData[]);
      return b.saveTranscript(key.slice("transcript:".length), content as string);
    });
    this.meetings.subscribe((list) => this.reportProcessingCount(list));
  }

  // ---- lists and saves ----

  updateMeetings(updater: Updater<MeetingData>): MeetingData[] {
    return this.meetings.update(updater);
  }

  saveMeetings(list: MeetingData[] = this.meetings.list): Promise<void> {
    return this.saver.save("meetings", list);
  }

  setAndSaveMeetings(list: MeetingData[]): Promise<void> {
    this.updateMeetings(list);
    return this.saveMeetings(list);
  }

  setAndSaveFolders(list: FolderData[]): Promise<void> {
    this.folders.update(list);
    return this.saver.save("folders", list);
  }

  saveTranscript(path: string, content: string): Promise<void> {
    return this.saver.save(`transcript:${path}`, content);
  }

  /** Changes one record and saves the whole list. */
  change(id: string, fn: (m: MeetingData) => MeetingData): MeetingData[] {
    const list = this.updateMeetings((cur) => replaceMeeting(cur, id, fn));
    void this.saveMeetings(list);
    return list;
  }

  find(id: string): MeetingData | undefined {
    return this.meetings.list.find((m) => m.id === id);
  }

  footprint(kind: string, detail: Record<string, unknown> = {}): void {
    this.deps.backend.recordAppEvent(kind, detail).catch(() => {});
  }

  private reportProcessingCount(list: MeetingData[]) {
    const count = processingCount(list);
    if (count === this.lastCount) return;
    this.lastCount = count;
    this.deps.backend.setProcessingCount(count).catch(() => {});
  }

  onBusyChange(listener: () => void): () => void {
    this.busyListeners.add(listener);
    return () => this.busyListeners.delete(listener);
  }

  private busyChanged() {
    for (const l of this.busyListeners) l();
  }

  private markInFlight(id: string, on: boolean) {
    if (on) this.inFlight.add(id);
    else this.inFlight.delete(id);
    this.busyChanged();
  }

  /** Busy while anything processes here (the update installer waits for it). */
  isProcessingBusy(extraBusy = false): boolean {
    return (
      this.inFlight.size > 0 ||
      this.queueRunning ||
      extraBusy ||
      this.meetings.list.some((m) => m.status === "summarizing" || m.status === "identifying")
    );
  }

  // ---- start-up ----

  /** Loads and repairs the meetings; false when the load failed. */
  async loadMeetings(): Promise<boolean> {
    let list: MeetingData[];
    // A window loaded again (a browser tab's reload) may find a recording
    // still running, whose record must stay as it is.
    const recordingRuns = Promise.resolve()
      .then(() => this.deps.backend.getRecordingState())
      .then(
        (s) => s?.recording === true,
        () => false,
      );
    try {
      const loaded = await this.deps.backend.loadMeetings();
      list = Array.isArray(loaded) ? loaded : [];
    } catch (err) {
      console.error("load_meetings failed:", err);
      this.meetingsLoadError = errorText(err);
      return false;
    }
    if (list.length > 0) {
      const repaired = repairMeetings(list, await recordingRuns);
      for (const id of repaired.gaveUp) addCloudkitId(CLOUDKIT_GAVEUP_KEY, id);
      list = repaired.meetings;
      this.updateMeetings(list);
      if (repaired.changed) void this.saveMeetings(list);
    } else {
      this.updateMeetings(list);
    }
    this.meetingsLoaded = true;
    return true;
  }

  /** Loads the projects; false when the load failed. */
  async loadFolders(): Promise<boolean> {
    try {
      const loaded = await this.deps.backend.loadFolders();
      this.folders.update(Array.isArray(loaded) ? loaded : []);
      this.foldersLoaded = true;
      return true;
    } catch (err) {
      console.error("load_folders failed:", err);
      this.foldersLoadError = errorText(err);
      return false;
    }
  }

  // ---- import and changes from the views ----

  newMeetingId(): string {
    return uniqueMsId(this.deps.now(), this.meetings.list.map((m) => m.id));
  }

  /** Adds an imported file as a meeting (in `folderId`'s project when given) and processes it. */
  importAudioFile(path: string, title?: string, folderId?: string): { id: string; done: Promise<void> } {
    const id = this.newMeetingId();
    const made = newImportRecord(id, path, this.deps.now(), this.deps.accountUid(), title);
    const record = folderId ? { ...made, folderId } : made;
    const list = this.updateMeetings((cur) => [record, ...cur]);
    void this.saveMeetings(list);
    return { id, done: this.processAudio(id, path, record.title ?? "", 0) };
  }

  onUpdate(record: MeetingData): void {
    const stored = this.find(record.id);
    if (!stored) return;
    const { meeting, visible } = takeViewUpdate(stored, record, this.deps.now());
    this.change(record.id, () => meeting);
    if (visible) this.deps.scheduleNotionAutoExport(record.id);
  }

  onUpdateNotes(id: string, notes: string): void {
    const stored = this.find(id);
    if (!stored || (stored.notes ?? "") === notes) return;
    this.change(id, (m) => ({ ...m, notes, transcriptUpdatedAt: this.deps.now() }));
    this.deps.scheduleNotionAutoExport(id);
  }

  onTranscriptEdited(id: string): void {
    this.change(id, (m) => ({ ...m, transcriptUpdatedAt: this.deps.now() }));
  }

  async recoverMeetingAudio(record: MeetingData): Promise<string> {
    const path = await this.deps.backend.recoverRecording(record.audioPath ?? "");
    this.footprint("recording_recovered", { from: record.status });
    this.change(record.id, (m) => {
      const next = { ...m, audioPath: path };
      delete next.audioLayout;
      return next;
    });
    return path;
  }

  async completeAllTasks(): Promise<number> {
    let ticked = 0;
    const changed: MeetingData[] = [];
    const list = this.updateMeetings((cur) =>
      cur.map((m) => {
        if (m.status !== "done" || !m.summaryMarkdown) return m;
        const { text, count } = completeAllActionItems(m.summaryMarkdown);
        if (count === 0) return m;
        ticked += count;
        const next = { ...m, summaryMarkdown: text };
        changed.push(next);
        return next;
      }),
    );
    if (ticked === 0) return 0;
    void this.saveMeetings(list);
    await Promise.all(
      changed
        .filter((m) => m.summaryPath)
        .map((m) =>
          this.deps.backend.saveSummary(m.summaryPath!, m.summaryMarkdown ?? "").catch((err) => console.error("save_summary failed:", err)),
        ),
    );
    return ticked;
  }

  // ---- folders ----

  private newFolder(id: string, name: string): FolderData {
    const uid = this.deps.accountUid();
    return uid ? { id, name, accountUid: uid } : { id, name };
  }

  addFolder(name: string): FolderData {
    const folder = this.newFolder(uniqueMsId(this.deps.now(), this.folders.list.map((f) => f.id)), name);
    void this.setAndSaveFolders([...this.folders.list, folder]);
    return folder;
  }

  findOrCreateFolder(name: string): FolderData {
    const wanted = name.trim();
    const found = this.folders.list.find((f) => f.name.toLowerCase() === wanted.toLowerCase());
    if (found) return found;
    const folder = this.newFolder(uniqueMsId(this.deps.now(), this.folders.list.map((f) => f.id), "folder-"), wanted);
    void this.setAndSaveFolders([...this.folders.list, folder]);
    return folder;
  }

  renameFolder(id: string, name: string): void {
    void this.setAndSaveFolders(this.folders.list.map((f) => (f.id === id ? { ...f, name } : f)));
  }

  moveMeetingToFolder(meetingId: string, folderId: string | null): void {
    this.change(meetingId, (m) => {
      const next = { ...m };
      if (folderId) next.folderId = folderId;
      else delete next.folderId;
      return next;
    });
  }

  /** Asks, then removes the folder and its meetings' assignment; true when deleted. */
  async deleteFolder(id: string): Promise<boolean> {
    const folder = this.folders.list.find((f) => f.id === id);
    const count = this.meetings.list.filter((m) => m.folderId === id).length;
    const q = folderDeleteQuestion(folder, count);
    let yes = false;
    try {
      yes = await this.deps.ask(q.text, { title: q.title, kind: "warning", okLabel: "削除する", cancelLabel: "やめる" });
    } catch {
      yes = false;
    }
    if (!yes) return false;
    recordConfirmedFolderDelete(id, this.deps.now());
    void this.setAndSaveFolders(this.folders.list.filter((f) => f.id !== id));
    const list = this.updateMeetings((cur) =>
      cur.map((m) => {
        if (m.folderId !== id) return m;
        const next = { ...m };
        delete next.folderId;
        return next;
      }),
    );
    void this.saveMeetings(list);
    return true;
  }

  // ---- deletion ----

  /** Deletes a meeting and the files no other meeting lists; false when refused or failed. */
  async deleteMeeting(id: string): Promise<boolean> {
    if (this.deleting.has(id)) return false;
    const meeting = this.find(id);
    if (!meeting) return false;
    if (this.inFlight.has(id)) {
      this.footprint("delete_refused_in_flight");
      await this.deps.message(DELETE_REFUSED_TEXT, { title: "削除できません", kind: "info" }).catch(() => {});
      return false;
    }
    this.deleting.add(id);
    this.markInFlight(id, true);
    try {
      await this.deps.backend.deleteMeetingFiles(ownedFilePaths(meeting), othersOwnedPaths(this.meetings.list, id));
      const stills = (meeting.captures ?? []).map((c) => c.path).filter(Boolean);
      if (stills.length > 0) await this.deps.backend.deleteCaptureFiles(stills);
    } catch (err) {
      console.error("delete failed:", err);
      this.deleting.delete(id);
      this.markInFlight(id, false);
      await this.deps.message(DELETE_FAILED_TEXT, { title: "削除を完了できませんでした", kind: "error" }).catch(() => {});
      return false;
    }
    this.deleting.delete(id);
    this.markInFlight(id, false);
    if (meeting.cloudRecordingId) addCloudkitId(CLOUDKIT_DELETED_KEY, meeting.cloudRecordingId);
    const list = this.updateMeetings((cur) => cur.filter((m) => m.id !== id));
    void this.saveMeetings(list);
    this.deps.onMeetingDeleted?.(meeting);
    return true;
  }

  // ---- rebuild offer ----

  private rebuildOffered = false;

  /** Once per run: offers to rebuild failed meetings whose recordings are still there. */
  async rebuildOffer(): Promise<void> {
    if (this.rebuildOffered || !this.meetingsLoaded) return;
    const failed = this.meetings.list.filter((m) => m.status === "error" && m.audioPath && !isAwaitingUserIphone(m));
    if (failed.length === 0) return;
    this.rebuildOffered = true;
    const b = this.deps.backend;
    if (await b.wasMicRestartLaunch().catch(() => false)) return;
    const candidates: MeetingData[] = [];
    for (const m of failed) {
      try {
        if (await b.recordingSpoolExists(m.audioPath!)) continue;
        if (await b.fileExists(m.audioPath!)) candidates.push(m);
      } catch {
        // A meeting that cannot be checked is left out.
      }
    }
    if (candidates.length === 0) return;
    const yes = await this.deps
      .ask(`処理できなかった録音が ${candidates.length} 件あります。録音は残っているので、まとめて作り直せます。`, {
        title: "作り直しますか？",
        kind: "info",
        okLabel: "まとめて作り直す",
        cancelLabel: "あとで",
      })
      .catch(() => false);
    if (!yes) return;
    for (const m of candidates) {
      const current = this.find(m.id);
      if (current) void this.retryMeeting(current);
      await this.deps.sleep(1500);
    }
  }

  // ---- processing ----

  async processAudio(id: string, audioPath: string, title: string, numSpeakers?: number, altDiarize?: boolean): Promise<void> {
    if (this.inFlight.has(id)) {
      console.log(`processAudio skipped (already in flight): ${id}`);
      return;
    }
    this.markInFlight(id, true);
    const b = this.deps.backend;
    try {
      this.change(id, (m) => (numSpeakers !== undefined ? { ...m, status: "transcribing", numSpeakers } : { ...m, status: "transcribing" }));
      const record = this.find(id);
      const prevTranscriptPath = altDiarize
        ? record?.transcriptPath || record?.previousVersion?.transcriptPath || null
        : null;
      const result: TranscribeResult = await b.transcribeOnly({
        audioPath,
        noDiarize: false,
        numSpeakers: numSpeakers ?? 0,
        altDiarize: altDiarize ?? false,
        audioLayout: record?.audioLayout ?? null,
        meetingId: id,
        prevTranscriptPath,
      });
      this.footprint("transcribed");
      this.change(id, (m) => {
        const next = { ...m, transcribedLocally: result.transcribedLocally };
        delete next.pendingRetries;
        return next;
      });

      if (result.speakers.length > 0) {
        this.change(id, (m) => {
          const next: MeetingData = { ...m, status: "identifying" };
          delete next.errorMessage;
          return next;
        });
        let names: Record<string, string> = {};
        for (const s of result.speakers) {
          const t = (s.suggestedName ?? "").trim();
          if (t) names[s.id] = t;
        }
        const previous = this.find(id)?.previousVersion;
        if (altDiarize && result.embeddingsPath && previous?.embeddingsPath) {
          try {
            const labelMap = await b.mapSpeakerLabels(previous.embeddingsPath, result.embeddingsPath);
            const prevPeople = previous.participants ?? [];
            names = mergeSuggestedNames(names, carryOverNames(prevPeople, labelMap ?? {}), blockedCarryLabels(prevPeople, labelMap ?? {}));
          } catch (err) {
            console.error("話者名の引き継ぎに失敗 (新しいラベルのまま継続):", err);
          }
        }
        const speakerMapJson = Object.keys(names).length > 0 ? JSON.stringify(names) : "";
        const participantsText = Object.values(names).filter(Boolean).join(", ");
        const participants = participantsFromSpeakers(result.speakers, names);
        this.change(id, (m) => {
          const next: MeetingData = { ...m, participants, transcriptPath: result.transcript_path };
          if (result.embeddingsPath) next.embeddingsPath = result.embeddingsPath;
          return next;
        });
        if (speakerMapJson && result.embeddingsPath) {
          try {
            await b.saveSpeakerProfiles(speakerMapJson, result.embeddingsPath);
          } catch (err) {
            console.error("声紋プロファイル保存エラー:", err);
          }
        }
        await this.summarizeMeeting(id, result.transcript_path, speakerMapJson, audioPath, title, participantsText);
      } else {
        await this.summarizeMeeting(id, result.transcript_path, "", audioPath, title, participantNames(this.find(id)));
      }

      this.footprint("summary_applied");
      this.deps.scheduleNotionAutoExport(id);
      void b
        .compressFinishedAudio(audioPath)
        .then((path) => {
          if (!path) return;
          this.change(id, (m) => ({ ...m, audioPath: path }));
          this.footprint("audio_compressed");
        })
        .catch(() => {});
    } catch (err) {
      this.processingFailed(id, title, err);
    } finally {
      this.markInFlight(id, false);
    }
  }

  private processingFailed(id: string, title: string, err: unknown) {
    const b = this.deps.backend;
    const text = errorText(err);
    const cloudId = this.find(id)?.cloudRecordingId;
    if (isOfflinePending(err) || text.startsWith("OFFLINE_PENDING")) {
      let capReached = false;
      this.change(id, (m) => {
        const outcome = applyPendingRetry(m, this.deps.now());
        capReached = outcome.capReached;
        return outcome.meeting;
      });
      if (capReached) {
        b.sendNotification(PENDING_GAVE_UP_SLACK, "", title || null).catch(() => {});
        if (cloudId) {
          addCloudkitId(CLOUDKIT_GAVEUP_KEY, cloudId);
          this.cloudkitLog(`gave up after pending cap (manual retry only): ${id}`);
        }
      }
      return;
    }
    this.change(id, (m) => ({ ...m, status: "error", errorMessage: text }));
    b.notifyMeetingFinished(title || "", "failed", 0).catch(() => {});
    if (cloudId) {
      addCloudkitId(CLOUDKIT_GAVEUP_KEY, cloudId);
      this.cloudkitLog(`gave up (manual retry only): ${id}`);
    }
  }

  private cloudkitLog(msg: string) {
    invoke("cloudkit_log_react", { msg }).catch(() => {});
  }

  async summarizeMeeting(
    id: string,
    transcriptPath: string,
    speakerMapJson: string,
    audioPath: string,
    title: string,
    participants: string,
  ): Promise<void> {
    const b = this.deps.backend;
    this.change(id, (m) => ({ ...m, status: "summarizing" }));
    let result: api.SummarizeResult;
    try {
      result = await b.summarizeTranscript(transcriptPath, speakerMapJson, participants || "");
    } catch (err) {
      this.change(id, (m) => ({ ...m, status: "done", transcriptPath, summaryError: errorText(err) }));
      b.notifyMeetingFinished(title || "", "summary_failed", 0).catch(() => {});
      return;
    }
    this.change(id, (m) => {
      const next: MeetingData = {
        ...m,
        status: "done",
        summaryMarkdown: result.summary,
        transcriptPath,
        summaryPath: result.summary_path,
      };
      delete next.summaryError;
      return next;
    });
    if (shouldAutoTitle(this.find(id), result.summary)) {
      void b
        .generateMeetingTitle(result.summary)
        .then(
          (generated) => {
            this.footprint("auto_title", { ok: !!generated });
            if (!generated) return;
            const before = this.find(id)?.title;
            const list = this.updateMeetings((cur) => applyAutoTitle(cur, id, generated));
            const after = list.find((m) => m.id === id);
            if (!after || after.title === before) return;
            this.updateMeetings((cur) => replaceMeeting(cur, id, (m) => ({ ...m, transcriptUpdatedAt: this.deps.now() })));
            void this.saveMeetings();
            this.deps.scheduleNotionAutoExport(id);
          },
          () => this.footprint("auto_title", { ok: false }),
        )
        .catch(() => {});
    }
    b.sendNotification(result.summary, audioPath, title || "").catch(() => {});
    b.notifyMeetingFinished(title || "", "done", parseActionItems(result.summary).items.length).catch(() => {});
  }

  /** One run of the pending queue; `force` takes every pending meeting now. */
  async processingQueueTick(force = false): Promise<void> {
    if (this.queueRunning || this.deps.gateUp()) return;
    if (!hasPendingAudio(this.meetings.list)) return;
    let online: boolean;
    try {
      online = await this.deps.backend.checkProcessingOnline();
    } catch {
      return;
    }
    if (!online) {
      this.wasOffline = true;
      return;
    }
    const cameBack = this.wasOffline;
    this.wasOffline = false;
    const takeAll = force || cameBack;
    const due = this.meetings.list.filter((m) => isDue(m, this.deps.now(), takeAll)).map((m) => m.id);
    if (due.length === 0 || this.deps.restarting() || this.queueRunning) return;
    this.queueRunning = true;
    this.busyChanged();
    try {
      for (const id of due) {
        if (this.deps.gateUp()) break;
        const m = this.find(id);
        if (!m || !isDue(m, this.deps.now(), takeAll)) continue;
        await this.processAudio(id, m.audioPath!, m.title ?? "", m.numSpeakers ?? 0);
      }
    } finally {
      this.queueRunning = false;
      this.busyChanged();
    }
  }

  async retryMeeting(record: MeetingData): Promise<void> {
    const id = record.id;
    if (this.deleting.has(id)) return;
    if (record.cloudRecordingId) removeCloudkitId(CLOUDKIT_GAVEUP_KEY, record.cloudRecordingId);
    if (record.source === "iphone" && record.cloudRecordingId && !record.transcriptPath && !record.userRequestedProcessing) {
      this.change(id, (m) => ({ ...m, userRequestedProcessing: true }));
    }
    if (this.inFlight.has(id)) {
      this.footprint("retry_reattached");
      const status = this.retriedSummary.has(id) ? "summarizing" : "transcribing";
      this.change(id, (m) => {
        const next: MeetingData = { ...m, status };
        delete next.errorMessage;
        return next;
      });
      return;
    }
    const current = this.find(id) ?? record;
    this.footprint("retry_clicked", { status: current.status, hasTranscript: !!current.transcriptPath });
    if (current.status === "pending") {
      this.change(id, (m) => {
        const next = { ...m };
        delete next.pendingRetries;
        delete next.nextRetryAt;
        return next;
      });
      return this.processAudio(id, current.audioPath ?? "", current.title ?? "", current.numSpeakers ?? 0);
    }
    if (current.transcriptPath) {
      this.markInFlight(id, true);
      this.retriedSummary.add(id);
      try {
        await this.summarizeMeeting(id, current.transcriptPath, "", current.audioPath ?? "", current.title ?? "", participantNames(current));
      } finally {
        this.retriedSummary.delete(id);
        this.markInFlight(id, false);
      }
      return;
    }
    return this.processAudio(id, current.audioPath ?? "", current.title ?? "", current.numSpeakers);
  }

  async reprocessSpeakers(record: MeetingData, numSpeakers: number): Promise<void> {
    const id = record.id;
    const current = this.find(id) ?? record;
    const pv = current.previousVersion;
    const done = current.status === "done" && !!current.transcriptPath;
    const pvFiles = [pv?.transcriptPath, pv?.summaryPath, pv?.embeddingsPath].filter((p): p is string => !!p);
    if (done && pvFiles.length > 0) {
      const keep = [current.audioPath, current.transcriptPath, current.summaryPath, current.embeddingsPath]
        .filter((p): p is string => !!p)
        .concat(othersOwnedPaths(this.meetings.list, id));
      await this.deps.backend.deleteMeetingFiles(pvFiles, keep).catch((err) => console.error("delete_meeting_files failed:", err));
    }
    this.change(id, (m) => {
      const next: MeetingData = { ...m, transcribedLocally: false };
      delete next.summaryError;
      if (done) {
        next.previousVersion = {
          transcriptPath: m.transcriptPath,
          summaryPath: m.summaryPath,
          summaryMarkdown: m.summaryMarkdown,
          participants: m.participants,
          embeddingsPath: m.embeddingsPath,
          savedAt: this.deps.now(),
        };
      }
      return next;
    });
    return this.processAudio(id, current.audioPath ?? "", current.title ?? "", numSpeakers, true);
  }

  async cancelProcessing(id: string): Promise<boolean> {
    this.footprint("processing_cancel_clicked");
    const yes = await this.deps
      .ask(CANCEL_QUESTION, { title: "処理を中止", kind: "warning", okLabel: "中止する", cancelLabel: "処理を続ける" })
      .catch(() => false);
    if (!yes) return false;
    this.footprint("processing_cancelled");
    this.change(id, (m) => ({ ...m, status: "error", errorMessage: CANCELLED_MESSAGE }));
    return true;
  }
}
