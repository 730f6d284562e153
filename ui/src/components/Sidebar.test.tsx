import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useFakeBackend } from "../testing/harness";
import { orderFolders, Sidebar, type SidebarProps } from "./Sidebar";

afterEach(cleanup);

const folders = [
  { id: "old", name: "四月の案件" },
  { id: "empty", name: "新しいプロジェクト" },
  { id: "new", name: "五月の案件" },
];
const meetings = [
  { id: "m1", folderId: "old", date: "2026-04-30" },
  { id: "m2", folderId: "new", date: "2026-05-01" },
  { id: "m3", folderId: "old", date: "2026-03-01" },
  { id: "m4", date: "2026-06-01" },
];

function mount(props: Partial<SidebarProps> = {}) {
  useFakeBackend("main");
  const all: SidebarProps = {
    meetings,
    folders,
    onSelectFolder: vi.fn(),
    onAddFolder: vi.fn(),
    onRenameFolder: vi.fn(),
    onDeleteFolder: vi.fn(),
    onMoveMeetingToFolder: vi.fn(),
    onNewMeeting: vi.fn(),
    ...props,
  };
  render(<Sidebar {...all} />);
  return all;
}

const projectNames = () =>
  Array.from(document.querySelectorAll(".sidebar-folder .sidebar-item__label")).map((e) => e.textContent);

const dragData = (id: string) => ({ dataTransfer: { types: ["meetingId"], getData: (k: string) => (k === "meetingId" ? id : ""), dropEffect: "" } });

describe("orderFolders", () => {
  it("lists by the newest meeting, empty projects last, ties in stored order", () => {
    expect(orderFolders(folders, meetings).map((f) => f.id)).toEqual(["new", "old", "empty"]);
    const tied = [{ id: "a" }, { id: "b" }, { id: "c" }];
    expect(orderFolders(tied, [{ folderId: "c", date: "x" }]).map((f) => f.id)).toEqual(["c", "a", "b"]);
  });
});

