import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CLOUDKIT_GAVEUP_KEY, IPHONE_AWAITING_MESSAGE, readCloudkitIds } from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";
import type { ClaimedTranscription, HeldTranscription, TranscribeArgs, TranscribeResult, TranscriptionRow } from "../api/processing";
import type { FinishKind, FollowedStep } from "../api/lifecycle";
import { defaultDeps, DELETE_REFUSED_TEXT, LifecycleController, PENDING_GAVE_UP_SLACK, type Backend, type LifecycleDeps } from "./controller";
import {
  applyPendingRetry,
  INTERRUPTED_MESSAGE,
  owedAfterFailure,
  PENDING_CAP_MESSAGE,
  repairMeetings,
  routeMainArea,
  takeViewUpdate,
  uniqueMsId,
} from "./rules";
import { completeOnboarding, dialogsAtStart, type KeyStore } from "./startup";
import { CoalescingSaver, ListStore } from "./store";

const m = (over: Partial<MeetingData>): MeetingData => ({ id: "1", title: "t", ...over });

describe("start-up repair", () => {
  test.each([
    ["recording", { status: "recording" }, { status: "error", errorMessage: INTERRUPTED_MESSAGE }],
    ["transcribing with audio", { status: "transcribing", audioPath: "/a.wav", nextRetryAt: 5, pendingRetries: 2 }, { status: "pending", pendingRetries: 2, nextRetryAt: undefined }],
    ["transcribing without audio", { status: "transcribing" }, { status: "error", errorMessage: INTERRUPTED_MESSAGE }],
    ["identifying", { status: "identifying", audioPath: "/a.wav" }, { status: "error", errorMessage: INTERRUPTED_MESSAGE }],
    ["summarizing keeps its own error", { status: "summarizing", errorMessage: "own", pendingRetries: 1 }, { status: "error", errorMessage: "own", pendingRetries: undefined }],
    ["pending stays", { status: "pending", audioPath: "/a.wav", nextRetryAt: 9 }, { status: "pending", nextRetryAt: 9 }],
    ["done stays", { status: "done" }, { status: "done" }],
    ["error stays", { status: "error", errorMessage: "x" }, { status: "error", errorMessage: "x" }],
    ["iphone transcribing awaits", { status: "transcribing", source: "iphone", cloudRecordingId: "c1", audioPath: "/a" }, { status: "error", errorMessage: IPHONE_AWAITING_MESSAGE }],
  ] as const)("%s", (_name, before, after) => {
    const { meetings } = repairMeetings([m(before as Partial<MeetingData>)]);
    for (const [key, value] of Object.entries(after)) expect(meetings[0][key as keyof MeetingData]).toEqual(value);
  });

  test.each([
    ["a running recording keeps the newest record that is recording", true, ["recording", "error", "pending"]],
    ["without one every record that was recording was interrupted", false, ["error", "error", "pending"]],
  ] as const)("%s", (_name, runs, after) => {
    const { meetings } = repairMeetings(
      [m({ id: "new", status: "recording" }), m({ id: "old", status: "recording" }), m({ id: "p", status: "transcribing", audioPath: "/a.wav" })],
      runs,
    );
    expect(meetings.map((x) => x.status)).toEqual(after);
  });

  test.each([
    ["its meeting's", [{ meetingId: "m", audioPath: "/other.wav", state: "running" }], "transcribing"],
    ["ended, waiting to be claimed", [{ meetingId: "m", audioPath: "/a.wav", state: "ended" }], "transcribing"],
    ["its recording's, for a call that named no meeting", [{ audioPath: "/a.wav", state: "running" }], "transcribing"],
    ["another meeting's of the same recording", [{ meetingId: "x", audioPath: "/a.wav", state: "running" }], "pending"],
    ["none", [], "pending"],
  ] as const)("a meeting left transcribing whose transcription the program carries stays: %s", (_name, rows, status) => {
    const r = repairMeetings([m({ id: "m", status: "transcribing", audioPath: "/a.wav" })], false, rows);
    expect(r.meetings[0].status).toBe(status);
    expect(r.changed).toBe(status !== "transcribing");
  });

  test.each([
    ["identifying, its transcription claimed by a page gone before it saved", "identifying", { step: "transcription", state: "claimed" }],
    ["summarizing, its summary running", "summarizing", { step: "summary", state: "running" }],
    ["summarizing, its summary ended", "summarizing", { step: "summary", state: "ended", origin: "retry" }],
    ["summarizing, its transcription not yet let go of", "summarizing", { step: "transcription", state: "claimed" }],
    ["identifying, from an older program's row", "identifying", { state: "ended" }],
  ] as const)("a meeting whose step the program carries stays as it is: %s", (_name, status, row) => {
    const rows = [{ meetingId: "m", audioPath: "", ...row }];
    const before = m({ id: "m", status, audioPath: "/a.wav", transcriptPath: "/t.txt" });
    const r = repairMeetings([before, m({ id: "other", status })], false, rows);
    expect(r.meetings[0]).toBe(before);
    // Another meeting, which the program does not carry, is repaired as after a restart.
    expect(r.meetings[1]).toMatchObject({ status: "error", errorMessage: INTERRUPTED_MESSAGE });
    expect(repairMeetings([before], false, rows).changed).toBe(false);
  });

  test.each(["identifying", "summarizing"] as const)("%s with nothing carried (a restart) is interrupted as always", (status) => {
    const rows = [{ meetingId: "x", audioPath: "/a.wav", state: "running" as const, step: "summary" as const }];
    const { meetings, changed } = repairMeetings([m({ id: "m", status, audioPath: "/a.wav", transcriptPath: "/t.txt", pendingRetries: 1 })], false, rows);
    expect(meetings[0]).toMatchObject({ status: "error", errorMessage: INTERRUPTED_MESSAGE });
    expect(meetings[0].pendingRetries).toBeUndefined();
    expect(changed).toBe(true);
  });

  test("an iPhone record given up at start is listed unless it was transcribing; unchanged lists are not saved", () => {
    const r = repairMeetings([
      m({ id: "a", status: "pending", source: "iphone", cloudRecordingId: "ca" }),
      m({ id: "b", status: "transcribing", source: "iphone", cloudRecordingId: "cb" }),
    ]);
    expect(r.gaveUp).toEqual(["ca"]);
    expect(r.changed).toBe(true);
    expect(repairMeetings([m({ status: "done" })]).changed).toBe(false);
  });
});

