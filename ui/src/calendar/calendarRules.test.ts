import { describe, expect, test } from "vitest";
import type { MeetingData } from "../rules/types";
import {
  addDays,
  calendarTitle,
  cellEntries,
  dotKind,
  meetingsByDay,
  mondayOf,
  monthGrid,
  stepMonth,
  weekDurationSeconds,
  weekLayout,
  weekRangeLabel,
} from "./calendarRules";

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const ymd = (t: number) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

describe("month grid", () => {
  test.each([
    ["a month starting on a Sunday shows six days of the previous month first", 2025, 5, "2025-5-26", "2025-7-6"],
    ["a month starting on a Monday starts with its 1st", 2025, 8, "2025-9-1", "2025-10-12"],
    ["February across the year", 2026, 1, "2026-1-26", "2026-3-8"],
  ])("%s", (_n, year, month0, first, last) => {
    const grid = monthGrid(year, month0);
    expect(grid).toHaveLength(42);
    expect(ymd(grid[0])).toBe(first);
    expect(ymd(grid[41])).toBe(last);
    expect(new Date(grid[0]).getDay()).toBe(1);
  });

  test("months step across years", () => {
    expect(stepMonth({ year: 2025, month0: 11 }, 1)).toEqual({ year: 2026, month0: 0 });
    expect(stepMonth({ year: 2025, month0: 0 }, -1)).toEqual({ year: 2024, month0: 11 });
  });

  test("a cell shows three meetings by start and +n for the rest", () => {
    const at = (h: number) => new Date(local(2025, 4, 1, h)).toISOString();
    const meetings: MeetingData[] = [5, 1, 4, 2, 3].map((h) => ({ id: `m${h}`, date: at(h) }));
    const byDay = meetingsByDay([...meetings, { id: "x", date: "unknown" }]);
    const cell = cellEntries(byDay.get(local(2025, 4, 1)));
    expect(cell.shown.map((e) => e.meeting.id)).toEqual(["m1", "m2", "m3"]);
    expect(cell.more).toBe(2);
    expect(cellEntries(undefined)).toEqual({ shown: [], more: 0 });
  });

  test.each([
    ["", "無題の録音"],
    ["録音 10:00", "無題の録音"],
    ["Recording", "無題の録音"],
    ["2025/4/1 10:00", "2025/4/1 10:00"],
    ["定例", "定例"],
  ])("calendar title %j → %s", (title, want) => expect(calendarTitle(title)).toBe(want));

  test.each([
    ["recording", "active"],
    ["summarizing", "active"],
    ["error", "error"],
    ["pending", "idle"],
    ["done", "idle"],
  ])("dot of %s", (s, want) => expect(dotKind(s)).toBe(want));
});

describe("week", () => {
  const monday = local(2025, 4, 7);
  const meeting = (id: string, start: number | string, duration: string, extra: Partial<MeetingData> = {}): MeetingData =>
    typeof start === "number"
      ? { id: String(start), title: id, date: new Date(start).toISOString(), duration, ...extra }
      : { id, title: id, date: start, duration, ...extra };

  test("the Monday of a week and the range label", () => {
    expect(mondayOf(local(2025, 4, 13, 23))).toBe(monday);
    expect(mondayOf(monday)).toBe(monday);
    expect(weekRangeLabel(monday)).toBe("2025年4月7日 – 13日");
    expect(weekRangeLabel(local(2025, 3, 31))).toBe("2025年3月31日 – 4月6日");
    expect(addDays(local(2025, 12, 29), 7)).toBe(local(2026, 1, 5));
  });

  test.each([
    ["1:00:00", 3600],
    ["45:30", 2730],
    ["90", 1800],
    ["a:10", 1800],
    ["", 1800],
  ])("duration %j → %d s", (d, want) => expect(weekDurationSeconds(d)).toBe(want));

  test("the hour range widens to 07:30 and to 21:10", () => {
    const w = weekLayout([meeting("early", local(2025, 4, 8, 7, 30), "30:00"), meeting("late", local(2025, 4, 9, 20, 10), "1:00:00")], monday);
    expect([w.firstHour, w.lastHour]).toEqual([7, 22]);
    expect(weekLayout([meeting("mid", local(2025, 4, 8, 10), "30:00")], monday)).toMatchObject({ firstHour: 8, lastHour: 20 });
  });

  test("overlapping meetings share the day in lanes; a later one takes the first lane again", () => {
    const w = weekLayout(
      [
        meeting("a", local(2025, 4, 8, 10), "1:00:00"),
        meeting("b", local(2025, 4, 8, 10, 30), "15:00"),
        meeting("c", local(2025, 4, 8, 11), "30:00"),
        meeting("other day", local(2025, 4, 9, 10), "30:00"),
      ],
      monday,
    );
    const lanes = Object.fromEntries(w.blocks.map((b) => [b.meeting.title, [b.dayIndex, b.lane, b.lanes]]));
    expect(lanes).toEqual({ a: [1, 0, 2], b: [1, 1, 2], c: [1, 0, 2], "other day": [2, 0, 1] });
  });

  test("day-only dates are all-day, recordings and other weeks are left out", () => {
    const w = weekLayout(
      [
        meeting("d", "2025-04-10", "30:00"),
        meeting("rec", local(2025, 4, 8, 9), "10:00", { status: "recording" }),
        meeting("next week", local(2025, 4, 14, 9), "10:00"),
        meeting("t", "2025-04-11T09:00:00+09:00", "10:00"),
      ],
      monday,
    );
    expect(w.allDay.map((d) => d.map((m) => m.title))).toEqual([[], [], [], ["d"], [], [], []]);
    expect(w.blocks.map((b) => [b.meeting.title, b.dayIndex])).toEqual([["t", 4]]);
    expect(w.empty).toBe(false);
    expect(weekLayout([], monday).empty).toBe(true);
  });
});
