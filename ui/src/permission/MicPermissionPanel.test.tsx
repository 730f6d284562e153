import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MicPermissionPanel } from "./MicPermissionPanel";
import type { PanelState } from "./rules";

afterEach(cleanup);

function show(panel: PanelState) {
  const on = {
    onClose: vi.fn(),
    onAllow: vi.fn(),
    onRestart: vi.fn(),
    onStartPending: vi.fn(),
    onOpenSettings: vi.fn(),
  };
  const r = render(<MicPermissionPanel panel={panel} supportEmail="support@quellon.app" {...on} />);
  return { on, ...r };
}

describe("MicPermissionPanel", () => {
  it("draws the denied panel as a dialog whose buttons reach their handlers", () => {
    const { on, rerender } = show({ kind: "denied", reason: "stop" });
    const dialog = screen.getByRole("dialog", { name: "マイクの使用が許可されていません" });
    expect(dialog.textContent).toContain("マイクが使えなかったため、この録音は保存できませんでした。録音にはマイクの許可が必要です。");
    fireEvent.click(screen.getByRole("button", { name: "マイクを許可する" }));
    fireEvent.click(screen.getByRole("button", { name: "あとで" }));
    expect(on.onAllow).toHaveBeenCalledTimes(1);
    expect(on.onClose).toHaveBeenCalledTimes(1);
    rerender(<MicPermissionPanel panel={{ kind: "denied", working: true }} supportEmail="x" {...on} />);
    expect((screen.getByRole("button", { name: "確認しています…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    [{ kind: "restart_offer" }, "Quellon を再起動する", "onRestart"],
    [{ kind: "settings" }, "システム設定を開く", "onOpenSettings"],
    [{ kind: "restricted" }, "システム設定を開く", "onOpenSettings"],
    [{ kind: "fixed", canStart: true }, "録音を始める", "onStartPending"],
    [{ kind: "stuck" }, "閉じる", "onClose"],
  ] as const)("%o: %s", (panel, label, handler) => {
    const { on } = show(panel);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(on[handler]).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ kind: "notice" }, "macOS の確認が表示されたら『許可』（または『OK』）を押してください", ["やめる"]],
    [{ kind: "restart_waiting" }, "議事録の処理が終わったら、Quellon を再起動してマイクを使えるようにします", ["やめる"]],
    [{ kind: "fixed_started" }, "マイクを使えるようにしました。録音を始めます", []],
  ] as const)("draws %o as a strip", (panel, title, buttons) => {
    const { on } = show(panel);
    expect(screen.queryByRole("dialog")).toBeNull();
    const strip = screen.getByRole("status");
    expect(strip.textContent).toBe(`🎤${title}${buttons.join("")}`);
    if (buttons.length) {
      fireEvent.click(screen.getByRole("button", { name: "やめる" }));
      expect(on.onClose).toHaveBeenCalled();
    }
  });

  it("shows the restarting panel without buttons", () => {
    show({ kind: "restarting" });
    expect(screen.getByRole("dialog", { name: "Quellon を再起動して、マイクを使えるようにします…" })).toBeTruthy();
    expect(screen.queryAllByRole("button")).toEqual([]);
  });
});