describe("Sidebar", () => {
  it("shows the projects in order with their meeting counts", () => {
    mount();
    expect(screen.getByText("プロジェクト")).toBeTruthy();
    expect(projectNames()).toEqual(["五月の案件", "四月の案件", "新しいプロジェクト"]);
    const counts = Array.from(document.querySelectorAll(".sidebar-item__count")).map((e) => e.textContent);
    expect(counts).toEqual(["1", "2", "0"]);
  });

  it("shows only the items whose callbacks are given", () => {
    useFakeBackend("main");
    render(<Sidebar meetings={[]} folders={[]} />);
    expect(screen.queryAllByRole("button")).toHaveLength(0);
    expect(screen.queryByText("プロジェクト")).toBeNull();
    cleanup();
    const props = mount({
      onSelectTasks: vi.fn(),
      onSelectCalendar: vi.fn(),
      onSelectDictation: vi.fn(),
      onSelectSettings: vi.fn(),
      onRefreshCloudKit: vi.fn(),
      tasksActive: true,
    });
    for (const label of ["ホーム", "タスク", "カレンダー", "音声入力", "設定", "iCloud 同期", "新しい打ち合わせ"]) {
      expect(screen.getByRole("button", { name: new RegExp(label) })).toBeTruthy();
    }
    fireEvent.click(screen.getByRole("button", { name: "カレンダー" }));
    expect(props.onSelectCalendar).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("button", { name: "ホーム" }));
    expect(props.onSelectFolder).toHaveBeenCalledWith(null);
    expect(screen.getByRole("button", { name: "タスク" }).getAttribute("aria-current")).toBe("page");
  });

  it.each([
    [{ recording: true }, "録音を停止", false],
    [{ startingRecording: true }, "開始しています…", true],
    [{ startingRecording: true, recording: true }, "録音を停止", false],
    [{}, "新しい打ち合わせ", false],
  ])("the new-meeting button with %j reads %s", (state, label, disabled) => {
    const props = mount(state);
    const button = screen.getByRole("button", { name: label }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    expect(props.onNewMeeting).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it("home is active without a selected folder and not while the calendar is", () => {
    mount({ onSelectCalendar: vi.fn(), calendarActive: true });
    expect(screen.getByRole("button", { name: "ホーム" }).getAttribute("aria-current")).toBeNull();
    cleanup();
    mount({ selectedFolderId: "new" });
    expect(screen.getByRole("button", { name: "ホーム" }).getAttribute("aria-current")).toBeNull();
    expect(screen.getByRole("button", { name: /五月の案件/ }).getAttribute("aria-current")).toBe("page");
  });

  it("dropping a meeting on ホーム takes it out of its project, with a ring while over", () => {
    const props = mount();
    const home = screen.getByRole("button", { name: "ホーム" });
    fireEvent.dragOver(home, dragData("m1"));
    expect(home.className).toContain("is-drop-target");
    fireEvent.drop(home, dragData("m1"));
    expect(home.className).not.toContain("is-drop-target");
    expect(props.onMoveMeetingToFolder).toHaveBeenCalledWith("m1", null);
  });

  it("dropping on a project passes its id, also the project the meeting is already in", () => {
    const props = mount();
    fireEvent.drop(screen.getByRole("button", { name: /四月の案件/ }), dragData("m1"));
    expect(props.onMoveMeetingToFolder).toHaveBeenCalledWith("m1", "old");
  });

  it("renaming with an empty text keeps the old name", () => {
    const props = mount();
    fireEvent.contextMenu(screen.getByRole("button", { name: /四月の案件/ }));
    fireEvent.click(screen.getByRole("menuitem", { name: "名前を変更" }));
    const input = screen.getByRole("textbox", { name: "プロジェクト名" }) as HTMLInputElement;
    expect(input.value).toBe("四月の案件");
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(props.onRenameFolder).toHaveBeenCalledWith("old", "四月の案件");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("renames with the trimmed text; Escape and a press outside close without renaming", () => {
    const props = mount();
    fireEvent.contextMenu(screen.getByRole("button", { name: /五月の案件/ }));
    fireEvent.click(screen.getByRole("menuitem", { name: "名前を変更" }));
    const input = screen.getByRole("textbox", { name: "プロジェクト名" });
    fireEvent.change(input, { target: { value: " 六月 " } });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(props.onRenameFolder).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(props.onRenameFolder).toHaveBeenCalledWith("new", "六月");

    fireEvent.contextMenu(screen.getByRole("button", { name: /五月の案件/ }));
    fireEvent.click(screen.getByRole("menuitem", { name: "名前を変更" }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "プロジェクト名" }), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.contextMenu(screen.getByRole("button", { name: /五月の案件/ }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(props.onRenameFolder).toHaveBeenCalledTimes(1);
  });

  it("deletes through the menu and closes it", () => {
    const props = mount();
    fireEvent.contextMenu(screen.getByRole("button", { name: /新しいプロジェクト/ }));
    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "削除" }));
    expect(props.onDeleteFolder).toHaveBeenCalledWith("empty");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("adds a project on Enter, never while the input method composes", () => {
    const props = mount();
    fireEvent.click(screen.getByRole("button", { name: "プロジェクトを追加" }));
    const input = screen.getByPlaceholderText("プロジェクト名");
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "かいぎ" } });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(props.onAddFolder).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "  会議  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(props.onAddFolder).toHaveBeenCalledWith("会議");
    expect(screen.queryByPlaceholderText("プロジェクト名")).toBeNull();
  });

  it("adds nothing for a blank name, Escape, or leaving the field", () => {
    const props = mount();
    fireEvent.click(screen.getByRole("button", { name: "プロジェクトを追加" }));
    let input = screen.getByPlaceholderText("プロジェクト名");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByPlaceholderText("プロジェクト名")).toBe(input);
    fireEvent.change(input, { target: { value: "途中" } });
    fireEvent.keyDown(input, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "プロジェクトを追加" }));
    input = screen.getByPlaceholderText("プロジェクト名");
    expect((input as HTMLInputElement).value).toBe("");
    fireEvent.change(input, { target: { value: "途中" } });
    fireEvent.blur(input);
    expect(screen.queryByPlaceholderText("プロジェクト名")).toBeNull();
    expect(props.onAddFolder).not.toHaveBeenCalled();
  });

  it("shows the backup progress and the iCloud button's syncing state", () => {
    const props = mount({ backupProgress: { done: 3, total: 12 }, onRefreshCloudKit: vi.fn(), cloudKitSyncing: true });
    expect(screen.getByText("これまでの議事録を保存しています")).toBeTruthy();
    expect(screen.getByText("3 / 12 件")).toBeTruthy();
    const sync = screen.getByTitle("iPhone の最新録音を取り込む") as HTMLButtonElement;
    expect(sync.textContent).toBe("同期中…");
    expect(sync.disabled).toBe(true);
    fireEvent.click(sync);
    expect(props.onRefreshCloudKit).not.toHaveBeenCalled();
  });
});
