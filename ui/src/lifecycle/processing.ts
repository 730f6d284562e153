// Processing a meeting: its transcription, the speakers' suggested names and
// voiceprints, the summary with the automatic title and the notices, the
// compression, the pending queue that takes again what the service could
// not, retrying and separating the speakers anew, and taking over the steps
// the program carries for a page that went away or lost its answer. The
// controller holds the lists and the in-flight marks; this works through
// them (ProcessingHost).
//
// Every step that waits on the service (transcription, summary, title,
// compression) runs in the program, which keeps its outcome for the main
// window until a page claims it; the page claims it, writes what it brings
// into the meetings and saves them, and only then releases it. A page gone at
// any point leaves the step, or its outcome, to the window's next page.
import {
  isDroppedTranscription,
  isOfflinePending,
  type CarriedStep,
  type ClaimedCompression,
  type ClaimedOutcomes,
  type ClaimedSummary,
  type ClaimedTitle,
  type ClaimedTranscription,
  type HeldTranscription,
  type SummaryFollowUp,
  type SummaryOrigin,
  type TranscribeResult,
  type TranscriptionKey,
  type TranscriptionRow,
} from "../api/processing";
import { parseActionItems } from "../rules/actionItems";
import { addCloudkitId, applyAutoTitle, CLOUDKIT_GAVEUP_KEY, removeCloudkitId, shouldAutoTitle } from "../rules/meetingRecords";
import { trimWhiteSpace } from "../rules/speakerLabel";
import { blockedCarryLabels, carryOverNames, mergeSuggestedNames } from "../rules/speakerNaming";
import type { MeetingData } from "../rules/types";
import type { LifecycleDeps } from "./controller";
import {
  applyPendingRetry,
  CANCELLED_MESSAGE,
  carriesMeeting,
  hasPendingAudio,
  isDue,
  othersOwnedPaths,
  owedAfterFailure,
  participantNames,
  participantsFromSpeakers,
  replaceMeeting,
  type TranscriptionFailure,
} from "./rules";
import type { ListStore, Updater } from "./store";

export const PENDING_GAVE_UP_SLACK = "文字起こしを完了できませんでした。アプリを開いて再試行してください。";

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

/** The command whose answer a page may lose with its connection, for each step. */
const COMMAND_OF: Record<CarriedStep, string> = {
  transcription: "transcribe_only",
  summary: "summarize_transcript",
  title: "generate_meeting_title",
  compression: "compress_finished_audio",
};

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

/**
 * Where this page is with a step the program carries: its own call runs it
 * (or it carries the meeting on from the step's outcome), the program runs it
 * for no call here and the page waits for its end, or its outcome is being
 * claimed.
 */
type Hold = "own" | "watching" | "claiming";

/**
 * The parts of a meeting's processing that are carried apart: the
 * processing itself, from the transcription to the summary's end (the
 * meeting is in flight while it is held), and the title and the compression
 * that follow a summary and run beside each other.
 */
type Part = "main" | "title" | "compression";

const partOf = (step: CarriedStep): Part => (step === "title" || step === "compression" ? step : "main");

/** What this page does about one meeting whose steps it carries on. */
interface Carry {
  main?: Hold;
  /** The step of the processing held: the transcription, or the summary once it has begun. */
  step?: "transcription" | "summary";
  /** The transport's text when this page's own call of the processing lost its answer with the connection. */
  lost?: string;
  title?: Hold;
  compression?: Hold;
}

const keyOf = (row: TranscriptionRow): TranscriptionKey =>
  row.meetingId ? { meetingId: row.meetingId } : { audioPath: row.audioPath };

export class MeetingProcessing {
  queueRunning = false;
  private wasOffline = false;
  /** The meetings whose steps this page carries on, one state each. */
  private readonly carried = new Map<string, Carry>();
  private sweeping: Promise<void> | null = null;
  private sweepAgain = false;

  constructor(private readonly host: ProcessingHost) {}

