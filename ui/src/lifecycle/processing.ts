// Processing a meeting: its transcription, the speakers' suggested names and
// voiceprints, the summary with the automatic title and the notices, the
// pending queue that takes again what the service could not, retrying and
// separating the speakers anew, and taking over the transcriptions the
// program carries for a page that went away or lost its answer. The
// controller holds the lists and the in-flight marks; this works through
// them (ProcessingHost).
import type * as api from "../api/lifecycle";
import {
  isDroppedTranscription,
  isOfflinePending,
  type ClaimedTranscription,
  type HeldTranscription,
  type TranscribeResult,
  type TranscriptionKey,
  type TranscriptionRow,
} from "../api/processing";
import { parseActionItems } from "../rules/actionItems";
import { addCloudkitId, applyAutoTitle, CLOUDKIT_GAVEUP_KEY, removeCloudkitId, shouldAutoTitle } from "../rules/meetingRecords";
import { trimWhiteSpace } from "../rules/speakerLabel";
import { blockedCarryLabels, carryOverNames, mergeSuggestedNames } from "../rules/speakerNaming";
import type { MeetingData } from "../rules/types";
import { invoke } from "../shell";
import type { LifecycleDeps } from "./controller";
import {
  applyPendingRetry,
  carriedBy,
  hasPendingAudio,
  isDue,
  othersOwnedPaths,
  participantNames,
  participantsFromSpeakers,
  replaceMeeting,
} from "./rules";
import type { ListStore, Updater } from "./store";

export const PENDING_GAVE_UP_SLACK = "文字起こしを完了できませんでした。アプリを開いて再試行してください。";

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

/** What processing uses of the controller: its lists, marks and saves. */
export interface ProcessingHost {
  readonly deps: LifecycleDeps;
  readonly meetings: ListStore<MeetingData>;
  /** Meetings whose processing, summary step or deletion runs in this window. */
  readonly inFlight: Set<string>;
  readonly retriedSummary: Set<string>;
  readonly deleting: Set<string>;
  find(id: string): MeetingData | undefined;
  /** Changes one record and saves the whole list. */
  change(id: string, fn: (m: MeetingData) => MeetingData): MeetingData[];
  updateMeetings(updater: Updater<MeetingData>): MeetingData[];
  saveMeetings(list?: MeetingData[]): Promise<void>;
  footprint(kind: string, detail?: Record<string, unknown>): void;
  markInFlight(id: string, on: boolean): void;
  /** Tells the listeners that the busy state may have changed. */
  busyChanged(): void;
  /** Whether the meetings are loaded (nothing is taken over before). */
  meetingsLoaded(): boolean;
}

export class MeetingProcessing {
  queueRunning = false;
  private wasOffline = false;
  /**
   * Meetings whose transcription runs in the program for a page that went
   * away or lost its answer: in flight here, and carried on when it ends.
   */
  readonly watched = new Set<string>();
  /** Watched meetings whose own call lost its answer with the connection, and the transport's text. */
  private readonly lost = new Map<string, string>();
  /** Meetings whose outcome is being claimed now. */
  private readonly claiming = new Set<string>();
  private sweeping: Promise<void> | null = null;
  private sweepAgain = false;

  constructor(private readonly host: ProcessingHost) {}

  async processAudio(id: string, audioPath: string, title: string, numSpeakers?: number, altDiarize?: boolean): Promise<void> {
    if (this.host.inFlight.has(id)) {
      console.log(`processAudio skipped (already in flight): ${id}`);
      return;
    }
    this.host.markInFlight(id, true);
    const b = this.host.deps.backend;
    try {
      this.host.change(id, (m) => (numSpeakers !== undefined ? { ...m, status: "transcribing", numSpeakers } : { ...m, status: "transcribing" }));
      const record = this.host.find(id);
      const prevTranscriptPath = altDiarize
        ? record?.transcriptPath || record?.previousVersion?.transcriptPath || null
        : null;
      let result: TranscribeResult;
      try {
        result = await b.transcribeOnly({
          audioPath,
          noDiarize: false,
          numSpeakers: numSpeakers ?? 0,
          altDiarize: altDiarize ?? false,
          audioLayout: record?.audioLayout ?? null,
          meetingId: id,
          prevTranscriptPath,
        });
      } catch (err) {
        // The program holds a failure too until it is claimed; an answer lost
        // with the connection is no failure of the job, which runs on.
        if (!isDroppedTranscription(errorText(err))) await b.claimTranscription({ meetingId: id }).catch(() => null);
        throw err;
      }
      // The program holds the outcome for whichever page claims it first:
      // another page of this window may have taken it over already.
      const claimed = await b.claimTranscription({ meetingId: id }).catch(() => undefined);
      if (claimed === null) {
        console.log(`processAudio: the transcription of ${id} was taken over by another page`);
        return;
      }
      await this.afterTranscription(id, result, audioPath, title, altDiarize);
    } catch (err) {
      this.processingFailed(id, title, err);
    } finally {
      // A meeting whose answer was lost stays in flight: its job runs on.
      if (!this.watched.has(id)) this.host.markInFlight(id, false);
    }
  }

