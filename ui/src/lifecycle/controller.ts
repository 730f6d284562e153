// The main window's meeting lifecycle without the DOM: the authoritative
// lists and their saves, start-up, import, changes from the views, deletion,
// the rebuild offer, and processing with its pending queue (processing.ts).
// The component (views/MeetingController.tsx) only wires this to the screen.
import * as api from "../api/lifecycle";
import {
  checkProcessingOnline,
  claimTranscription,
  listTranscriptions,
  onTranscriptionEnded,
  releaseTranscription,
  transcribeOnly,
  type TranscriptionRow,
} from "../api/processing";
import { completeAllActionItems } from "../rules/actionItems";
import { addCloudkitId, CLOUDKIT_DELETED_KEY, CLOUDKIT_GAVEUP_KEY, isAwaitingUserIphone } from "../rules/meetingRecords";
import type { FolderData, MeetingData } from "../rules/types";
import type { ConfirmOptions, MessageOptions } from "../shell";
import { MeetingProcessing } from "./processing";
import {
  CANCELLED_MESSAGE,
  folderDeleteQuestion,
  newImportRecord,
  othersOwnedPaths,
  ownedFilePaths,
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
  listTranscriptions: typeof listTranscriptions;
  claimTranscription: typeof claimTranscription;
  releaseTranscription: typeof releaseTranscription;
  onTranscriptionEnded: typeof onTranscriptionEnded;
};

export const defaultBackend: Backend = {
  ...api,
  transcribeOnly,
  checkProcessingOnline,
  listTranscriptions,
  claimTranscription,
  releaseTranscription,
  onTranscriptionEnded,
};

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
// A rebuild starts each failed meeting this long after the last, whatever
// the ones before are still doing: their transcriptions wait in the program,
// which runs as many at once as it can carry and keeps the rest in the order
// asked, so no meeting waits here looking failed.
const REBUILD_SPACING_MS = 1500;
export { PENDING_GAVE_UP_SLACK } from "./processing";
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
  /** A transcription ended before the meetings were loaded: looked for once they are. */
  private transcriptionEndedEarly = false;
  private lastCount = -1;
  private readonly saver: CoalescingSaver<unknown>;
  private readonly busyListeners = new Set<() => void>();
  private readonly processing: MeetingProcessing;

  constructor(readonly deps: LifecycleDeps) {
    const b = deps.backend;
    this.saver = new CoalescingSaver<unknown>((key, content) => {
      if (key === "meetings") return b.saveMeetings(content as MeetingData[]);
      if (key === "folders") return b.saveFolders(content as FolderData[]);
      return b.saveTranscript(key.slice("transcript:".length), content as string);
    });
    this.meetings.subscribe((list) => this.reportProcessingCount(list));
    this.processing = new MeetingProcessing({
      deps,
      meetings: this.meetings,
      inFlight: this.inFlight,
      retriedSummary: this.retriedSummary,
      deleting: this.deleting,
      find: (id) => this.find(id),
      change: (id, fn) => this.change(id, fn),
      updateMeetings: (updater) => this.updateMeetings(updater),
      saveMeetings: (list) => this.saveMeetings(list),
      footprint: (kind, detail) => this.footprint(kind, detail),
      markInFlight: (id, on) => this.markInFlight(id, on),
      busyChanged: () => this.busyChanged(),
      meetingsLoaded: () => this.meetingsLoaded,
    });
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
    // So may transcriptions that a page gone meanwhile asked for.
    const transcriptions = Promise.resolve()
      .then(() => this.deps.backend.listTranscriptions())
      .then(
        (rows): TranscriptionRow[] => (Array.isArray(rows) ? rows : []),
        () => [],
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
      const repaired = repairMeetings(list, await recordingRuns, await transcriptions);
      for (const id of repaired.gaveUp) addCloudkitId(CLOUDKIT_GAVEUP_KEY, id);
      list = repaired.meetings;
      this.updateMeetings(list);
      if (repaired.changed) void this.saveMeetings(list);
    } else {
      this.updateMeetings(list);
    }
    this.meetingsLoaded = true;
    if ((await transcriptions).length > 0 || this.transcriptionEndedEarly) void this.sweepTranscriptions();
    return true;
  }

  /**
   * Follows the ends of the transcriptions the program carries, taking over
   * those of this window's meetings that no step here waits for (also once
   * the events are heard, for an end missed before). Returns the stop.
   */
  watchTranscriptions(): () => void {
    let stop: (() => void) | null = null;
    let gone = false;
    const ended = () => {
      if (!this.meetingsLoaded) this.transcriptionEndedEarly = true;
      else void this.sweepTranscriptions();
    };
    this.deps.backend.onTranscriptionEnded(ended).then(
      (unlisten) => {
        if (gone) return unlisten();
        stop = unlisten;
        ended();
      },
      (err) => console.error("transcription events unavailable:", err),
    );
    return () => {
      gone = true;
      stop?.();
    };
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
    // A step the program still carries for it (a title, a compression) would write into it afterwards.
    if (this.inFlight.has(id) || this.processing.carries(id)) {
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
      // Decided when its turn comes, not when offered: a meeting retried by
      // hand or deleted meanwhile, or whose job still runs, is left as it is,
      // so nothing is processed twice.
      const current = this.find(m.id);
      if (current?.status !== "error" || this.inFlight.has(m.id)) continue;
      this.retryMeeting(current).catch((err) => console.error("rebuild failed:", err));
      await this.deps.sleep(REBUILD_SPACING_MS);
    }
  }

  // ---- processing (lifecycle/processing.ts) ----

  get queueRunning(): boolean {
    return this.processing.queueRunning;
  }

  processAudio(id: string, audioPath: string, title: string, numSpeakers?: number, altDiarize?: boolean): Promise<void> {
    return this.processing.processAudio(id, audioPath, title, numSpeakers, altDiarize);
  }

  summarizeMeeting(
    id: string,
    transcriptPath: string,
    speakerMapJson: string,
    audioPath: string,
    title: string,
    participants: string,
  ): Promise<void> {
    return this.processing.summarizeMeeting(id, transcriptPath, speakerMapJson, audioPath, title, participants);
  }

  /** Takes over the transcriptions the program carries for meetings no step here waits for. */
  sweepTranscriptions(): Promise<void> {
    return this.processing.sweepTranscriptions();
  }

  /** One run of the pending queue; `force` takes every pending meeting now. */
  processingQueueTick(force = false): Promise<void> {
    return this.processing.processingQueueTick(force);
  }

  retryMeeting(record: MeetingData): Promise<void> {
    return this.processing.retryMeeting(record);
  }

  reprocessSpeakers(record: MeetingData, numSpeakers: number): Promise<void> {
    return this.processing.reprocessSpeakers(record, numSpeakers);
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