describe("lists and saves", () => {
  test("an update made inside an updater is applied after it, in order, with one publish", () => {
    const store = new ListStore<number>([1]);
    const published: number[][] = [];
    store.subscribe((l) => published.push(l));
    const returned = store.update((cur) => {
      const seen = store.update((inner) => [...inner, 3]);
      expect(seen).toEqual([1]);
      store.update((inner) => [...inner, 4]);
      return [...cur, 2];
    });
    expect(returned).toEqual([1, 2, 3, 4]);
    expect(store.list).toEqual([1, 2, 3, 4]);
    expect(published).toEqual([[1, 2, 3, 4]]);
  });

  test("one write per key in flight; waiting contents collapse to the latest", async () => {
    const written: string[] = [];
    const gates: (() => void)[] = [];
    const saver = new CoalescingSaver<string>(async (key, content) => {
      written.push(`${key}:${content}`);
      await new Promise<void>((r) => gates.push(r));
    });
    void saver.save("m", "A");
    void saver.save("m", "B");
    void saver.save("m", "C");
    void saver.save("f", "X");
    expect(written).toEqual(["m:A", "f:X"]);
    // Once A's write ends, C's begins; the key's writing ending instead
    // means C will never be written.
    let mEnded = false;
    void saver.idle("m").then(() => (mEnded = true));
    gates.shift()!();
    await vi.waitUntil(() => written.length === 3 || mEnded, { timeout: 60_000 });
    expect(written).toEqual(["m:A", "f:X", "m:C"]);
    gates.splice(0).forEach((g) => g());
    await saver.idle("m");
    void saver.save("m", "D");
    expect(written.at(-1)).toBe("m:D");
  });

  test("a failed write is logged and the next content is still written", async () => {
    const written: string[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    const saver = new CoalescingSaver<string>(async (_k, c) => {
      written.push(c);
      if (c === "A") throw new Error("disk");
    });
    const first = saver.save("m", "A");
    void saver.save("m", "B");
    await first;
    expect(written).toEqual(["A", "B"]);
  });

  test("ids made in the same millisecond are bumped until unused", () => {
    expect(uniqueMsId(1000, ["1000", "1001"])).toBe("1002");
    expect(uniqueMsId(1000, ["folder-1000"], "folder-")).toBe("folder-1001");
    expect(uniqueMsId(1000, [])).toBe("1000");
  });

  test("a view's change keeps the recording and stamps visible changes", () => {
    const stored = m({ audioPath: "/a.wav", audioLayout: "L", notes: "x" });
    const r = takeViewUpdate(stored, { ...stored, audioPath: "/evil", notes: "y" }, 77);
    expect(r.meeting.audioPath).toBe("/a.wav");
    expect(r.meeting.transcriptUpdatedAt).toBe(77);
    expect(r.visible).toBe(true);
    expect(takeViewUpdate(stored, { ...stored }, 77).visible).toBe(false);
  });

  test.each([
    [{ view: "settings" }, "settings"],
    [{ selectedMeetingId: "1" }, "detail"],
    [{ view: "dictation" }, "list"],
    [{ view: "dictation", dictationAvailable: true }, "dictation"],
    [{ selectedFolderId: "f" }, "folder"],
    [{ selectedFolderId: "gone" }, "list"],
    [{ meetingCount: 0 }, "import"],
    [{ meetingCount: 0, loadFailed: true }, "list"],
  ] as const)("route %j → %s", (over, area) => {
    const base = { view: "home" as const, selectedMeetingId: null, selectedFolderId: null, folders: [{ id: "f", name: "F" }], meetingCount: 2, dictationAvailable: false };
    expect(routeMainArea({ ...base, ...(over as object) })).toBe(area);
  });
});

type Row = TranscriptionRow & { outcome?: Record<string, unknown>; page?: string; followUps?: string[] };
type Key = { meetingId?: string; audioPath?: string };

/** The transport's text for a call whose answer was lost with the page's connection. */
const lostAnswer = (command: string) => `${command}: the backend cannot be reached (the connection closed (1006))`;

/**
 * The program's side of the steps it carries for the main window: its table
 * (running; ended with the outcome held; claimed by a page until that page
 * releases it), the end event, the voiceprints added once per held
 * transcription, and a summary's follow-ups made once each: a follow-up
 * naming a meeting whose summary is held (or was released, until its next
 * summary begins) is marked as it arrives, and answered null, doing nothing,
 * when it was marked before. What follows a failed transcription is marked
 * the same way on that transcription's outcome (kept past its release when
 * any was marked, until the meeting's next transcription or summary begins).
 * Each page reaches it through `around`.
 */
function carriedSteps(rows: Row[] = []) {
  const table: Row[] = rows.map((r) => ({ ...r }));
  /** The follow-ups begun for a meeting's released summary. */
  const released = new Map<string, string[]>();
  /** The follow-ups begun for a meeting's released transcription, when any were. */
  const releasedTranscriptions = new Map<string, string[]>();
  /**
   * The follow-ups the program made: "notice m", "finished m", "title m", "compression m" (no meeting: "notice");
   * a transcription's "finished m transcription", "notice m transcription", "gaveUp m transcription".
   */
  const made: string[] = [];
  const ended = new Set<() => void>();
  const tell = () => [...ended].forEach((h) => h());
  const stepOf = (r: Row) => r.step ?? "transcription";
  const matches = (r: Row, key: Key, step: string) =>
    stepOf(r) === step && (key.meetingId ? r.meetingId === key.meetingId : !r.meetingId && r.audioPath === key.audioPath);
  /** The voiceprint saves that added samples: [meetingId, embeddingsPath]. */
  const profilesAdded: [string, string][] = [];

  /** The marks of the meeting's outcome of `step`: held (ended or claimed) or released; none while it runs or without one. */
  function marksOf(meetingId: string, step: "summary" | "transcription"): string[] | undefined {
    const row = table.find((r) => matches(r, { meetingId }, step) && r.state !== "running");
    if (row) return (row.followUps ??= []);
    return (step === "summary" ? released : releasedTranscriptions).get(meetingId);
  }

  /** A follow-up of the summary (or of the transcription `step` names) as the program dispatches it: marked, or answered null when it was begun already. */
  async function followUp<R>(name: string, meetingId: string | undefined, run: () => Promise<R>, step: string = "summary"): Promise<R | null> {
    const of = step === "transcription" ? "transcription" : "summary";
    const marks = meetingId ? marksOf(meetingId, of) : undefined;
    if (marks?.includes(name)) return null;
    marks?.push(name);
    made.push(meetingId ? `${name} ${meetingId}${of === "transcription" ? " transcription" : ""}` : name);
    return run();
  }

  function carry<R>(step: CarriedStepName, key: Key, call: () => Promise<R>, held: (r: R) => object, failed: (text: string) => object, command: string) {
    if (!key.meetingId && step !== "transcription") return call();
    if (step === "summary") released.delete(key.meetingId!);
    if (key.meetingId && (step === "summary" || step === "transcription")) releasedTranscriptions.delete(key.meetingId);
    // A new run takes its key's place; a summary lets go of its meeting's transcription.
    for (let i = table.length - 1; i >= 0; i -= 1) {
      const r = table[i];
      if (matches(r, key, step) || (step === "summary" && matches(r, key, "transcription") && r.state !== "running")) table.splice(i, 1);
    }
    const row: Row = { step, audioPath: key.audioPath ?? "", state: "running" };
    if (key.meetingId) row.meetingId = key.meetingId;
    table.push(row);
    return call().then(
      (r) => {
        Object.assign(row, { state: "ended", outcome: held(r) });
        tell();
        return r;
      },
      (err) => {
        if (String(err) !== lostAnswer(command)) {
          Object.assign(row, { state: "ended", outcome: failed(String(err)) });
          tell();
        }
        throw err;
      },
    );
  }

  /** The program's commands as page `page` reaches them, around the answers `own` gives. */
  function around(page: string, own: Backend, record: (name: string) => void): Partial<Backend> {
    const heldTranscription = ({ transcript: _t, ...rest }: TranscribeResult) => rest;
    return {
      transcribeOnly: vi.fn((args: TranscribeArgs) =>
        carry("transcription", { meetingId: args.meetingId ?? undefined, audioPath: args.audioPath }, () => own.transcribeOnly(args),
          (r) => ({ result: heldTranscription(r), altDiarize: !!args.altDiarize }), (error) => ({ error }), "transcribe_only"),
      ) as never,
      summarizeTranscript: vi.fn((transcriptPath: string, map: string, people: string, meetingId?: string, origin?: string) =>
        carry("summary", { meetingId }, () => own.summarizeTranscript(transcriptPath, map, people, meetingId, origin as never),
          (result) => ({ result, transcriptPath, origin }), (error) => ({ error, transcriptPath, origin }), "summarize_transcript"),
      ) as never,
      generateMeetingTitle: vi.fn((summary: string, meetingId?: string) =>
        followUp("title", meetingId, () =>
          carry("title", { meetingId }, () => own.generateMeetingTitle(summary, meetingId), (result) => ({ result }), (error) => ({ error }), "generate_meeting_title"),
        ),
      ) as never,
      compressFinishedAudio: vi.fn((audioPath: string, meetingId?: string) =>
        followUp("compression", meetingId, () =>
          carry("compression", { meetingId }, () => own.compressFinishedAudio(audioPath, meetingId),
            (result) => ({ result, audioPath }), (error) => ({ error, audioPath }), "compress_finished_audio"),
        ),
      ) as never,
      sendNotification: vi.fn((summary: string, audioPath: string, title: string | null, meetingId?: string, step?: FollowedStep) =>
        followUp("notice", meetingId, () => own.sendNotification(summary, audioPath, title, meetingId, step), step),
      ) as never,
      notifyMeetingFinished: vi.fn((title: string, kind: FinishKind, actionItems: number, meetingId?: string, step?: FollowedStep) =>
        followUp("finished", meetingId, () => own.notifyMeetingFinished(title, kind, actionItems, meetingId, step), step),
      ) as never,
      cloudkitLogReact: vi.fn((msg: string, meetingId?: string, step?: FollowedStep) =>
        followUp("gaveUp", meetingId, () => own.cloudkitLogReact(msg, meetingId, step), step),
      ) as never,
      saveSpeakerProfiles: vi.fn(async (map: string, embeddingsPath: string, meetingId?: string) => {
        const row = meetingId ? table.find((r) => matches(r, { meetingId }, "transcription") && r.state !== "running") : undefined;
        const outcome = row?.outcome as { result?: { embeddingsPath?: string }; profilesSaved?: boolean } | undefined;
        const again = !!outcome?.profilesSaved && outcome.result?.embeddingsPath === embeddingsPath;
        await own.saveSpeakerProfiles(map, embeddingsPath, meetingId);
        if (!again) profilesAdded.push([meetingId ?? "", embeddingsPath]);
        if (outcome) outcome.profilesSaved = true;
      }) as never,
      listTranscriptions: vi.fn(async () => {
        record("list_transcriptions");
        return table.map(({ outcome: _o, page: _p, followUps: _f, ...row }) => row);
      }) as never,
      claimTranscription: vi.fn(async (key: Key, step = "transcription") => {
        record("claim_transcription");
        const row = table.find((r) => matches(r, key, step) && r.state !== "running");
        if (!row) return null;
        Object.assign(row, { state: "claimed", page });
        if (step === "summary") return { step, ...row.outcome, followUps: [...(row.followUps ?? [])] };
        if (step === "transcription" && row.followUps?.length) return { step, ...row.outcome, followUps: [...row.followUps] };
        return { step, ...row.outcome };
      }) as never,
      releaseTranscription: vi.fn(async (key: Key, step = "transcription") => {
        record("release_transcription");
        const i = table.findIndex((r) => matches(r, key, step) && r.state === "claimed" && r.page === page);
        if (i < 0) return false;
        const [row] = table.splice(i, 1);
        if (step === "summary") released.set(row.meetingId!, row.followUps ?? []);
        if (step === "transcription" && row.meetingId && row.followUps?.length) releasedTranscriptions.set(row.meetingId, row.followUps);
        return true;
      }) as never,
      onTranscriptionEnded: vi.fn(async (handler: () => void) => {
        ended.add(handler);
        return () => ended.delete(handler);
      }) as never,
    };
  }

  return {
    table,
    released,
    releasedTranscriptions,
    made,
    profilesAdded,
    around,
    tell,
    /** Ends the running transcription of a meeting as the program would. */
    end(meetingId: string, outcome: ClaimedTranscription) {
      Object.assign(table.find((r) => r.meetingId === meetingId && stepOf(r) === "transcription")!, { state: "ended", outcome });
      tell();
    },
  };
}
type CarriedStepName = "transcription" | "summary" | "title" | "compression";
type Program = ReturnType<typeof carriedSteps>;

// A backend of plain functions that records the order of calls, in front of
// a program that carries the steps (`program`, its own unless given) for
// page `page`. `over` replaces the page's answers, or the program's commands.
function fakeBackend(over: Partial<Backend> = {}, program: Program = carriedSteps(), page = "page-1") {
  const calls: string[] = [];
  const rec = <T>(name: string, value: T) => vi.fn(async (..._args: unknown[]) => {
    calls.push(name);
    return value;
  });
  const answers = {
    loadMeetings: rec("load_meetings", [] as MeetingData[]),
    saveMeetings: rec("save_meetings", undefined),
    loadFolders: rec("load_folders", []),
    saveFolders: rec("save_folders", undefined),
    saveTranscript: rec("save_transcript", undefined),
    saveSummary: rec("save_summary", undefined),
    loadSettings: rec("load_settings", {}),
    saveSettings: rec("save_settings", undefined),
    cleanupOldAudio: rec("cleanup_old_audio", { deleted_count: 0, freed_bytes: 0 }),
    getDataDir: rec("get_data_dir", "/d"),
    setProcessingCount: rec("set_processing_count", undefined),
    deleteMeetingFiles: rec("delete_meeting_files", 1),
    deleteCaptureFiles: rec("delete_capture_files", 0),
    recoverRecording: rec("recover_recording", "/r.wav"),
    recordingSpoolExists: rec("recording_spool_exists", false),
    fileExists: rec("file_exists", true),
    wasMicRestartLaunch: rec("was_mic_restart_launch", false),
    recordAppEvent: rec("record_app_event", undefined),
    mapSpeakerLabels: rec("map_speaker_labels", {}),
    saveSpeakerProfiles: rec("save_speaker_profiles", undefined),
    summarizeTranscript: rec("summarize_transcript", { summary: "## 要約\n本文\n## アクションアイテム\n- [ ] **田中** 資料を送る", summary_path: "/s.md" }),
    generateMeetingTitle: rec("generate_meeting_title", null),
    sendNotification: rec("send_notification", undefined),
    notifyMeetingFinished: rec("notify_meeting_finished", undefined),
    cloudkitLogReact: rec("cloudkit_log_react", undefined),
    compressFinishedAudio: rec("compress_finished_audio", "/a.flac"),
    transcribeOnly: rec("transcribe_only", {
      transcript: "x",
      transcript_path: "/t.txt",
      speakers: [{ id: "SPEAKER_00", sample: "", suggestedName: " 田中 " }, { id: "SPEAKER_01", sample: "" }],
      embeddingsPath: "/e.json",
      transcribedLocally: false,
    }),
    checkProcessingOnline: rec("check_processing_online", true),
    ...over,
  } as unknown as Backend;
  const carried = program.around(page, answers, (name) => calls.push(name));
  const programCommands = ["listTranscriptions", "claimTranscription", "releaseTranscription", "onTranscriptionEnded"] as const;
  for (const name of programCommands) if (name in over) delete carried[name];
  const backend = { ...answers, ...carried } as Backend;
  return { backend, calls, program };
}

/**
 * The calls a page under test has made to its backend and its other
 * dependencies (questions, messages, sleeps), and how many of them are not
 * answered yet. Nothing but those answers moves such a page: once every call
 * is answered and none was made between two looks a timer's turn apart (so
 * that what the last answers set going has run), it has nothing left to do.
 */
class PageCalls {
  made = 0;
  unanswered = 0;

  /** `target` whose functions are counted while the promise each answers with is pending. */
  watch<T extends object>(target: T): T {
    return new Proxy(target, {
      get: (t, key) => {
        const value: unknown = Reflect.get(t, key);
        if (typeof value !== "function") return value;
        return (...args: unknown[]) => {
          const answer: unknown = value.apply(t, args);
          if (!(answer instanceof Promise)) return answer;
          this.made += 1;
          this.unanswered += 1;
          return answer.finally(() => {
            this.unanswered -= 1;
          });
        };
      },
    });
  }
}

/**
 * A page made with `defaultDeps(over)`, its calls counted, and `until`,
 * which waits until `check` passes but fails with the check's own failure as
 * soon as the page has nothing left to do: what it waits for can then never
 * come, and the test ends at once instead of when the wait runs out.
 */
function pageUnderTest(over: Partial<LifecycleDeps> = {}) {
  const calls = new PageCalls();
  const deps = defaultDeps(over);
  const ctl = new LifecycleController(calls.watch({ ...deps, backend: calls.watch(deps.backend) }));
  const until = async (check: () => void) => {
    let idleAt = -1;
    await vi.waitUntil(
      () => {
        try {
          check();
          return true;
        } catch {
          const idle = calls.unanswered === 0 ? calls.made : -1;
          const settled = idle >= 0 && idle === idleAt;
          idleAt = idle;
          return settled;
        }
      },
      { timeout: 60_000 },
    );
    try {
      check();
    } catch (err) {
      if (err instanceof Error) err.message += "\n(the page's calls were all answered and it had nothing left to do)";
      throw err;
    }
  };
  return { ctl, until };
}

describe("processing", () => {
  test("a run goes through every stage and ends done with the compressed path", async () => {
    const { backend, calls } = fakeBackend();
    const { ctl, until } = pageUnderTest({ backend, now: () => 5000 });
    const { id, done } = ctl.importAudioFile("/x/会議.wav");
    expect(ctl.find(id)).toMatchObject({ title: "会議", status: "transcribing", duration: "" });
    await done;
    await until(() => expect(ctl.find(id)?.audioPath).toBe("/a.flac"));
    const record = ctl.find(id)!;
    expect(record).toMatchObject({ status: "done", summaryPath: "/s.md", transcriptPath: "/t.txt", embeddingsPath: "/e.json" });
    expect(record.participants).toEqual([
      { id: "SPEAKER_00", originalName: "SPEAKER_00", name: "田中", suggestedName: "田中" },
      { id: "SPEAKER_01", originalName: "SPEAKER_01", name: "SPEAKER_01" },
    ]);
    const order = ["transcribe_only", "save_speaker_profiles", "summarize_transcript", "compress_finished_audio"];
    expect(calls.filter((c) => order.includes(c))).toEqual(order);
    expect(backend.saveSpeakerProfiles).toHaveBeenCalledWith(JSON.stringify({ SPEAKER_00: "田中" }), "/e.json", id);
    expect(backend.notifyMeetingFinished).toHaveBeenCalledWith("会議", "done", 1, id);
    expect(ctl.inFlight.size).toBe(0);
  });

  test("a summary failure ends done with summaryError; another failure ends in error; marks are cleared", async () => {
    const { backend } = fakeBackend({ summarizeTranscript: vi.fn(async () => Promise.reject("要約失敗")) as never });
    const ctl = new LifecycleController(defaultDeps({ backend }));
    const a = ctl.importAudioFile("/a.wav");
    await a.done;
    expect(ctl.find(a.id)).toMatchObject({ status: "done", summaryError: "要約失敗", transcriptPath: "/t.txt" });
    expect(backend.notifyMeetingFinished).toHaveBeenCalledWith("a", "summary_failed", 0, a.id);

    const broken = fakeBackend({ transcribeOnly: vi.fn(async () => Promise.reject(new Error("壊れた"))) as never });
    const ctl2 = new LifecycleController(defaultDeps({ backend: broken.backend }));
    const b = ctl2.importAudioFile("/b.wav");
    await b.done;
    expect(ctl2.find(b.id)).toMatchObject({ status: "error", errorMessage: "壊れた" });
    // Its failed transcription's follow-up, not a summary's.
    expect(broken.backend.notifyMeetingFinished).toHaveBeenCalledWith("b", "failed", 0, b.id, "transcription");
    expect(ctl2.inFlight.has(b.id)).toBe(false);
  });

  test("delete is refused while processing and then removes only this meeting's files", async () => {
    let finish!: () => void;
    const { backend } = fakeBackend({
      transcribeOnly: vi.fn(() => new Promise((_r, reject) => (finish = () => reject(new Error("x"))))) as never,
    });
    const message = vi.fn(async () => {});
    const ctl = new LifecycleController(defaultDeps({ backend, message }));
    ctl.updateMeetings([m({ id: "other", audioPath: "/shared.wav", status: "done" })]);
    const { id, done } = ctl.importAudioFile("/mine.wav");
    expect(await ctl.deleteMeeting(id)).toBe(false);
    expect(message).toHaveBeenCalledWith(DELETE_REFUSED_TEXT, { title: "削除できません", kind: "info" });
    expect(backend.deleteMeetingFiles).not.toHaveBeenCalled();
    finish();
    await done;
    expect(await ctl.deleteMeeting(id)).toBe(true);
    expect(backend.deleteMeetingFiles).toHaveBeenCalledWith(["/mine.wav"], ["/shared.wav"]);
    expect(ctl.meetings.list.map((x) => x.id)).toEqual(["other"]);
  });
});

describe("transcriptions the program carries", () => {
  const DROPPED = "transcribe_only: the backend cannot be reached (the connection closed (1006))";
  const held: HeldTranscription = {
    transcript_path: "/held.txt",
    speakers: [{ id: "SPEAKER_00", sample: "", suggestedName: "田中" }],
    embeddingsPath: "/held.json",
    transcribedLocally: false,
  };
  // The program's side, with its table's first rows and the answer of a
  // transcription that enters its own run there (ended, or left running).
  function program(rows: Row[] = [], transcribe: (args: TranscribeArgs) => Promise<TranscribeResult> = async () => ({ ...held, transcript: "x", transcript_path: "/own.txt" })) {
    return Object.assign(carriedSteps(rows), { over: { transcribeOnly: vi.fn(transcribe) } as Partial<Backend> });
  }

  async function loaded(meetings: MeetingData[], p: ReturnType<typeof program>, deps: Partial<LifecycleDeps> = {}) {
    const { backend } = fakeBackend({ ...p.over, loadMeetings: vi.fn(async () => meetings) as never }, p);
    const { ctl, until } = pageUnderTest({ backend, ...deps });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    return { ctl, backend, until };
  }

  test.each([
    ["a result, for a meeting left transcribing", { status: "transcribing" }, { result: held, altDiarize: false }, { status: "done", transcriptPath: "/held.txt", embeddingsPath: "/held.json", summaryPath: "/s.md" }],
    ["a result, for a meeting whose answer was lost with its connection", { status: "error", errorMessage: DROPPED }, { result: held, altDiarize: false }, { status: "done", transcriptPath: "/held.txt" }],
    ["a result, for a meeting cancelled while it ran", { status: "error", errorMessage: "キャンセルしました" }, { result: held, altDiarize: false }, { status: "done", transcriptPath: "/held.txt", summaryPath: "/s.md" }],
    ["a failure", { status: "transcribing" }, { error: "壊れた" }, { status: "error", errorMessage: "壊れた" }],
    ["the service out of reach", { status: "transcribing" }, { error: "OFFLINE_PENDING" }, { status: "pending", pendingRetries: 1 }],
  ] as const)("an ended transcription is taken over at load: %s", async (_name, before, outcome, after) => {
    const p = program([{ meetingId: "m", audioPath: "/a.wav", state: "ended", outcome }]);
    const { ctl, backend, until } = await loaded([m({ id: "m", title: "定例", audioPath: "/a.wav", ...(before as Partial<MeetingData>) })], p);
    // A look at the program's table claims what this page takes over.
    await ctl.sweepTranscriptions();
    expect(backend.claimTranscription).toHaveBeenCalledWith({ meetingId: "m" }, "transcription");
    await until(() => expect(ctl.find("m")).toMatchObject(after));
    await until(() => expect(ctl.inFlight.size).toBe(0));
    expect(backend.transcribeOnly).not.toHaveBeenCalled();
    await until(() => expect(p.table).toEqual([]));
    if ("result" in outcome) {
      expect(ctl.find("m")!.errorMessage).toBeUndefined();
      expect(ctl.find("m")!.participants!.map((x) => x.name)).toEqual(["田中"]);
      expect(backend.summarizeTranscript).toHaveBeenCalledWith("/held.txt", JSON.stringify({ SPEAKER_00: "田中" }), "田中", "m", "process");
      expect(backend.notifyMeetingFinished).toHaveBeenCalledWith("定例", "done", 1, "m");
    }
  });

  test("one still running is watched: kept transcribing, neither deleted nor queued, and carried on once when it ends", async () => {
    const p = program([{ meetingId: "m", audioPath: "/a.wav", state: "running" }]);
    const message = vi.fn(async () => {});
    const { ctl, backend, until } = await loaded(
      [m({ id: "m", status: "transcribing", audioPath: "/a.wav" }), m({ id: "q", status: "pending", audioPath: "/q.wav" })],
      p,
      { message },
    );
    await until(() => expect(ctl.inFlight.has("m")).toBe(true));
    expect(ctl.find("m")!.status).toBe("transcribing");
    expect(ctl.isProcessingBusy()).toBe(true);
    expect(await ctl.deleteMeeting("m")).toBe(false);
    expect(message).toHaveBeenCalledWith(DELETE_REFUSED_TEXT, { title: "削除できません", kind: "info" });
    expect(backend.deleteMeetingFiles).not.toHaveBeenCalled();
    await ctl.processingQueueTick(true);
    await ctl.processAudio("m", "/a.wav", "t");
    expect(vi.mocked(backend.transcribeOnly).mock.calls.map((c) => (c[0] as TranscribeArgs).meetingId)).toEqual(["q"]);

    p.end("m", { result: held, altDiarize: false });
    p.tell();
    await until(() => expect(ctl.find("m")).toMatchObject({ status: "done", transcriptPath: "/held.txt" }));
    await until(() => expect(ctl.inFlight.size).toBe(0));
    p.tell();
    await ctl.sweepTranscriptions();
    const summarized = vi.mocked(backend.summarizeTranscript).mock.calls.filter((c) => c[0] === "/held.txt");
    expect(summarized).toHaveLength(1);
    expect(await ctl.deleteMeeting("m")).toBe(true);
  });

  test.each([
    ["a transcription", { meetingId: "m", audioPath: "/a.wav", state: "running" }, { status: "transcribing" }, { result: held, altDiarize: false }, { status: "done", transcriptPath: "/held.txt" }],
    ["a summary", { step: "summary", meetingId: "m", audioPath: "", state: "running", origin: "process" }, { status: "summarizing", transcriptPath: "/t.txt" },
      { result: { summary: "## 要約\n本文", summary_path: "/s1.md" }, transcriptPath: "/t.txt", origin: "process" }, { status: "done", summaryPath: "/s1.md" }],
  ] as const)("%s that ends while the page's listener is being put in place is taken by the look made once it is", async (_name, row, before, outcome, after) => {
    const p = program([row as Row]);
    const { backend } = fakeBackend({ ...p.over, loadMeetings: vi.fn(async () => [m({ id: "m", audioPath: "/a.wav", ...(before as Partial<MeetingData>) })]) as never }, p);
    // It ends after the load looked at the table, and its event goes out
    // before the page listens: heard by no one.
    const listen = backend.onTranscriptionEnded;
    backend.onTranscriptionEnded = vi.fn(async (handler: () => void) => {
      Object.assign(p.table[0], { state: "ended", outcome });
      p.tell();
      return listen(handler);
    }) as never;
    const { ctl, until } = pageUnderTest({ backend });
    await ctl.loadMeetings();
    await until(() => expect(ctl.inFlight.has("m")).toBe(true));
    ctl.watchTranscriptions();
    await until(() => expect(ctl.find("m")).toMatchObject(after));
    await until(() => expect(p.table).toEqual([]));
    await until(() => expect(ctl.inFlight.size).toBe(0));
  });

  test("an answer lost with the connection is no failure: the meeting stays transcribing and is carried on from the program", async () => {
    const p = program([], async () => {
      throw DROPPED;
    });
    const { ctl, backend, until } = await loaded([], p);
    const { id, done } = ctl.importAudioFile("/a.wav");
    await done;
    expect(ctl.find(id)).toMatchObject({ status: "transcribing" });
    expect(ctl.inFlight.has(id)).toBe(true);
    await ctl.sweepTranscriptions();
    expect(ctl.find(id)).toMatchObject({ status: "transcribing" });
    expect(ctl.inFlight.has(id)).toBe(true);
    p.end(id, { result: held, altDiarize: false });
    await until(() => expect(ctl.find(id)).toMatchObject({ status: "done", transcriptPath: "/held.txt" }));
    expect(ctl.find(id)!.errorMessage).toBeUndefined();
    expect(backend.transcribeOnly).toHaveBeenCalledTimes(1);
    expect(vi.mocked(backend.notifyMeetingFinished).mock.calls.map((c) => c[1])).toEqual(["done"]);
  });

  test("a lost answer whose transcription the program no longer carries stands as the failure heard", async () => {
    const p = program([], async () => {
      p.table.splice(0);
      throw DROPPED;
    });
    const { ctl, until } = await loaded([], p);
    const { id, done } = ctl.importAudioFile("/a.wav");
    await done;
    await until(() => expect(ctl.find(id)).toMatchObject({ status: "error", errorMessage: DROPPED }));
    expect(ctl.inFlight.has(id)).toBe(false);
  });

  test("a page's own answer already taken over by another page is left to that page", async () => {
    const { backend } = fakeBackend({ claimTranscription: vi.fn(async () => null) as never });
    const ctl = new LifecycleController(defaultDeps({ backend }));
    const { id, done } = ctl.importAudioFile("/a.wav");
    await done;
    expect(backend.claimTranscription).toHaveBeenCalledWith({ meetingId: id }, "transcription");
    expect(backend.summarizeTranscript).not.toHaveBeenCalled();
    expect(ctl.inFlight.size).toBe(0);
  });
});

describe("every step a page leaves behind", () => {
  const SUMMARY = "## 要約\n本文\n## アクションアイテム\n- [ ] **田中** 資料を送る";
  const kinds = (fn: unknown) => vi.mocked(fn as (...a: unknown[]) => unknown).mock.calls.map((c) => c[1]);
  const footprints = (fn: unknown, kind: string) => vi.mocked(fn as (...a: unknown[]) => unknown).mock.calls.filter((c) => c[0] === kind).length;

  test.each([
    { what: "a failed summary of a whole processing", before: { status: "summarizing" }, origin: "process", outcome: { error: "要約失敗" },
      after: { status: "done", summaryError: "要約失敗", transcriptPath: "/t.txt" }, notice: "summary_failed", compressed: true },
    { what: "a summary of a whole processing", before: { status: "summarizing" }, origin: "process", outcome: { result: { summary: SUMMARY, summary_path: "/s1.md" } },
      after: { status: "done", summaryMarkdown: SUMMARY, summaryPath: "/s1.md" }, notice: "done", compressed: true },
    { what: "a summary retried alone", before: { status: "summarizing", summaryError: "前の失敗" }, origin: "retry", outcome: { result: { summary: SUMMARY, summary_path: "/s1.md" } },
      after: { status: "done", summaryMarkdown: SUMMARY, summaryPath: "/s1.md" }, notice: "done", compressed: false },
    { what: "a failed summary retried alone", before: { status: "summarizing" }, origin: "retry", outcome: { error: "要約失敗" },
      after: { status: "done", summaryError: "要約失敗" }, notice: "summary_failed", compressed: false },
    { what: "a summary of a meeting cancelled meanwhile", before: { status: "error", errorMessage: "キャンセルしました" }, origin: "process", outcome: { result: { summary: SUMMARY, summary_path: "/s1.md" } },
      after: { status: "done", summaryPath: "/s1.md" }, notice: "done", compressed: true },
  ] as const)("an ended summary is taken over with what follows where it began, once: $what", async ({ before, origin, outcome, after, notice, compressed }) => {
    const program = carriedSteps([
      { step: "summary", meetingId: "m", audioPath: "", state: "ended", origin, outcome: { ...outcome, transcriptPath: "/t.txt", origin } },
    ]);
    const meeting = m({ id: "m", title: "定例", audioPath: "/a.wav", transcriptPath: "/t.txt", ...(before as Partial<MeetingData>) });
    const { backend } = fakeBackend({ loadMeetings: vi.fn(async () => [meeting]) as never }, program);
    const { ctl, until } = pageUnderTest({ backend });
    await ctl.loadMeetings();
    // Left as it was for the page to take over, never shown interrupted.
    expect(ctl.find("m")!.status).toBe(before.status);
    ctl.watchTranscriptions();
    await until(() => expect(ctl.find("m")).toMatchObject(after));
    await until(() => expect(program.table).toEqual([]));
    await until(() => expect(ctl.inFlight.size).toBe(0));
    expect(kinds(backend.notifyMeetingFinished)).toEqual([notice]);
    expect(backend.summarizeTranscript).not.toHaveBeenCalled();
    expect(backend.transcribeOnly).not.toHaveBeenCalled();
    expect(backend.sendNotification).toHaveBeenCalledTimes("result" in outcome ? 1 : 0);
    if ("result" in outcome) expect(ctl.find("m")!.summaryError).toBeUndefined();
    expect(backend.compressFinishedAudio).toHaveBeenCalledTimes(compressed ? 1 : 0);
    expect(footprints(backend.recordAppEvent, "summary_applied")).toBe(compressed ? 1 : 0);
    expect(ctl.find("m")!.audioPath).toBe(compressed ? "/a.flac" : "/a.wav");
    // Looking again finds nothing more to do.
    program.tell();
    await ctl.sweepTranscriptions();
    expect(kinds(backend.notifyMeetingFinished)).toEqual([notice]);
  });

  test("a summary running in the program keeps its meeting summarizing and undeletable, and is carried on once it ends", async () => {
    const program = carriedSteps([{ step: "summary", meetingId: "m", audioPath: "", state: "running", origin: "process" }]);
    const message = vi.fn(async () => {});
    const meeting = m({ id: "m", status: "summarizing", audioPath: "/a.wav", transcriptPath: "/t.txt" });
    const { backend } = fakeBackend({ loadMeetings: vi.fn(async () => [meeting]) as never }, program);
    const { ctl, until } = pageUnderTest({ backend, message });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    await until(() => expect(ctl.inFlight.has("m")).toBe(true));
    expect(await ctl.deleteMeeting("m")).toBe(false);
    expect(message).toHaveBeenCalledWith(DELETE_REFUSED_TEXT, { title: "削除できません", kind: "info" });
    // A retry meanwhile only shows it summarizing again.
    await ctl.retryMeeting(ctl.find("m")!);
    expect(ctl.find("m")!.status).toBe("summarizing");
    expect(backend.summarizeTranscript).not.toHaveBeenCalled();
    Object.assign(program.table[0], { state: "ended", outcome: { result: { summary: SUMMARY, summary_path: "/s1.md" }, transcriptPath: "/t.txt", origin: "process" } });
    program.tell();
    await until(() => expect(ctl.find("m")).toMatchObject({ status: "done", summaryPath: "/s1.md", audioPath: "/a.flac" }));
    await until(() => expect(program.table).toEqual([]));
    expect(kinds(backend.notifyMeetingFinished)).toEqual(["done"]);
    await until(() => expect(ctl.inFlight.size).toBe(0));
    expect(await ctl.deleteMeeting("m")).toBe(true);
  });

  test("a summary whose answer was lost with the connection stays summarizing and is carried on from the program, once", async () => {
    const program = carriedSteps();
    let finish!: () => void;
    const { backend } = fakeBackend(
      {
        summarizeTranscript: vi.fn(
          () =>
            new Promise((_resolve, reject) => {
              finish = () => reject(lostAnswer("summarize_transcript"));
            }),
        ) as never,
      },
      program,
    );
    const { ctl, until } = pageUnderTest({ backend });
    ctl.meetingsLoaded = true;
    ctl.watchTranscriptions();
    const { id, done } = ctl.importAudioFile("/a.wav");
    await until(() => expect(program.table.map((r) => [r.step, r.state])).toEqual([["summary", "running"]]));
    finish();
    await done;
    expect(ctl.find(id)).toMatchObject({ status: "summarizing" });
    expect(ctl.inFlight.has(id)).toBe(true);
    expect(await ctl.deleteMeeting(id)).toBe(false);
    Object.assign(program.table[0], { state: "ended", outcome: { result: { summary: SUMMARY, summary_path: "/s9.md" }, transcriptPath: "/t.txt", origin: "process" } });
    program.tell();
    await until(() => expect(ctl.find(id)).toMatchObject({ status: "done", summaryPath: "/s9.md", audioPath: "/a.flac" }));
    await until(() => expect(program.table).toEqual([]));
    expect(ctl.find(id)!.summaryError).toBeUndefined();
    expect(kinds(backend.notifyMeetingFinished)).toEqual(["done"]);
    expect(backend.compressFinishedAudio).toHaveBeenCalledTimes(1);
    expect(backend.summarizeTranscript).toHaveBeenCalledTimes(1);
  });

  test.each([
    ["a compression", "compression", { result: "/a.flac", audioPath: "/a.wav" }, { audioPath: "/a.flac" }],
    ["an automatic title", "title", { result: "予算の確認" }, { title: "予算の確認", autoTitleFrom: "2026/12/12 17:45" }],
  ] as const)("%s ended after its page went away reaches the record once; its meeting is not deleted while it runs", async (_name, step, outcome, after) => {
    const program = carriedSteps([{ step, meetingId: "m", audioPath: "", state: "running" }]);
    const message = vi.fn(async () => {});
    const meeting = m({ id: "m", title: "2026/12/12 17:45", status: "done", audioPath: "/a.wav", summaryMarkdown: SUMMARY });
    const { backend } = fakeBackend({ loadMeetings: vi.fn(async () => [meeting]) as never }, program);
    const { ctl, until } = pageUnderTest({ backend, message });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    await until(() => expect(backend.listTranscriptions).toHaveBeenCalledTimes(2));
    await ctl.sweepTranscriptions();
    expect(await ctl.deleteMeeting("m")).toBe(false);
    Object.assign(program.table[0], { state: "ended", outcome });
    program.tell();
    await until(() => expect(ctl.find("m")).toMatchObject(after));
    await until(() => expect(program.table).toEqual([]));
    const saved = vi.mocked(backend.saveMeetings).mock.calls.at(-1)![0] as MeetingData[];
    expect(saved[0]).toMatchObject(after);
    program.tell();
    await ctl.sweepTranscriptions();
    expect(footprints(backend.recordAppEvent, step === "title" ? "auto_title" : "audio_compressed")).toBe(1);
    expect(await ctl.deleteMeeting("m")).toBe(true);
  });

  test.each([
    ["the same recording", "/a.wav", "/a.flac", 1],
    ["a recording that changed meanwhile", "/b.wav", "/b.wav", 0],
  ] as const)("a compression taken over writes its path only over the recording it compressed: %s", async (_name, before, after, written) => {
    const program = carriedSteps([{ step: "compression", meetingId: "m", audioPath: "", state: "ended", outcome: { result: "/a.flac", audioPath: "/a.wav" } }]);
    const meeting = m({ id: "m", status: "done", audioPath: before, summaryMarkdown: SUMMARY });
    const { backend } = fakeBackend({ loadMeetings: vi.fn(async () => [meeting]) as never }, program);
    const { ctl, until } = pageUnderTest({ backend });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    // Released once it was written, or not.
    await until(() => expect(program.table).toEqual([]));
    expect(ctl.find("m")!.audioPath).toBe(after);
    await until(() => expect(footprints(backend.recordAppEvent, "audio_compressed")).toBe(written));
  });

  // Two pages of the main window, one after the other, against one program
  // and one meetings file. Page A goes away at a point of a re-separation of
  // the speakers (everything it calls from then on never answers); page B,
  // loaded next, finishes the meeting from what A left.
  const goneAt = [
    { what: "before it saved the speakers' names", when: "names" },
    { what: "after it saved the voiceprints, before the summary began", when: "summarizing" },
    { what: "between the summary's claim and its save", when: "done" },
    { what: "after the summary's save, before its release", when: "release" },
  ] as const;
  test.each(goneAt)("a page gone $what leaves the meeting to the next page: done once, nothing lost, nothing sent twice", async ({ when }) => {
    const program = carriedSteps();
    const first = m({
      id: "m",
      title: "定例",
      status: "done",
      audioPath: "/a.wav",
      transcriptPath: "/t1.txt",
      summaryPath: "/s1.md",
      embeddingsPath: "/e1.json",
      participants: [{ id: "SPEAKER_00", originalName: "SPEAKER_00", name: "佐藤" }],
    });
    const disk = { meetings: [first] };
    const never = () => new Promise<never>(() => {});
    let gone = false;
    const separated = {
      transcript: "x",
      transcript_path: "/t2.txt",
      speakers: [{ id: "SPEAKER_00", sample: "", suggestedName: "田中" }, { id: "SPEAKER_01", sample: "" }],
      embeddingsPath: "/e2.json",
      transcribedLocally: false,
    };
    const pageOf = (name: string, goesAway: (list: MeetingData[]) => boolean) =>
      fakeBackend(
        {
          loadMeetings: vi.fn(async () => structuredClone(disk.meetings)) as never,
          saveMeetings: vi.fn(async (list: MeetingData[]) => {
            if (gone && name === "A") return never();
            if (goesAway(list)) {
              gone = true;
              return never();
            }
            disk.meetings = structuredClone(list);
          }) as never,
          transcribeOnly: vi.fn(async () => separated) as never,
          mapSpeakerLabels: vi.fn(async () => ({ SPEAKER_00: "SPEAKER_01" })) as never,
        },
        program,
        name,
      );
    const record = (list: MeetingData[]) => list.find((x) => x.id === "m")!;
    const a = pageOf("A", (list) =>
      when === "names" ? record(list).transcriptPath === "/t2.txt"
      : when === "summarizing" ? record(list).status === "summarizing"
      : when === "done" ? record(list).status === "done" && record(list).transcriptPath === "/t2.txt"
      : false,
    );
    if (when === "release") {
      const release = a.backend.releaseTranscription;
      a.backend.releaseTranscription = vi.fn(async (key, step) => {
        if (step !== "summary") return release(key, step);
        gone = true;
        return never();
      }) as never;
    }
    const { ctl: pageA, until: untilA } = pageUnderTest({ backend: a.backend, now: () => 42 });
    await pageA.loadMeetings();
    void pageA.reprocessSpeakers(pageA.find("m")!, 2);
    await untilA(() => expect(gone).toBe(true));

    const b = pageOf("B", () => false);
    // Page A's calls from then on never answer: page B's are the ones that move the meeting.
    const { ctl: pageB, until } = pageUnderTest({ backend: b.backend, now: () => 43 });
    await pageB.loadMeetings();
    expect(pageB.find("m")!.status).not.toBe("error");
    pageB.watchTranscriptions();
    await until(() => expect(record(disk.meetings)).toMatchObject({ status: "done", transcriptPath: "/t2.txt", summaryPath: "/s.md", audioPath: "/a.flac" }));
    await until(() => expect(program.table).toEqual([]));
    const done = record(disk.meetings);
    expect(done.summaryMarkdown).toContain("資料を送る");
    expect(done.errorMessage).toBeUndefined();
    // 田中 suggested for SPEAKER_00, 佐藤 carried over to SPEAKER_01.
    expect(done.participants!.map((p) => p.name)).toEqual(["田中", "佐藤"]);
    expect(done.previousVersion).toMatchObject({ transcriptPath: "/t1.txt", summaryPath: "/s1.md" });
    const both = (pick: (x: ReturnType<typeof pageOf>) => unknown) =>
      [a, b].flatMap((x) => vi.mocked(pick(x) as (...args: unknown[]) => unknown).mock.calls);
    expect(both((x) => x.backend.transcribeOnly)).toHaveLength(1);
    expect(both((x) => x.backend.summarizeTranscript)).toHaveLength(1);
    expect(program.profilesAdded).toEqual([["m", "/e2.json"]]);
    expect(both((x) => x.backend.notifyMeetingFinished)).toEqual([["定例", "done", 1, "m"]]);
    expect(both((x) => x.backend.sendNotification)).toHaveLength(1);
    expect(both((x) => x.backend.compressFinishedAudio)).toHaveLength(1);
    expect(both((x) => x.backend.recordAppEvent).filter((c) => c[0] === "summary_applied")).toHaveLength(1);
    await until(() => expect(pageB.inFlight.size).toBe(0));
  });
});

const never = () => new Promise<never>(() => {});
const mockOf = (fn: unknown) => vi.mocked(fn as (...args: unknown[]) => unknown).mock;
/** The place of the mock's first call matching `which` among every mock's calls; Infinity when none. */
const firstCall = (fn: unknown, which: (args: unknown[]) => boolean) => {
  const mock = mockOf(fn);
  const i = mock.calls.findIndex(which);
  return i < 0 ? Infinity : mock.invocationCallOrder[i];
};

/** A page of the main window against `program` and one meetings file, `disk`. */
const pageOf = (program: Program, disk: { meetings: MeetingData[] }, name: string, over: Partial<Backend> = {}) =>
  fakeBackend(
    {
      loadMeetings: vi.fn(async () => structuredClone(disk.meetings)) as never,
      saveMeetings: vi.fn(async (list: MeetingData[]) => {
        disk.meetings = structuredClone(list);
      }) as never,
      generateMeetingTitle: vi.fn(async () => "予算の確認") as never,
      ...over,
    },
    program,
    name,
  );

/**
 * A page (as `pageOf`) that goes away as it sends its release of `step`: it
 * hears no answer from then on, and the release reaches the program only
 * when `reached`. `gone()` tells whether it sent it.
 */
function goneAtRelease(program: Program, disk: { meetings: MeetingData[] }, name: string, step: CarriedStepName, reached: boolean, over: Partial<Backend> = {}) {
  let gone = false;
  const page = pageOf(program, disk, name, over);
  const heard = <T>(answer: Promise<T>): Promise<T> =>
    answer.then(
      (value) => (gone ? never() : value),
      (err) => (gone ? never() : Promise.reject(err)),
    );
  const own = { ...page.backend };
  for (const key of Object.keys(own) as (keyof Backend)[]) {
    const fn = own[key] as (...args: unknown[]) => Promise<unknown>;
    (page.backend as Record<string, unknown>)[key] = (...args: unknown[]) => heard(fn(...args));
  }
  page.backend.releaseTranscription = ((key: Key, released: CarriedStepName) => {
    if (released !== step) return heard(own.releaseTranscription(key as never, released));
    gone = true;
    if (reached) void own.releaseTranscription(key as never, released);
    return never();
  }) as never;
  return { backend: page.backend, gone: () => gone };
}

describe("a summary's follow-ups", () => {
  const SUMMARY = "## 要約\n本文\n## アクションアイテム\n- [ ] **田中** 資料を送る";
  const DEFAULT_TITLE = "2026/12/12 17:45";
  const summarized = { result: { summary: SUMMARY, summary_path: "/s1.md" }, transcriptPath: "/t.txt", origin: "process" };
  const failed = { error: "要約失敗", transcriptPath: "/t.txt", origin: "process" };
  const all = ["title m", "notice m", "finished m", "compression m"];
  const followUpsOf = (backend: Backend) =>
    [backend.generateMeetingTitle, backend.sendNotification, backend.notifyMeetingFinished, backend.compressFinishedAudio].map(mockOf);

  test.each([
    { what: "none begun yet: all four", outcome: summarized, begun: [], made: all },
    { what: "the title and the Slack notice begun: the others", outcome: summarized, begun: ["title", "notice"], made: ["finished m", "compression m"] },
    { what: "all begun: none", outcome: summarized, begun: ["title", "notice", "finished", "compression"], made: [] },
    { what: "a failed summary: its desktop notice and the compression", outcome: failed, begun: [], made: ["finished m", "compression m"] },
  ])("a claimed summary is saved, then the follow-ups not yet begun start, naming the meeting, then it is released: $what", async ({ outcome, begun, made }) => {
    const program = carriedSteps([{ step: "summary", meetingId: "m", audioPath: "", state: "ended", origin: "process", outcome, followUps: [...begun] }]);
    const disk = { meetings: [m({ id: "m", title: DEFAULT_TITLE, status: "summarizing", audioPath: "/a.wav", transcriptPath: "/t.txt" })] };
    const { backend } = pageOf(program, disk, "page-1");
    const { ctl, until } = pageUnderTest({ backend });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    await until(() => expect(program.released.has("m")).toBe(true));
    await until(() => expect(program.table).toEqual([]));
    await until(() => expect(ctl.inFlight.size).toBe(0));

    expect(program.made).toEqual(made);
    // The page asked for no follow-up begun before, and named the meeting in each it asked for.
    const asked = followUpsOf(backend).flatMap((mock) => mock.calls);
    expect(asked.map((args) => args.at(-1))).toEqual(made.map(() => "m"));
    // Each after the outcome's save, and every one before the release.
    const saved = firstCall(backend.saveMeetings, ([list]) => (list as MeetingData[])[0].status === "done");
    const released = firstCall(backend.releaseTranscription, ([, step]) => step === "summary");
    for (const mock of followUpsOf(backend)) for (const order of mock.invocationCallOrder) expect([saved < order, order < released]).toEqual([true, true]);
    expect(released).toBeLessThan(Infinity);
    const record = disk.meetings[0];
    expect(record.status).toBe("done");
    expect([record.title, record.audioPath]).toEqual([
      made.includes("title m") ? "予算の確認" : DEFAULT_TITLE,
      made.includes("compression m") ? "/a.flac" : "/a.wav",
    ]);
  });

  test.each([
    { what: "before its release reached the program", reached: false },
    { what: "once its release reached the program, before the answer came", reached: true },
  ])("a page gone $what leaves its follow-ups made once and finished by the next page", async ({ reached }) => {
    const program = carriedSteps([{ step: "summary", meetingId: "m", audioPath: "", state: "ended", origin: "process", outcome: summarized }]);
    const disk = { meetings: [m({ id: "m", title: DEFAULT_TITLE, status: "summarizing", audioPath: "/a.wav", transcriptPath: "/t.txt" })] };
    // Page A hears no answer once it sent the summary's release.
    const a = goneAtRelease(program, disk, "A", "summary", reached);
    const { ctl: pageA, until: untilA } = pageUnderTest({ backend: a.backend });
    await pageA.loadMeetings();
    pageA.watchTranscriptions();
    await untilA(() => expect(a.gone()).toBe(true));
    // Every follow-up went out before the release.
    expect(program.made).toEqual(all);
    expect(program.released.has("m")).toBe(reached);

    const b = pageOf(program, disk, "B");
    const { ctl: pageB, until: untilB } = pageUnderTest({ backend: b.backend });
    await pageB.loadMeetings();
    pageB.watchTranscriptions();
    await untilB(() => expect(disk.meetings[0]).toMatchObject({ status: "done", summaryPath: "/s1.md", title: "予算の確認", audioPath: "/a.flac" }));
    await untilB(() => expect(program.table).toEqual([]));
    await untilB(() => expect(pageB.inFlight.size).toBe(0));
    expect(program.made).toEqual(all);
    // The next page asked for none of them again.
    expect(followUpsOf(b.backend).flatMap((mock) => mock.calls)).toEqual([]);
    expect(program.released.has("m")).toBe(true);
  });

  test.each([
    { what: "its own answer a summary", outcome: summarized, made: all, asked: 0 },
    { what: "its own answer a failure", outcome: failed, made: ["finished m", "compression m"], asked: 2 },
  ])("a page whose own summary another page claimed first leaves one set of notices, one title and one compression: $what", async ({ outcome, made, asked }) => {
    const program = carriedSteps();
    const disk = { meetings: [m({ id: "m", title: DEFAULT_TITLE, status: "pending", audioPath: "/a.wav" })] };
    let answer!: () => void;
    const a = pageOf(program, disk, "A", {
      summarizeTranscript: vi.fn(
        () =>
          new Promise((resolve, reject) => {
            answer = () => ("result" in outcome ? resolve(outcome.result) : reject(outcome.error));
          }),
      ) as never,
    });
    const { ctl: pageA, until: untilA } = pageUnderTest({ backend: a.backend });
    await pageA.loadMeetings();
    const ownRun = pageA.processAudio("m", "/a.wav", DEFAULT_TITLE);
    await untilA(() => expect(program.table.map((r) => [r.step, r.state])).toEqual([["summary", "running"]]));

    // The summary ends in the program, and page B takes it over before page A hears its answer.
    const b = pageOf(program, disk, "B");
    const { ctl: pageB, until: untilB } = pageUnderTest({ backend: b.backend });
    await pageB.loadMeetings();
    pageB.watchTranscriptions();
    Object.assign(program.table[0], { state: "ended", outcome });
    program.tell();
    await untilB(() => expect(program.released.has("m")).toBe(true));
    await untilB(() => expect(program.table).toEqual([]));
    await untilB(() => expect(pageB.inFlight.size).toBe(0));
    const afterB = structuredClone(disk.meetings[0]);

    answer();
    await ownRun;
    await untilA(() => expect(pageA.inFlight.size).toBe(0));
    await untilA(() => expect(program.table).toEqual([]));
    expect(program.made).toEqual(made);
    expect(followUpsOf(a.backend).flatMap((mock) => mock.calls)).toHaveLength(asked);
    expect(afterB).toMatchObject({ status: "done", audioPath: "/a.flac", title: "result" in outcome ? "予算の確認" : DEFAULT_TITLE });
    if ("result" in outcome) {
      expect(disk.meetings[0]).toEqual(afterB);
      const applied = [a, b].flatMap((x) => mockOf(x.backend.recordAppEvent).calls).filter((c) => c[0] === "summary_applied");
      expect(applied).toHaveLength(1);
    }
  });
});

describe("what follows a failed transcription", () => {
  const ICLOUD = "rec-1";
  const failedNotices = (backend: Backend) => [backend.notifyMeetingFinished, backend.sendNotification, backend.cloudkitLogReact].map(mockOf);
  const asked = (backend: Backend) => failedNotices(backend).flatMap((mock) => mock.calls);
  beforeEach(() => localStorage.clear());

  test.each([
    { failure: "failed", fromICloud: false, begun: [], owed: ["finished"] },
    { failure: "failed", fromICloud: true, begun: [], owed: ["finished", "gaveUp"] },
    { failure: "failed", fromICloud: true, begun: ["finished"], owed: ["gaveUp"] },
    { failure: "capReached", fromICloud: true, begun: [], owed: ["notice", "gaveUp"] },
    { failure: "capReached", fromICloud: false, begun: ["notice"], owed: [] },
    { failure: "pending", fromICloud: true, begun: [], owed: [] },
  ] as const)("$failure, from iCloud $fromICloud, $begun begun: owes $owed", ({ failure, fromICloud, begun, owed }) => {
    expect(owedAfterFailure(failure, fromICloud, begun)).toEqual(owed);
  });

  test("a meeting that shows the pending cap's error reached the cap with the same answer", () => {
    const capped = m({ status: "error", errorMessage: PENDING_CAP_MESSAGE });
    expect(applyPendingRetry(capped, 0)).toEqual({ meeting: capped, capReached: true });
    const other = m({ status: "error", errorMessage: "壊れた" });
    expect(applyPendingRetry(other, 0)).toEqual({ meeting: other, capReached: false });
  });

  test.each([
    { what: "a failure: its desktop notice", saved: { status: "error", errorMessage: "壊れた" }, error: "壊れた", begun: [],
      made: ["finished m transcription"] },
    { what: "a failure of a meeting from iCloud: its notice and its give-up line", saved: { status: "error", errorMessage: "壊れた", cloudRecordingId: ICLOUD },
      error: "壊れた", begun: [], made: ["finished m transcription", "gaveUp m transcription"] },
    { what: "its notice begun by the page before: the give-up line", saved: { status: "error", errorMessage: "壊れた", cloudRecordingId: ICLOUD },
      error: "壊れた", begun: ["finished"], made: ["gaveUp m transcription"] },
    { what: "given up at the pending cap: its Slack notice and its give-up line", saved: { status: "error", errorMessage: PENDING_CAP_MESSAGE, cloudRecordingId: ICLOUD },
      error: "OFFLINE_PENDING", begun: [], made: ["notice m transcription", "gaveUp m transcription"] },
    { what: "given up at the pending cap, all begun: none", saved: { status: "error", errorMessage: PENDING_CAP_MESSAGE, cloudRecordingId: ICLOUD },
      error: "OFFLINE_PENDING", begun: ["notice", "gaveUp"], made: [] },
    { what: "waiting for its next try: none", saved: { status: "pending", pendingRetries: 1, nextRetryAt: 5, cloudRecordingId: ICLOUD },
      error: "OFFLINE_PENDING", begun: [], made: [] },
  ] as const)("a failure a page claimed and left is saved again, then what it still owes starts, naming the meeting, then it is released: $what", async ({ saved, error, begun, made }) => {
    const program = carriedSteps([{ meetingId: "m", audioPath: "/a.wav", state: "claimed", page: "A", outcome: { error }, followUps: [...begun] }]);
    const disk = { meetings: [m({ id: "m", title: "定例", audioPath: "/a.wav", ...(saved as Partial<MeetingData>) })] };
    const { backend } = pageOf(program, disk, "B");
    const { ctl, until } = pageUnderTest({ backend });
    await ctl.loadMeetings();
    ctl.watchTranscriptions();
    await until(() => expect(program.table).toEqual([]));
    await until(() => expect(ctl.inFlight.size).toBe(0));

    expect(program.made).toEqual(made);
    expect(disk.meetings[0]).toMatchObject(saved);
    // Each names the meeting and the transcription it follows, after the save and before the release.
    expect(asked(backend).map((args) => args.slice(-2))).toEqual(made.map(() => ["m", "transcription"]));
    const savedAt = firstCall(backend.saveMeetings, () => true);
    const released = firstCall(backend.releaseTranscription, ([, step]) => step === "transcription");
    expect(released).toBeLessThan(Infinity);
    for (const mock of failedNotices(backend)) for (const order of mock.invocationCallOrder) expect([savedAt < order, order < released]).toEqual([true, true]);
    // The marks outlive the release when there are any.
    expect(program.releasedTranscriptions.get("m")).toEqual(begun.length + made.length > 0 ? [...begun, ...made.map((x) => x.split(" ")[0])] : undefined);
    expect(readCloudkitIds(CLOUDKIT_GAVEUP_KEY)).toEqual(saved.status === "error" && "cloudRecordingId" in saved ? [ICLOUD] : []);
  });

  test.each([
    { what: "before its release reached the program", reached: false },
    { what: "once its release reached the program, before the answer came", reached: true },
  ])("a page gone at a failure's release $what leaves its notice and its give-up line made once", async ({ reached }) => {
    const program = carriedSteps();
    const disk = { meetings: [m({ id: "m", title: "定例", status: "pending", audioPath: "/a.wav", cloudRecordingId: ICLOUD })] };
    const a = goneAtRelease(program, disk, "A", "transcription", reached, { transcribeOnly: vi.fn(async () => Promise.reject("壊れた")) as never });
    const { ctl: pageA } = pageUnderTest({ backend: a.backend });
    await pageA.loadMeetings();
    void pageA.processAudio("m", "/a.wav", "定例");
    await vi.waitUntil(() => a.gone(), { timeout: 60_000 });
    // Both went out before the release.
    const all = ["finished m transcription", "gaveUp m transcription"];
    expect(program.made).toEqual(all);
    expect(program.table.length).toBe(reached ? 0 : 1);

    const b = pageOf(program, disk, "B");
    const { ctl: pageB, until: untilB } = pageUnderTest({ backend: b.backend });
    await pageB.loadMeetings();
    pageB.watchTranscriptions();
    await untilB(() => expect(program.table).toEqual([]));
    await untilB(() => expect(pageB.inFlight.size).toBe(0));
    expect(disk.meetings[0]).toMatchObject({ status: "error", errorMessage: "壊れた" });
    expect(program.made).toEqual(all);
    // The next page asked for neither again, and keeps the give-up in its list.
    expect(asked(b.backend)).toEqual([]);
    expect(readCloudkitIds(CLOUDKIT_GAVEUP_KEY)).toEqual([ICLOUD]);
  });

  test("a meeting summarised before, whose speakers separated again fail, gets its failure's notice once; its summary's marks answer none of it", async () => {
    const program = carriedSteps();
    const summary = { summary: "## 要約\n本文", summary_path: "/s1.md" };
    const disk = { meetings: [m({ id: "m", title: "定例", status: "pending", audioPath: "/a.wav" })] };
    let fails = false;
    const page = pageOf(program, disk, "A", {
      summarizeTranscript: vi.fn(async () => summary) as never,
      transcribeOnly: vi.fn(async () =>
        fails ? Promise.reject("壊れた") : { transcript: "x", transcript_path: "/t.txt", speakers: [], transcribedLocally: false },
      ) as never,
    });
    const { ctl, until } = pageUnderTest({ backend: page.backend });
    await ctl.loadMeetings();
    await ctl.processAudio("m", "/a.wav", "定例");
    await until(() => expect(program.released.get("m")).toEqual(["notice", "finished", "compression"]));
    await until(() => expect(ctl.inFlight.size).toBe(0));

    fails = true;
    await ctl.reprocessSpeakers(ctl.find("m")!, 2);
    await until(() => expect(program.table).toEqual([]));
    expect(disk.meetings[0]).toMatchObject({ status: "error", errorMessage: "壊れた" });
    expect(program.made.filter((x) => x.startsWith("finished"))).toEqual(["finished m", "finished m transcription"]);
    expect(mockOf(page.backend.notifyMeetingFinished).calls.map((c) => c[1])).toEqual(["done", "failed"]);
    // Its summary's marks stay the summary's.
    expect(program.released.get("m")).toEqual(["notice", "finished", "compression"]);
    expect(program.releasedTranscriptions.get("m")).toEqual(["finished"]);
  });
});

describe("pending retries", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  test("the retry delays are 60, 300, 900, 3600, 3600 s, then error with one message", async () => {
    const { backend } = fakeBackend({ transcribeOnly: vi.fn(async () => Promise.reject("OFFLINE_PENDING")) as never });
    const ctl = new LifecycleController(defaultDeps({ backend, now: () => Date.now() }));
    const { id, done } = ctl.importAudioFile("/a.wav");
    await done;
    const delays: number[] = [];
    for (let i = 0; i < 5; i++) {
      const rec = ctl.find(id)!;
      expect(rec).toMatchObject({ status: "pending", pendingRetries: i + 1 });
      const wait = rec.nextRetryAt! - Date.now();
      delays.push(wait / 1000);
      vi.advanceTimersByTime(wait - 1000);
      await ctl.processingQueueTick();
      expect(backend.transcribeOnly).toHaveBeenCalledTimes(i + 1);
      vi.advanceTimersByTime(1000);
      await ctl.processingQueueTick();
      expect(backend.transcribeOnly).toHaveBeenCalledTimes(i + 2);
    }
    expect(delays).toEqual([60, 300, 900, 3600, 3600]);
    expect(ctl.find(id)).toMatchObject({ status: "error", errorMessage: PENDING_CAP_MESSAGE });
    expect(ctl.find(id)!.nextRetryAt).toBeUndefined();
    expect(backend.sendNotification).toHaveBeenCalledTimes(1);
    expect(backend.sendNotification).toHaveBeenCalledWith(PENDING_GAVE_UP_SLACK, "", "a", id, "transcription");
  });

  test("applyPendingRetry leaves other states alone", () => {
    const done = m({ status: "done" });
    expect(applyPendingRetry(done, 0)).toEqual({ meeting: done, capReached: false });
  });
});