  /**
   * Everything after the transcription's answer, whichever page asked for it:
   * the speakers and their suggested names, the summary with its title and
   * notices, and the compression. Throws what `processingFailed` takes.
   */
  private async afterTranscription(
    id: string,
    result: HeldTranscription,
    audioPath: string,
    title: string,
    altDiarize: boolean | undefined,
  ): Promise<void> {
    const b = this.host.deps.backend;
    this.host.footprint("transcribed");
    this.host.change(id, (m) => {
      const next = { ...m, transcribedLocally: result.transcribedLocally };
      delete next.pendingRetries;
      return next;
    });

    if (result.speakers.length > 0) {
      this.host.change(id, (m) => {
        const next: MeetingData = { ...m, status: "identifying" };
        delete next.errorMessage;
        return next;
      });
      let names: Record<string, string> = {};
      for (const s of result.speakers) {
        const t = trimWhiteSpace(s.suggestedName ?? "");
        if (t) names[s.id] = t;
      }
      const previous = this.host.find(id)?.previousVersion;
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
      this.host.change(id, (m) => {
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
      await this.summarizeMeeting(id, result.transcript_path, "", audioPath, title, participantNames(this.host.find(id)));
    }

    this.host.footprint("summary_applied");
    this.host.deps.scheduleNotionAutoExport(id);
    void b
      .compressFinishedAudio(audioPath)
      .then((path) => {
        if (!path) return;
        this.host.change(id, (m) => ({ ...m, audioPath: path }));
        this.host.footprint("audio_compressed");
      })
      .catch(() => {});
  }

  // ---- transcriptions the program carries ----

  /**
   * Takes over the transcriptions the program carries for meetings of this
   * window that no running step here waits for: one still running is
   * watched (in flight, so neither deleted nor queued, and carried on when
   * it ends); one ended is claimed and carried on from its outcome. Looks
   * once more when asked again while it looks.
   */
  sweepTranscriptions(): Promise<void> {
    if (this.sweeping) {
      this.sweepAgain = true;
      return this.sweeping;
    }
    const run = async () => {
      try {
        do {
          this.sweepAgain = false;
          await this.sweepOnce();
        } while (this.sweepAgain);
      } finally {
        this.sweeping = null;
      }
    };
    this.sweeping = run();
    return this.sweeping;
  }

  private async sweepOnce(): Promise<void> {
    if (!this.host.meetingsLoaded()) return;
    let rows: TranscriptionRow[];
    try {
      const listed = await this.host.deps.backend.listTranscriptions();
      rows = Array.isArray(listed) ? listed : [];
    } catch {
      return;
    }
    const claims: Promise<void>[] = [];
    for (const m of this.host.meetings.list) {
      const row = carriedBy(rows, m);
      if (!row || !this.mayTakeOver(m)) continue;
      if (row.state === "running") this.watch(m.id);
      else claims.push(this.adopt(m.id, row.meetingId ? { meetingId: row.meetingId } : { audioPath: row.audioPath }));
    }
    // A watched meeting the program no longer carries was taken over by
    // another page: this one lets it go, and a lost answer stands as what
    // this page heard.
    for (const id of [...this.watched]) {
      const m = this.host.find(id);
      if (this.claiming.has(id) || (m && carriedBy(rows, m))) continue;
      this.unwatch(id);
      const text = this.lost.get(id);
      this.lost.delete(id);
      if (text !== undefined && m) this.host.change(id, (r) => ({ ...r, status: "error", errorMessage: text }));
    }
    await Promise.all(claims);
  }

  private unwatch(id: string): void {
    this.watched.delete(id);
    this.host.markInFlight(id, false);
  }

  /**
   * A meeting whose transcription this page takes over: one it watches, or
   * one left transcribing or failed only by a lost answer, unless a step of
   * its own runs for it here (that step claims its own answer).
   */
  private mayTakeOver(m: MeetingData): boolean {
    if (this.host.deleting.has(m.id) || this.claiming.has(m.id)) return false;
    if (this.watched.has(m.id)) return true;
    if (this.host.inFlight.has(m.id)) return false;
    return m.status === "transcribing" || (m.status === "error" && isDroppedTranscription(m.errorMessage));
  }

  private watch(id: string): void {
    if (!this.watched.has(id)) {
      this.watched.add(id);
      this.host.markInFlight(id, true);
    }
    // A lost answer was no failure: the meeting is being transcribed.
    if (isDroppedTranscription(this.host.find(id)?.errorMessage)) {
      this.host.change(id, (m) => {
        const next: MeetingData = { ...m, status: "transcribing" };
        delete next.errorMessage;
        return next;
      });
    }
  }

  /** Claims the ended transcription's outcome and carries the meeting on from it. */
  private async adopt(id: string, key: TranscriptionKey): Promise<void> {
    this.claiming.add(id);
    this.host.markInFlight(id, true);
    let claimed: ClaimedTranscription | null | undefined;
    try {
      claimed = await this.host.deps.backend.claimTranscription(key);
    } catch {
      claimed = undefined;
    }
    this.claiming.delete(id);
    if (claimed === undefined) {
      // Not heard (the connection dropped again): still held, looked for anew.
      this.watched.add(id);
      void this.sweepTranscriptions();
      return;
    }
    this.lost.delete(id);
    if (claimed === null) {
      // Another page took it over.
      this.unwatch(id);
      return;
    }
    this.watched.delete(id);
    void this.carryOn(id, claimed);
  }

  private async carryOn(id: string, claimed: ClaimedTranscription): Promise<void> {
    const record = this.host.find(id);
    const title = record?.title ?? "";
    try {
      this.host.change(id, (m) => {
        const next: MeetingData = { ...m, status: "transcribing" };
        delete next.errorMessage;
        return next;
      });
      if ("error" in claimed) throw claimed.error;
      await this.afterTranscription(id, claimed.result, record?.audioPath ?? "", title, claimed.altDiarize);
    } catch (err) {
      this.processingFailed(id, title, err);
    } finally {
      this.host.markInFlight(id, false);
    }
  }

  private processingFailed(id: string, title: string, err: unknown) {
    const b = this.host.deps.backend;
    const text = errorText(err);
    const cloudId = this.host.find(id)?.cloudRecordingId;
    if (isDroppedTranscription(text)) {
      // Only the answer was lost: the transcription runs on in the program.
      // The meeting stays transcribing and in flight, and is taken over from
      // the program once the page is heard there again.
      this.lost.set(id, text);
      this.watched.add(id);
      void this.sweepTranscriptions();
      return;
    }
    if (isOfflinePending(err) || text.startsWith("OFFLINE_PENDING")) {
      let capReached = false;
      this.host.change(id, (m) => {
        const outcome = applyPendingRetry(m, this.host.deps.now());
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
    this.host.change(id, (m) => ({ ...m, status: "error", errorMessage: text }));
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
    const b = this.host.deps.backend;
    this.host.change(id, (m) => ({ ...m, status: "summarizing" }));
    let result: api.SummarizeResult;
    try {
      result = await b.summarizeTranscript(transcriptPath, speakerMapJson, participants || "");
    } catch (err) {
      this.host.change(id, (m) => ({ ...m, status: "done", transcriptPath, summaryError: errorText(err) }));
      b.notifyMeetingFinished(title || "", "summary_failed", 0).catch(() => {});
      return;
    }
    this.host.change(id, (m) => {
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
    if (shouldAutoTitle(this.host.find(id), result.summary)) {
      void b
        .generateMeetingTitle(result.summary)
        .then(
          (generated) => {
            this.host.footprint("auto_title", { ok: !!generated });
            if (!generated) return;
            const before = this.host.find(id)?.title;
            const list = this.host.updateMeetings((cur) => applyAutoTitle(cur, id, generated));
            const after = list.find((m) => m.id === id);
            if (!after || after.title === before) return;
            this.host.updateMeetings((cur) => replaceMeeting(cur, id, (m) => ({ ...m, transcriptUpdatedAt: this.host.deps.now() })));
            void this.host.saveMeetings();
            this.host.deps.scheduleNotionAutoExport(id);
          },
          () => this.host.footprint("auto_title", { ok: false }),
        )
        .catch(() => {});
    }
    b.sendNotification(result.summary, audioPath, title || "").catch(() => {});
    b.notifyMeetingFinished(title || "", "done", parseActionItems(result.summary).items.length).catch(() => {});
  }

  /** One run of the pending queue; `force` takes every pending meeting now. */
  async processingQueueTick(force = false): Promise<void> {
    if (this.queueRunning || this.host.deps.gateUp()) return;
    if (!hasPendingAudio(this.host.meetings.list)) return;
    let online: boolean;
    try {
      online = await this.host.deps.backend.checkProcessingOnline();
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
    const due = this.host.meetings.list.filter((m) => isDue(m, this.host.deps.now(), takeAll)).map((m) => m.id);
    if (due.length === 0 || this.host.deps.restarting() || this.queueRunning) return;
    this.queueRunning = true;
    this.host.busyChanged();
    try {
      for (const id of due) {
        if (this.host.deps.gateUp()) break;
        const m = this.host.find(id);
        if (!m || !isDue(m, this.host.deps.now(), takeAll)) continue;
        await this.processAudio(id, m.audioPath!, m.title ?? "", m.numSpeakers ?? 0);
      }
    } finally {
      this.queueRunning = false;
      this.host.busyChanged();
    }
  }

  async retryMeeting(record: MeetingData): Promise<void> {
    const id = record.id;
    if (this.host.deleting.has(id)) return;
    if (record.cloudRecordingId) removeCloudkitId(CLOUDKIT_GAVEUP_KEY, record.cloudRecordingId);
    if (record.source === "iphone" && record.cloudRecordingId && !record.transcriptPath && !record.userRequestedProcessing) {
      this.host.change(id, (m) => ({ ...m, userRequestedProcessing: true }));
    }
    if (this.host.inFlight.has(id)) {
      this.host.footprint("retry_reattached");
      const status = this.host.retriedSummary.has(id) ? "summarizing" : "transcribing";
      this.host.change(id, (m) => {
        const next: MeetingData = { ...m, status };
        delete next.errorMessage;
        return next;
      });
      return;
    }
    const current = this.host.find(id) ?? record;
    this.host.footprint("retry_clicked", { status: current.status, hasTranscript: !!current.transcriptPath });
    if (current.status === "pending") {
      this.host.change(id, (m) => {
        const next = { ...m };
        delete next.pendingRetries;
        delete next.nextRetryAt;
        return next;
      });
      return this.processAudio(id, current.audioPath ?? "", current.title ?? "", current.numSpeakers ?? 0);
    }
    if (current.transcriptPath) {
      this.host.markInFlight(id, true);
      this.host.retriedSummary.add(id);
      try {
        await this.summarizeMeeting(id, current.transcriptPath, "", current.audioPath ?? "", current.title ?? "", participantNames(current));
      } finally {
        this.host.retriedSummary.delete(id);
        this.host.markInFlight(id, false);
      }
      return;
    }
    return this.processAudio(id, current.audioPath ?? "", current.title ?? "", current.numSpeakers);
  }

  async reprocessSpeakers(record: MeetingData, numSpeakers: number): Promise<void> {
    const id = record.id;
    const current = this.host.find(id) ?? record;
    const pv = current.previousVersion;
    const done = current.status === "done" && !!current.transcriptPath;
    const pvFiles = [pv?.transcriptPath, pv?.summaryPath, pv?.embeddingsPath].filter((p): p is string => !!p);
    if (done && pvFiles.length > 0) {
      const keep = [current.audioPath, current.transcriptPath, current.summaryPath, current.embeddingsPath]
        .filter((p): p is string => !!p)
        .concat(othersOwnedPaths(this.host.meetings.list, id));
      await this.host.deps.backend.deleteMeetingFiles(pvFiles, keep).catch((err) => console.error("delete_meeting_files failed:", err));
    }
    this.host.change(id, (m) => {
      const next: MeetingData = { ...m, transcribedLocally: false };
      delete next.summaryError;
      if (done) {
        next.previousVersion = {
          transcriptPath: m.transcriptPath,
          summaryPath: m.summaryPath,
          summaryMarkdown: m.summaryMarkdown,
          participants: m.participants,
          embeddingsPath: m.embeddingsPath,
          savedAt: this.host.deps.now(),
        };
      }
      return next;
    });
    return this.processAudio(id, current.audioPath ?? "", current.title ?? "", numSpeakers, true);
  }
}