  /** Whether this page carries a step of the meeting on (its deletion then waits). */
  carries(id: string): boolean {
    return this.carried.has(id);
  }

  private holdOf(id: string, part: Part): Hold | undefined {
    return this.carried.get(id)?.[part];
  }

  private hold(id: string, part: Part, hold: Hold, step?: Carry["step"]): Carry {
    const carry = this.carried.get(id) ?? {};
    carry[part] = hold;
    if (step) carry.step = step;
    this.carried.set(id, carry);
    if (part === "main" && !this.host.inFlight.has(id)) this.host.markInFlight(id, true);
    return carry;
  }

  private letGo(id: string, part: Part): void {
    const carry = this.carried.get(id);
    if (!carry) return;
    delete carry[part];
    if (part === "main") {
      delete carry.step;
      delete carry.lost;
      this.host.markInFlight(id, false);
    }
    if (!carry.main && !carry.title && !carry.compression) this.carried.delete(id);
  }

  /** Lets go of a part this page's own call held, unless the call left it to the program (a lost answer). */
  private letGoOwn(id: string, part: Part): void {
    if (this.holdOf(id, part) === "own") this.letGo(id, part);
  }

  /** The outcome the program holds for the key; null when it holds none, undefined when the claim was not heard. */
  private async claim<S extends CarriedStep>(key: TranscriptionKey, step: S): Promise<ClaimedOutcomes[S] | null | undefined> {
    try {
      return await this.host.deps.backend.claimTranscription(key, step);
    } catch {
      return undefined;
    }
  }

  /** Lets the program drop an outcome this page has saved. */
  private async release(key: TranscriptionKey, step: CarriedStep): Promise<void> {
    await this.host.deps.backend.releaseTranscription(key, step).catch(() => false);
  }

  /** Changes one record and waits until the whole list is saved with it. */
  private async saveChange(id: string, fn: (m: MeetingData) => MeetingData): Promise<void> {
    const list = this.host.updateMeetings((cur) => replaceMeeting(cur, id, fn));
    await this.host.saveMeetings(list);
  }

  /**
   * The page's own call, or its claim of the outcome, lost its answer with
   * the connection: the step is taken over from the program's table once
   * the page is heard there again. `text` stands as the failure should the
   * program no longer carry it.
   */
  private lostAnswer(id: string, step: CarriedStep, text?: string): void {
    const part = partOf(step);
    const carry = this.hold(id, part, "watching", part === "main" ? (step as Carry["step"]) : undefined);
    if (part === "main" && text !== undefined) carry.lost = text;
    void this.sweepTranscriptions();
  }

