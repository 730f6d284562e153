import { afterEach, describe, expect, test, vi } from "vitest";
import type { MeetingData } from "../rules/types";
import { called, useFakeBackend } from "../testing/harness";
import { nameSpeaker, pageEnrolments, type NameSpeakerDeps } from "./nameSpeaker";
import { JobQueue } from "../rules/jobQueue";

afterEach(() => vi.useRealTimers());

const meeting = (over: Partial<MeetingData> = {}): MeetingData => ({
  id: "m1",
  status: "done",
  audioPath: "/data/output/meeting.wav",
  transcriptPath: "/data/output/transcript.txt",
  summaryPath: "/data/output/summary.md",
  embeddingsPath: "/data/output/embeddings.json",
  summaryMarkdown: "## 要約\nSPEAKER_00 が説明した。",
  participants: [
    { id: "SPEAKER_00", name: "SPEAKER_00", originalName: "SPEAKER_00" },
    { id: "SPEAKER_01", name: "タナカ", originalName: "タナカ" },
    { id: "SPEAKER_02", name: "佐藤", originalName: "SPEAKER_02" },
  ],
  ...over,
});

const samples = { SPEAKER_00: [{ start: 1, end: 4, text: "こんにちは" }, { start: 10, end: 12 }] };

function deps(over: Partial<NameSpeakerDeps> = {}) {
  const updates: MeetingData[] = [];
  const edited: string[] = [];
  const logs: string[] = [];
  const d: NameSpeakerDeps = {
    update: (m) => updates.push(m),
    transcriptEdited: (id) => edited.push(id),
    profileQueue: new JobQueue(1, (e) => logs.push(`save: ${String(e)}`)),
    enrolments: new JobQueue(2),
    log: (msg) => logs.push(msg),
    ...over,
  };
  return { d, updates, edited, logs };
}

