import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeetingData } from "../rules/types";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import { MeetingDetail, type MeetingDetailProps } from "./MeetingDetail";

beforeEach(() => fakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const SUMMARY = [
  "## 概要",
  "新しい議自録の形を決めた。",
  "",
  "## アクションアイテム",
  "- [ ] **田中** 資料を送る",
  "- [x] **佐藤**  日程を決める",
  "",
  "## 決定事項",
  "- 来週に延期",
  "- R&amp;D と合意",
].join("\n");

function done(over: Partial<MeetingData> = {}): MeetingData {
  return {
    id: "1765000000000",
    title: "定例",
    status: "done",
    date: "2026-12-01T10:00:00.000Z",
    audioPath: "/data/a.wav",
    transcriptPath: "/data/output/transcript_1.txt",
    summaryPath: "/data/output/summary_1.md",
    summaryMarkdown: SUMMARY,
    participants: [
      { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
      { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
    ],
    ...over,
  };
}

function show(meeting: MeetingData, over: Partial<MeetingDetailProps> = {}) {
  const props: MeetingDetailProps = {
    meeting,
    folders: [],
    onUpdate: vi.fn(),
    onUpdateNotes: vi.fn(),
    onDelete: vi.fn(),
    onTranscriptEdited: vi.fn(),
    ...over,
  };
  const r = render(<MeetingDetail {...props} />);
  return { props, ...r };
}

const TRANSCRIPT = "SPEAKER_00: 議自録を送ります\n\nSPEAKER_01: 議自録帳と議自録\nSPEAKER_00: 今日は雨";

describe("a finished meeting", () => {
  it("opens on the action items; ticking one stores the record first, then the summary file", async () => {
    const order: string[] = [];
    const backend = useFakeBackend("main", {
      file_exists: () => true,
      read_line_times: () => null,
      save_summary: () => void order.push("save_summary"),
    });
    const onUpdate = vi.fn((_m: MeetingData) => void order.push("onUpdate"));
    show(done(), { onUpdate });
    const tabs = screen.getByRole("tablist", { name: "議事録の表示切替" });
    expect(within(tabs).getByRole("tab", { selected: true }).textContent).toBe("アクションアイテム1");
    const row = screen.getByRole("checkbox", { name: /田中/ });
    fireEvent.click(row);
    await advance();
    const stored = onUpdate.mock.calls[0][0] as MeetingData;
    expect(stored.summaryMarkdown).toBe(SUMMARY.replace("- [ ] **田中**", "- [x] **田中**"));
    expect(order).toEqual(["onUpdate", "save_summary"]);
    expect(called(backend, "save_summary")[0].args).toEqual({ path: "/data/output/summary_1.md", content: stored.summaryMarkdown });

    // The checked item with two blanks comes back with one.
    fireEvent.keyDown(screen.getByRole("checkbox", { name: /佐藤/ }), { key: " " });
    expect((onUpdate.mock.calls[1][0] as MeetingData).summaryMarkdown).toContain("- [ ] **佐藤** 日程を決める");
  });

  it("shows the summary without the action items, and a summary line edit is placed into the Markdown", async () => {
    useFakeBackend("main", { file_exists: () => true, read_line_times: () => null, save_summary: () => null });
    const meeting = done({ summaryPath: undefined });
    const { props, rerender } = show(meeting);
    fireEvent.click(screen.getByRole("tab", { name: "AI要約" }));
    const section = document.querySelector('[data-section="summary"]')!;
    expect(section.textContent).not.toContain("資料を送る");
    fireEvent.click(within(section as HTMLElement).getByText("新しい議自録の形を決めた。"));
    const field = screen.getByRole("textbox");
    fireEvent.change(field, { target: { value: "新しい議事録の形を決めた。" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await advance();
    const stored = (props.onUpdate as ReturnType<typeof vi.fn>).mock.calls[0][0] as MeetingData;
    expect(stored.summaryMarkdown).toBe(SUMMARY.replace("議自録の形", "議事録の形"));
    rerender(<MeetingDetail {...props} meeting={stored} />);
    expect(screen.getByRole("group", { name: "辞書に登録" }).textContent).toContain("議自録→議事録");

    // A change that cannot be placed says so and keeps the old text.
    fireEvent.click(screen.getByText("R&D と合意"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "RSD と合意" } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    await advance();
    expect(screen.getByRole("alert").textContent).toContain("この行は直せませんでした。変更は保存していません。");
    screen.getByText("R&D と合意");
    expect(props.onUpdate).toHaveBeenCalledTimes(1);
  });

  it("corrects a transcript row, the same whole word elsewhere, saves the file and registers the pair", async () => {
    const backend = useFakeBackend("main", {
      file_exists: () => true,
      read_line_times: () => null,
      read_transcript: () => TRANSCRIPT,
      save_transcript: () => null,
      update_dictionary_term: () => ({ people: {}, terms: { 議事録: ["議自録"] } }),
      count_term_occurrences: () => ({ files: 3, hits: 7 }),
    });
    const { props } = show(done({ summaryMarkdown: undefined }));
    await advance();
    const transcript = document.querySelector('[data-section="transcript"]') as HTMLElement;
    fireEvent.click(within(transcript).getByText("議自録を送ります"));
    const field = screen.getByRole("textbox");
    fireEvent.change(field, { target: { value: "議事録を送ります" } });
    fireEvent.blur(field);
    await advance();
    expect(called(backend, "save_transcript")[0].args).toEqual({
      path: "/data/output/transcript_1.txt",
      content: "SPEAKER_00: 議事録を送ります\nSPEAKER_01: 議自録帳と議事録\nSPEAKER_00: 今日は雨",
    });
    expect(props.onTranscriptEdited).toHaveBeenCalledWith("1765000000000");
    fireEvent.click(screen.getByRole("button", { name: "登録" }));
    await advance();
    expect(called(backend, "update_dictionary_term")[0].args).toEqual({ wrong: "議自録", correct: "議事録" });
    expect(called(backend, "count_term_occurrences")[0].args).toEqual({ wrong: "議自録" });
    screen.getByText("登録しました。過去の議事録 3 本・7 箇所でこの形が出ていました。次回から直ります。");
  });

  it("a failed registration leaves the error text in place of the prompt", async () => {
    useFakeBackend("main", {
      file_exists: () => true,
      read_line_times: () => null,
      read_transcript: () => TRANSCRIPT,
      save_transcript: () => null,
      update_dictionary_term: () => {
        throw "辞書を保存できませんでした。";
      },
    });
    show(done({ summaryMarkdown: undefined }));
    await advance();
    fireEvent.click(screen.getByText("議自録を送ります"));
    const field = screen.getByRole("textbox");
    fireEvent.change(field, { target: { value: "議事録を送ります" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "登録" }));
    await advance();
    screen.getByText("辞書を保存できませんでした。");
  });

  it("moves a row to a new speaker and adds that participant", async () => {
    const backend = useFakeBackend("main", {
      file_exists: () => true,
      read_line_times: () => null,
      read_transcript: () => TRANSCRIPT,
      save_transcript: () => null,
    });
    const { props } = show(done({ summaryMarkdown: undefined }));
    await advance();
    fireEvent.click(screen.getAllByTitle("クリックして話者を変更")[2]);
    screen.getByRole("menu", { name: "話者を変更" });
    fireEvent.click(screen.getByRole("menuitem", { name: "＋ 新規話者として分離（この行だけ）" }));
    await advance();
    expect(called(backend, "save_transcript")[0].args.content).toBe(
      "SPEAKER_00: 議自録を送ります\nSPEAKER_01: 議自録帳と議自録\nSPEAKER_02: 今日は雨",
    );
    const stored = (props.onUpdate as ReturnType<typeof vi.fn>).mock.calls[0][0] as MeetingData;
    expect(stored.participants?.at(-1)).toEqual({ id: "SPEAKER_02", name: "SPEAKER_02", originalName: "SPEAKER_02" });
  });
});

describe("the finishing card", () => {
  it("the dictionary step opens the transcript in the summary tab and brings it to the top once drawn", async () => {
    useFakeBackend("main", {
      file_exists: () => true,
      read_line_times: () => null,
      read_transcript: () => TRANSCRIPT,
      read_speaker_samples: () => ({}),
      load_dictionary: () => ({ people: {}, terms: {} }),
    });
    const scrolled: string[] = [];
    // The test page has no layout, so the scroll is only recorded.
    Element.prototype.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.dataset.section ?? this.className);
    };
    show(done({ participants: [] }), { doneMeetingsCount: 1 });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "文字起こしを開く" }));
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("AI要約");
    expect(document.querySelector<HTMLElement>('[data-section="transcript"]')!.hidden).toBe(false);
    await advance(100);
    expect(scrolled).toEqual([]);
    await advance(20);
    expect(scrolled).toEqual(["transcript"]);
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
});

describe("a search hit", () => {
  it.each([
    ["summary", "延期", "来週に延期", "来週に延期"],
    ["summary", "合意", "どこにもない行", "R&D と合意"],
    ["transcript", "議自録帳", "議自録帳と", "議自録帳と議自録"],
  ] as const)("in the %s lands on the matching block, flashes it and is reported", async (source, query, line, want) => {
    useFakeBackend("main", { file_exists: () => true, read_line_times: () => null, read_transcript: () => TRANSCRIPT });
    const onSearchJumpHandled = vi.fn();
    show(done(), { searchJumpTarget: { source, query, line }, onSearchJumpHandled });
    // The first step lets React draw and load what the jump opened; the wait is counted from the start.
    await advance(0);
    await advance(source === "transcript" ? 699 : 299);
    expect(onSearchJumpHandled).not.toHaveBeenCalled();
    await advance(1);
    expect(onSearchJumpHandled).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("AI要約");
    const flashed = document.querySelectorAll(".search-highlight-flash");
    expect(Array.from(flashed).map((el) => el.textContent?.trim())).toContainEqual(expect.stringContaining(want));
    await advance(2400);
    expect(document.querySelectorAll(".search-highlight-flash")).toHaveLength(0);
  });
});

describe("the header menu", () => {
  it("exports to Notion and opens the page when asked; a failure is told in a warning", async () => {
    const backend = useFakeBackend("main", { file_exists: () => true, read_line_times: () => null });
    backend.answerDialogs(true);
    const onExportNotion = vi.fn(async () => "https://notion.example/page-1");
    show(done(), { onExportNotion });
    fireEvent.click(screen.getByRole("button", { name: "その他の操作" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Notion に書き出す" }));
    await advance();
    expect(backend.dialogs.at(-1)?.args).toMatchObject({ message: "Notion に書き出しました。", title: "書き出しました" });
    expect(backend.openedUrls).toEqual(["https://notion.example/page-1"]);

    onExportNotion.mockRejectedValueOnce("notion:502");
    fireEvent.click(screen.getByRole("button", { name: "その他の操作" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Notion に書き出す" }));
    await advance();
    expect(backend.dialogs.at(-1)?.args).toMatchObject({
      message: "Notion に書き出せませんでした。設定 > 連携 で接続を確かめてください。",
      title: "書き出せませんでした",
    });
    expect(backend.openedUrls).toHaveLength(1);
  });

  it("offers only what the meeting allows, and swaps with the previous version both ways", async () => {
    useFakeBackend("main", { file_exists: () => false, read_line_times: () => null });
    const onUpdate = vi.fn();
    const m = done({ previousVersion: { transcriptPath: "/data/output/transcript_0.txt", summaryMarkdown: "旧" } });
    show(m, { onUpdate, onReprocess: vi.fn() });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "その他の操作" }));
    expect(screen.getAllByRole("menuitem").map((e) => e.textContent)).toEqual(["前の分け方に戻す", "議事録を削除…"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "前の分け方に戻す" }));
    const swapped = onUpdate.mock.calls[0][0] as MeetingData;
    expect(swapped.transcriptPath).toBe("/data/output/transcript_0.txt");
    expect(swapped.previousVersion?.summaryMarkdown).toBe(SUMMARY);
  });
});

describe("the title", () => {
  it("commits on Enter but not during composition, and Escape restores it", async () => {
    useFakeBackend("main", { file_exists: () => true, read_line_times: () => null });
    const onUpdate = vi.fn();
    show(done({ autoTitleFrom: "summary" }), { onUpdate });
    // The whole title shows on hover, with how to change it.
    expect(screen.getByRole("heading", { name: "定例" }).getAttribute("title")).toBe("定例\nクリックして編集");
    fireEvent.click(screen.getByRole("heading", { name: "定例" }));
    const input = screen.getByRole("textbox", { name: "題名" });
    fireEvent.change(input, { target: { value: "週次定例" } });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(onUpdate).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    const stored = onUpdate.mock.calls[0][0] as MeetingData;
    expect(stored.title).toBe("週次定例");
    expect("autoTitleFrom" in stored).toBe(false);

    fireEvent.click(screen.getByRole("heading", { name: "定例" }));
    fireEvent.change(screen.getByRole("textbox", { name: "題名" }), { target: { value: "別の題" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "題名" }), { key: "Escape" });
    expect(onUpdate).toHaveBeenCalledTimes(1);
    screen.getByRole("heading", { name: "定例" });
  });
});

describe("while processing and after a failure", () => {
  it("keeps the same memo editor from recording through processing and failure", async () => {
    useFakeBackend("main", { file_exists: () => true, recording_spool_exists: () => false });
    const editor = () => (document.querySelector(".notes-editor-content") as HTMLElement & { editor: unknown }).editor;
    const m = done({ status: "recording", summaryMarkdown: undefined });
    const { props, rerender } = show(m);
    await advance();
    const first = editor();
    for (const status of ["transcribing", "summarizing", "pending", "error"]) {
      rerender(<MeetingDetail {...props} meeting={{ ...m, status }} />);
      await advance();
      expect(editor()).toBe(first);
    }
  });

  it("shows the stored length in the header only once the recording has ended", async () => {
    useFakeBackend("main", { file_exists: () => true, recording_spool_exists: () => false });
    const m = done({ status: "recording", duration: "00:00", summaryMarkdown: undefined });
    const { props, rerender } = show(m);
    await advance();
    const dateline = () => document.querySelector(".detail-dateline")!.textContent;
    expect(dateline()).not.toContain("00:00");
    rerender(<MeetingDetail {...props} meeting={{ ...m, status: "transcribing", duration: "12:34" }} />);
    await advance();
    expect(dateline()).toContain("12:34");
  });

  it("shows the steps and the upload bar with its estimate from progress events", async () => {
    const backend = useFakeBackend("main", { file_exists: () => true });
    show(done({ status: "transcribing", summaryMarkdown: undefined }));
    await advance();
    expect(screen.getByRole("listitem", { current: "step" }).textContent).toBe("文字起こし…");
    act(() => backend.emitFromBackend("upload-progress", { meetingId: "other", sent: 1, total: 10 }));
    await advance();
    expect(screen.queryByText(/音声を送信中/)).toBeNull();
    act(() => backend.emitFromBackend("upload-progress", { meetingId: "1765000000000", sent: 1, total: 10 }));
    await advance();
    screen.getByText("音声を送信中 1 / 10");
    await advance(12_000);
    act(() => backend.emitFromBackend("upload-progress", { meetingId: "1765000000000", sent: 5, total: 10 }));
    await advance();
    screen.getByText("あと約 15 秒");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
  });

  it("offers to restore kept spools; a failed restore shows the recording wording", async () => {
    useFakeBackend("main", { file_exists: () => false, recording_spool_exists: () => true });
    let fail = true;
    const onRecoverAudio = vi.fn(async () => {
      if (fail) throw "disk full";
      return "/data/a.wav";
    });
    show(done({ status: "error", errorMessage: "録音の保存に失敗しました", summaryMarkdown: undefined }), {
      onRecoverAudio,
      onRetry: vi.fn(),
    });
    await advance();
    screen.getByText("録音の生データが残っています。録音を復元すると、議事録を作り直せます。");
    expect(screen.queryByRole("button", { name: "文字起こしからリトライ" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "録音を復元する" }));
    await advance();
    screen.getByText("録音を保存できませんでした。ディスクの空き容量を確認してください。");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "録音を復元する" }));
    await advance();
    expect(onRecoverAudio).toHaveBeenCalledTimes(2);
    screen.getByRole("button", { name: "要約をリトライ" });
  });
});
