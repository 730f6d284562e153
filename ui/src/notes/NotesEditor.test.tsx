import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { Editor } from "@tiptap/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, fakeTimers } from "../testing/harness";
import { ClickToEditText } from "./ClickToEditText";
import { NotesEditor } from "./NotesEditor";

beforeEach(() => fakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const editorOf = () => (document.querySelector(".notes-editor-content") as HTMLElement & { editor: Editor }).editor;
const type = (text: string) => act(() => void editorOf().commands.insertContent(text));

describe("the memo editor", () => {
  it("opens a stored memo with only what its schema knows, the text kept", async () => {
    const stored = `<p onclick="window.owned = true">議題</p><img src=x onerror="window.owned = true"><script>window.owned = true</script>`;
    render(<NotesEditor initialValue={stored} onChange={() => {}} />);
    await advance();
    const content = document.querySelector(".notes-editor-content") as HTMLElement;
    expect(content.textContent).toBe("議題");
    expect(content.querySelector("img, script, [onclick]")).toBeNull();
    expect(editorOf().getHTML()).toBe("<p>議題</p>");
  });

  it("saves a second after the last change", async () => {
    const onChange = vi.fn();
    render(<NotesEditor initialValue="<p>議題</p>" onChange={onChange} />);
    await advance();
    type("と結論");
    await advance(600);
    type("。");
    await advance(999);
    expect(onChange).not.toHaveBeenCalled();
    await advance(1);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.calls[0][0]).toContain("と結論。");
  });

  it("saves at once when it loses focus or goes away with a change pending, to the latest callback", async () => {
    const first = vi.fn();
    const latest = vi.fn();
    const { rerender, unmount } = render(<NotesEditor onChange={first} />);
    await advance();
    type("メモ");
    act(() => void editorOf().commands.blur());
    fireEvent.blur(document.querySelector(".notes-editor-content")!);
    await advance();
    expect(first).toHaveBeenCalled();
    expect(first.mock.calls.at(-1)![0]).toContain("メモ");
    const before = first.mock.calls.length;
    await advance(1000);
    expect(first).toHaveBeenCalledTimes(before);

    rerender(<NotesEditor onChange={latest} />);
    type("追記");
    unmount();
    expect(latest).toHaveBeenCalledTimes(1);
    expect(latest.mock.calls[0][0]).toContain("追記");
  });

  it("has level-2 headings only and none of the left-out blocks", async () => {
    render(<NotesEditor onChange={vi.fn()} />);
    await advance();
    const names = editorOf().extensionManager.extensions.map((e) => e.name);
    for (const gone of ["codeBlock", "blockquote", "horizontalRule", "code"]) expect(names).not.toContain(gone);
    expect(editorOf().extensionManager.extensions.find((e) => e.name === "heading")?.options.levels).toEqual([2]);
    expect(screen.getByRole("toolbar").querySelectorAll("button")).toHaveLength(4);
    expect(screen.getByTitle("太字 Ctrl+B")).toBeTruthy();
  });
});

describe("the click-to-edit line", () => {
  it.each([
    ["Enter commits the trimmed text", " 新しい ", "Enter", false, ["新しい", "古い"]],
    ["Escape restores", "新しい", "Escape", false, null],
    ["Enter during composition does nothing", "新しい", "Enter", true, null],
  ] as const)("%s", (_what, text, key, composing, saved) => {
    const onSave = vi.fn();
    render(<ClickToEditText value="古い" onSave={onSave} />);
    fireEvent.click(screen.getByTitle("クリックして編集"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: text } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key, keyCode: composing ? 229 : 0 });
    if (saved) expect(onSave).toHaveBeenCalledWith(...saved);
    else expect(onSave).not.toHaveBeenCalled();
  });

  it("shows the old text again when the save refuses, and follows a new value", async () => {
    const { rerender } = render(<ClickToEditText value="古い" onSave={() => false} />);
    fireEvent.click(screen.getByTitle("クリックして編集"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "新しい" } });
    fireEvent.blur(screen.getByRole("textbox"));
    await advance();
    expect(screen.getByTitle("クリックして編集").textContent).toBe("古い");
    rerender(<ClickToEditText value="外から" onSave={() => false} />);
    expect(screen.getByTitle("クリックして編集").textContent).toBe("外から");
  });
});

describe("the memo across a change of status", () => {
  it("keeps the editor and what was typed, and shows the new placeholder", async () => {
    const onChange = vi.fn();
    const { rerender } = render(<NotesEditor onChange={onChange} placeholder="会議中のメモを入力..." />);
    await advance();
    const before = editorOf();
    expect(document.querySelector("[data-placeholder]")?.getAttribute("data-placeholder")).toBe("会議中のメモを入力...");
    type("途中");
    rerender(<NotesEditor onChange={onChange} />);
    await advance();
    expect(editorOf()).toBe(before);
    expect(editorOf().getHTML()).toContain("途中");
    expect(document.querySelector("[data-placeholder]")).toBeNull();
    act(() => void editorOf().commands.clearContent(true));
    expect(document.querySelector("[data-placeholder]")?.getAttribute("data-placeholder")).toBe("メモを入力...");
  });
});
