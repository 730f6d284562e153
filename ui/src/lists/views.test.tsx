import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MeetingList, layoutList, visibleItems } from "./MeetingList";
import { called, useFakeBackend } from "../testing/harness";
import type { FolderData, MeetingData } from "../rules/types";
import { ProjectView, type ProjectViewProps } from "./ProjectView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const folders: FolderData[] = [
  { id: "f1", name: "営業定例" },
  { id: "f2", name: "採用" },
];

const at = (daysAgo: number, h: number, mi = 0) => {
  const d = new Date();
  d.setDate(d.getDate() - daysAgo);
  d.setHours(h, mi, 0, 0);
  return d;
};
const iso = (d: Date) => d.toISOString();

describe("MeetingList", () => {
  const meetings: MeetingData[] = [
    { id: "1", title: "週次定例", date: iso(at(0, 10)), duration: "1:05:00", status: "done", recordingType: "online", folderId: "f1" },
    { id: "2", title: "2025/4/1 10:00", date: iso(at(1, 9, 5)), duration: "0:40", status: "transcribing" },
    { id: "3", title: "面接", date: iso(at(5, 15)), duration: "30:00", status: "error", errorMessage: "timeout", folderId: "gone" },
  ];

  function mount(extra: Partial<Parameters<typeof MeetingList>[0]> = {}) {
    useFakeBackend("main");
    const props = {
      meetings,
      folders,
      selectedMeetingId: null,
      onSelectMeeting: vi.fn(),
      onMoveMeetingToFolder: vi.fn(),
      ...extra,
    };
    render(<MeetingList {...props} />);
    return props;
  }

  it("groups by day with today and yesterday, shows rows, badges and the totals", () => {
    mount();
    expect(screen.getByText("3件 · 1時間35分")).toBeTruthy();
    const headings = Array.from(document.querySelectorAll(".meeting-day h3")).map((h) => h.textContent);
    expect(headings[0]).toMatch(/^今日 — \d+月\d+日 .曜日$/);
    expect(headings[1]).toMatch(/^昨日 — /);
    expect(headings[2]).toMatch(/^\d+月\d+日 .曜日$/);
    const row = (id: string) => document.querySelector(`.meeting-row[data-meeting-id="${id}"]`) as HTMLElement;
    expect(within(row("1")).getByText("オンライン会議 · 1時間5分 · 営業定例")).toBeTruthy();
    expect(within(row("2")).getByText("録音 9:05 — タイトル未設定").className).toContain("is-untitled");
    expect(within(row("2")).getByText("文字起こし中")).toBeTruthy();
    expect(within(row("3")).getByText("30分 · 未設定")).toBeTruthy();
    expect(within(row("3")).getByText("失敗 — 再試行").className).toContain("status-badge--error");
  });

  it("drags a row with the meeting id and moves it from the right-click menu", () => {
    const props = mount();
    const row = document.querySelector('.meeting-row[data-meeting-id="1"]') as HTMLElement;
    const data: Record<string, string> = {};
    const dataTransfer = { setData: (k: string, v: string) => (data[k] = v), effectAllowed: "" };
    fireEvent.dragStart(row, { dataTransfer });
    expect(data).toEqual({ meetingId: "1" });
    expect(dataTransfer.effectAllowed).toBe("move");

    fireEvent.contextMenu(row, { clientX: 40, clientY: 50 });
    const menu = screen.getByRole("menu", { name: "プロジェクトに移動" });
    expect(within(menu).getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["すべて（プロジェクトから外す）", "採用"]);
    fireEvent.click(within(menu).getByText("採用"));
    expect(props.onMoveMeetingToFolder).toHaveBeenCalledWith("1", "f2");
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.contextMenu(document.querySelector('.meeting-row[data-meeting-id="2"]')!, { clientX: 1, clientY: 1 });
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("without projects the menu says so", () => {
    mount({ folders: [], meetings: [meetings[1]] });
    fireEvent.contextMenu(document.querySelector(".meeting-row")!);
    expect(screen.getByText("プロジェクトがありません")).toBeTruthy();
  });

  it("searches 200 ms after typing, marks the match and hands the jump to the detail", async () => {
    vi.useFakeTimers();
    const read = vi.fn(async () => "SPEAKER_0: 予算の確認です");
    const props = mount({
      meetings: [{ ...meetings[0], summaryMarkdown: "## 要約\n予算を決めた", transcriptPath: "/t/1.txt" }],
      readTranscript: read,
    });
    fireEvent.change(screen.getByPlaceholderText("議事録を検索"), { target: { value: "予算" } });
    expect(screen.getByText("検索中...")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(read).toHaveBeenCalledTimes(1);
    expect(screen.getByText("2件")).toBeTruthy();
    const hits = document.querySelectorAll(".search-hit");
    expect(Array.from(hits).map((h) => h.querySelector("mark")?.textContent)).toEqual(["予算", "予算"]);
    expect(hits[0].querySelector(".search-hit__meta")?.textContent).toBe("要約 · 週次定例 · 営業定例");
    fireEvent.click(hits[1]);
    expect(props.onSelectMeeting).toHaveBeenCalledWith("1", { source: "transcript", query: "予算", line: "SPEAKER_0: 予算の確認です" });

    fireEvent.change(screen.getByPlaceholderText("議事録を検索"), { target: { value: "存在しない" } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(screen.getByText("一致する行はありません")).toBeTruthy();
    expect(read).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "検索をクリア" }));
    expect(document.querySelector(".meeting-row")).toBeTruthy();
  });

  it("draws only the rows near the viewport", () => {
    const many: MeetingData[] = Array.from({ length: 5000 }, (_, i) => ({ id: String(i), title: `m${i}`, date: "2025-01-01" }));
    const { items, height } = layoutList(many);
    expect(items).toHaveLength(5001);
    const [first, end] = visibleItems(items, height / 2, 600);
    expect(end - first).toBeLessThan(40);
    expect(items[first].top).toBeLessThanOrEqual(height / 2);
  });
});

describe("ProjectView", () => {
  const summary = (items: string[], decisions: string[]) =>
    ["## 決定事項", ...decisions, "## アクションアイテム", ...items].join("\n");
  const m = (id: string, day: number, items: string[], decisions: string[] = [], extra: Partial<MeetingData> = {}): MeetingData => ({
    id,
    title: `定例${id}`,
    date: `2025-04-${String(day).padStart(2, "0")}T10:00:00+09:00`,
    status: "done",
    duration: "30:00",
    folderId: "f1",
    summaryMarkdown: summary(items, decisions),
    ...extra,
  });

  function mount(meetings: MeetingData[], extra: Partial<ProjectViewProps> = {}) {
    const backend = useFakeBackend("main", { save_summary: () => null });
    const props: ProjectViewProps = {
      folder: folders[0],
      meetings,
      selectedMeetingId: null,
      recording: false,
      startingRecording: false,
      onSelectMeeting: vi.fn(),
      onBack: vi.fn(),
      onRenameFolder: vi.fn(),
      onRecord: vi.fn(),
      onUpdateMeeting: vi.fn(),
      ...extra,
    };
    render(<ProjectView {...props} />);
    return { props, backend };
  }

  it("an empty project invites recording", () => {
    const { props } = mount([]);
    expect(screen.getByText("まだ会議なし")).toBeTruthy();
    expect(screen.getByText("このプロジェクトは、これから育ちます")).toBeTruthy();
    expect(screen.getByText("前回の続きは、会議が溜まるとここに出ます")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /録音/ }));
    expect(props.onRecord).toHaveBeenCalledWith("f1");
    expect(screen.queryByText("会議ログ")).toBeNull();
  });

  it("shows changes, recent promises first, decisions, and closes a promise with the two writes", async () => {
    const meetings = [
      m("5", 5, ["- [ ] **田中** 見積もり", "- [x] **佐藤** 議事録共有"], ["- 価格据え置き", "- 来月再検討", "- 三件目", "- 四件目"], {
        summaryPath: "/s/5.md",
      }),
      m("4", 4, ["- [ ] **佐藤** 議事録共有"]),
      m("3", 3, []),
      m("2", 2, []),
      m("1", 1, ["- [ ] **鈴木** 古い宿題"]),
    ];
    const { props, backend } = mount(meetings);
    expect(screen.getByText(/最終会議 2025年4月5日 · 会議 5 回/)).toBeTruthy();
    expect(screen.getByText("前回から：").parentElement?.textContent).toBe("前回から：新しい約束 +1 · 閉じた約束 1");
    const promises = screen.getByRole("region", { name: "開いている約束" });
    expect(within(promises).getAllByRole("button", { name: "完了にする" })).toHaveLength(1);
    expect(within(promises).getByText("前回")).toBeTruthy();
    fireEvent.click(within(promises).getByText("これより前の約束を表示 (1)"));
    expect(within(promises).getByText("古い宿題")).toBeTruthy();
    expect(within(promises).getByText("これより前の約束をたたむ")).toBeTruthy();

    const decisions = screen.getByRole("region", { name: "決定・合意" });
    expect(within(decisions).getAllByRole("listitem")).toHaveLength(3);
    fireEvent.click(within(decisions).getByText("古い決定を表示 (1)"));
    expect(within(decisions).getAllByRole("listitem")).toHaveLength(4);

    fireEvent.click(within(promises).getAllByRole("button", { name: "完了にする" })[0]);
    const updated = (props.onUpdateMeeting as ReturnType<typeof vi.fn>).mock.calls[0][0] as MeetingData;
    expect(updated.summaryMarkdown).toContain("- [x] **田中** 見積もり");
    await act(async () => {});
    expect(called(backend, "save_summary")[0].args).toEqual({ path: "/s/5.md", content: updated.summaryMarkdown });
  });

  it("renames in place: Enter commits a changed name, Escape restores", () => {
    const { props } = mount([]);
    fireEvent.click(screen.getByRole("button", { name: "営業定例" }));
    const input = screen.getByRole("textbox", { name: "プロジェクト名" });
    fireEvent.change(input, { target: { value: "  営業定例2 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(props.onRenameFolder).toHaveBeenCalledWith("f1", "営業定例2");
    fireEvent.click(screen.getByRole("button", { name: "営業定例" }));
    fireEvent.change(screen.getByRole("textbox", { name: "プロジェクト名" }), { target: { value: "別名" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "プロジェクト名" }), { key: "Escape" });
    expect(props.onRenameFolder).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "営業定例" })).toBeTruthy();
  });

  it("the digest dialog lists recent promises and decisions and closes on Escape", () => {
    const { props } = mount([m("2", 2, ["- [ ] **A** 宿題"], ["- 決めた"]), m("1", 1, [])], { recording: true });
    expect((screen.getByRole("button", { name: "録音中" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /前回の続き/ }));
    const dialog = screen.getByRole("dialog", { name: "前回の続き" });
    // It takes the focus on a button that changes nothing.
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "閉じる" }));
    expect(within(dialog).getByText("直近3回の会議の未完了 1 · 決定 1")).toBeTruthy();
    expect(within(dialog).getByText("A · 4/2 10:00")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("決めた"));
    expect(props.onSelectMeeting).toHaveBeenCalledWith("2");
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /前回の続き/ }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the meeting log shows dates, placeholder titles and badges or kind and length", () => {
    mount([m("2", 2, [], [], { title: "録音 10:00", recordingType: "offline" }), m("1", 1, [], [], { status: "pending" })]);
    const rows = document.querySelectorAll(".project-log__row");
    expect(Array.from(rows).map((r) => r.textContent)).toEqual(["4/2 10:00タイトル未設定対面 · 30分", "4/1 10:00定例1保留中"]);
  });
});
