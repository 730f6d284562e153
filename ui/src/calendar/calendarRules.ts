// The month grid and the week's time lanes of the calendar. Pure: no window.
import { clockTime, isRecordingPlaceholder, localMidnight, meetingStartTime } from "../lists/meetingRules";
import type { MeetingData } from "../rules/types";

export const MONTH_CELL_MEETINGS = 3;
export const HOUR_PX = 44;
export const MIN_BLOCK_PX = 18;
export const LANE_GAP_PX = 3;
export const DEFAULT_FIRST_HOUR = 8;
export const DEFAULT_LAST_HOUR = 20;
const DEFAULT_DURATION_S = 1800;

/** Adds days to a local midnight, on calendar dates. */
export function addDays(day: number, n: number): number {
  const d = new Date(day);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n).getTime();
}

/** The Monday (local midnight) on or before an instant. */
export function mondayOf(ms: number): number {
  const d = new Date(localMidnight(ms));
  return addDays(d.getTime(), -((d.getDay() + 6) % 7));
}

/** The 42 days (local midnights) of a month's grid, from the Monday on or before the 1st. */
export function monthGrid(year: number, month0: number): number[] {
  const first = mondayOf(new Date(year, month0, 1).getTime());
  return Array.from({ length: 42 }, (_, i) => addDays(first, i));
}

export function stepMonth(ym: { year: number; month0: number }, by: number): { year: number; month0: number } {
  const d = new Date(ym.year, ym.month0 + by, 1);
  return { year: d.getFullYear(), month0: d.getMonth() };
}

/** The calendar's title: placeholders become "無題の録音"; date-like titles stay as they are. */
export function calendarTitle(title: string | undefined): string {
  return isRecordingPlaceholder(title) ? "無題の録音" : (title ?? "");
}

export type DotKind = "active" | "error" | "idle";

export function dotKind(status: string | undefined): DotKind {
  if (status === "recording" || status === "transcribing" || status === "identifying" || status === "summarizing") return "active";
  if (status === "error") return "error";
  return "idle";
}

export interface DayEntry {
  meeting: MeetingData;
  start: number;
}

/** Meetings by the local day of their start, each day ordered by start. */
export function meetingsByDay(meetings: readonly MeetingData[]): Map<number, DayEntry[]> {
  const out = new Map<number, DayEntry[]>();
  for (const meeting of meetings) {
    const start = meetingStartTime(meeting);
    if (start === null) continue;
    const day = localMidnight(start);
    const list = out.get(day);
    if (list) list.push({ meeting, start });
    else out.set(day, [{ meeting, start }]);
  }
  for (const list of out.values()) list.sort((a, b) => a.start - b.start);
  return out;
}

/** What a month cell shows: up to three entries and the count of the rest. */
export function cellEntries(entries: readonly DayEntry[] | undefined): { shown: DayEntry[]; more: number } {
  const all = entries ?? [];
  return { shown: all.slice(0, MONTH_CELL_MEETINGS), more: Math.max(0, all.length - MONTH_CELL_MEETINGS) };
}

/** "<Y>年<M>月<D>日 – <M>月<D>日", the end month left out when it is the start's. */
export function weekRangeLabel(monday: number): string {
  const a = new Date(monday);
  const b = new Date(addDays(monday, 6));
  const end = b.getMonth() === a.getMonth() ? `${b.getDate()}日` : `${b.getMonth() + 1}月${b.getDate()}日`;
  return `${a.getFullYear()}年${a.getMonth() + 1}月${a.getDate()}日 – ${end}`;
}

