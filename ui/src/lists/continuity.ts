// Follows promises (action items) and decisions across the finished meetings
// of a project: which promises are still open (listed once, at the newest
// meeting that repeats them, and gone as soon as any meeting ticks them),
// what was decided, and what changed in the latest meeting.
import { parseActionItems, toggleActionItem, type ActionItem } from "../rules/actionItems";
import type { MeetingData } from "../rules/types";
import { meetingStartTime } from "./meetingRules";

export interface LogEntry {
  meeting: MeetingData;
  /** The start time, or null when it cannot be read (ordered as 0). */
  start: number | null;
}

export interface OpenPromise extends ActionItem {
  meetingId: string;
  meetingTitle: string;
  /** Position of the meeting in `log`, 0 = newest. */
  meetingIndex: number;
}

export interface Decision {
  meetingId: string;
  meetingTitle: string;
  text: string;
}

export interface ContinuityDigest {
  log: LogEntry[];
  openPromises: OpenPromise[];
  decisions: Decision[];
  closedInLatest: ActionItem[];
  newInLatest: ActionItem[];
  latest: LogEntry | null;
}

/** Promises of the latest three meetings count as recent. */
export const RECENT_MEETINGS = 3;

const itemKey = (item: Pick<ActionItem, "assignee" | "title">) => `${item.assignee.trim()}\u0000${item.title.trim()}`;

const DECISIONS_HEADING = /^#{2,3}\s+決定事項/;
const HEADING = /^#{2,3}\s+/;
const BULLET = /^\s*[-*]\s+(.+?)\s*$/;
const NOTHING = /^(特になし|なし|該当なし)[。.]?$/;

/** The bullet lines under 決定事項 headings, as written; "none" lines left out. */
export function parseDecisions(summary: string): string[] {
  const out: string[] = [];
  let inside = false;
  for (const line of summary.split("\n")) {
    if (HEADING.test(line)) {
      inside = DECISIONS_HEADING.test(line);
      continue;
    }
    if (!inside) continue;
    const m = BULLET.exec(line);
    if (!m) continue;
    if (NOTHING.test(m[1].replaceAll("**", ""))) continue;
    out.push(m[1]);
  }
  return out;
}

export function continuityDigest(meetings: readonly MeetingData[]): ContinuityDigest {
  const log: LogEntry[] = meetings
    .filter((m) => m.status === "done")
    .map((meeting, i) => ({ meeting, start: meetingStartTime(meeting), i }))
    .sort((a, b) => (b.start ?? 0) - (a.start ?? 0) || a.i - b.i)
    .map(({ meeting, start }) => ({ meeting, start }));
  const items = log.map((e) => parseActionItems(e.meeting.summaryMarkdown ?? "").items);

  const firstSeen = new Map<string, number>();
  const closed = new Set<string>();
  for (let i = log.length - 1; i >= 0; i--) {
    for (const item of items[i]) {
      const key = itemKey(item);
      if (!firstSeen.has(key)) firstSeen.set(key, i);
      if (item.checked) closed.add(key);
    }
  }

  const openPromises: OpenPromise[] = [];
  const taken = new Set<string>();
  log.forEach((e, i) => {
    for (const item of items[i]) {
      const key = itemKey(item);
      if (item.checked || closed.has(key) || taken.has(key)) continue;
      taken.add(key);
      openPromises.push({ ...item, meetingId: e.meeting.id, meetingTitle: e.meeting.title ?? "", meetingIndex: i });
    }
  });

  const decisions: Decision[] = [];
  for (const e of log) {
    for (const text of parseDecisions(e.meeting.summaryMarkdown ?? "")) {
      decisions.push({ meetingId: e.meeting.id, meetingTitle: e.meeting.title ?? "", text });
    }
  }

  const latestItems = items[0] ?? [];
  return {
    log,
    openPromises,
    decisions,
    closedInLatest: latestItems.filter((it) => it.checked),
    newInLatest: latestItems.filter((it) => !it.checked && firstSeen.get(itemKey(it)) === 0),
    latest: log[0] ?? null,
  };
}

export function recentPromises(d: ContinuityDigest): OpenPromise[] {
  return d.openPromises.filter((p) => p.meetingIndex < RECENT_MEETINGS);
}

export function olderPromises(d: ContinuityDigest): OpenPromise[] {
  return d.openPromises.filter((p) => p.meetingIndex >= RECENT_MEETINGS);
}

export interface SummaryWriter {
  /** The meeting through the controller (first write). */
  onUpdateMeeting: (m: MeetingData) => void;
  /** The summary file (second write). */
  saveSummary: (path: string, content: string) => Promise<unknown>;
  log?: (...args: unknown[]) => void;
}

/**
 * Rewrites a meeting's summary through the two writes: the record first, then
 * the summary file when the meeting has one. A failed file write is logged;
 * the record stands.
 */
export function writeSummary(
  meeting: MeetingData,
  text: string,
  w: SummaryWriter,
  failure = "save_summary failed",
): void {
  w.onUpdateMeeting({ ...meeting, summaryMarkdown: text });
  if (meeting.summaryPath) {
    w.saveSummary(meeting.summaryPath, text).catch((err) => (w.log ?? console.error)(`${failure}:`, err));
  }
}

/** Ticks a promise in its meeting's summary; false when nothing changed. */
export function closePromise(meetings: readonly MeetingData[], promise: OpenPromise, w: SummaryWriter): boolean {
  const meeting = meetings.find((m) => m.id === promise.meetingId);
  if (!meeting?.summaryMarkdown) return false;
  const text = toggleActionItem(meeting.summaryMarkdown, promise.assignee, promise.title, false, promise.lineIndex);
  if (text === meeting.summaryMarkdown) return false;
  writeSummary(meeting, text, w);
  return true;
}

/** "<M>/<D> <HH>:<MM>", or "会議" without a start time. */
export function meetingLabel(start: number | null): string {
  if (start === null) return "会議";
  const d = new Date(start);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
