// Rules on meeting records shared by the lists, the project view, the tasks
// view and the calendar: when a meeting started, whether its title is a
// placeholder, its status badge, the kind of recording and its length. Pure:
// no window, no backend.
import { isAwaitingUserIphone } from "../rules/meetingRecords";
import type { MeetingData } from "../rules/types";

const DAY_PREFIX = /^(\d{4})-(\d{2})-(\d{2})/;

/**
 * The instant a meeting started (ms), or null. An id that is a millisecond
 * time stamp wins; then a full date-time; then a day, at local midnight.
 */
export function meetingStartTime(m: Pick<MeetingData, "id" | "date">): number | null {
  const asNumber = Number(m.id);
  if (m.id !== "" && Number.isFinite(asNumber) && asNumber > 1e12) return asNumber;
  const date = m.date ?? "";
  if (date.includes("T")) {
    const t = Date.parse(date);
    if (Number.isFinite(t)) return t;
  }
  const day = DAY_PREFIX.exec(date);
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime();
  return null;
}

const RECORDING_PLACEHOLDER = /^録音\s|^録音$|^Recording/i;
const DATE_AND_CLOCK = /^\d{4}[/-]\d{1,2}[/-]\d{1,2}[\sT]*\d{1,2}:\d{2}(:\d{2})?$/;

/** A title that only says "a recording" or only gives a date and time. */
export function isUntitled(title: string | undefined | null): boolean {
  const t = (title ?? "").trim();
  return t === "" || RECORDING_PLACEHOLDER.test(t) || DATE_AND_CLOCK.test(t);
}

/** The calendar's narrower test: date-like titles are shown as they are. */
export function isRecordingPlaceholder(title: string | undefined | null): boolean {
  const t = (title ?? "").trim();
  return t === "" || RECORDING_PLACEHOLDER.test(t);
}

export type BadgeKind = "active" | "pending" | "error";
export interface StatusBadge {
  label: string;
  kind: BadgeKind;
}

export function statusBadge(m: Pick<MeetingData, "status" | "errorMessage">): StatusBadge | null {
  switch (m.status) {
    case "recording":
      return { label: "録音中", kind: "active" };
    case "transcribing":
    case "identifying":
      return { label: "文字起こし中", kind: "active" };
    case "summarizing":
      return { label: "要約中", kind: "active" };
    case "pending":
      return { label: "保留中", kind: "pending" };
    case "error":
      return isAwaitingUserIphone(m as MeetingData)
        ? { label: "未作成 — 開いて作成", kind: "pending" }
        : { label: "失敗 — 再試行", kind: "error" };
    default:
      return null;
  }
}

export function recordingTypeLabel(m: Pick<MeetingData, "recordingType" | "source">): string {
  switch (m.recordingType) {
    case "online":
      return "オンライン会議";
    case "mobile":
      return "iPhone";
    case "offline":
      return "対面";
  }
  if (!m.recordingType && m.source === "iphone") return "iPhone";
  return "";
}

/**
 * Seconds of a stored duration ("h:mm:ss" or "m:ss"), or null when it is not
 * two or three whole numbers.
 */
export function parseDuration(duration: string | undefined | null): number | null {
  const parts = (duration ?? "").split(":");
  if (parts.length < 2 || parts.length > 3) return null;
  if (!parts.every((p) => /^\s*\d+\s*$/.test(p))) return null;
  return parts.map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

/** "<h>時間<m>分" with hours, else "<m>分". */
export function hoursMinutes(totalSeconds: number): string {
  const h = Math.floor(totalSeconds / 3600);
  const m = Math.floor((totalSeconds % 3600) / 60);
  return h > 0 ? `${h}時間${m}分` : `${m}分`;
}

export function durationLabel(duration: string | undefined | null): string {
  const s = parseDuration(duration);
  if (s === null || s <= 0) return "";
  if (s < 60) return "1分未満";
  return hoursMinutes(s);
}

/** The list heading's total: "" when no meeting has a readable positive duration. */
export function totalDurationLabel(meetings: readonly Pick<MeetingData, "duration">[]): string {
  let total = 0;
  for (const m of meetings) total += parseDuration(m.duration) ?? 0;
  return total > 0 ? hoursMinutes(total) : "";
}

/** Clock time of an instant: hour without padding, minutes with two digits. */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export const WEEKDAYS = "日月火水木金土";

/** Local midnight of the day of an instant. */
export function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole days between the local midnights of two instants (later minus earlier). */
export function dayDifference(later: number, earlier: number): number {
  const a = new Date(localMidnight(later));
  const b = new Date(localMidnight(earlier));
  // Counted on calendar dates, so a day with a clock change still counts as one.
  return Math.round(
    (Date.UTC(a.getFullYear(), a.getMonth(), a.getDate()) - Date.UTC(b.getFullYear(), b.getMonth(), b.getDate())) / 86_400_000,
  );
}

export interface DayHeading {
  /** "今日" or "昨日", shown before a dash; null for other days. */
  relative: string | null;
  /** "<M>月<D>日 <W>曜日". */
  date: string;
}

export function dayHeading(dayStart: number, now: number): DayHeading {
  const d = new Date(dayStart);
  const date = `${d.getMonth() + 1}月${d.getDate()}日 ${WEEKDAYS[d.getDay()]}曜日`;
  const diff = dayDifference(now, dayStart);
  return { relative: diff === 0 ? "今日" : diff === 1 ? "昨日" : null, date };
}

/** Meetings ordered by their `date` text, newest first (stable). */
export function byDateDescending<T extends Pick<MeetingData, "date">>(meetings: readonly T[]): T[] {
  return meetings
    .map((m, i) => ({ m, i, d: m.date ?? "" }))
    .sort((a, b) => (a.d < b.d ? 1 : a.d > b.d ? -1 : a.i - b.i))
    .map((x) => x.m);
}

export interface DayGroup<T> {
  /** Local midnight of the group's day. */
  day: number;
  meetings: T[];
}

/**
 * Groups meetings (already in the order to show) by the local day of their
 * start, groups in the order met; no start time counts as time 0.
 */
export function groupByDay<T extends Pick<MeetingData, "id" | "date">>(meetings: readonly T[]): DayGroup<T>[] {
  const groups: DayGroup<T>[] = [];
  const byDay = new Map<number, DayGroup<T>>();
  for (const m of meetings) {
    const day = localMidnight(meetingStartTime(m) ?? 0);
    let g = byDay.get(day);
    if (!g) {
      g = { day, meetings: [] };
      byDay.set(day, g);
      groups.push(g);
    }
    g.meetings.push(m);
  }
  return groups;
}

/** "<M>/<D>" of an instant. */
export function monthDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getMonth() + 1}/${d.getDate()}`;
}
