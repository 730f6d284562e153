// The recording half of the main window's controller, as plain state and
// steps: starting a capture, watching it, stopping, discarding, system
// sleep and screen stills. The host (the meeting controller) owns the
// meeting list, processing, dialogs and footprints; the view subscribes to
// the state and draws the stop dialog and the notice from it.
import * as api from "../api/recording";
import type { AudioSource } from "../api/recording";
import type { MeetingData } from "../rules/types";
import { explainRecordingFailure } from "../rules/failureWording";
import { elapsedText } from "../rules/meetingRecords";
import { isExplicitMicDenial, isMicPermissionError } from "../permission/rules";
import {
  DISCARD_QUESTION,
  elapsedSec,
  memoryQuestion,
  micStoppedMessage,
  MIC_FAILED_MESSAGE,
  noticeOffersSettings,
  parseSpeakerCount,
  recorderExitedMessage,
  recordingTypeFor,
  SCREEN_RECORDING_OFFER,
  SHORT_RECORDING_TEXT,
  SHORT_RECORDING_TITLE,
  sleepTitle,
  stopDecision,
  systemAudioNotice,
  type NoticeContent,
} from "./rules";
import { startHealthWatch, startSystemAudioWatch, type SystemAudioVia, type Watch } from "./watches";

export interface StartRequest {
  audioSource: AudioSource;
  folderId?: string;
}

/** What the microphone guidance answers the recording flow. */
export interface MicGuide {
  ensureMicPermission(request: StartRequest): Promise<boolean>;
  reportStartFailure(request: StartRequest, opts: { explicit: boolean }): Promise<boolean>;
  reportStopFailure(opts: { explicit: boolean }): Promise<boolean>;
}

export const NO_GUIDE: MicGuide = {
  ensureMicPermission: async () => true,
  reportStartFailure: async () => false,
  reportStopFailure: async () => false,
};

