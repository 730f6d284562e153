import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import { onNamingRequest } from "../naming/openRequests";
import type { MeetingData } from "../rules/types";
import { CaptureStrip, CaptureViewer } from "./Captures";
import { FinishingCard, FinishingSteps, type FinishingStepsProps } from "./FinishingCard";
import { DISMISSED_KEY, OFF_KEY } from "./rules";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

const base = (over: Partial<FinishingStepsProps> = {}): FinishingStepsProps => ({
  meetingId: "m1",
  unnamedCount: 2,
  canListen: true,
  actionCount: 0,
  anyActionChecked: false,
  doneMeetingsCount: 1,
  onNames: vi.fn(),
  onDict: vi.fn(),
  onPromise: vi.fn(),
  ...over,
});

describe("FinishingSteps", () => {
  it("counts unnamed speakers, strikes a finished step for 900 ms and then stays away for the meeting", async () => {
    fakeTimers();
    useFakeBackend("main", { load_dictionary: () => ({ terms: { a: "b" }, people: {} }) });
    const props = base();
    const view = render(<FinishingSteps {...props} />);
    await advance();
    expect(screen.getByText("仕上げると、次の議事録がもっと読みやすくなります")).toBeTruthy();
    expect(screen.getByText("2 人の名前がまだありません")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "声を聞いて付ける" }));
    expect(props.onNames).toHaveBeenCalled();

    view.rerender(<FinishingSteps {...props} unnamedCount={0} />);
    const step = document.querySelector('[data-step="names"]')!;
    expect(step.className).toContain("is-done");
    expect(step.textContent).toContain("2 人の名前がまだありません");
    expect(screen.queryByRole("button", { name: "声を聞いて付ける" })).toBeNull();
    await advance(899);
    expect(document.querySelector('[data-step="names"]')).not.toBeNull();
    await advance(1);
    expect(document.querySelector(".finishing-card")).toBeNull();
    expect(JSON.parse(localStorage.getItem(DISMISSED_KEY)!)).toEqual(["m1"]);
    view.rerender(<FinishingSteps {...props} unnamedCount={1} />);
    expect(document.querySelector(".finishing-card")).toBeNull();
  });

  it("after the dictionary button shows the hint and polls every 4 s until a word is in", async () => {
    fakeTimers();
    let dict = { terms: {}, people: {} } as { terms: Record<string, string>; people: Record<string, string> };
    const backend = useFakeBackend("main", { load_dictionary: () => dict });
    const props = base({ unnamedCount: 1, canListen: false, actionCount: 2 });
    render(<FinishingSteps {...props} />);
    await advance();
    expect(screen.getByRole("button", { name: "話した言葉から付ける" })).toBeTruthy();
    expect(screen.getByText("よく間違う言葉を 1 つ辞書に入れる")).toBeTruthy();
    expect(screen.getByText("約束を 1 つチェックしてみる")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "アクションアイテムへ" }));
    expect(props.onPromise).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "文字起こしを開く" }));
    expect(props.onDict).toHaveBeenCalled();
    expect(
      screen.getByText("文字起こしの行をクリックして直すと、辞書に登録するかを聞かれます。登録した言葉は、次の録音から自動で直ります。"),
    ).toBeTruthy();
    expect(called(backend, "load_dictionary")).toHaveLength(1);
    await advance(4000);
    expect(called(backend, "load_dictionary")).toHaveLength(2);
    dict = { terms: {}, people: { タナカ: "田中" } };
    await advance(4000);
    expect(called(backend, "load_dictionary")).toHaveLength(3);
    expect(document.querySelector('[data-step="dict"]')!.className).toContain("is-done");
    await advance(8000);
    expect(called(backend, "load_dictionary")).toHaveLength(3);
    expect(document.querySelector('[data-step="dict"]')).toBeNull();
  });

  it("a failed dictionary leaves its step out; closing and switching off are remembered", async () => {
    useFakeBackend("main", {
      load_dictionary: () => {
        throw new Error("broken");
      },
    });
    const view = render(<FinishingSteps {...base()} />);
    await screen.findByText("2 人の名前がまだありません");
    expect(screen.queryByText("よく間違う言葉を 1 つ辞書に入れる")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    expect(document.querySelector(".finishing-card")).toBeNull();
    expect(JSON.parse(localStorage.getItem(DISMISSED_KEY)!)).toEqual(["m1"]);
    view.rerender(<FinishingSteps {...base({ meetingId: "m2" })} />);
    await screen.findByText("2 人の名前がまだありません");
    fireEvent.click(screen.getByRole("button", { name: "今後この案内を出さない" }));
    expect(localStorage.getItem(OFF_KEY)).toBe("1");
    expect(document.querySelector(".finishing-card")).toBeNull();
  });
});

describe("FinishingCard", () => {
  it("counts a label with blanks around it as unnamed and opens that speaker's naming", async () => {
    useFakeBackend("main", { load_dictionary: () => ({ terms: { a: "b" }, people: {} }) });
    const meeting: MeetingData = {
      id: "m9",
      title: "定例",
      date: "2026-12-14",
      duration: "00:30:00",
      status: "done",
      participants: [
        { id: "p1", name: "田中", originalName: "SPEAKER_0" },
        { id: "p2", name: " SPEAKER_1", originalName: "SPEAKER_1" },
        { id: "p3", name: "SPEAKER_2", originalName: "SPEAKER_2", noName: true },
      ],
    };
    const opened: string[] = [];
    const stop = onNamingRequest("m9", (request) => opened.push(request.id));
    render(<FinishingCard meeting={meeting} doneMeetingsCount={1} />);
    await screen.findByText("1 人の名前がまだありません");
    fireEvent.click(screen.getByRole("button", { name: "話した言葉から付ける" }));
    stop();
    expect(opened).toEqual(["p2"]);
  });
});

describe("captures", () => {
  const captures = [
    { path: "/d/c3.png", elapsedSec: 3700 },
    { path: "/d/c1.png", elapsedSec: 5 },
    { path: "/d/c2.png", elapsedSec: 65 },
  ];

  it("the strip orders stills by time and the viewer moves with the arrow keys and closes", () => {
    useFakeBackend("main");
    render(<CaptureStrip captures={captures} />);
    expect(screen.getByRole("heading").textContent).toBe("録音中に撮った画面3");
    const images = screen.getAllByRole("img") as HTMLImageElement[];
    expect(images.map((i) => i.alt)).toEqual(["00:05 の画面", "01:05 の画面", "1:01:40 の画面"]);
    expect(images[0].src).toContain("/fake-asset/%2Fd%2Fc1.png");
    fireEvent.click(screen.getAllByTitle("大きく見る")[0]);
    expect(screen.getByText("録音開始から 00:05")).toBeTruthy();
    expect(screen.getByText("1 / 3")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "前の画面" })).toBeNull();
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(screen.getByText("1 / 3")).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(screen.getByText("2 / 3")).toBeTruthy();
    expect(screen.getByRole("button", { name: "前の画面" }).title).toBe("前の画面 (←)");
    fireEvent.click(screen.getByRole("button", { name: "次の画面" }));
    expect(screen.getByText("3 / 3")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "次の画面" })).toBeNull();
    fireEvent.click(document.querySelector(".capture-viewer__image")!);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a click on the dark layer closes the viewer; one capture has no position", () => {
    useFakeBackend("main");
    const onClose = vi.fn();
    render(<CaptureViewer captures={[captures[1]]} index={0} onClose={onClose} onIndexChange={() => {}} />);
    expect(screen.getByRole("dialog").textContent).not.toContain("/");
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