describe("queue tick", () => {
  const pending = (id: string, nextRetryAt?: number) => m({ id, status: "pending", audioPath: `/${id}.wav`, nextRetryAt });

  function setup(online: boolean[] = [true], gate = false) {
    const answers = [...online];
    const { backend } = fakeBackend({ checkProcessingOnline: vi.fn(async () => answers.shift() ?? true) as never });
    const ctl = new LifecycleController(defaultDeps({ backend, now: () => 1000, gateUp: () => gate }));
    return { ctl, backend };
  }

  test("nothing pending: the service is not asked", async () => {
    const { ctl, backend } = setup();
    ctl.updateMeetings([m({ status: "done" }), m({ id: "2", status: "pending" })]);
    await ctl.processingQueueTick();
    expect(backend.checkProcessingOnline).not.toHaveBeenCalled();
  });

  test("due meetings only, in list order; a future retry waits", async () => {
    const { ctl, backend } = setup();
    ctl.updateMeetings([pending("a", 500), pending("b", 5000), pending("c")]);
    await ctl.processingQueueTick();
    expect(vi.mocked(backend.transcribeOnly).mock.calls.map((c) => (c[0] as { meetingId: string }).meetingId)).toEqual(["a", "c"]);
  });

  test("back online after an offline answer, or forced: every pending meeting goes", async () => {
    const { ctl, backend } = setup([false, true]);
    ctl.updateMeetings([pending("a", 9e12), pending("b", 9e12)]);
    await ctl.processingQueueTick();
    expect(backend.transcribeOnly).not.toHaveBeenCalled();
    await ctl.processingQueueTick();
    expect(backend.transcribeOnly).toHaveBeenCalledTimes(2);

    const forced = setup();
    forced.ctl.updateMeetings([pending("x", 9e12)]);
    await forced.ctl.processingQueueTick();
    expect(forced.backend.transcribeOnly).not.toHaveBeenCalled();
    await forced.ctl.processingQueueTick(true);
    expect(forced.backend.transcribeOnly).toHaveBeenCalledTimes(1);
  });

  test("the sign-in gate stops the tick; a failing check changes nothing", async () => {
    const gated = setup([true], true);
    gated.ctl.updateMeetings([pending("a")]);
    await gated.ctl.processingQueueTick();
    expect(gated.backend.checkProcessingOnline).not.toHaveBeenCalled();

    const { backend } = fakeBackend({ checkProcessingOnline: vi.fn(async () => Promise.reject("down")) as never });
    const ctl = new LifecycleController(defaultDeps({ backend }));
    ctl.updateMeetings([pending("a")]);
    await ctl.processingQueueTick();
    expect(backend.transcribeOnly).not.toHaveBeenCalled();
    expect(ctl.queueRunning).toBe(false);
  });
});