export interface DialogOptions {
  title: string;
  kind: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

export interface RecordingHost {
  meetings(): MeetingData[];
  setAndSaveMeetings(list: MeetingData[]): void;
  select(id: string | null): void;
  processAudio(id: string, audioPath: string, title: string, numSpeakers: number): Promise<unknown>;
  footprint(kind: string, detail?: Record<string, unknown>): void;
  message(text: string, opts: DialogOptions): Promise<void>;
  ask(text: string, opts: DialogOptions): Promise<boolean>;
  updateRestarting(): boolean;
  accountUid(): string | undefined;
  now(): number;
  log(...args: unknown[]): void;
}

export interface ShownNotice {
  content: NoticeContent;
  offersSettings: boolean;
  seq: number;
  /** The offer after a recording, not a notice during one. */
  isOffer: boolean;
}

export interface RecordingState {
  recording: boolean;
  starting: boolean;
  startedAt: number | null;
  source: AudioSource | null;
  numSpeakers: number;
  seq: number;
  frozenElapsed: number | null;
  micFailed: boolean;
  stopDialogOpen: boolean;
  stopping: boolean;
  stopName: string;
  stopFolderId: string | undefined;
  notice: ShownNotice | null;
}

const initial: RecordingState = {
  recording: false,
  starting: false,
  startedAt: null,
  source: null,
  numSpeakers: 2,
  seq: 0,
  frozenElapsed: null,
  micFailed: false,
  stopDialogOpen: false,
  stopping: false,
  stopName: "",
  stopFolderId: undefined,
  notice: null,
};

/** The title of a new recording: the local date as Japanese write it and hh:mm. */
export function newRecordingTitle(now: number): string {
  const d = new Date(now);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.toLocaleDateString("ja-JP")} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The current milliseconds as the id, moved on until no meeting has it. */
export function unusedId(now: number, meetings: readonly MeetingData[]): string {
  const used = new Set(meetings.map((m) => m.id));
  let n = now;
  while (used.has(String(n))) n += 1;
  return String(n);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class RecordingFlow {
  state: RecordingState = { ...initial };
  private listeners = new Set<(s: RecordingState) => void>();
  private health: Watch | null = null;
  private systemAudio: Watch | null = null;
  private recordingId: string | null = null;
  private folderForChoice: string | undefined;
  private offerSeq: number | null = null;
  private offerAnswered = false;
  private asking = false;
  private settingsTimer: ReturnType<typeof setInterval> | null = null;
  private lastNotified = "";
  private miniOpen = false;

  constructor(
    private readonly host: RecordingHost,
    public guide: MicGuide = NO_GUIDE,
  ) {}

  subscribe(fn: (s: RecordingState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<RecordingState>) {
    this.state = { ...this.state, ...patch };
    this.publish();
  }

  private publish() {
    const s = this.state;
    const payload: api.RecordingNotification = s.recording
      ? { recording: true, startedAt: s.startedAt, source: s.source, numSpeakers: s.numSpeakers }
      : { recording: false, startedAt: null, source: null, numSpeakers: null };
    const key = JSON.stringify(payload);
    if (key !== this.lastNotified) {
      this.lastNotified = key;
      api.notifyRecordingState(payload).catch(() => {});
    }
    const mini = s.recording && !s.stopDialogOpen && !s.stopping;
    if (mini !== this.miniOpen) {
      this.miniOpen = mini;
      (mini ? api.openMiniRecording() : api.closeMiniRecording()).catch(() => {});
    }
    for (const fn of this.listeners) fn(s);
  }

  private elapsed(): number {
    return elapsedSec(this.state.frozenElapsed, this.state.startedAt, this.host.now());
  }

  private current(): MeetingData | undefined {
    const list = this.host.meetings();
    return list.find((m) => m.id === this.recordingId) ?? list.find((m) => m.status === "recording");
  }

  private stopWatches() {
    this.health?.stop();
    this.systemAudio?.stop();
    this.health = null;
    this.systemAudio = null;
  }

  private async front() {
    await api.showMainWindow().catch(() => {});
  }

  /** The folder the source choice was opened for ("record" in a project view). */
  chooseFolder(folderId: string | undefined) {
    this.folderForChoice = folderId;
  }

  /** The project the open source choice was asked for, if any. */
  chosenFolder(): string | undefined {
    return this.folderForChoice;
  }

  /**
   * Takes up the recording the program is still making when this window
   * starts: the page was loaded again (a browser tab's reload) while
   * recording. The record stays the one still marked as recording.
   */
  async resume(): Promise<void> {
    let reported: api.RecordingNotification | null;
    try {
      reported = await api.getRecordingState();
    } catch {
      return;
    }
    if (!reported?.recording || this.state.recording || this.state.starting) return;
    const source: AudioSource = reported.source === "mic" ? "mic" : "system";
    const seq = this.state.seq + 1;
    this.set({
      seq,
      recording: true,
      startedAt: reported.startedAt ?? this.host.now(),
      source,
      numSpeakers: parseSpeakerCount(reported.numSpeakers) ?? this.state.numSpeakers,
      frozenElapsed: null,
      micFailed: false,
    });
    this.startWatches(seq, source, "ok");
  }

  async beginRecording(source: AudioSource, folderId?: string): Promise<void> {
    const folder = folderId ?? this.folderForChoice;
    this.folderForChoice = undefined;
    if (this.host.updateRestarting()) {
      this.host.footprint("recording_start_blocked", { reason: "update_restarting" });
      await this.front();
      await this.host.message(
        "新しい版を入れています。まもなく Quellon が起動し直すので、そのあとで録音を始めてください。",
        { title: "録音を始められません", kind: "info" },
      );
      return;
    }
    if (this.state.starting) return;
    this.set({ starting: true });
    try {
      await this.startRecordingFlow(source, folder);
    } finally {
      this.set({ starting: false });
    }
  }

  private async startRecordingFlow(source: AudioSource, folderId: string | undefined) {
    const request: StartRequest = folderId ? { audioSource: source, folderId } : { audioSource: source };
    if (!(await this.guide.ensureMicPermission(request))) return;
    try {
      const question = memoryQuestion(await api.getMemoryStatus());
      if (question) {
        await this.front();
        const go = await this.host.ask(question, {
          title: "メモリ残量",
          kind: "warning",
          okLabel: "このまま録音",
          cancelLabel: "やめる",
        });
        if (!go) return;
      }
    } catch (e) {
      this.host.log("get_memory_status failed:", e);
    }
    const startedAt = this.host.now();
    const seq = this.state.seq + 1;
    this.set({
      frozenElapsed: null,
      micFailed: false,
      seq,
      recording: true,
      startedAt,
      source,
      notice: this.state.notice?.isOffer ? null : this.state.notice,
    });
    try {
      const result = await api.startRecording(source);
      this.startWatches(seq, source, result.systemAudioState);
      api.logMeetingPromptEvent("recording_started", source).catch(() => {});
      const list = this.host.meetings();
      const record: MeetingData = {
        id: unusedId(startedAt, list),
        title: newRecordingTitle(startedAt),
        date: new Date(startedAt).toISOString().slice(0, 10),
        duration: "00:00",
        audioPath: result.audioPath,
        status: "recording",
        participants: [],
        source: "mac",
        recordingType: recordingTypeFor(source),
        captures: [],
      };
      if (result.audioLayout) record.audioLayout = result.audioLayout;
      if (folderId) record.folderId = folderId;
      const uid = this.host.accountUid();
      if (uid) record.accountUid = uid;
      this.recordingId = record.id;
      this.host.setAndSaveMeetings([record, ...list]);
      this.host.select(record.id);
    } catch (e) {
      const text = errorText(e);
      this.host.log("Recording start error:", e);
      this.stopWatches();
      this.set({ recording: false, startedAt: null, source: null });
      if (isMicPermissionError(text)) {
        const handled = await this.guide.reportStartFailure(request, { explicit: isExplicitMicDenial(text) });
        if (handled) return;
      }
      await this.front();
      await this.host.message(explainRecordingFailure("start", text), {
        title: "録音を開始できませんでした",
        kind: "error",
      });
    }
  }

  private startWatches(seq: number, source: AudioSource, startState: api.SystemAudioState) {
    this.stopWatches();
    const live = () => this.state.recording && this.state.seq === seq;
    this.health = startHealthWatch({
      isRecording: live,
      check: api.recorderHealth,
      onExited: () => void this.onExited(seq),
      onMicFailed: () => void this.onMicFailed(seq),
      onMicStopped: () => void this.onMicStopped(seq),
    });
    if (source === "system") {
      this.systemAudio = startSystemAudioWatch({
        startState,
        isCurrent: () => live() && this.state.frozenElapsed === null,
        health: api.recorderHealth,
        systemAudio: api.recordingSystemAudioFailed,
        report: (kind, via) => void this.reportSystemAudio(seq, kind, via),
      });
    }
  }

  private async onExited(seq: number) {
    const frozen = this.elapsed();
    this.set({ frozenElapsed: frozen, notice: null });
    this.stopWatches();
    this.host.footprint("recorder_exited", { elapsedSec: frozen, audioSource: this.state.source });
    await this.front();
    const m = recorderExitedMessage(frozen);
    await this.host.message(m.text, { title: m.title, kind: m.kind });
    if (this.state.recording && this.state.seq === seq) await this.requestStop("recorder");
  }

  private async onMicFailed(seq: number) {
    this.set({ micFailed: true, notice: null });
    this.host.footprint("recorder_mic_failed", { audioSource: this.state.source });
    await this.front();
    if (this.state.seq !== seq) return;
    await this.host.message(MIC_FAILED_MESSAGE.text, { title: MIC_FAILED_MESSAGE.title, kind: MIC_FAILED_MESSAGE.kind });
  }

  private async onMicStopped(seq: number) {
    this.host.footprint("recorder_mic_stopped", { audioSource: this.state.source });
    this.set({ notice: null });
    let audio: api.SystemAudioState | "unknown" | "none" = "none";
    if (this.state.source !== "mic") {
      audio = await api.recordingSystemAudioFailed().catch(() => "unknown" as const);
    }
    if (!(this.state.recording && this.state.seq === seq)) return;
    const m = micStoppedMessage(audio);
    await this.host.message(m.text, { title: m.title, kind: m.kind });
  }

  private async reportSystemAudio(seq: number, kind: "failed" | "stopped", via: SystemAudioVia) {
    const live = () => this.state.recording && this.state.seq === seq && this.state.frozenElapsed === null;
    if (!live()) return;
    this.host.footprint("system_audio_failed", { via, kind });
    const health = await api.recorderHealth().catch(() => "ok");
    if (health === "exited" || !live()) return;
    const micStopped = health === "mic_stopped";
    await this.front();
    if (!live() || this.state.stopDialogOpen) return;
    this.set({
      notice: {
        content: systemAudioNotice(kind, this.state.micFailed, micStopped),
        offersSettings: noticeOffersSettings(kind, this.state.micFailed, micStopped),
        seq,
        isOffer: false,
      },
    });
  }

  /** The notice's primary button. */
  noticePrimary() {
    const n = this.state.notice;
    if (!n) return;
    if (n.isOffer) this.offerAnswered = true;
    else if (n.offersSettings && !this.offerAnswered) this.offerSeq = n.seq;
    this.set({ notice: null });
  }

  /** The notice's secondary button: stop now (or, for the offer, right away) and open the settings. */
  noticeSecondary() {
    const n = this.state.notice;
    if (!n) return;
    this.set({ notice: null });
    if (n.isOffer) {
      this.offerAnswered = true;
      this.openSettingsWhenStopped(this.state.seq);
      return;
    }
    if (n.seq !== this.state.seq) return;
    this.offerAnswered = true;
    void this.requestStop("unknown");
    this.openSettingsWhenStopped(n.seq);
  }

  private openSettingsWhenStopped(seq: number) {
    if (this.settingsTimer) clearInterval(this.settingsTimer);
    const check = () => {
      if (this.state.seq !== seq) return end();
      if (!this.state.recording) {
        api.openScreenCaptureSettings().catch(() => {});
        end();
      }
    };
    const end = () => {
      if (this.settingsTimer) clearInterval(this.settingsTimer);
      this.settingsTimer = null;
    };
    this.settingsTimer = setInterval(check, 500);
  }

  /** After a recording ends: offer the screen-recording settings once when a notice asked for it. */
  private recordingEnded() {
    this.set({ notice: null });
    if (this.offerSeq !== null && this.offerSeq === this.state.seq && !this.offerAnswered) {
      this.set({ notice: { content: SCREEN_RECORDING_OFFER, offersSettings: false, seq: this.state.seq, isOffer: true } });
    }
  }

  private removeRecordingMeeting(): MeetingData | undefined {
    const rec = this.current();
    if (!rec) return undefined;
    const rest = this.host.meetings().filter((m) => m.id !== rec.id);
    this.host.setAndSaveMeetings(rest);
    this.host.select(rest[0]?.id ?? null);
    const stills = (rec.captures ?? []).map((c) => c.path);
    if (stills.length) api.deleteCaptureFiles(stills).catch(() => {});
    this.recordingId = null;
    return rec;
  }

  /** Removes a dropped recording's WAV and spools; the files of kept meetings stay. */
  private deleteDroppedAudio(paths: (string | undefined | null)[]) {
    const wanted = [...new Set(paths.filter((p): p is string => !!p))];
    if (!wanted.length) return;
    const keep = this.host.meetings().map((m) => m.audioPath).filter((p): p is string => !!p);
    api.deleteMeetingFiles(wanted, keep).catch((e: unknown) => this.host.log("delete_meeting_files failed:", e));
  }

  async requestStop(from: "sidebar" | "tray" | "mini" | "recorder" | "unknown"): Promise<void> {
    if (!this.state.recording) return;
    const elapsed = this.elapsed();
    this.host.footprint("recording_stop_requested", { from, elapsedSec: elapsed });
    const decision = stopDecision(elapsed, from, this.state.stopDialogOpen);
    if (decision === "ignore") return;
    if (decision === "discard_short") {
      const stoppedByItself = this.state.frozenElapsed !== null;
      this.stopWatches();
      const path = await api.stopRecording().catch(() => null);
      this.set({ recording: false, startedAt: null, source: null, frozenElapsed: null, stopDialogOpen: false });
      const rec = this.removeRecordingMeeting();
      this.deleteDroppedAudio([path, rec?.audioPath]);
      this.recordingEnded();
      if (from !== "recorder" && !stoppedByItself) {
        await this.host.message(SHORT_RECORDING_TEXT, { title: SHORT_RECORDING_TITLE, kind: "info" });
      }
      return;
    }
    const rec = this.current();
    this.set({
      stopDialogOpen: true,
      notice: null,
      stopFolderId: rec?.folderId,
      stopName: rec?.title || newRecordingTitle(this.host.now()),
    });
    await this.front();
  }

  /** The record's folder is the dialog's project only when it had none. */
  recordingHasFolder(): boolean {
    return !!this.current()?.folderId;
  }

  setStopName(name: string) {
    this.set({ stopName: name });
  }

  setStopFolder(id: string | undefined) {
    this.set({ stopFolderId: id });
  }

  setNumSpeakers(value: unknown) {
    const n = parseSpeakerCount(value);
    if (n !== null) this.set({ numSpeakers: n });
  }

  /** "録音を続ける", or a click outside while the recorder runs. */
  dismissStopDialog(byButton: boolean) {
    if (this.state.frozenElapsed !== null) return;
    if (byButton) this.host.footprint("recording_stop_dismissed");
    this.set({ stopDialogOpen: false });
  }

  async stopAndSave(name: string, via: "enter" | "click"): Promise<void> {
    if (this.state.stopping) return;
    this.set({ stopping: true, stopDialogOpen: false });
    this.host.footprint("recording_stopped", { via, numSpeakers: this.state.numSpeakers });
    this.stopWatches();
    const rec = this.current();
    try {
      const path = await api.stopRecording();
      const duration = elapsedText(this.elapsed());
      this.set({ recording: false, startedAt: null, source: null, frozenElapsed: null });
      const title = name.trim() || rec?.title || "";
      let audioPath = rec?.audioPath ?? "";
      let id = rec?.id ?? "";
      if (rec) {
        audioPath = path || rec.audioPath || "";
        const next: MeetingData = {
          ...rec,
          title,
          audioPath,
          status: "transcribing",
          duration,
        };
        const folder = this.state.stopFolderId ?? rec.folderId;
        if (folder) next.folderId = folder;
        else delete next.folderId;
        id = rec.id;
        this.host.setAndSaveMeetings(this.host.meetings().map((m) => (m.id === rec.id ? next : m)));
      }
      this.recordingId = null;
      this.recordingEnded();
      if (id) await this.host.processAudio(id, audioPath, title, this.state.numSpeakers);
    } catch (e) {
      const text = errorText(e);
      this.host.log("Recording stop error:", e);
      const duration = elapsedText(this.elapsed());
      this.set({ recording: false, source: null });
      if (isMicPermissionError(text) && (await this.guide.reportStopFailure({ explicit: isExplicitMicDenial(text) }))) {
        this.removeRecordingMeeting();
      } else {
        this.set({ startedAt: null, frozenElapsed: null });
        if (rec && rec.status === "recording") {
          this.host.setAndSaveMeetings(
            this.host.meetings().map((m) =>
              m.id === rec.id ? { ...m, status: "error", errorMessage: text, duration } : m,
            ),
          );
        }
        this.recordingId = null;
        this.recordingEnded();
        await this.host.message(explainRecordingFailure("stop", text), { title: "録音を保存できませんでした", kind: "error" });
      }
    } finally {
      this.set({ stopping: false });
    }
  }

  async discardRecording(): Promise<void> {
    if (this.asking || this.state.stopping) return;
    this.asking = true;
    let yes = false;
    try {
      yes = await this.host.ask(DISCARD_QUESTION, {
        title: "録音を破棄",
        kind: "warning",
        okLabel: "破棄する",
        cancelLabel: "録音を続ける",
      });
    } catch {
      yes = false;
    } finally {
      this.asking = false;
    }
    if (!yes) return;
    this.set({ stopping: true, stopDialogOpen: false });
    this.host.footprint("recording_discarded");
    this.stopWatches();
    let failed = false;
    let path: string | null = null;
    try {
      path = await api.stopRecording();
    } catch (e) {
      failed = true;
      this.host.log("Recording stop error:", e);
    }
    this.set({ recording: false, startedAt: null, source: null, frozenElapsed: null, stopping: false });
    const rec = this.removeRecordingMeeting();
    this.deleteDroppedAudio([path, rec?.audioPath]);
    this.recordingEnded();
    if (failed) {
      await this.host.message("録音は停止して破棄しました。", { title: "録音の停止で問題がありました", kind: "warning" });
    }
  }

  async onSystemSleep(): Promise<void> {
    if (!this.state.recording) return;
    this.stopWatches();
    const rec = this.current();
    const duration = elapsedText(this.elapsed());
    const clear = { recording: false, startedAt: null, source: null, frozenElapsed: null, stopDialogOpen: false };
    try {
      const path = await api.stopRecording();
      this.set(clear);
      const audioPath = path || rec?.audioPath || "";
      if (rec) {
        this.host.setAndSaveMeetings(
          this.host.meetings().map((m) =>
            m.id === rec.id ? { ...m, title: sleepTitle(m.title), audioPath, duration, status: "transcribing" } : m,
          ),
        );
      }
      this.recordingId = null;
      this.recordingEnded();
      const target = this.host.meetings().find((m) => m.status === "transcribing" && m.audioPath === audioPath);
      if (target) await this.host.processAudio(target.id, audioPath, target.title ?? "", 0);
    } catch (e) {
      const text = errorText(e);
      this.set(clear);
      if (rec) {
        this.host.setAndSaveMeetings(
          this.host.meetings().map((m) =>
            m.id === rec.id ? { ...m, title: sleepTitle(m.title), duration, status: "error", errorMessage: text } : m,
          ),
        );
      }
      this.recordingId = null;
      this.recordingEnded();
      await this.host.message(explainRecordingFailure("stop", text), { title: "録音を保存できませんでした", kind: "error" });
    }
  }

  /** A screen still: stored once per path in every meeting being recorded. */
  addCapture(path: string, elapsed: number) {
    const list = this.host.meetings();
    let changed = false;
    const next = list.map((m) => {
      if (m.status !== "recording" || (m.captures ?? []).some((c) => c.path === path)) return m;
      changed = true;
      return { ...m, captures: [...(m.captures ?? []), { path, elapsedSec: elapsed }] };
    });
    if (changed) this.host.setAndSaveMeetings(next);
  }

  async takeScreenCapture(): Promise<void> {
    const path = await api.captureScreen();
    const start = this.state.startedAt;
    const elapsed = start === null ? 0 : Math.max(0, (this.host.now() - start) / 1000);
    this.addCapture(path, elapsed);
  }

  /** A tray or meeting-prompt action; `gateUp` while the sign-in gate covers the window. */
  async onTrayAction(action: string, gateUp: boolean): Promise<"settings" | void> {
    if (action === "start_system" || action === "start_mic") {
      if (gateUp) return void (await this.front());
      if (this.state.recording) return;
      await this.beginRecording(action === "start_system" ? "system" : "mic");
    } else if (action === "stop") {
      if (this.state.recording) await this.requestStop("tray");
    } else if (action === "settings") {
      return "settings";
    }
  }

  async onMiniStop(): Promise<void> {
    if (!this.state.recording) return;
    await this.front();
    await this.requestStop("mini");
  }

  /** Stops every timer (the window goes away). */
  dispose() {
    this.stopWatches();
    if (this.settingsTimer) clearInterval(this.settingsTimer);
    this.listeners.clear();
  }
}
