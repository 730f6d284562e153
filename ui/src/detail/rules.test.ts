import { describe, expect, test } from "vitest";
import type { MeetingData } from "../rules/types";
import {
  commitTitle,
  countAutoTitleEdit,
  distinctByName,
  formatMeetingDate,
  initialSpeakerChoice,
  memoHasText,
  nextUploadEstimate,
  recordingClock,
  remainingText,
  retryLabel,
  swapWithPreviousVersion,
  uploadPercent,
  type KeyStore,
  type UploadEstimate,
} from "./rules";

describe("the date line", () => {
  const at = new Date(2026, 2, 5, 9, 7).getTime();
  test.each([
    [{ id: String(at) }, "2026年3月5日 09:07"],
    [{ id: "abc", date: "2026-03-05" }, "2026年3月5日"],
    [{ id: "abc", date: new Date(2026, 2, 5, 14, 30).toISOString() }, "2026年3月5日 14:30"],
    [{ id: "12345", date: "2026-03-05" }, "2026年3月5日 00:00"],
    [{ id: "abc", date: "3月5日の会議" }, "3月5日の会議"],
    [{ id: "abc" }, ""],
  ])("%j", (m, want) => expect(formatMeetingDate(m as MeetingData)).toBe(want));
});

describe("the upload estimate", () => {
  const none: UploadEstimate = { ref: null, seconds: null };
  test("1 of 10, then 5 of 10 twelve seconds later: 15 s", () => {
    const first = nextUploadEstimate(none, 1, 10, 1000);
    expect(first.seconds).toBeNull();
    const second = nextUploadEstimate(first, 5, 10, 13_000);
    expect(second.seconds).toBe(15);
    expect(remainingText(second.seconds!)).toBe("あと約 15 秒");
  });
  test("a smaller sent restarts it; too few units or too little time gives none yet", () => {
    const ref = nextUploadEstimate(none, 4, 10, 0);
    expect(nextUploadEstimate(ref, 5, 10, 60_000).seconds).toBeNull();
    expect(nextUploadEstimate(ref, 8, 10, 9_000).seconds).toBeNull();
    const restarted = nextUploadEstimate({ ref: { at: 0, sent: 4 }, seconds: 30 }, 2, 10, 50_000);
    expect(restarted).toEqual({ ref: { at: 50_000, sent: 2 }, seconds: null });
  });
  test.each([
    [0.2, "あと約 1 秒"],
    [89.4, "あと約 89 秒"],
    [90, "あと約 2 分"],
    [605, "あと約 10 分"],
  ])("%d s reads %s", (s, want) => expect(remainingText(s)).toBe(want));
  test.each([
    [0, 0, 0],
    [1, 3, 33],
    [12, 10, 100],
  ])("%d of %d fills %d %%", (sent, total, want) => expect(uploadPercent(sent, total)).toBe(want));
});

test.each([
  [{ numSpeakers: 4 }, 1, 4],
  [{ numSpeakers: 9 }, 1, 6],
  [{}, 1, 2],
  [{ numSpeakers: 0 }, 3, 3],
])("re-separation opens with %j and %d participants at %d", (m, count, want) =>
  expect(initialSpeakerChoice({ id: "x", ...m }, count)).toBe(want),
);

test("swapping with the previous version twice gives the meeting back", () => {
  const m: MeetingData = {
    id: "1",
    transcriptPath: "/t2",
    summaryPath: "/s2",
    summaryMarkdown: "新",
    participants: [{ id: "A", name: "田中" }],
    embeddingsPath: "/e2",
    previousVersion: { transcriptPath: "/t1", summaryMarkdown: "旧", participants: [], savedAt: 1 },
  };
  const once = swapWithPreviousVersion(m, m.participants!, 100);
  expect(once.transcriptPath).toBe("/t1");
  expect(once.summaryMarkdown).toBe("旧");
  expect("summaryPath" in once).toBe(false);
  expect(once.previousVersion).toEqual({
    transcriptPath: "/t2",
    summaryPath: "/s2",
    summaryMarkdown: "新",
    participants: [{ id: "A", name: "田中" }],
    embeddingsPath: "/e2",
    savedAt: 100,
  });
  const twice = swapWithPreviousVersion(once, once.participants!, 200);
  expect({ ...twice, previousVersion: undefined }).toEqual({ ...m, previousVersion: undefined });
});

describe("the automatic-title hint", () => {
  const memory = (init: Record<string, string> = {}): KeyStore & { data: Record<string, string> } => {
    const data = { ...init };
    return { data, get: (k) => data[k] ?? null, set: (k, v) => void (data[k] = v) };
  };
  test("is due on the third edit and never again", () => {
    const store = memory();
    expect([1, 2, 3, 4, 5].map(() => countAutoTitleEdit(store))).toEqual([false, false, true, false, false]);
    expect(store.data.quellon_auto_title_edits).toBe("5");
  });
  test("an unreadable counter counts as 0; a failing store gives no hint", () => {
    const store = memory({ quellon_auto_title_edits: "abc" });
    countAutoTitleEdit(store);
    expect(store.data.quellon_auto_title_edits).toBe("1");
    const broken: KeyStore = {
      get: () => {
        throw new Error("denied");
      },
      set: () => {},
    };
    expect(countAutoTitleEdit(broken)).toBe(false);
  });
});

test.each([
  ["議事録", "議事録", "keep"],
  [" 新しい題 ", "議事録", "store"],
  ["", "議事録", "keep"],
  ["議事録 ", "前の題", "keep"],
])("committing %j after starting from %j: %s", (edited, start, kind) => {
  const m: MeetingData = { id: "1", title: "議事録", autoTitleFrom: "2026" };
  const out = commitTitle(m, edited, start);
  expect(out.kind).toBe(kind);
  if (out.kind === "store") {
    expect(out.meeting.title).toBe("新しい題");
    expect("autoTitleFrom" in out.meeting).toBe(false);
  }
});

test.each([
  ["<p></p>", false],
  ["<p> <br></p>", false],
  ["<h2>議題</h2>", true],
  [undefined, false],
])("memo %j has text: %s", (notes, want) => expect(memoHasText(notes)).toBe(want));

test("participants with repeated names keep the first", () => {
  expect(distinctByName([{ id: "a", name: "田中" }, { id: "b", name: "田中" }, { id: "c", name: "佐藤" }]).map((p) => p.id)).toEqual(["a", "c"]);
});

test.each([
  [{ id: "1" }, true, "議事録を作る"],
  [{ id: "1", transcriptPath: "/t" }, false, "要約をリトライ"],
  [{ id: "1" }, false, "文字起こしからリトライ"],
])("retry label of %j", (m, awaiting, want) => expect(retryLabel(m, awaiting)).toBe(want));

test.each([
  [0, "00:00"],
  [65.9, "01:05"],
  [3725, "62:05"],
])("%d s of recording reads %s", (s, want) => expect(recordingClock(s)).toBe(want));