describe("rebuild", () => {
  // A page clock the test moves: `sleep` ends when the clock passes its time.
  function pageClock() {
    let now = 0;
    const timers: { at: number; fire: () => void }[] = [];
    const flush = () => new Promise((r) => setTimeout(r, 0));
    return {
      now: () => now,
      sleep: (ms: number) => new Promise<void>((fire) => timers.push({ at: now + ms, fire })),
      async advanceTo(at: number) {
        await flush();
        for (;;) {
          timers.sort((x, y) => x.at - y.at);
          if (!timers[0] || timers[0].at > at) break;
          const next = timers.shift()!;
          now = next.at;
          next.fire();
          await flush();
        }
        now = at;
        await flush();
      },
    };
  }

  // Every transcription hangs until the test ends it; `starts` lists each
  // upload with the page's time in seconds.
  function setup(ids: string) {
    const clock = pageClock();
    const starts: string[] = [];
    const endings = new Map<string, () => void>();
    const { backend } = fakeBackend({
      transcribeOnly: vi.fn(({ meetingId }: { meetingId: string }) => {
        starts.push(`${meetingId}@${clock.now() / 1000}`);
        return new Promise((resolve) =>
          endings.set(meetingId, () => resolve({ transcript: "x", transcript_path: `/${meetingId}.txt`, speakers: [], transcribedLocally: false })),
        );
      }) as never,
    });
    const ask = vi.fn(async () => true);
    const ctl = new LifecycleController(defaultDeps({ backend, ask, now: clock.now, sleep: clock.sleep }));
    ctl.updateMeetings([...ids].map((id) => m({ id, status: "error", audioPath: `/${id}.wav` })));
    ctl.meetingsLoaded = true;
    return { ctl, clock, starts, endings };
  }

  // At each `at` (seconds): "x" ends x's transcription, "hand x" retries x by
  // hand, "cancel x" cancels it while its job runs, "delete x" deletes it.
  const cases = [
    { what: "each starts 1.5 s after the last, in the order offered, however long the ones before run",
      steps: [[20, "b"], [20.5, "a"]],
      starts: "a@0 b@1.5 c@3 d@4.5 e@6" },
    { what: "a meeting retried by hand and still running is not started again; the next one takes its turn",
      steps: [[0.5, "hand d"]],
      starts: "a@0 d@0.5 b@1.5 c@3 e@4.5" },
    { what: "a meeting retried by hand that has finished is left done",
      steps: [[0.5, "hand d"], [0.6, "d"]],
      starts: "a@0 d@0.5 b@1.5 c@3 e@4.5" },
    { what: "a retry cancelled while its job runs is left to that job",
      steps: [[0.5, "hand d"], [0.6, "cancel d"]],
      starts: "a@0 d@0.5 b@1.5 c@3 e@4.5" },
    { what: "a meeting deleted meanwhile is skipped",
      steps: [[0.5, "delete d"]],
      starts: "a@0 b@1.5 c@3 e@4.5" },
  ];
  test.each(cases)("$what", async ({ steps, starts }) => {
    const t = setup("abcde");
    void t.ctl.rebuildOffer();
    for (const [at, step] of steps as [number, string][]) {
      await t.clock.advanceTo(at * 1000);
      const [verb, id] = step.includes(" ") ? step.split(" ") : ["end", step];
      if (verb === "end") t.endings.get(id)!();
      if (verb === "hand") void t.ctl.retryMeeting(t.ctl.find(id)!);
      if (verb === "cancel") await t.ctl.cancelProcessing(id);
      if (verb === "delete") await t.ctl.deleteMeeting(id);
    }
    await t.clock.advanceTo(60_000);
    expect(t.starts.join(" ")).toBe(starts);
  });

  test("once every retry has ended, all are done and nothing was sent twice", async () => {
    const t = setup("abcde");
    void t.ctl.rebuildOffer();
    for (const [i, id] of [..."abcde"].entries()) {
      await t.clock.advanceTo(i * 1500);
      t.endings.get(id)!();
    }
    await t.clock.advanceTo(60_000);
    expect(t.starts.join(" ")).toBe("a@0 b@1.5 c@3 d@4.5 e@6");
    expect(t.ctl.meetings.list.map((x) => x.status).join(" ")).toBe("done done done done done");
  });

  // Every job, the transcription and then the summary, takes J on the page's
  // clock; nothing else holds a meeting back.
  test("fourteen meetings with jobs of a fixed length all end within two jobs of the last one's start", async () => {
    const J = 25_000;
    const ids = "abcdefghijklmn";
    const clock = pageClock();
    const starts: number[] = [];
    const ends = new Map<string, number>();
    const { backend } = fakeBackend({
      transcribeOnly: vi.fn(async ({ meetingId }: { meetingId: string }) => {
        starts.push(clock.now());
        await clock.sleep(J);
        return { transcript: "x", transcript_path: `/${meetingId}.txt`, speakers: [], transcribedLocally: false };
      }) as never,
      summarizeTranscript: vi.fn(async () => {
        await clock.sleep(J);
        return { summary: "## 要約\n本文", summary_path: "/s.md" };
      }) as never,
    });
    const ask = vi.fn(async () => true);
    const ctl = new LifecycleController(defaultDeps({ backend, ask, now: clock.now, sleep: clock.sleep }));
    ctl.updateMeetings([...ids].map((id) => m({ id, status: "error", audioPath: `/${id}.wav` })));
    ctl.meetingsLoaded = true;
    ctl.meetings.subscribe((list) => {
      for (const x of list) if (x.status === "done" && !ends.has(x.id)) ends.set(x.id, clock.now());
    });
    void ctl.rebuildOffer();
    // Never a failure shown meanwhile: each meeting left `error` only when its turn came.
    let shownFailed = 0;
    for (let at = 0; at <= 2 * J + 30_000; at += 500) {
      await clock.advanceTo(at);
      const failed = ctl.meetings.list.filter((x) => x.status === "error").length;
      const due = Math.max(0, ids.length - Math.floor(at / 1500) - 1);
      if (failed > due) shownFailed += 1;
    }
    expect(starts).toEqual([...ids].map((_, i) => i * 1500));
    expect(ctl.meetings.list.map((x) => x.status)).toEqual([...ids].map(() => "done"));
    const last = Math.max(...ends.values());
    expect(last).toBeLessThanOrEqual(2 * J + 13 * 1500 + 500);
    expect(shownFailed).toBe(0);
  });
});