/** Seconds of a stored duration for the week view; 1800 when it cannot be read. */
export function weekDurationSeconds(duration: string | undefined): number {
  const parts = (duration ?? "").split(":");
  if (parts.length < 2 || parts.length > 3) return DEFAULT_DURATION_S;
  if (!parts.every((p) => /^\s*\d+\s*$/.test(p))) return DEFAULT_DURATION_S;
  return parts.map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

export interface WeekBlock {
  meeting: MeetingData;
  /** 0 = Monday. */
  dayIndex: number;
  start: number;
  end: number;
  lane: number;
  lanes: number;
}

export interface WeekLayout {
  blocks: WeekBlock[];
  /** All-day meetings per weekday (0 = Monday). */
  allDay: MeetingData[][];
  firstHour: number;
  lastHour: number;
  empty: boolean;
}

function timedStart(m: MeetingData): number | null {
  const asNumber = Number(m.id);
  if (m.id !== "" && Number.isFinite(asNumber) && asNumber > 1e12) return asNumber;
  if ((m.date ?? "").includes("T")) {
    const t = Date.parse(m.date!);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

export function weekLayout(meetings: readonly MeetingData[], monday: number): WeekLayout {
  const days = Array.from({ length: 8 }, (_, i) => addDays(monday, i));
  const dayOf = (t: number) => {
    for (let i = 0; i < 7; i++) if (t >= days[i] && t < days[i + 1]) return i;
    return -1;
  };
  const perDay: { meeting: MeetingData; start: number; end: number }[][] = Array.from({ length: 7 }, () => []);
  const allDay: MeetingData[][] = Array.from({ length: 7 }, () => []);
  for (const m of meetings) {
    if (m.status === "recording") continue;
    const start = timedStart(m);
    if (start !== null) {
      const i = dayOf(start);
      if (i >= 0) perDay[i].push({ meeting: m, start, end: start + weekDurationSeconds(m.duration) * 1000 });
      continue;
    }
    const day = /^(\d{4})-(\d{2})-(\d{2})/.exec((m.date ?? "").slice(0, 10));
    if (!day) continue;
    const i = dayOf(new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime());
    if (i >= 0) allDay[i].push(m);
  }

  let firstHour = DEFAULT_FIRST_HOUR;
  let lastHour = DEFAULT_LAST_HOUR;
  const blocks: WeekBlock[] = [];
  perDay.forEach((events, dayIndex) => {
    events.sort((a, b) => a.start - b.start);
    const laneEnds: number[] = [];
    const placed: { e: (typeof events)[number]; lane: number }[] = [];
    for (const e of events) {
      let lane = laneEnds.findIndex((end) => end <= e.start);
      if (lane < 0) {
        lane = laneEnds.length;
        laneEnds.push(e.end);
      } else laneEnds[lane] = e.end;
      placed.push({ e, lane });
      const midnight = days[dayIndex];
      firstHour = Math.min(firstHour, Math.floor((e.start - midnight) / 3_600_000));
      lastHour = Math.max(lastHour, Math.ceil((e.end - midnight) / 3_600_000));
    }
    for (const { e, lane } of placed) blocks.push({ ...e, dayIndex, lane, lanes: laneEnds.length });
  });
  firstHour = Math.max(0, Math.min(24, firstHour));
  lastHour = Math.max(firstHour, Math.min(24, lastHour));
  return { blocks, allDay, firstHour, lastHour, empty: blocks.length === 0 && allDay.every((d) => d.length === 0) };
}

/** Where a block sits in its day column (px from the first hour line), its height and its lane's share. */
export function blockBox(b: WeekBlock, monday: number, firstHour: number, lastHour: number) {
  const midnight = addDays(monday, b.dayIndex);
  const startH = (b.start - midnight) / 3_600_000;
  const endH = Math.min(lastHour, (b.end - midnight) / 3_600_000);
  const top = (startH - firstHour) * HOUR_PX;
  const height = Math.max(MIN_BLOCK_PX, (endH - startH) * HOUR_PX);
  return {
    top,
    height,
    left: `calc(${(100 * b.lane) / b.lanes}%)`,
    width: `calc(${100 / b.lanes}% - ${LANE_GAP_PX}px)`,
  };
}

export function blockTooltip(b: WeekBlock): string {
  return `${calendarTitle(b.meeting.title)} (${clockTime(b.start)}〜)`;
}

export function blockTimeText(b: WeekBlock): string {
  const d = b.meeting.duration ?? "";
  return d ? `${clockTime(b.start)} · ${d}` : clockTime(b.start);
}
