// The tasks of the tasks view: every action item of every summary, with the
// filters (own tasks, the last 30 days, a project), the orders and the
// wording of the empty list. Pure: no window, no backend.
import { parseActionItems } from "../rules/actionItems";
import type { FolderData, MeetingData } from "../rules/types";
import { byDateDescending } from "../lists/meetingRules";

export interface Task {
  meetingId: string;
  meetingTitle: string;
  meetingDate: string;
  folderId: string | null;
  assignee: string;
  title: string;
  detail: string;
  lineIndex: number;
}

export type TasksTab = "active" | "completed";
export type AssigneeFilter = "self" | "all";
export type TaskOrder = "date_desc" | "date_asc" | "assignee";
/** No project filter, the meetings without a project, or one project. */
export type ProjectFilter = null | typeof UNFILED | string;
export const UNFILED = "__unfiled__";

export const THIRTY_DAYS_MS = 2_592_000_000;

export interface GatheredTasks {
  active: Task[];
  completed: Task[];
}

/** All items, meetings by `date` text newest first, each summary's items in order. */
export function gatherTasks(meetings: readonly MeetingData[]): GatheredTasks {
  const active: Task[] = [];
  const completed: Task[] = [];
  for (const m of byDateDescending(meetings)) {
    if (!m.summaryMarkdown) continue;
    for (const item of parseActionItems(m.summaryMarkdown).items) {
      const task: Task = {
        meetingId: m.id,
        meetingTitle: m.title ?? "",
        meetingDate: m.date ?? "",
        folderId: m.folderId ?? null,
        assignee: item.assignee,
        title: item.title,
        detail: item.detail,
        lineIndex: item.lineIndex,
      };
      (item.checked ? completed : active).push(task);
    }
  }
  return { active, completed };
}

/** Own when, trimmed, it equals a self name, contains one or is contained in one. */
export function isOwnAssignee(assignee: string, selfNames: readonly string[]): boolean {
  const names = selfNames.map((n) => n.trim()).filter(Boolean);
  if (names.length === 0) return true;
  const a = assignee.trim();
  // An empty assignee is "unassigned", never the user's by containment.
  if (a === "") return false;
  return names.some((n) => a === n || a.includes(n) || n.includes(a));
}

const DAY_ONLY = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;

/** The time of a meeting date (a bare day counts from local midnight); null when unreadable. */
export function meetingDateTime(date: string): number | null {
  const day = DAY_ONLY.exec(date.trim());
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime();
  const t = Date.parse(date);
  return Number.isFinite(t) ? t : null;
}

export function withinThirtyDays(date: string, now: number): boolean {
  const t = meetingDateTime(date);
  return t === null || now - t <= THIRTY_DAYS_MS;
}

export interface TaskFilters {
  assignee: AssigneeFilter;
  recent: boolean;
  project: ProjectFilter;
}

export function filterTasks(
  tasks: readonly Task[],
  f: TaskFilters,
  selfNames: readonly string[],
  now: number,
): Task[] {
  const own = f.assignee === "self" && selfNames.some((n) => n.trim());
  return tasks.filter(
    (t) =>
      (!own || isOwnAssignee(t.assignee, selfNames)) &&
      (!f.recent || withinThirtyDays(t.meetingDate, now)) &&
      (f.project === null || (f.project === UNFILED ? t.folderId === null : t.folderId === f.project)),
  );
}

export interface TaskGroup {
  /** The assignee, or "未割り当て"; null for the ungrouped orders. */
  assignee: string | null;
  tasks: Task[];
}

export function orderTasks(tasks: readonly Task[], order: TaskOrder, selfNames: readonly string[]): TaskGroup[] {
  if (order === "date_desc") return [{ assignee: null, tasks: [...tasks] }];
  if (order === "date_asc") return [{ assignee: null, tasks: [...tasks].reverse() }];
  const byName = new Map<string, Task[]>();
  for (const t of tasks) {
    const name = t.assignee.trim() || "未割り当て";
    const list = byName.get(name);
    if (list) list.push(t);
    else byName.set(name, [t]);
  }
  const hasSelf = selfNames.some((n) => n.trim());
  const own = (name: string) => hasSelf && name !== "未割り当て" && isOwnAssignee(name, selfNames);
  return [...byName.entries()]
    .map(([assignee, list], i) => ({ assignee, tasks: list, i, own: own(assignee) }))
    .sort((a, b) => Number(b.own) - Number(a.own) || b.tasks.length - a.tasks.length || a.i - b.i)
    .map(({ assignee, tasks: list }) => ({ assignee, tasks: list }));
}

/** "<M>/<D>" from the first year-month-day in the text, else the text. */
export function taskDateLabel(date: string): string {
  const m = /(\d{4})[-/](\d{1,2})[-/](\d{1,2})/.exec(date);
  return m ? `${Number(m[2])}/${Number(m[3])}` : date;
}

/** What the filter button shows after "絞り込み: ". */
export function filterSummary(f: TaskFilters, hasSelfNames: boolean, folders: readonly FolderData[]): string {
  const parts: string[] = [];
  if (hasSelfNames) parts.push(f.assignee === "self" ? "自分" : "全員");
  parts.push(f.recent ? "30日" : "全期間");
  if (f.project === UNFILED) parts.push("未設定");
  else if (f.project !== null) parts.push(folders.find((x) => x.id === f.project)?.name ?? "未設定");
  return parts.join(" · ");
}

export type EmptyState =
  | { kind: "recent"; text: "直近30日のタスクはありません。" }
  | { kind: "plain"; text: string };

/** The wording of an empty list, given what the list would hold without some filters. */
export function emptyState(s: {
  tab: TasksTab;
  recent: boolean;
  /** The tab's tasks under the other filters but without the 30-day one. */
  withoutRecent: number;
  ownFilterOn: boolean;
  openTotal: number;
}): EmptyState {
  if (s.recent && s.withoutRecent > 0) return { kind: "recent", text: "直近30日のタスクはありません。" };
  if (s.tab === "completed") return { kind: "plain", text: "完了済みのタスクはありません" };
  if (s.ownFilterOn && s.openTotal > 0) return { kind: "plain", text: "自分のタスクはありません" };
  return { kind: "plain", text: "未完了のタスクはありません" };
}
