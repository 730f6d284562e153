import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MeetingData } from "../rules/types";
import { TasksView } from "./TasksView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};
const SUMMARY = ["## 要約", "話した", "## アクションアイテム", "- [ ] **山田** 見積もりを送る", "  詳細", "- [ ] **田中** 議事録共有", "- [x] **山田** 会場予約"].join("\n");

/** Holds the meetings like the controller does, so the view sees its own writes. */
function Harness({ initial, save, selfNames = ["山田"] }: { initial: MeetingData[]; save: (p: string, c: string) => Promise<unknown>; selfNames?: string[] }) {
  const [meetings, setMeetings] = useState(initial);
  (globalThis as Record<string, unknown>).__meetings = meetings;
  return (
    <TasksView
      meetings={meetings}
      folders={[{ id: "f1", name: "営業" }]}
      selfNames={selfNames}
      selectedMeetingId={null}
      onSelectMeeting={() => {}}
      onUpdateMeeting={(m) => setMeetings((list) => list.map((x) => (x.id === m.id ? m : x)))}
      saveSummaryFile={save}
    />
  );
}
const stored = () => ((globalThis as Record<string, unknown>).__meetings as MeetingData[])[0].summaryMarkdown;

function mount(meetings: MeetingData[], selfNames?: string[]) {
  const save = vi.fn(async (_p: string, _c: string) => {});
  render(<Harness initial={meetings} save={save} selfNames={selfNames} />);
  return save;
}

const meeting = (extra: Partial<MeetingData> = {}): MeetingData => ({
  id: "m1",
  title: "週次定例",
  date: today(),
  folderId: "f1",
  summaryMarkdown: SUMMARY,
  summaryPath: "/s/m1.md",
  ...extra,
});

describe("TasksView", () => {
  it("shows own open tasks of the last 30 days with counts, meta and date", () => {
    mount([meeting()]);
    expect(screen.getByRole("tab", { name: /^未完了\s*2$/ })).toBeTruthy();
    expect(screen.getByRole("tab", { name: /^完了済み\s*1$/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: /絞り込み: 自分 · 30日/ })).toBeTruthy();
    const rows = document.querySelectorAll(".task-row");
    expect(rows).toHaveLength(1);
    expect(within(rows[0] as HTMLElement).getByText("山田 · 営業 · 週次定例")).toBeTruthy();
    const d = new Date();
    expect(within(rows[0] as HTMLElement).getByText(`${d.getMonth() + 1}/${d.getDate()}`)).toBeTruthy();
  });

  it("completing writes the record then the file, and undo restores the summary", async () => {
    vi.useFakeTimers();
    const save = mount([meeting()]);
    fireEvent.click(screen.getByRole("button", { name: "完了にする" }));
    expect(stored()).toContain("- [x] **山田** 見積もりを送る");
    expect(save).toHaveBeenLastCalledWith("/s/m1.md", stored());
    expect(screen.getByRole("status").textContent).toContain("タスクを完了しました");
    fireEvent.click(screen.getByRole("button", { name: "取り消す" }));
    expect(stored()).toBe(SUMMARY);
    expect(save).toHaveBeenLastCalledWith("/s/m1.md", SUMMARY);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("the toast hides itself after 6 s", async () => {
    vi.useFakeTimers();
    mount([meeting()]);
    fireEvent.click(screen.getByRole("tab", { name: /完了済み/ }));
    fireEvent.click(screen.getByRole("button", { name: "未完了に戻す" }));
    expect(screen.getByRole("status").textContent).toContain("未完了に戻しました");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5900);
    });
    expect(screen.queryByRole("status")).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("deleting removes the item with its detail; undo writes the text back and logs a failed file write", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const save = mount([meeting()]);
    fireEvent.click(screen.getByRole("button", { name: "タスクを削除" }));
    expect(stored()).not.toContain("見積もりを送る");
    expect(stored()).not.toContain("詳細");
    expect(screen.getByRole("status").textContent).toContain("タスクを削除しました");
    save.mockRejectedValueOnce(new Error("disk"));
    fireEvent.click(screen.getByRole("button", { name: "取り消す" }));
    expect(stored()).toBe(SUMMARY);
    await act(async () => {});
    expect(error).toHaveBeenCalledWith("save_summary revert failed:", expect.any(Error));
  });

  it("empty lists: the 30-day hint switches the filter off; own and completed wording", () => {
    mount([meeting({ date: "2020-01-01" })]);
    expect(screen.getByText("直近30日のタスクはありません。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "全期間を表示" }));
    expect(document.querySelectorAll(".task-row")).toHaveLength(1);
    cleanup();

    mount([meeting({ summaryMarkdown: "## アクションアイテム\n- [ ] **田中** 他人の件" })]);
    expect(screen.getByText("自分のタスクはありません")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /完了済み/ }));
    expect(screen.getByText("完了済みのタスクはありません")).toBeTruthy();
  });

  it("filters from the popover, which a press outside closes; orders by assignee", () => {
    mount([meeting()]);
    fireEvent.click(screen.getByRole("button", { name: /絞り込み/ }));
    const menu = screen.getByRole("menu", { name: "絞り込み" });
    fireEvent.click(within(menu).getByRole("menuitemradio", { name: "すべて", checked: false }));
    expect(document.querySelectorAll(".task-row")).toHaveLength(2);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /新しい順/ }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "担当者別" }));
    expect(Array.from(document.querySelectorAll(".tasks-group")).map((h) => h.textContent)).toEqual(["山田 1", "田中 1"]);
  });

  it("without self names there is no assignee filter and every task counts", () => {
    mount([meeting()], []);
    expect(screen.getByRole("button", { name: /絞り込み: 30日$/ })).toBeTruthy();
    expect(document.querySelectorAll(".task-row")).toHaveLength(2);
  });
});