  async processAudio(id: string, audioPath: string, title: string, numSpeakers?: number, altDiarize?: boolean): Promise<void> {
    if (this.host.inFlight.has(id)) {
      console.log(`processAudio skipped (already in flight): ${id}`);
      return;
    }
    this.hold(id, "main", "own", "transcription");
    const b = this.host.deps.backend;
    const key = { meetingId: id };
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
        // An answer lost with the connection is no failure of the job,
        // which runs on; the program holds a failure too until it is claimed.
        const text = errorText(err);
        if (isDroppedTranscription(text)) return this.lostAnswer(id, "transcription", text);
        const claimed = await this.claim(key, "transcription");
        await this.transcriptionFailed(id, title, err, claimed === null ? null : key, claimed?.followUps);
        return;
      }
      // The program holds the outcome for whichever page claims it: another
      // page of this window may have taken it over already.
      const claimed = await this.claim(key, "transcription");
      if (claimed === null) {
        console.log(`processAudio: the transcription of ${id} was taken over by another page`);
        return;
      }
      const profilesSaved = !!claimed && "result" in claimed && claimed.profilesSaved === true;
      await this.afterTranscription(id, key, result, audioPath, title, altDiarize, profilesSaved);
    } catch (err) {
      await this.transcriptionFailed(id, title, err, key);
    } finally {
      this.letGoOwn(id, "main");
    }
  }

  /**
   * Everything after the transcription's answer, whichever page asked for it:
   * the speakers and their suggested names, the summary with its title and
   * notices, and the compression. `key` names the claimed transcription.
   */
  private async afterTranscription(
    id: string,
    key: TranscriptionKey,
    result: HeldTranscription,
    audioPath: string,
    title: string,
    altDiarize: boolean | undefined,
    profilesSaved: boolean,
  ): Promise<void> {
    const b = this.host.deps.backend;
    const record = this.host.find(id);
    // A page that went away before the summary began may have named and
    // saved the speakers of this very transcription already: they stand.
    const named = result.speakers.length > 0 && record?.transcriptPath === result.transcript_path && (record.participants?.length ?? 0) > 0;
    if (!named) this.host.footprint("transcribed");
    this.host.change(id, (m) => {
      const next = { ...m, transcribedLocally: result.transcribedLocally };
      delete next.pendingRetries;
      return next;
    });

    let speakerMapJson = "";
    let participantsText: string;
    if (result.speakers.length > 0) {
      this.host.change(id, (m) => {
        const next: MeetingData = { ...m, status: "identifying" };
        delete next.errorMessage;
        return next;
      });
      let names: Record<string, string> = {};
      if (named) {
        for (const p of record?.participants ?? []) if (p.suggestedName) names[p.id] = p.suggestedName;
      } else {
        for (const s of result.speakers) {
          const t = trimWhiteSpace(s.suggestedName ?? "");
          if (t) names[s.id] = t;
        }
        const previous = record?.previousVersion;
        if (altDiarize && result.embeddingsPath && previous?.embeddingsPath) {
          try {
            const labelMap = await b.mapSpeakerLabels(previous.embeddingsPath, result.embeddingsPath);
            const prevPeople = previous.participants ?? [];
            names = mergeSuggestedNames(names, carryOverNames(prevPeople, labelMap ?? {}), blockedCarryLabels(prevPeople, labelMap ?? {}));
          } catch (err) {
            console.error("話者名の引き継ぎに失敗 (新しいラベルのまま継続):", err);
          }
        }
        const participants = participantsFromSpeakers(result.speakers, names);
        await this.saveChange(id, (m) => {
          const next: MeetingData = { ...m, participants, transcriptPath: result.transcript_path };
          if (result.embeddingsPath) next.embeddingsPath = result.embeddingsPath;
          return next;
        });
      }
      speakerMapJson = Object.keys(names).length > 0 ? JSON.stringify(names) : "";
      participantsText = Object.values(names).filter(Boolean).join(", ");
      // Saved once per transcription: the program adds a meeting's samples
      // only once, and says so when a page before this one saved them.
      if (speakerMapJson && result.embeddingsPath && !profilesSaved) {
        try {
          await b.saveSpeakerProfiles(speakerMapJson, result.embeddingsPath, id);
        } catch (err) {
          console.error("声紋プロファイル保存エラー:", err);
        }
      }
    } else {
      participantsText = participantNames(this.host.find(id));
    }
    // The summary takes the transcription's place in the program; one
    // carried by its recording alone is let go of here.
    if ("audioPath" in key) await this.release(key, "transcription");
    await this.summarizeMeeting(id, result.transcript_path, speakerMapJson, audioPath, title, participantsText, "process");
  }

  // ---- steps the program carries ----

  /**
   * Takes over the steps the program carries for meetings of this window
   * that no call here waits for: one still running is watched (the meeting
   * in flight, so neither deleted nor queued, and carried on when it ends);
   * one ended, or claimed by a page that went away before it saved what it
   * took, is claimed and carried on from its outcome. Looks once more when
   * asked again while it looks.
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
    for (const row of rows) {
      const step = row.step ?? "transcription";
      const m = row.meetingId
        ? this.host.find(row.meetingId)
        : this.host.meetings.list.find((x) => !!x.audioPath && x.audioPath === row.audioPath && this.mayTakeOver(x, step, row));
      if (!m || !this.mayTakeOver(m, step, row)) continue;
      if (row.state === "running") this.watch(m.id, step);
      else claims.push(this.adopt(m.id, step, keyOf(row)));
    }
    // A part watched here that the program no longer carries was taken over
    // by another page: this one lets it go, and a lost answer stands as
    // what this page heard.
    for (const [id, carry] of [...this.carried]) {
      const m = this.host.find(id);
      for (const part of ["main", "title", "compression"] as const) {
        if (carry[part] !== "watching") continue;
        if (m && rows.some((r) => partOf(r.step ?? "transcription") === part && carriesMeeting(r, m))) continue;
        const { lost, step } = carry;
        this.letGo(id, part);
        if (part !== "main" || lost === undefined || !m) continue;
        if (step === "summary") this.host.change(id, (r) => ({ ...r, status: "done", summaryError: lost }));
        else this.host.change(id, (r) => ({ ...r, status: "error", errorMessage: lost }));
      }
    }
    await Promise.all(claims);
  }

  /**
   * Whether this page takes over a step of this meeting: one it watches, or
   * one no call here waits for. A transcription is taken over for a
   * meeting left processing, cancelled, or failed only by a lost answer, or
   * when a page that claimed it went away; the steps after it whatever the
   * meeting shows (what they bring is written once, however often).
   */
  private mayTakeOver(m: MeetingData, step: CarriedStep, row: TranscriptionRow): boolean {
    if (this.host.deleting.has(m.id)) return false;
    const part = partOf(step);
    const held = this.holdOf(m.id, part);
    if (held === "watching") return true;
    if (held) return false;
    if (part === "main" && this.host.inFlight.has(m.id)) return false;
    if (step !== "transcription" || row.state === "claimed") return true;
    const status = m.status ?? "";
    if (status === "transcribing" || status === "identifying" || status === "summarizing") return true;
    return status === "error" && (m.errorMessage === CANCELLED_MESSAGE || isDroppedTranscription(m.errorMessage));
  }

  private watch(id: string, step: CarriedStep): void {
    const part = partOf(step);
    this.hold(id, part, "watching", part === "main" ? (step as Carry["step"]) : undefined);
    // A lost answer was no failure: the step is running.
    const m = this.host.find(id);
    if (part === "main" && m && isDroppedTranscription(m.errorMessage, COMMAND_OF[step])) {
      this.host.change(id, (r) => {
        const next: MeetingData = { ...r, status: step === "summary" ? "summarizing" : "transcribing" };
        delete next.errorMessage;
        return next;
      });
    }
  }

  /** Claims an ended step's outcome and carries the meeting on from it. */
  private async adopt(id: string, step: CarriedStep, key: TranscriptionKey): Promise<void> {
    const part = partOf(step);
    this.hold(id, part, "claiming", part === "main" ? (step as Carry["step"]) : undefined);
    const claimed = await this.claim(key, step);
    if (claimed === undefined) {
      // Not heard (the connection dropped again): still held, looked for anew.
      this.hold(id, part, "watching");
      void this.sweepTranscriptions();
      return;
    }
    if (claimed === null) {
      // Another page took it over.
      this.letGo(id, part);
      return;
    }
    const carry = this.hold(id, part, "own");
    if (part === "main") delete carry.lost;
    void this.carryOn(id, step, key, claimed).finally(() => this.letGoOwn(id, part));
  }

  private async carryOn(id: string, step: CarriedStep, key: TranscriptionKey, claimed: ClaimedOutcomes[CarriedStep]): Promise<void> {
    const record = this.host.find(id);
    const title = record?.title ?? "";
    if (step === "summary") return this.takeSummary(id, claimed as ClaimedSummary, true);
    if (step === "title") return this.takeTitle(id, claimed as ClaimedTitle, true);
    if (step === "compression") return this.takeCompression(id, claimed as ClaimedCompression, true);
    const outcome = claimed as ClaimedTranscription;
    try {
      // A meeting failed only by a lost answer is being processed again; a
      // cancelled one goes on as its own run would, writing what it reaches.
      if (isDroppedTranscription(record?.errorMessage) || record?.status === "transcribing") {
        this.host.change(id, (m) => {
          const next: MeetingData = { ...m, status: "transcribing" };
          delete next.errorMessage;
          return next;
        });
      }
      if ("error" in outcome) return await this.transcriptionFailed(id, title, outcome.error, key, outcome.followUps);
      await this.afterTranscription(id, key, outcome.result, record?.audioPath ?? "", title, outcome.altDiarize, outcome.profilesSaved === true);
    } catch (err) {
      await this.transcriptionFailed(id, title, err, key, outcome.followUps);
    }
  }

  /**
   * A transcription's failure written into its meeting and saved, then what
   * it still owes (the desktop notice of a failure; the Slack notice of a
   * meeting given up at the pending cap; for a meeting from iCloud, its
   * give-up mark) started, each naming the meeting and its transcription and
   * none awaited, and only then the program's outcome (`key`, when claimed)
   * released. Those `begun` (the claim's follow-ups: a page gone before its
   * release began them) are left out; the program makes each once for the
   * outcome it holds, however many pages ask. The give-up list is this
   * page's own storage and holds an id once, so it is written every time.
   */
  private async transcriptionFailed(
    id: string,
    title: string,
    err: unknown,
    key: TranscriptionKey | null,
    begun: readonly string[] = [],
  ): Promise<void> {
    const b = this.host.deps.backend;
    const text = errorText(err);
    const cloudId = this.host.find(id)?.cloudRecordingId;
    if (isDroppedTranscription(text)) {
      // Only the answer was lost: the transcription runs on in the program.
      // The meeting stays transcribing and in flight, and is taken over from
      // the program once the page is heard there again.
      this.lostAnswer(id, "transcription", text);
      return;
    }
    let failure: TranscriptionFailure = "failed";
    if (isOfflinePending(err) || text.startsWith("OFFLINE_PENDING")) {
      let capReached = false;
      const list = this.host.updateMeetings((cur) =>
        replaceMeeting(cur, id, (m) => {
          const outcome = applyPendingRetry(m, this.host.deps.now());
          capReached = outcome.capReached;
          return outcome.meeting;
        }),
      );
      await this.host.saveMeetings(list);
      failure = capReached ? "capReached" : "pending";
    } else {
      await this.saveChange(id, (m) => ({ ...m, status: "error", errorMessage: text }));
    }
    if (cloudId && failure !== "pending") addCloudkitId(CLOUDKIT_GAVEUP_KEY, cloudId);
    for (const followUp of owedAfterFailure(failure, !!cloudId, begun)) {
      if (followUp === "finished") b.notifyMeetingFinished(title || "", "failed", 0, id, "transcription").catch(() => {});
      else if (followUp === "notice") b.sendNotification(PENDING_GAVE_UP_SLACK, "", title || null, id, "transcription").catch(() => {});
      else {
        const why = failure === "capReached" ? "gave up after pending cap" : "gave up";
        b.cloudkitLogReact(`${why} (manual retry only): ${id}`, id, "transcription").catch(() => {});
      }
    }
    if (key) await this.release(key, "transcription");
  }

  /**
   * The summary step: what follows it depends on `origin`, a meeting's whole
   * processing or a retry of the summary alone. The caller holds the
   * meeting in flight.
   */
  async summarizeMeeting(
    id: string,
    transcriptPath: string,
    speakerMapJson: string,
    audioPath: string,
    title: string,
    participants: string,
    origin: SummaryOrigin = "retry",
  ): Promise<void> {
    const b = this.host.deps.backend;
    const carry = this.carried.get(id);
    if (carry?.main) carry.step = "summary";
    // Saved before the summary is asked for: a page loaded meanwhile finds
    // the meeting summarizing, and the program carrying its summary.
    await this.saveChange(id, (m) => ({ ...m, status: "summarizing" }));
    let own: ClaimedSummary;
    try {
      const result = await b.summarizeTranscript(transcriptPath, speakerMapJson, participants || "", id, origin);
      own = { result, transcriptPath, origin };
    } catch (err) {
      const text = errorText(err);
      if (isDroppedTranscription(text, COMMAND_OF.summary)) return this.lostAnswer(id, "summary", text);
      own = { error: text, transcriptPath, origin };
    }
    const key = { meetingId: id };
    const claimed = await this.claim(key, "summary");
    // Not heard: the outcome stays in the program, claimed or not, and is taken from there.
    if (claimed === undefined) return this.lostAnswer(id, "summary", "error" in own ? own.error : undefined);
    if (claimed === null && "result" in own) {
      console.log(`summary of ${id} was taken over by another page`);
      return;
    }
    // A failure the program never took up (refused before it began) is
    // this page's alone; so is the transcription it would have let go of.
    if (claimed === null && origin === "process") await this.release(key, "transcription");
    await this.takeSummary(id, claimed ?? own, claimed !== null, title, audioPath);
  }

  /**
   * A summary's outcome written into its meeting and saved, then the
   * follow-ups it still owes started where the outcome says (the title and
   * the notices, and after a whole processing the compression), each naming
   * the meeting and none awaited, and only then the program's outcome
   * released when `held`; after that the footprint and the Notion export of
   * a whole processing. A follow-up the claim lists as begun is left out: a
   * page gone after it began it, whether before its release or after the
   * release reached the program, leaves nothing owed twice and nothing lost
   * (the program makes each named follow-up once for the summary it holds).
   */
  private async takeSummary(id: string, outcome: ClaimedSummary, held: boolean, ownTitle?: string, ownAudioPath?: string): Promise<void> {
    const b = this.host.deps.backend;
    const key = { meetingId: id };
    const record = this.host.find(id);
    if (!record) {
      if (held) await this.release(key, "summary");
      return;
    }
    const title = ownTitle ?? record.title ?? "";
    const audioPath = ownAudioPath ?? record.audioPath ?? "";
    const transcriptPath = outcome.transcriptPath || record.transcriptPath;
    if ("result" in outcome) {
      const result = outcome.result;
      await this.saveChange(id, (m) => {
        const next: MeetingData = { ...m, status: "done", summaryMarkdown: result.summary, summaryPath: result.summary_path };
        if (transcriptPath) next.transcriptPath = transcriptPath;
        delete next.summaryError;
        return next;
      });
    } else {
      const error = outcome.error;
      await this.saveChange(id, (m) => {
        const next: MeetingData = { ...m, status: "done", summaryError: error };
        if (transcriptPath) next.transcriptPath = transcriptPath;
        return next;
      });
    }

    const begun = new Set(outcome.followUps ?? []);
    const owed = (followUp: SummaryFollowUp) => !begun.has(followUp);
    if ("result" in outcome) {
      const summary = outcome.result.summary;
      if (owed("title")) this.autoTitle(id, summary);
      if (owed("notice")) b.sendNotification(summary, audioPath, title || "", id).catch(() => {});
      if (owed("finished")) b.notifyMeetingFinished(title || "", "done", parseActionItems(summary).items.length, id).catch(() => {});
    } else if (owed("finished")) {
      b.notifyMeetingFinished(title || "", "summary_failed", 0, id).catch(() => {});
    }
    if (outcome.origin !== "retry" && owed("compression")) this.compress(id, audioPath);
    if (held) await this.release(key, "summary");

    if (outcome.origin !== "retry") {
      this.host.footprint("summary_applied");
      this.host.deps.scheduleNotionAutoExport(id);
    }
  }

  /** The automatic title of a meeting whose title is still a default one, carried by the program. */
  private autoTitle(id: string, summary: string): void {
    if (!shouldAutoTitle(this.host.find(id), summary) || this.holdOf(id, "title")) return;
    this.hold(id, "title", "own");
    void this.ownStep(id, "title", this.host.deps.backend.generateMeetingTitle(summary, id), (result): ClaimedTitle => ({ result }), (error) => ({ error }), (outcome, held) =>
      this.takeTitle(id, outcome, held),
    );
  }

  /** The compression of a finished meeting's recording, carried by the program. */
  private compress(id: string, audioPath: string): void {
    if (!audioPath || this.holdOf(id, "compression")) return;
    this.hold(id, "compression", "own");
    void this.ownStep(
      id,
      "compression",
      this.host.deps.backend.compressFinishedAudio(audioPath, id),
      (result): ClaimedCompression => ({ result, audioPath }),
      (error) => ({ error, audioPath }),
      (outcome, held) => this.takeCompression(id, outcome, held),
    );
  }

  /**
   * The answer of this page's own call of a step after the summary, handed
   * over as an adopted one is: claimed, written, saved, released. A lost
   * answer leaves it to the program; an outcome another page claimed first
   * is that page's.
   */
  private async ownStep<S extends "title" | "compression", R>(
    id: string,
    step: S,
    call: Promise<R>,
    answered: (result: R) => ClaimedOutcomes[S],
    failed: (error: string) => ClaimedOutcomes[S],
    take: (outcome: ClaimedOutcomes[S], held: boolean) => Promise<void>,
  ): Promise<void> {
    try {
      let own: ClaimedOutcomes[S];
      try {
        own = answered(await call);
      } catch (err) {
        const text = errorText(err);
        if (isDroppedTranscription(text, COMMAND_OF[step])) return this.lostAnswer(id, step, text);
        own = failed(text);
      }
      const claimed = await this.claim({ meetingId: id }, step);
      if (claimed === undefined) return this.lostAnswer(id, step);
      if (claimed === null && "result" in own) return;
      await take(claimed ?? own, claimed !== null);
    } finally {
      this.letGoOwn(id, step);
    }
  }

  private async takeTitle(id: string, outcome: ClaimedTitle, held: boolean): Promise<void> {
    const generated = "result" in outcome ? outcome.result : null;
    this.host.footprint("auto_title", { ok: !!generated });
    let changed = false;
    if (generated) {
      const before = this.host.find(id)?.title;
      const list = this.host.updateMeetings((cur) => applyAutoTitle(cur, id, generated));
      const after = list.find((m) => m.id === id);
      changed = !!after && after.title !== before;
      if (changed) {
        const stamped = this.host.updateMeetings((cur) => replaceMeeting(cur, id, (m) => ({ ...m, transcriptUpdatedAt: this.host.deps.now() })));
        await this.host.saveMeetings(stamped);
      }
    }
    if (held) await this.release({ meetingId: id }, "title");
    if (changed) this.host.deps.scheduleNotionAutoExport(id);
  }

  private async takeCompression(id: string, outcome: ClaimedCompression, held: boolean): Promise<void> {
    const path = "result" in outcome ? outcome.result : null;
    const record = this.host.find(id);
    // Written once, and only over the recording that was compressed.
    const applies = !!path && !!record && record.audioPath !== path && (!outcome.audioPath || record.audioPath === outcome.audioPath);
    if (applies) await this.saveChange(id, (m) => ({ ...m, audioPath: path! }));
    if (held) await this.release({ meetingId: id }, "compression");
    if (applies) this.host.footprint("audio_compressed");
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
      const summarizing = this.host.retriedSummary.has(id) || this.carried.get(id)?.step === "summary";
      const status = summarizing ? "summarizing" : "transcribing";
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
      this.hold(id, "main", "own", "summary");
      this.host.retriedSummary.add(id);
      try {
        await this.summarizeMeeting(id, current.transcriptPath, "", current.audioPath ?? "", current.title ?? "", participantNames(current), "retry");
      } finally {
        this.host.retriedSummary.delete(id);
        this.letGoOwn(id, "main");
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
