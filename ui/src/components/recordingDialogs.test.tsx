import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FolderData } from "../rules/types";
import { canCreateProject, filterProjects, ProjectPicker } from "./ProjectPicker";
import { StopRecordingDialog, type StopRecordingDialogProps } from "./StopRecordingDialog";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const folders: FolderData[] = [
  { id: "f1", name: "営業チーム定例" },
  { id: "f2", name: "Aurora 企画" },
  { id: "f3", name: "採用面接" },
];

describe("project rules", () => {
  it.each([
    ["", ["f1", "f2", "f3"], false],
    ["aurora", ["f2"], true],
    ["  AURORA 企画 ", ["f2"], false],
    ["定例", ["f1"], true],
    ["週次", [], true],
    ["   ", ["f1", "f2", "f3"], false],
  ])("%o", (text, ids, creatable) => {
    expect(filterProjects(folders, text).map((f) => f.id)).toEqual(ids);
    expect(canCreateProject(folders, text, true)).toBe(creatable);
    expect(canCreateProject(folders, text, false)).toBe(false);
  });
});

function Picker({ onCreate }: { onCreate?: (name: string) => FolderData }) {
  const [id, setId] = useState<string | undefined>(undefined);
  const [list, setList] = useState(folders);
  return (
    <>
      <span data-testid="outside">外</span>
      <ProjectPicker
        folders={list}
        selectedId={id}
        onSelect={setId}
        onCreate={
          onCreate &&
          ((name) => {
            const f = onCreate(name);
            setList((l) => [...l, f]);
            return f;
          })
        }
        emptyLabel="未分類のまま"
      />
    </>
  );
}

describe("ProjectPicker", () => {
  it("picks, changes and clears a project", () => {
    render(<Picker />);
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    expect(document.activeElement).toBe(screen.getByPlaceholderText("プロジェクト名"));
    fireEvent.click(screen.getByRole("option", { name: "採用面接" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByTitle("プロジェクトを変更"));
    expect(screen.getByRole("option", { name: "採用面接" }).getAttribute("aria-selected")).toBe("true");
    // Enter takes the first match
    fireEvent.change(screen.getByPlaceholderText("プロジェクト名"), { target: { value: "aur" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Aurora 企画"]);
    fireEvent.keyDown(screen.getByPlaceholderText("プロジェクト名"), { key: "Enter" });
    expect(screen.getByTitle("プロジェクトを変更").textContent).toBe("Aurora 企画");
    fireEvent.click(screen.getByRole("button", { name: "プロジェクトから外す" }));
    expect(screen.getByRole("button", { name: "未分類のまま" })).toBeTruthy();
  });

  it("creates a project that does not exist, also with Enter", async () => {
    const onCreate = vi.fn((name: string) => ({ id: `new-${name}`, name }));
    render(<Picker onCreate={onCreate} />);
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    const field = screen.getByPlaceholderText("プロジェクト名");
    fireEvent.change(field, { target: { value: "採用面接" } });
    expect(screen.queryByText(/を作る/)).toBeNull();
    fireEvent.change(field, { target: { value: " 週次MTG " } });
    expect(screen.getByRole("button", { name: "「週次MTG」を作る" })).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
    });
    expect(onCreate).toHaveBeenCalledWith("週次MTG");
    expect(screen.getByTitle("プロジェクトを変更").textContent).toBe("週次MTG");
  });

  it("says when nothing matches, ignores Enter while composing, and closes on Escape or outside", () => {
    render(<Picker />);
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    const field = screen.getByPlaceholderText("プロジェクト名");
    fireEvent.change(field, { target: { value: "ない" } });
    expect(screen.getByText("見つかりません")).toBeTruthy();
    fireEvent.change(field, { target: { value: "定例" } });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    fireEvent.change(screen.getByPlaceholderText("プロジェクト名"), { target: { value: "定例" } });
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
    // the field starts empty again
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    expect((screen.getByPlaceholderText("プロジェクト名") as HTMLInputElement).value).toBe("");
  });
});

function stopProps(over: Partial<StopRecordingDialogProps> = {}): StopRecordingDialogProps {
  return {
    name: "2026/12/14 10:00",
    onNameChange: vi.fn(),
    showProject: true,
    folders,
    folderId: undefined,
    onFolderChange: vi.fn(),
    onCreateFolder: vi.fn(),
    numSpeakers: 2,
    onNumSpeakersChange: vi.fn(),
    canContinue: true,
    onSave: vi.fn(),
    onDiscard: vi.fn(),
    onContinue: vi.fn(),
    onDismiss: vi.fn(),
    ...over,
  };
}

describe("StopRecordingDialog", () => {
  it("shows its texts, selects the name 50 ms after opening and saves with Enter or the button", async () => {
    vi.useFakeTimers();
    const p = stopProps();
    render(<StopRecordingDialog {...p} />);
    const dialog = screen.getByRole("dialog", { name: "録音を停止" });
    expect(dialog.textContent).toContain("打ち合わせの名前を入力してください");
    const field = screen.getByPlaceholderText("例: 広告戦略MTG") as HTMLInputElement;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    expect(p.onSave).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "停止して保存" }));
    expect(vi.mocked(p.onSave).mock.calls).toEqual([["enter"], ["click"]]);
    fireEvent.click(screen.getByRole("button", { name: "録音をキャンセル" }));
    expect(p.onDiscard).toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "未分類のまま" })).toBeTruthy();
  });

  it("offers the speaker counts with their hints", () => {
    const p = stopProps({ numSpeakers: 0 });
    const { rerender } = render(<StopRecordingDialog {...p} />);
    expect(screen.getByRole("button", { name: "自動" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("⚠️ 自動は精度が不安定です。人数がわかる時は指定してください")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "4人" }));
    expect(p.onNumSpeakersChange).toHaveBeenCalledWith(4);
    rerender(<StopRecordingDialog {...p} numSpeakers={1} />);
    expect(screen.getByText("💡 1人での録音 (メモ・口述) 向けです")).toBeTruthy();
    rerender(<StopRecordingDialog {...p} numSpeakers={5} />);
    expect(screen.getByText("💡 人数を指定すると話者分離の精度が大きく上がります")).toBeTruthy();
  });

  it("can be dismissed only while the recorder runs", () => {
    const p = stopProps({ showProject: false });
    const { rerender } = render(<StopRecordingDialog {...p} />);
    expect(screen.queryByText("プロジェクト")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "録音を続ける" }));
    expect(p.onContinue).toHaveBeenCalledTimes(1);
    const backdrop = document.querySelector("[data-modal-overlay]")!;
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(p.onDismiss).not.toHaveBeenCalled();
    fireEvent.mouseDown(backdrop);
    expect(p.onDismiss).toHaveBeenCalledTimes(1);
    rerender(<StopRecordingDialog {...p} canContinue={false} />);
    expect(screen.queryByRole("button", { name: "録音を続ける" })).toBeNull();
    fireEvent.mouseDown(backdrop);
    expect(p.onDismiss).toHaveBeenCalledTimes(1);
  });
});

