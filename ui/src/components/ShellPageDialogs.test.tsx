import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import { pageDialogClosedEvent, pageDialogEvent, pageNotificationEvent, toastDurationMs } from "../shell/pageDialogs";
import { ShellPageDialogs } from "./ShellPageDialogs";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount() {
  const backend = new FakeBackend({ answer_shell_dialog: () => null, pending_shell_dialogs: () => [] });
  installTransport(backend.connect("main"));
  render(<ShellPageDialogs />);
  // The listeners go in place as the transport subscribes.
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  const answers = () => backend.calls.filter((c) => c.cmd === "answer_shell_dialog").map((c) => c.args);
  return { backend, answers };
}

const question = {
  id: 4,
  title: "削除の確認",
  message: "この会議を削除しますか？",
  kind: "warning",
  buttons: "yes_no",
  okLabel: null,
  cancelLabel: null,
};

describe("the shell's dialogs in a page", () => {
  it.each([
    ["はい", true],
    ["いいえ", false],
  ])("answers the button %s with %s and closes", async (button, confirmed) => {
    const { backend, answers } = await mount();
    await act(async () => backend.emitFromBackend(pageDialogEvent, question, "main"));
    const dialog = await screen.findByRole("dialog", { name: "削除の確認" });
    expect(dialog.textContent).toContain("この会議を削除しますか？");
    fireEvent.click(screen.getByRole("button", { name: button }));
    await waitFor(() => expect(answers()).toEqual([{ id: 4, confirmed }]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["a yes/no question", { buttons: "yes_no" }, "いいえ"],
    ["an OK/cancel question", { buttons: "ok_cancel" }, "キャンセル"],
    ["a question that discards", { buttons: "ok_cancel", okLabel: "破棄する", cancelLabel: "録音を続ける" }, "録音を続ける"],
    ["a question that deletes", { buttons: "yes_no", okLabel: "削除する", cancelLabel: "やめる" }, "やめる"],
    ["a message", { buttons: "ok" }, "OK"],
    ["a message with its own button", { buttons: "ok", okLabel: "閉じる" }, "閉じる"],
  ])("opens %s on the button that keeps things as they are", async (_, buttons, focused) => {
    const { backend } = await mount();
    await act(async () => backend.emitFromBackend(pageDialogEvent, { ...question, ...buttons }, "main"));
    const dialog = await screen.findByRole("dialog", { name: "削除の確認" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe(focused));
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it("answers Escape as the cancel, shows queued dialogs one after the other and drops one closed elsewhere", async () => {
    const { backend, answers } = await mount();
    await act(async () => {
      backend.emitFromBackend(pageDialogEvent, question, "main");
      backend.emitFromBackend(pageDialogEvent, { ...question, id: 5, title: "終了の確認", buttons: "ok_cancel" }, "main");
      backend.emitFromBackend(pageDialogEvent, { ...question, id: 6, title: "三つ目" }, "main");
    });
    await screen.findByRole("dialog", { name: "削除の確認" });
    fireEvent.keyDown(document, { key: "Escape" });
    await screen.findByRole("dialog", { name: "終了の確認" });
    expect(screen.getByRole("button", { name: "OK" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "キャンセル" })).toBeTruthy();
    await act(async () => backend.emitFromBackend(pageDialogClosedEvent, { id: 5 }, "main"));
    await screen.findByRole("dialog", { name: "三つ目" });
    expect(answers()).toEqual([{ id: 4, confirmed: false }]);
  });

  it("shows a dialog that was already waiting when the page began to listen", async () => {
    const backend = new FakeBackend({ answer_shell_dialog: () => null, pending_shell_dialogs: () => [question] });
    installTransport(backend.connect("main"));
    render(<ShellPageDialogs />);
    await screen.findByRole("dialog", { name: "削除の確認" });
    // The same dialog sent again as an event is not shown twice.
    await act(async () => backend.emitFromBackend(pageDialogEvent, question, "main"));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
  });

  it("shows a notification as a toast that leaves by itself or when closed", async () => {
    const { backend } = await mount();
    await act(async () =>
      backend.emitFromBackend(pageNotificationEvent, { title: "議事録が完成しました", body: "定例会議" }, "main"),
    );
    const toast = await screen.findByRole("status");
    expect(toast.textContent).toContain("議事録が完成しました");
    expect(toast.textContent).toContain("定例会議");
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    expect(screen.queryByRole("status")).toBeNull();

    vi.useFakeTimers();
    await act(async () => backend.emitFromBackend(pageNotificationEvent, { title: "二つ目", body: "" }, "main"));
    expect(screen.getByRole("status").textContent).toContain("二つ目");
    act(() => vi.advanceTimersByTime(toastDurationMs));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
