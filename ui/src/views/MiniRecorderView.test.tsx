import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { advance, called, fakeTimers, sent, useFakeBackend } from "../testing/harness";
import { MiniRecorderView, recorderClock, speakerLabel } from "./MiniRecorderView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const START = Date.UTC(2026, 11, 14, 1, 0, 0);

function mount(state: Record<string, unknown> | null, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  fakeTimers(START);
  const backend = useFakeBackend("mini-recording", {
    get_recording_state: () => state,
    show_main_window: () => null,
    ...extra,
  });
  render(<MiniRecorderView />);
  return backend;
}

const clock = () => screen.getByRole("timer").textContent;

describe("recorderClock", () => {
  it.each([
    [0, "00:00"],
    [-3000, "00:00"],
    [65_400, "01:05"],
    [3599_999, "59:59"],
    [3600_000, "1:00:00"],
    [3600_000 * 11 + 62_000, "11:01:02"],
  ])("%d ms -> %s", (ms, want) => expect(recorderClock(ms)).toBe(want));
  it("labels the speaker count", () => {
    expect([0, 1, 6].map(speakerLabel)).toEqual(["自動", "1人", "6人"]);
  });
});

describe("MiniRecorderView", () => {
  it("follows the recording state and ticks while recording", async () => {
    const backend = mount({ recording: true, startedAt: START - 61_000, source: "system", numSpeakers: 3 });
    await advance();
    expect(clock()).toBe("01:01");
    await advance(2000);
    expect(clock()).toBe("01:03");
    expect(screen.getByTitle("オンライン会議")).toBeTruthy();
    expect(screen.getByTitle("話者人数").textContent).toBe("3人");
    backend.emitFromBackend("recording-state", { recording: true, startedAt: START - 3600_000, source: "mic" });
    await advance(500);
    expect(clock()).toBe("1:00:02");
    expect(screen.getByTitle("対面")).toBeTruthy();
  });

  it("shows 00:00 without a start and stills carry 0 seconds", async () => {
    const backend = mount({ recording: true }, { capture_screen: () => "/tmp/shot.png" });
    await advance(1000);
    expect(clock()).toBe("00:00");
    expect(screen.getByTitle("録音")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "いまの画面を撮る" }));
    await advance();
    expect(sent(backend, "mini-recording")).toEqual([["mini-capture-taken", { path: "/tmp/shot.png", elapsedSec: 0 }]]);
  });

  it("takes a still with the elapsed seconds and marks success, then clears the mark", async () => {
    const backend = mount({ recording: true, startedAt: START - 12_500 }, { capture_screen: () => "/tmp/a.png" });
    await advance();
    const still = screen.getByRole("button", { name: "いまの画面を撮る" });
    fireEvent.click(still);
    await advance();
    expect(sent(backend, "mini-recording")).toEqual([["mini-capture-taken", { path: "/tmp/a.png", elapsedSec: 12.5 }]]);
    expect(still.className).toContain("aux-btn--ok");
    await advance(1800);
    expect(still.className).not.toContain("aux-btn--ok");
  });

  it("names a failed still and logs it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const backend = mount({ recording: true, startedAt: START }, {
      capture_screen: () => {
        throw "画面を撮れませんでした。";
      },
    });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "いまの画面を撮る" }));
    await advance();
    expect(screen.getByRole("button", { name: "画面を撮れませんでした" })).toBeTruthy();
    expect(error).toHaveBeenCalledWith("capture_screen failed", "画面を撮れませんでした。");
    expect(sent(backend, "mini-recording")).toEqual([]);
    await advance(1800);
    expect(screen.getByRole("button", { name: "いまの画面を撮る" })).toBeTruthy();
  });

  it("keeps the still and stop buttons off while not recording", async () => {
    mount(null);
    await advance();
    expect((screen.getByRole("button", { name: "いまの画面を撮る" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTitle("録音を停止") as HTMLButtonElement).disabled).toBe(true);
  });

  it("steps the speaker count, emitting only real changes, and collapses after 3 s", async () => {
    const backend = mount({ recording: true, startedAt: START });
    await advance();
    fireEvent.click(screen.getByTitle("話者人数"));
    expect(screen.getByTitle("閉じる").textContent).toBe("2人");
    fireEvent.click(screen.getByRole("button", { name: "人数を減らす" }));
    fireEvent.click(screen.getByRole("button", { name: "人数を減らす" }));
    await advance();
    expect(screen.getByTitle("閉じる").textContent).toBe("自動");
    const minus = screen.getByRole("button", { name: "人数を減らす" }) as HTMLButtonElement;
    expect(minus.disabled).toBe(true);
    fireEvent.click(minus);
    await advance(2900);
    expect(screen.queryByTitle("閉じる")).not.toBeNull();
    await advance(100);
    expect(screen.queryByTitle("閉じる")).toBeNull();
    expect(sent(backend, "mini-recording")).toEqual([
      ["mini-num-speakers-changed", 1],
      ["mini-num-speakers-changed", 0],
    ]);
  });

  it("stops nothing past six and the label closes the stepper at once", async () => {
    const backend = mount({ recording: true, startedAt: START, numSpeakers: 6 });
    await advance();
    fireEvent.click(screen.getByTitle("話者人数"));
    expect((screen.getByRole("button", { name: "人数を増やす" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "人数を増やす" }));
    fireEvent.click(screen.getByTitle("閉じる"));
    expect(screen.getByTitle("話者人数").textContent).toBe("6人");
    await advance();
    expect(sent(backend, "mini-recording")).toEqual([]);
  });

  it("asks the main window to stop, shows it, and is usable again 600 ms later", async () => {
    const backend = mount({ recording: true, startedAt: START });
    await advance();
    const stop = screen.getByTitle("録音を停止") as HTMLButtonElement;
    fireEvent.click(stop);
    await advance();
    expect(stop.textContent).toBe("…");
    expect(stop.disabled).toBe(true);
    expect(sent(backend, "mini-recording")).toEqual([["mini-stop-clicked", null]]);
    expect(called(backend, "show_main_window")).toHaveLength(1);
    await advance(600);
    expect(stop.disabled).toBe(false);
    expect(stop.textContent).toBe("停止");
  });

  it("goes back to the main window and hides itself, even when showing fails", async () => {
    const backend = mount({ recording: true, startedAt: START }, {
      show_main_window: () => {
        throw "no main window";
      },
    });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "メイン画面に戻る" }));
    await advance();
    expect(called(backend, "show_main_window")).toHaveLength(1);
    expect(backend.windows.get("mini-recording")?.visible).toBe(false);
  });

  it("keeps a notification that arrived before the first answer", async () => {
    fakeTimers(START);
    let answer: (v: unknown) => void = () => {};
    const backend = useFakeBackend("mini-recording", {
      get_recording_state: () => new Promise((resolve) => (answer = resolve)),
    });
    render(<MiniRecorderView />);
    await advance();
    backend.emitFromBackend("recording-state", { recording: true, startedAt: START, numSpeakers: 5 });
    await advance();
    answer({ recording: false });
    await advance();
    expect(screen.getByTitle("話者人数").textContent).toBe("5人");
    expect((screen.getByTitle("録音を停止") as HTMLButtonElement).disabled).toBe(false);
  });

  it("makes the document transparent while mounted", async () => {
    document.body.style.background = "red";
    mount(null);
    await advance();
    expect(document.body.style.background).toBe("transparent");
    expect(document.documentElement.style.overflow).toBe("hidden");
    cleanup();
    expect(document.body.style.background).toBe("red");
  });
});
