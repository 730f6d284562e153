import { describe, expect, test } from "vitest";
import type { MeetingData } from "../rules/types";
import {
  emptyState,
  filterSummary,
  filterTasks,
  gatherTasks,
  isOwnAssignee,
  orderTasks,
  taskDateLabel,
  UNFILED,
  withinThirtyDays,
  type Task,
} from "./taskRules";

const summary = (...items: string[]) => ["## 要約", "x", "## アクションアイテム", ...items].join("\n");

describe("gathering", () => {
  test("meetings by date text newest first, items in order, split by their mark", () => {
    const meetings: MeetingData[] = [
      { id: "old", date: "2025-04-01", summaryMarkdown: summary("- [ ] **A** 古い") },
      { id: "new", date: "2025-04-05", folderId: "f", summaryMarkdown: summary("- [x] **B** 済み", "- [ ] **C** 一", "  詳細", "- [ ] **D** 二") },
      { id: "none", date: "2025-04-09" },
    ];
    const { active, completed } = gatherTasks(meetings);
    expect(active.map((t) => [t.meetingId, t.assignee, t.title, t.folderId])).toEqual([
      ["new", "C", "一", "f"],
      ["new", "D", "二", "f"],
      ["old", "A", "古い", null],
    ]);
    expect(active[0].detail).toBe("詳細");
    expect(completed.map((t) => t.title)).toEqual(["済み"]);
  });
});

describe("filters", () => {
  test.each([
    ["山田", ["山田"], true],
    [" 山田太郎 ", ["山田"], true],
    ["山", ["山田"], true],
    ["田中", ["山田"], false],
    ["", ["山田"], false],
    ["誰でも", [], true],
  ])("%j own with %j: %s", (a, names, want) => expect(isOwnAssignee(a, names)).toBe(want));

  const now = new Date(2025, 4, 31).getTime();
  test.each([
    ["2025-05-01", true],
    ["2025-05-1", true],
    ["2025-05-01T00:00:00+09:00", true],
    ["2025-04-30T23:59:00+09:00", false],
    ["2025-04-30", false],
    ["先週", true],
    ["", true],
  ])("within 30 days: %j → %s", (date, want) => expect(withinThirtyDays(date, now)).toBe(want));

  const task = (assignee: string, meetingDate: string, folderId: string | null = null): Task => ({
    meetingId: assignee,
    meetingTitle: "",
    meetingDate,
    folderId,
    assignee,
    title: "t",
    detail: "",
    lineIndex: 0,
  });
  const tasks = [task("山田", "2025-05-20", "f1"), task("田中", "2025-05-20"), task("山田", "2025-01-01"), task("鈴木", "bad", "f2")];

  test.each([
    ["own, recent", { assignee: "self", recent: true, project: null }, ["山田"], [0]],
    ["all, all time", { assignee: "all", recent: false, project: null }, ["山田"], [0, 1, 2, 3]],
    ["own without self names is everyone", { assignee: "self", recent: true, project: null }, [], [0, 1, 3]],
    ["unfiled", { assignee: "all", recent: false, project: UNFILED }, [], [1, 2]],
    ["one project", { assignee: "all", recent: false, project: "f2" }, [], [3]],
  ] as const)("%s", (_n, f, names, want) =>
    expect(filterTasks(tasks, f, names, now).map((t) => tasks.indexOf(t))).toEqual(want),
  );

  test("the filter button's summary", () => {
    const folders = [{ id: "f1", name: "営業" }];
    expect(filterSummary({ assignee: "self", recent: true, project: null }, true, folders)).toBe("自分 · 30日");
    expect(filterSummary({ assignee: "all", recent: false, project: "f1" }, true, folders)).toBe("全員 · 全期間 · 営業");
    expect(filterSummary({ assignee: "all", recent: true, project: UNFILED }, false, folders)).toBe("30日 · 未設定");
  });
});

describe("order", () => {
  const t = (assignee: string, title: string): Task => ({
    meetingId: title,
    meetingTitle: "",
    meetingDate: "",
    folderId: null,
    assignee,
    title,
    detail: "",
    lineIndex: 0,
  });
  const tasks = [t("田中", "1"), t("山田", "2"), t("田中", "3"), t(" ", "4"), t("鈴木", "5"), t("鈴木", "6"), t("鈴木", "7")];

  test("newest, oldest", () => {
    expect(orderTasks(tasks, "date_desc", [])[0].tasks.map((x) => x.title)).toEqual(["1", "2", "3", "4", "5", "6", "7"]);
    expect(orderTasks(tasks, "date_asc", [])[0].tasks.map((x) => x.title)).toEqual(["7", "6", "5", "4", "3", "2", "1"]);
  });

  test("by assignee: own groups first, then by size, unassigned named", () => {
    const groups = orderTasks(tasks, "assignee", ["山田"]);
    expect(groups.map((g) => [g.assignee, g.tasks.length])).toEqual([
      ["山田", 1],
      ["鈴木", 3],
      ["田中", 2],
      ["未割り当て", 1],
    ]);
  });
});

test.each([
  ["2025-04-01", "4/1"],
  ["2025/12/09 10:00", "12/9"],
  ["昨日", "昨日"],
])("date label %j → %s", (d, want) => expect(taskDateLabel(d)).toBe(want));

test.each([
  [{ tab: "active", recent: true, withoutRecent: 2, ownFilterOn: true, openTotal: 5 }, "直近30日のタスクはありません。"],
  [{ tab: "completed", recent: true, withoutRecent: 0, ownFilterOn: false, openTotal: 5 }, "完了済みのタスクはありません"],
  [{ tab: "active", recent: false, withoutRecent: 0, ownFilterOn: true, openTotal: 5 }, "自分のタスクはありません"],
  [{ tab: "active", recent: true, withoutRecent: 0, ownFilterOn: true, openTotal: 0 }, "未完了のタスクはありません"],
] as const)("empty list %j", (s, want) => expect(emptyState(s).text).toBe(want));
