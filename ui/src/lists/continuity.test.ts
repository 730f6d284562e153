import { describe, expect, test, vi } from "vitest";
import type { MeetingData } from "../rules/types";
import { closePromise, continuityDigest, meetingLabel, olderPromises, parseDecisions, recentPromises } from "./continuity";

const summary = (items: string[], decisions: string[] = []) =>
  ["## 概要", "話した", "## 決定事項", ...decisions, "## アクションアイテム", ...items, "## メモ", "x"].join("\n");

const meeting = (id: string, day: number, items: string[], decisions: string[] = [], extra: Partial<MeetingData> = {}): MeetingData => ({
  id,
  title: `会議${id}`,
  date: `2025-04-${String(day).padStart(2, "0")}`,
  status: "done",
  summaryMarkdown: summary(items, decisions),
  ...extra,
});

describe("continuity digest", () => {
  test("a promise checked in an older meeting stays closed although a newer one lists it open", () => {
    const d = continuityDigest([
      meeting("new", 10, ["- [ ] **田中** 見積もり送付", "- [ ] **佐藤** 資料作成"]),
      meeting("old", 3, ["- [x] **田中** 見積もり送付"]),
    ]);
    expect(d.openPromises.map((p) => [p.assignee, p.title, p.meetingId, p.meetingIndex])).toEqual([["佐藤", "資料作成", "new", 0]]);
  });

  test("a repeated open promise is listed once, at its newest meeting; new and closed in the latest", () => {
    const d = continuityDigest([
      meeting("m1", 1, ["- [ ] **A** 継続タスク", "- [ ] **B** 閉じる予定"]),
      meeting("m3", 3, ["- [ ] **A**  継続タスク ", "- [x] **B** 閉じる予定", "- [ ] **C** 新しい"]),
      meeting("m2", 2, ["- [ ] **A** 継続タスク"], [], { status: "error" }),
    ]);
    expect(d.log.map((e) => e.meeting.id)).toEqual(["m3", "m1"]);
    expect(d.latest?.meeting.id).toBe("m3");
    expect(d.openPromises.map((p) => [p.assignee, p.meetingId])).toEqual([
      ["A", "m3"],
      ["C", "m3"],
    ]);
    expect(d.closedInLatest.map((i) => i.assignee)).toEqual(["B"]);
    expect(d.newInLatest.map((i) => i.assignee)).toEqual(["C"]);
  });

  test("recent promises are those of the latest three meetings", () => {
    const d = continuityDigest([1, 2, 3, 4, 5].map((n) => meeting(`m${n}`, n, [`- [ ] **A** 件${n}`])));
    expect(recentPromises(d).map((p) => p.title)).toEqual(["件5", "件4", "件3"]);
    expect(olderPromises(d).map((p) => p.title)).toEqual(["件2", "件1"]);
  });

  test("decisions come newest first, bullets only, 'none' lines skipped", () => {
    const d = continuityDigest([
      meeting("old", 1, [], ["- 旧方針"]),
      meeting("new", 2, [], ["- **特になし**", "* 価格を据え置く ", "補足の文", "- なし。", "  - 来期に再検討"]),
    ]);
    expect(d.decisions.map((x) => [x.meetingId, x.text])).toEqual([
      ["new", "価格を据え置く"],
      ["new", "来期に再検討"],
      ["old", "旧方針"],
    ]);
  });

  test.each([
    ["### 決定事項（本日）\n- A\n#### 細目\n- B\n## 次\n- C", ["A", "B"]],
    ["# 決定事項\n- A", []],
    ["## 決定事項\n- 該当なし\n- 該当なし.", []],
  ])("decisions of %j", (text, want) => expect(parseDecisions(text)).toEqual(want));

  test("without done meetings there is no latest", () => {
    const d = continuityDigest([meeting("p", 1, ["- [ ] **A** x"], [], { status: "pending" })]);
    expect(d.latest).toBeNull();
    expect(d.openPromises).toEqual([]);
  });

  test("meeting labels", () => {
    expect(meetingLabel(new Date(2025, 3, 1, 9, 5).getTime())).toBe("4/1 09:05");
    expect(meetingLabel(null)).toBe("会議");
  });
});

describe("closing a promise", () => {
  test("ticks the item, updates the meeting, then writes the summary file", async () => {
    const m = meeting("m", 5, ["- [ ] **田中**   見積もり送付"], [], { summaryPath: "/s/m.md" });
    const d = continuityDigest([m]);
    const order: string[] = [];
    const onUpdateMeeting = vi.fn((_m: MeetingData) => order.push("meeting"));
    const saveSummary = vi.fn(async () => {
      order.push("file");
    });
    expect(closePromise([m], d.openPromises[0], { onUpdateMeeting, saveSummary })).toBe(true);
    const updated = onUpdateMeeting.mock.calls[0][0] as MeetingData;
    expect(updated.summaryMarkdown).toContain("- [x] **田中** 見積もり送付");
    expect(saveSummary).toHaveBeenCalledWith("/s/m.md", updated.summaryMarkdown);
    expect(order).toEqual(["meeting", "file"]);
  });

  test("a failed file write is logged and the update stands; a meeting without a file writes none", async () => {
    const m = meeting("m", 5, ["- [ ] **A** x"], [], { summaryPath: "/s/m.md" });
    const log = vi.fn();
    const onUpdateMeeting = vi.fn();
    closePromise([m], continuityDigest([m]).openPromises[0], {
      onUpdateMeeting,
      saveSummary: () => Promise.reject(new Error("disk")),
      log,
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(onUpdateMeeting).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("save_summary failed:", expect.any(Error));

    const bare = meeting("b", 5, ["- [ ] **A** x"]);
    const saveSummary = vi.fn(async () => {});
    closePromise([bare], continuityDigest([bare]).openPromises[0], { onUpdateMeeting, saveSummary });
    expect(saveSummary).not.toHaveBeenCalled();
  });
});