describe("start-up dialogs and onboarding", () => {
  const keys = (init: Record<string, string> = {}): KeyStore & { data: Record<string, string> } => {
    const data = { ...init };
    return { data, get: (k) => data[k] ?? null, set: (k, v) => void (data[k] = v) };
  };

  test("onboarding without a name; what's new for a new version; nothing when seen", () => {
    expect(dialogsAtStart({}, keys()).onboarding).toBe(true);
    const newer = dialogsAtStart({ default_participants: "山田、 佐藤," }, keys({ quellon_seen_version: "0.4.84" }));
    expect(newer.ownNames).toEqual(["山田", "佐藤"]);
    expect(newer.whatsNew.map((e) => e.since)).toEqual(["0.4.87", "0.4.85", "0.4.85"]);
    expect(dialogsAtStart({ default_participants: "a" }, keys({ quellon_seen_version: "0.4.87" })).whatsNew).toEqual([]);
  });

  test("the name is saved into the settings read afresh at that moment", async () => {
    const { backend, calls } = fakeBackend({
      loadSettings: vi.fn(async () => {
        calls.push("load_settings");
        return { slack_webhook_url: "https://hooks.example/x", audio_source: "mic", audio_retention_days: 30 };
      }) as never,
    });
    const k = keys();
    expect(await completeOnboarding("  花子 ", backend, k)).toEqual(["花子"]);
    expect(calls).toEqual(["load_settings", "save_settings"]);
    expect(backend.saveSettings).toHaveBeenCalledWith({
      slack_webhook_url: "https://hooks.example/x",
      default_participants: "花子",
      audio_source: "mic",
      audio_retention_days: 30,
    });
    expect(k.data).toEqual({ quellon_onboarded: "1", quellon_seen_version: "0.4.87" });
    const empty = fakeBackend();
    expect(await completeOnboarding("  ", empty.backend, keys())).toBeNull();
    expect(empty.backend.saveSettings).not.toHaveBeenCalled();
  });
});

