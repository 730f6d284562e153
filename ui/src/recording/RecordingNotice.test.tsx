import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RecordingNotice } from "../components/RecordingNotice";
import { systemAudioNotice } from "./rules";

afterEach(cleanup);

describe("RecordingNotice", () => {
  it("takes the focus, puts the recommended button last, cycles Tab and answers Escape with the primary", () => {
    const onPrimary = vi.fn();
    const onSecondary = vi.fn();
    render(<RecordingNotice {...systemAudioNotice("failed", false, false)} onPrimary={onPrimary} onSecondary={onSecondary} />);
    const dialog = screen.getByRole("alertdialog", { name: "相手の声が録れていません" });
    expect(document.activeElement).toBe(dialog);
    expect(screen.getByRole("heading", { name: "どうすればよいか" })).toBeTruthy();
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => [b.textContent, b.className.includes("btn--primary")])).toEqual([
      ["このまま録音を続ける", false],
      ["録音をやめて設定を開く", true],
    ]);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[0]);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[1]);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[0]);
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(buttons[1]);
    fireEvent.keyDown(dialog, { key: "Escape", keyCode: 229 });
    expect(onPrimary).not.toHaveBeenCalled();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onPrimary).toHaveBeenCalledTimes(1);
    fireEvent.click(buttons[1]);
    expect(onSecondary).toHaveBeenCalledTimes(1);
  });

  it("shows a note without steps and a single OK", () => {
    render(<RecordingNotice {...systemAudioNotice("stopped", false, false)} onPrimary={vi.fn()} />);
    expect(screen.queryByText("どうすればよいか")).toBeNull();
    expect(screen.getByText("ディスプレイの接続を変えたときなどに起きることがあります。")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["OK"]);
  });
});
