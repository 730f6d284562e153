import { describe, expect, test } from "vitest";
import { IPHONE_AWAITING_MESSAGE } from "../rules/meetingRecords";
import {
  byDateDescending,
  clockTime,
  dayHeading,
  durationLabel,
  groupByDay,
  isUntitled,
  meetingStartTime,
  recordingTypeLabel,
  statusBadge,
  totalDurationLabel,
} from "./meetingRules";

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

describe("meetingStartTime", () => {
  test.each([
    ["ms id wins over the date", { id: "1743500000000", date: "2020-01-01" }, 1743500000000],
    ["a small numeric id is no time stamp", { id: "42", date: "2025-04-01T10:00:00+09:00" }, Date.parse("2025-04-01T10:00:00+09:00")],
    ["date-time with T", { id: "a", date: "2025-04-01T01:00:00Z" }, Date.parse("2025-04-01T01:00:00Z")],
    ["a day alone: local midnight", { id: "a", date: "2025-04-01" }, local(2025, 4, 1)],
    ["an unreadable T date falls back to its day", { id: "a", date: "2025-04-01Tjunk" }, local(2025, 4, 1)],
    ["nothing readable", { id: "abc", date: "先週" }, null],
    ["empty id and date", { id: "", date: "" }, null],
  ])("%s", (_name, m, want) => expect(meetingStartTime(m)).toBe(want));
});

describe("isUntitled", () => {
  test.each([
    ["", true],
    ["   ", true],
    ["録音", true],
    ["録音 10:00", true],
    ["録音メモ", false],
    ["Recording 3", true],
    ["recording", true],
    ["2025/4/1 10:00", true],
    ["2025-04-01T10:00:30", true],
    ["2025/4/1 定例", false],
    ["営業定例", false],
  ])("%j → %s", (title, want) => expect(isUntitled(title)).toBe(want));
});

describe("statusBadge", () => {
  test.each([
    [{ status: "recording" }, { label: "録音中", kind: "active" }],
    [{ status: "transcribing" }, { label: "文字起こし中", kind: "active" }],
    [{ status: "identifying" }, { label: "文字起こし中", kind: "active" }],
    [{ status: "summarizing" }, { label: "要約中", kind: "active" }],
    [{ status: "pending" }, { label: "保留中", kind: "pending" }],
    [{ status: "error", errorMessage: "timeout" }, { label: "失敗 — 再試行", kind: "error" }],
    [{ status: "error", errorMessage: IPHONE_AWAITING_MESSAGE }, { label: "未作成 — 開いて作成", kind: "pending" }],
    [{ status: "done" }, null],
    [{ status: "whatever" }, null],
  ])("%j", (m, want) => expect(statusBadge(m)).toEqual(want));
});

describe("recordingTypeLabel", () => {
  test.each([
    [{ recordingType: "online" }, "オンライン会議"],
    [{ recordingType: "mobile" }, "iPhone"],
    [{ recordingType: "offline", source: "iphone" }, "対面"],
    [{ source: "iphone" }, "iPhone"],
    [{ source: "desktop" }, ""],
    [{}, ""],
  ])("%j → %s", (m, want) => expect(recordingTypeLabel(m)).toBe(want));
});

describe("durationLabel", () => {
  test.each([
    ["1:02:03", "1時間2分"],
    ["45:10", "45分"],
    ["0:59", "1分未満"],
    ["0:00", ""],
    ["2:00:00", "2時間0分"],
    ["12", ""],
    ["1:xx", ""],
    ["", ""],
    [undefined, ""],
    ["1:2:3:4", ""],
  ])("%j → %s", (d, want) => expect(durationLabel(d)).toBe(want));

  test("the list total skips unreadable durations", () => {
    expect(totalDurationLabel([{ duration: "1:00:00" }, { duration: "30:00" }, { duration: "x" }, {}])).toBe("1時間30分");
    expect(totalDurationLabel([{ duration: "0:30" }])).toBe("0分");
    expect(totalDurationLabel([{ duration: "bad" }])).toBe("");
  });
});

test("clock time: hour unpadded, minutes padded", () => {
  expect(clockTime(local(2025, 4, 1, 9, 5))).toBe("9:05");
  expect(clockTime(local(2025, 4, 1, 23, 40))).toBe("23:40");
});

describe("day groups", () => {
  const now = local(2025, 4, 10, 15, 0);
  test.each([
    ["today", local(2025, 4, 10), { relative: "今日", date: "4月10日 木曜日" }],
    ["yesterday", local(2025, 4, 9), { relative: "昨日", date: "4月9日 水曜日" }],
    ["older", local(2025, 4, 6), { relative: null, date: "4月6日 日曜日" }],
    ["across a year", local(2024, 12, 31), { relative: null, date: "12月31日 火曜日" }],
  ])("%s", (_n, day, want) => expect(dayHeading(day, now)).toEqual(want));

  test("yesterday late in the evening is still yesterday early in the morning", () => {
    expect(dayHeading(local(2025, 4, 9), local(2025, 4, 10, 0, 5)).relative).toBe("昨日");
  });

  test("meetings are ordered by date text and grouped by their start day, in the order met", () => {
    const meetings = [
      { id: "a", date: "2025-04-09T10:00:00+09:00" },
      { id: "b", date: "2025-04-10T09:00:00+09:00" },
      { id: "c", date: "2025-04-10T14:00:00+09:00" },
      { id: "d", date: "" },
    ];
    const ordered = byDateDescending(meetings);
    expect(ordered.map((m) => m.id)).toEqual(["c", "b", "a", "d"]);
    const groups = groupByDay(ordered);
    expect(groups.map((g) => g.meetings.map((m) => m.id))).toEqual([["c", "b"], ["a"], ["d"]]);
    expect(groups[0].day).toBe(local(2025, 4, 10));
    expect(groups[2].day).toBe(new Date(1970, 0, 1).getTime());
  });
});