describe("retry, re-separation, cancellation, projects", () => {
  test("a retry of a running meeting only re-attaches its status; a summary failure is retried on the stored transcript", async () => {
    let finish!: () => void;
    const { backend } = fakeBackend({
      transcribeOnly: vi.fn(() => new Promise((_r, reject) => (finish = () => reject(new Error("x"))))) as never,
    });
    const ask = vi.fn(async () => true);
    const ctl = new LifecycleController(defaultDeps({ backend, ask }));
    const { id, done } = ctl.importAudioFile("/a.wav");
    expect(await ctl.cancelProcessing(id)).toBe(true);
    expect(ctl.find(id)).toMatchObject({ status: "error", errorMessage: "キャンセルしました" });
    await ctl.retryMeeting(ctl.find(id)!);
    expect(ctl.find(id)).toMatchObject({ status: "transcribing" });
    expect(ctl.find(id)!.errorMessage).toBeUndefined();
    expect(backend.transcribeOnly).toHaveBeenCalledTimes(1);
    finish();
    await done;

    ctl.updateMeetings((cur) => replaceOne(cur, id, { status: "done", transcriptPath: "/t.txt", summaryError: "e" }));
    await ctl.retryMeeting(ctl.find(id)!);
    expect(backend.transcribeOnly).toHaveBeenCalledTimes(1);
    expect(backend.summarizeTranscript).toHaveBeenCalledWith("/t.txt", "", "", id, "retry");
    expect(ctl.find(id)).toMatchObject({ status: "done", summaryPath: "/s.md" });
    expect(ctl.find(id)!.summaryError).toBeUndefined();
  });

  test("separating speakers again twice removes the first previous version's files and carries names over", async () => {
    const { backend } = fakeBackend({
      mapSpeakerLabels: vi.fn(async () => ({ SPEAKER_00: "SPEAKER_01", SPEAKER_01: "SPEAKER_00" })) as never,
      transcribeOnly: vi.fn(async () => ({
        transcript: "",
        transcript_path: "/t2.txt",
        speakers: [{ id: "SPEAKER_00", sample: "", suggestedName: "田中" }, { id: "SPEAKER_01", sample: "" }],
        embeddingsPath: "/e2.json",
        transcribedLocally: false,
      })) as never,
    });
    const ctl = new LifecycleController(defaultDeps({ backend, now: () => 42 }));
    ctl.updateMeetings([
      m({
        id: "x",
        status: "done",
        audioPath: "/a.wav",
        transcriptPath: "/t1.txt",
        summaryPath: "/s1.md",
        embeddingsPath: "/e1.json",
        participants: [
          { id: "SPEAKER_00", originalName: "SPEAKER_00", name: "田中" },
          { id: "SPEAKER_01", originalName: "SPEAKER_01", name: "佐藤" },
        ],
        previousVersion: { transcriptPath: "/t0.txt", embeddingsPath: "/e0.json" },
      }),
      m({ id: "y", audioPath: "/b.wav" }),
    ]);
    await ctl.reprocessSpeakers(ctl.find("x")!, 2);
    expect(backend.deleteMeetingFiles).toHaveBeenCalledWith(["/t0.txt", "/e0.json"], ["/a.wav", "/t1.txt", "/s1.md", "/e1.json", "/b.wav"]);
    expect(backend.transcribeOnly).toHaveBeenCalledWith(expect.objectContaining({ altDiarize: true, numSpeakers: 2, prevTranscriptPath: "/t1.txt" }));
    expect(backend.mapSpeakerLabels).toHaveBeenCalledWith("/e1.json", "/e2.json");
    const rec = ctl.find("x")!;
    expect(rec.previousVersion).toMatchObject({ transcriptPath: "/t1.txt", embeddingsPath: "/e1.json", savedAt: 42 });
    // 田中 was SPEAKER_00 and is SPEAKER_01 now; the suggestion of 田中 for SPEAKER_00 gives way.
    expect(rec.participants!.map((p) => p.name)).toEqual(["佐藤", "田中"]);
  });

  test("deleting a project asks, records the deletion and releases its meetings; no is no", async () => {
    localStorage.clear();
    const { backend } = fakeBackend();
    const ask = vi.fn(async () => false);
    const ctl = new LifecycleController(defaultDeps({ backend, ask, now: () => 7 }));
    const f = ctl.addFolder("案件A");
    expect(ctl.findOrCreateFolder(" 案件a ")).toBe(f);
    expect(ctl.findOrCreateFolder("案件B").id).toBe("folder-7");
    ctl.updateMeetings([m({ id: "1", folderId: f.id }), m({ id: "2" })]);
    expect(await ctl.deleteFolder(f.id)).toBe(false);
    expect(ask).toHaveBeenCalledWith("議事録 1 件はそのまま残りますが、このプロジェクトへの振り分けは外れます。\n元に戻せません。", {
      title: "「案件A」を削除しますか？",
      kind: "warning",
      okLabel: "削除する",
      cancelLabel: "やめる",
    });
    ask.mockResolvedValue(true);
    expect(await ctl.deleteFolder(f.id)).toBe(true);
    expect(ctl.folders.list.map((x) => x.name)).toEqual(["案件B"]);
    expect(ctl.find("1")!.folderId).toBeUndefined();
    expect(Object.keys(JSON.parse(localStorage.getItem("quellon_confirmed_folder_deletes")!))).toEqual([f.id]);
  });

  test("completing every task ticks open items of done meetings and writes their summaries", async () => {
    const { backend } = fakeBackend();
    const ctl = new LifecycleController(defaultDeps({ backend }));
    const summary = "## アクションアイテム\n- [ ] **田中** 送る\n- [x] **佐藤** 済み\n- [ ] **佐藤** 調べる";
    ctl.updateMeetings([m({ id: "1", status: "done", summaryMarkdown: summary, summaryPath: "/s.md" }), m({ id: "2", status: "error", summaryMarkdown: summary })]);
    expect(await ctl.completeAllTasks()).toBe(2);
    expect(backend.saveSummary).toHaveBeenCalledTimes(1);
    expect(ctl.find("1")!.summaryMarkdown).not.toContain("- [ ]");
    expect(ctl.find("2")!.summaryMarkdown).toBe(summary);
    expect(await ctl.completeAllTasks()).toBe(0);
  });

  test("the rebuild offer asks once for failed recordings that still exist and retries each", async () => {
    const { backend } = fakeBackend({
      recordingSpoolExists: vi.fn(async (p: string) => p === "/spool.wav") as never,
      fileExists: vi.fn(async (p: string) => p !== "/gone.wav") as never,
    });
    const ask = vi.fn(async () => true);
    const { ctl, until } = pageUnderTest({ backend, ask, sleep: async () => {} });
    vi.mocked(backend.loadMeetings).mockResolvedValue([
      m({ id: "a", status: "error", audioPath: "/a.wav" }),
      m({ id: "b", status: "error", audioPath: "/spool.wav" }),
      m({ id: "c", status: "error", audioPath: "/gone.wav" }),
      m({ id: "d", status: "done", audioPath: "/d.wav" }),
    ]);
    await ctl.loadMeetings();
    await ctl.rebuildOffer();
    expect(ask).toHaveBeenCalledWith("処理できなかった録音が 1 件あります。録音は残っているので、まとめて作り直せます。", {
      title: "作り直しますか？",
      kind: "info",
      okLabel: "まとめて作り直す",
      cancelLabel: "あとで",
    });
    await until(() => expect(backend.transcribeOnly).toHaveBeenCalledTimes(1));
    await ctl.rebuildOffer();
    expect(ask).toHaveBeenCalledTimes(1);
  });

  test("the processing count is reported when it changes", () => {
    const { backend } = fakeBackend();
    const ctl = new LifecycleController(defaultDeps({ backend }));
    ctl.updateMeetings([m({ status: "transcribing" }), m({ id: "2", status: "done" })]);
    ctl.updateMeetings((cur) => [...cur]);
    ctl.updateMeetings([]);
    expect(vi.mocked(backend.setProcessingCount).mock.calls).toEqual([[1], [0]]);
  });
});

function replaceOne(list: MeetingData[], id: string, over: Partial<MeetingData>): MeetingData[] {
  return list.map((x) => (x.id === id ? { ...x, ...over } : x));
}
