import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { advance, fakeTimers, useFakeBackend } from "../testing/harness";
import { barHeight, cardWidth, DictationOverlayView, overlayPresentation, type OverlayPayload } from "./DictationOverlayView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("overlayPresentation", () => {
  const cases: [OverlayPayload | null, string, string, string, boolean, number | null][] = [
    [{ state: "preparing" }, "preparing", "準備しています", "音が鳴ったら話してください", false, null],
    [{ state: "listening", latched: true, app: "メール" }, "listening", "聞いています", "もう一度押すと入ります・Esc で取り消す", true, null],
    [{ state: "listening", app: "メール" }, "listening", "聞いています", "メール に入れます", true, null],
    [{ state: "listening" }, "listening", "聞いています", "", true, null],
    [{ state: "refining" }, "refining", "整えています", "", false, null],
    [{ state: "inserted" }, "inserted", "入れました", "", false, 900],
    [{ state: "inserted", cut: true }, "inserted", "途中まで入れました", "マイクか回線が途中で切れました", false, 3200],
    [{ state: "copied", moved: true }, "copied", "コピーしました", "アプリが変わったので、入れたい所で貼り付けてください", false, 3200],
    [{ state: "copied", cut: true }, "copied", "途中までコピーしました", "入力欄が見つからないので、貼り付けてください", false, 3200],
    [{ state: "cancelled" }, "cancelled", "取り消しました", "", false, 700],
    [{ state: "error", message: "マイクが見つかりません" }, "error", "マイクが見つかりません", "", false, 2600],
    [{ state: "error" }, "error", "うまくいきませんでした", "", false, 2600],
    [{ state: "hidden" }, "hidden", "", "", false, null],
    [{ state: "whatever" }, "hidden", "", "", false, null],
    [null, "hidden", "", "", false, null],
  ];
  it.each(cases)("%j", (payload, state, title, hint, press, hideAfterMs) => {
    expect(overlayPresentation(payload)).toEqual({ state, title, hint, press, hideAfterMs });
  });

  it("sizes the card and the bars by the rule", () => {
    expect([0, 100, 400].map(cardWidth)).toEqual([150, 184, 410]);
    expect(barHeight(0, 1, 1)).toBe(4);
    expect(barHeight(0.5, 1, 1)).toBe(13);
    expect(barHeight(2, 1, 1.1)).toBe(22);
  });
});

describe("DictationOverlayView", () => {
  function mount(handlers: Record<string, () => unknown> = {}) {
    fakeTimers();
    const backend = useFakeBackend("dictation-overlay", handlers);
    render(<DictationOverlayView />);
    return backend;
  }
  const card = () => screen.getByRole("status");

  it("shows each state and hides after the state's delay", async () => {
    const backend = mount();
    await advance();
    expect(card().dataset.state).toBe("hidden");
    backend.emitFromBackend("dictation-overlay", { state: "listening", app: "Slack" });
    backend.emitFromBackend("dictation-level", "loud");
    await advance();
    expect(card().dataset.state).toBe("listening");
    expect(card().textContent).toBe("聞いていますSlack に入れます");
    backend.emitFromBackend("dictation-overlay", { state: "inserted" });
    await advance(899);
    expect(card().dataset.state).toBe("inserted");
    await advance(1);
    expect(card().dataset.state).toBe("hidden");
    // hiding keeps the last words while it fades
    expect(card().textContent).toBe("入れました");
  });

  it("keeps a cut insertion 3.2 s, and a second payload cancels the pending hide", async () => {
    const backend = mount();
    await advance();
    backend.emitFromBackend("dictation-overlay", { state: "inserted", cut: true });
    await advance(3100);
    expect(card().dataset.state).toBe("inserted");
    backend.emitFromBackend("dictation-overlay", { state: "refining" });
    await advance(5000);
    expect(card().dataset.state).toBe("refining");
  });

  it("treats a missing payload as empty", async () => {
    const backend = mount();
    await advance();
    backend.emitFromBackend("dictation-overlay", { state: "preparing" });
    await advance();
    backend.emitFromBackend("dictation-overlay", null);
    await advance();
    expect(card().dataset.state).toBe("hidden");
  });

  it("replays the press effect only when the card was already showing", async () => {
    const backend = mount();
    await advance();
    backend.emitFromBackend("dictation-overlay", { state: "listening" });
    await advance();
    expect(card().className).not.toMatch(/press/);
    backend.emitFromBackend("dictation-overlay", { state: "listening", latched: true });
    await advance();
    expect(card().className).toMatch(/dictation-card--press-a/);
    backend.emitFromBackend("dictation-overlay", { state: "listening", latched: true });
    await advance();
    expect(card().className).toMatch(/dictation-card--press-b/);
  });

  const answers: [string, (() => boolean) | undefined, boolean][] = [
    ["a window that follows the card (no compositor)", () => true, true],
    ["a composited screen", () => false, false],
    ["a backend that cannot tell", undefined, false],
  ];
  it.each(answers)("tells the backend its card and fills the window only for %s", async (_, answer, fills) => {
    const backend = mount(answer ? { dictation_overlay_card: answer } : {});
    const root = () => card().parentElement as HTMLElement;
    await advance();
    backend.emitFromBackend("dictation-overlay", { state: "listening" });
    await advance();
    expect(root().classList.contains("dictation-root--fitted")).toBe(fills);
    backend.emitFromBackend("dictation-overlay", { state: "cancelled" });
    await advance(700);
    expect(card().dataset.state).toBe("hidden");
    const told = backend.calls.filter((c) => c.cmd === "dictation_overlay_card").map((c) => c.args);
    expect(told).toEqual([
      { shown: false, width: 150, height: 44 },
      { shown: true, width: 150, height: 44 },
      { shown: false, width: 150, height: 44 },
    ]);
  });
});