describe("nameSpeaker", () => {
  test("a label named 田中 reaches the record, summary, voiceprints, transcript and profiles", async () => {
    const backend = useFakeBackend("main", {
      enroll_voiceprint: () => null,
      rename_speaker_in_transcript: () => "田中: こんにちは",
      save_speaker_profiles: () => null,
      save_summary: () => null,
    });
    const { d, updates, edited, logs } = deps();
    await nameSpeaker({ meeting: meeting(), participantId: "SPEAKER_00", name: "田中", audioPath: "/data/output/meeting.wav", samples }, d);
    expect(updates).toHaveLength(1);
    expect(updates[0].participants?.[0]).toEqual({ id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" });
    expect(updates[0].summaryMarkdown).toBe("## 要約\n田中 が説明した。");
    expect(called(backend, "save_summary")[0].args).toEqual({ path: "/data/output/summary.md", content: "## 要約\n田中 が説明した。" });
    expect(called(backend, "enroll_voiceprint")[0].args).toEqual({
      name: "田中",
      audioPath: "/data/output/meeting.wav",
      segments: [{ start: 1, end: 4 }, { start: 10, end: 12 }],
    });
    expect(called(backend, "rename_speaker_in_transcript").map((c) => c.args)).toEqual([
      { transcriptPath: "/data/output/transcript.txt", oldName: "SPEAKER_00", newName: "田中" },
    ]);
    expect(edited).toEqual(["m1"]);
    expect(called(backend, "save_speaker_profiles")[0].args).toEqual({
      speakerMapJson: JSON.stringify({ SPEAKER_00: "田中" }),
      embeddingsPath: "/data/output/embeddings.json",
    });
    expect(called(backend, "update_dictionary")).toHaveLength(0);
    expect(logs).toEqual([]);
  });

  test("correcting a recognised name teaches the dictionary; failures are logged and keep the name", async () => {
    const backend = useFakeBackend("main", {
      rename_speaker_in_transcript: () => {
        throw new Error("no file");
      },
      update_dictionary: () => ({ terms: {}, people: { タナカ: "田中" } }),
      save_speaker_profiles: () => {
        throw new Error("busy");
      },
    });
    const { d, updates, edited, logs } = deps();
    await nameSpeaker({ meeting: meeting({ summaryMarkdown: undefined }), participantId: "SPEAKER_01", name: "田中", audioPath: null, samples }, d);
    expect(updates[0].participants?.[1].name).toBe("田中");
    expect(called(backend, "update_dictionary")[0].args).toEqual({ wrong: "タナカ", correct: "田中" });
    expect(called(backend, "enroll_voiceprint")).toHaveLength(0);
    expect(called(backend, "rename_speaker_in_transcript")).toHaveLength(1);
    expect(edited).toEqual(["m1"]);
    expect(logs).toEqual(["transcript リネームエラー:", "save: busy"]);
  });

  test("a label chosen as name neither enrols nor saves profiles", async () => {
    const backend = useFakeBackend("main", { rename_speaker_in_transcript: () => "" });
    const { d } = deps();
    await nameSpeaker({ meeting: meeting(), participantId: "SPEAKER_02", name: "SPEAKER_02", audioPath: "/a.wav", samples }, d);
    expect(called(backend, "enroll_voiceprint")).toHaveLength(0);
    expect(called(backend, "save_speaker_profiles")).toHaveLength(0);
    expect(called(backend, "update_dictionary")).toHaveLength(0);
  });

  test("profile saves run one at a time in order, a failed one not stopping the next", async () => {
    const order: string[] = [];
    const releases: (() => void)[] = [];
    useFakeBackend("main", {
      save_speaker_profiles: (args) =>
        new Promise<void>((resolve, reject) => {
          const who = JSON.parse(String(args.speakerMapJson));
          order.push(`start ${Object.values(who)[0]}`);
          releases.push(() => {
            order.push(`end ${Object.values(who)[0]}`);
            if (Object.values(who)[0] === "田中") reject(new Error("refused"));
            else resolve();
          });
        }),
      save_summary: () => null,
    });
    const { d, logs } = deps();
    const m = meeting({ transcriptPath: undefined });
    const first = nameSpeaker({ meeting: m, participantId: "SPEAKER_00", name: "田中", audioPath: null, samples }, d);
    const second = nameSpeaker({ meeting: m, participantId: "SPEAKER_02", name: "鈴木", audioPath: null, samples }, d);
    await vi.waitFor(() => expect(order).toEqual(["start 田中"]));
    releases[0]();
    await vi.waitFor(() => expect(order).toEqual(["start 田中", "end 田中", "start 鈴木"]));
    releases[1]();
    await Promise.all([first, second]);
    expect(logs).toEqual(["save: refused"]);
  });

  test("enrolments go through the page's own queue: two at a time in the order named, the rest wait in the page", async () => {
    const people = ["田中", "鈴木", "佐藤", "高橋", "伊藤"];
    const ends = new Map<string, (ok: boolean) => void>();
    const backend = useFakeBackend("main", {
      enroll_voiceprint: (args) =>
        new Promise<void>((resolve, reject) =>
          ends.set(String(args.name), (ok) => (ok ? resolve() : reject(new Error("同時に進められる処理が多すぎます。")))),
        ),
      rename_speaker_in_transcript: () => "",
      save_speaker_profiles: () => null,
    });
    let m = meeting({
      summaryMarkdown: undefined,
      participants: people.map((_, i) => ({ id: `SPEAKER_0${i}`, name: `SPEAKER_0${i}`, originalName: `SPEAKER_0${i}` })),
    });
    const { d, logs } = deps({ update: (next) => (m = next), enrolments: pageEnrolments });
    const spans = Object.fromEntries(people.map((_, i) => [`SPEAKER_0${i}`, [{ start: i * 5, end: i * 5 + 3 }]]));
    // Naming does not wait for the voiceprints.
    for (const [i, name] of people.entries()) {
      await nameSpeaker({ meeting: m, participantId: `SPEAKER_0${i}`, name, audioPath: "/a.wav", samples: spans }, d);
    }
    const sent = () => called(backend, "enroll_voiceprint").map((c) => c.args.name);
    expect(m.participants?.map((p) => p.name)).toEqual(people);
    expect(sent()).toEqual(["田中", "鈴木"]);

    ends.get("鈴木")!(false);
    await vi.waitFor(() => expect(sent()).toEqual(["田中", "鈴木", "佐藤"]));
    ends.get("田中")!(true);
    await vi.waitFor(() => expect(sent()).toEqual(["田中", "鈴木", "佐藤", "高橋"]));
    ends.get("高橋")!(true);
    await vi.waitFor(() => expect(sent()).toEqual(people));
    expect(called(backend, "enroll_voiceprint")[4].args.segments).toEqual([{ start: 20, end: 23 }]);
    expect(logs).toEqual([]);
    // The page's queue is left empty: a later naming starts at once.
    ends.get("佐藤")!(true);
    ends.get("伊藤")!(true);
    await nameSpeaker({ meeting: m, participantId: "SPEAKER_00", name: "田中", audioPath: "/a.wav", samples: spans }, d);
    await vi.waitFor(() => expect(sent()).toEqual([...people, "田中"]));
    ends.get("田中")!(true);
  });
});