describe("SourceChoiceDialog", () => {
  it("chooses a source, imports a chosen file, and closes on a click outside", async () => {
    const { useFakeBackend } = await import("../testing/harness");
    const { SourceChoiceDialog } = await import("./SourceChoiceDialog");
    const backend = useFakeBackend("main").answerDialogs("/home/u/会議.m4a", null);
    const on = { onChoose: vi.fn(), onImport: vi.fn(), onClose: vi.fn() };
    render(<SourceChoiceDialog {...on} />);
    const dialog = screen.getByRole("dialog", { name: "打ち合わせの種類" });
    // Opening puts the keyboard on the first choice.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: /オンライン会議/ }));
    expect(dialog.textContent).toContain("録音する音声ソースを選択してください");
    expect(dialog.textContent).toContain("30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。");
    fireEvent.click(screen.getByRole("button", { name: /オンライン会議/ }));
    fireEvent.click(screen.getByRole("button", { name: /対面の打ち合わせ/ }));
    expect(on.onChoose.mock.calls).toEqual([["system"], ["mic"]]);
    expect(screen.getByRole("button", { name: /オンライン会議/ }).textContent).toContain("Zoom / Google Meet等");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "録音済みの音声ファイルから読み込む…" }));
    });
    expect(on.onImport).toHaveBeenCalledWith("/home/u/会議.m4a");
    expect(on.onClose).toHaveBeenCalledTimes(1);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "録音済みの音声ファイルから読み込む…" }));
    });
    expect(backend.dialogs).toHaveLength(2);
    expect(on.onImport).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector("[data-modal-overlay]")!);
    expect(on.onClose).toHaveBeenCalledTimes(2);
  });
});
