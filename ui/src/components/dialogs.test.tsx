import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, fakeTimers, useFakeBackend } from "../testing/harness";
import { brandDots, BrandDotMark, Wordmark } from "./brand";
import { DICTATION_INTRO_KEY, DictationAnnouncement } from "./DictationAnnouncement";
import { IMPORT_FILTER, ImportEmptyState } from "./ImportEmptyState";
import { NoticeCard } from "./NoticeCard";
import { OnboardingDialog } from "./OnboardingDialog";
import { WhatsNewDialog } from "./WhatsNewDialog";
import { compareVersions, entriesSince } from "./whatsNew";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

describe("ImportEmptyState", () => {
  it("shows its texts and imports the file chosen in the open dialog", async () => {
    const backend = useFakeBackend("main").answerDialogs("/home/u/会議.m4a", null);
    const onImport = vi.fn();
    render(<ImportEmptyState onImport={onImport} />);
    for (const text of [
      "打ち合わせを開始",
      "「新しい打ち合わせ」をクリックして録音を開始するか、既存の音声ファイルを読み込んでください。",
      "30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。",
      "またはファイルをここにドラッグ＆ドロップ",
    ]) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    fireEvent.click(screen.getByRole("button", { name: "音声ファイルを選択" }));
    await waitFor(() => expect(onImport).toHaveBeenCalledWith("/home/u/会議.m4a"));
    expect(backend.dialogs[0].args).toEqual({ multiple: false, filters: [IMPORT_FILTER] });
    expect(IMPORT_FILTER.extensions).toEqual(["wav", "mp3", "m4a", "ogg", "flac", "aac", "webm", "mp4", "mov", "mkv"]);
    // cancelled the second time
    fireEvent.click(screen.getByRole("button", { name: "音声ファイルを選択" }));
    await waitFor(() => expect(backend.dialogs).toHaveLength(2));
    expect(onImport).toHaveBeenCalledTimes(1);
  });

  it("imports the first dropped file as it is, and lights up while something is dragged over", async () => {
    const backend = useFakeBackend("main");
    const onImport = vi.fn();
    render(<ImportEmptyState onImport={onImport} />);
    const area = screen.getByTestId("import-empty-state");
    await act(async () => {});
    backend.emitFromBackend("file-drop", { type: "enter", paths: ["/tmp/メモ.txt"] });
    await waitFor(() => expect(area.className).toContain("is-dragging"));
    backend.emitFromBackend("file-drop", { type: "drop", paths: ["/tmp/メモ.txt", "/tmp/b.wav"] });
    await waitFor(() => expect(onImport).toHaveBeenCalledWith("/tmp/メモ.txt"));
    expect(area.className).not.toContain("is-dragging");
    backend.emitFromBackend("file-drop", { type: "drop", paths: [] });
    await act(async () => {});
    expect(onImport).toHaveBeenCalledTimes(1);
  });
});

describe("OnboardingDialog", () => {
  it("hands the trimmed name over on はじめる and on Enter, but not while composing", async () => {
    fakeTimers();
    const onComplete = vi.fn();
    render(<OnboardingDialog onComplete={onComplete} />);
    expect(screen.getByRole("dialog", { name: "Quellonへようこそ" })).toBeTruthy();
    const input = screen.getByLabelText("あなたの名前") as HTMLInputElement;
    expect(input.placeholder).toBe("例: 山田太郎");
    await advance(100);
    expect(document.activeElement).toBe(input);
    const start = screen.getByRole("button", { name: "はじめる" }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(input, { target: { value: " やまだ " } });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    expect(onComplete).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onComplete).toHaveBeenLastCalledWith("やまだ");
    fireEvent.click(start);
    expect(onComplete).toHaveBeenCalledTimes(2);
  });

  it("あとで設定する hands over an empty name", () => {
    const onComplete = vi.fn();
    render(<OnboardingDialog onComplete={onComplete} />);
    fireEvent.click(screen.getByRole("button", { name: "あとで設定する" }));
    expect(onComplete).toHaveBeenCalledWith("");
  });
});

describe("what's new", () => {
  it.each([
    ["0.4.87", "0.4.85", 1],
    ["0.4.85", "0.4.87", -1],
    ["0.4.87", "0.4.87", 0],
    ["0.4", "0.4.0", 0],
    ["0.10.0", "0.9.9", 1],
    ["1.x.2", "1.0.2", 0],
    ["", "0.0.0", 0],
  ])("compareVersions(%j, %j) has sign %d", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  const list = [
    { since: "0.4.87", icon: "🏷️", title: "a", desc: "" },
    { since: "0.4.85", icon: "🔗", title: "b", desc: "" },
    { since: "0.4.83", icon: "✨", title: "c", desc: "" },
  ];
  it.each([
    [null, ["a", "b", "c"]],
    ["0.4.84", ["a", "b"]],
    ["0.4.87", []],
  ])("entriesSince(%j)", (seen, titles) => {
    expect(entriesSince(list, seen).map((e) => e.title)).toEqual(titles);
  });

  it("lists the entries and closes on 使ってみる", () => {
    const onClose = vi.fn();
    render(<WhatsNewDialog version="0.4.87" features={list} onClose={onClose} />);
    expect(screen.getByText("v0.4.87 の新機能")).toBeTruthy();
    expect(screen.getByRole("dialog", { name: "Quellonが進化しました" })).toBeTruthy();
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "使ってみる" }));
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("DictationAnnouncement", () => {
  beforeEach(() => localStorage.clear());

  function Host() {
    const [whatsNew, setWhatsNew] = useState(true);
    return (
      <>
        {whatsNew && <WhatsNewDialog version="0.4.87" features={[]} onClose={() => setWhatsNew(false)} />}
        <DictationAnnouncement available blocked={false} onTry={() => {}} />
      </>
    );
  }

  const settings = (enabled: unknown) => useFakeBackend("main", { dictation_get_settings: () => ({ enabled, hotkey: "fn", sound: true }) });
  const announcement = () => screen.queryByRole("dialog", { name: /話すだけで/ });

  it("waits for the what's-new dialog to close, then focuses 使ってみる", async () => {
    settings(false);
    render(<Host />);
    await act(async () => {});
    expect(announcement()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "使ってみる" }));
    await waitFor(() => expect(announcement()).not.toBeNull());
    // The focus moves in an effect after the dialog shows.
    await waitFor(() => expect(document.activeElement?.textContent).toBe("使ってみる"));
    expect(screen.getByRole("img").getAttribute("alt")).toBe("ノートパソコンに向かって話すと、声が整った文になって入力欄に入る様子");
  });

  it.each([
    ["dictation is already on", true, null],
    ["it was answered before", false, "1"],
  ])("is not due when %s", async (_name, enabled, stored) => {
    if (stored) localStorage.setItem(DICTATION_INTRO_KEY, stored);
    const backend = settings(enabled);
    render(<DictationAnnouncement available blocked={false} onTry={() => {}} />);
    await act(async () => {});
    expect(announcement()).toBeNull();
    expect(backend.calls.length).toBe(stored ? 0 : 1);
  });

  it("stays hidden while blocked or unavailable", async () => {
    settings(false);
    const { rerender } = render(<DictationAnnouncement available={false} blocked={false} onTry={() => {}} />);
    await act(async () => {});
    expect(announcement()).toBeNull();
    rerender(<DictationAnnouncement available blocked onTry={() => {}} />);
    await act(async () => {});
    expect(announcement()).toBeNull();
    rerender(<DictationAnnouncement available blocked={false} onTry={() => {}} />);
    await waitFor(() => expect(announcement()).not.toBeNull());
  });

  it("keeps Tab among its buttons and Escape answers it for good", async () => {
    settings(false);
    const onTry = vi.fn();
    render(<DictationAnnouncement available blocked={false} onTry={onTry} />);
    await waitFor(() => expect(announcement()).not.toBeNull());
    const dialog = announcement() as HTMLElement;
    const names = () => (document.activeElement as HTMLElement).getAttribute("aria-label") ?? document.activeElement?.textContent;
    // It opens with the focus on its main button, set once it is shown.
    await waitFor(() => expect(names()).toBe("使ってみる"));
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(names()).toBe("閉じる");
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(names()).toBe("使ってみる");
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(names()).toBe("あとで");
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(announcement()).toBeNull();
    expect(localStorage.getItem(DICTATION_INTRO_KEY)).toBe("1");
    expect(onTry).not.toHaveBeenCalled();
  });

  it("使ってみる stores the answer and hands over", async () => {
    settings(null);
    const onTry = vi.fn();
    render(<DictationAnnouncement available blocked={false} onTry={onTry} />);
    await waitFor(() => expect(announcement()).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "使ってみる" }));
    expect(onTry).toHaveBeenCalledOnce();
    expect(localStorage.getItem(DICTATION_INTRO_KEY)).toBe("1");
  });

  it("counts a storage failure as seen", async () => {
    const backend = settings(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    render(<DictationAnnouncement available blocked={false} onTry={() => {}} />);
    await act(async () => {});
    expect(announcement()).toBeNull();
    expect(backend.calls).toHaveLength(0);
  });
});

describe("NoticeCard", () => {
  it.each([
    ["見出しだけ", [], null],
    ["見出し\n一行", ["一行"], null],
    ["見出し\n一行目\n二行目\nすること", ["一行目", "二行目"], "すること"],
  ])("%j", (text, plain, strong) => {
    const onClose = vi.fn();
    render(<NoticeCard text={text} onClose={onClose} />);
    expect(document.querySelector(".notice-card__heading")?.textContent).toBe(text.split("\n")[0]);
    const lines = Array.from(document.querySelectorAll(".notice-card__line:not(.notice-card__line--strong)")).map((e) => e.textContent);
    expect(lines).toEqual(plain);
    expect(document.querySelector(".notice-card__line--strong")?.textContent ?? null).toBe(strong);
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("has no button without onClose, and shows markup as text", () => {
    render(<NoticeCard text={"<b>太字</b>\n<img src=x>"} />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(document.querySelector("b, img")).toBeNull();
    expect(screen.getByText("<b>太字</b>")).toBeTruthy();
  });
});

describe("marks", () => {
  it("the dot mark has the centre, five rings of 8/12/18/22/28 dots from the top clockwise, and the indicator", () => {
    const dots = brandDots();
    expect(dots).toHaveLength(1 + 8 + 12 + 18 + 22 + 28);
    expect(dots[1]).toEqual({ cx: 135, cy: 107 });
    expect(dots[2].cx).toBeGreaterThan(135);
    expect(dots[9]).toEqual({ cx: 135, cy: 83 });
    render(<BrandDotMark size={270} />);
    const svg = document.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 270 320");
    expect(svg.getAttribute("height")).toBe("320");
    const indicator = svg.querySelector(".brand-dot-mark__indicator")!;
    expect([indicator.getAttribute("cx"), indicator.getAttribute("cy"), indicator.getAttribute("r")]).toEqual(["135", "304", "14"]);
    expect(svg.querySelectorAll('circle[r="7"]')).toHaveLength(89);
  });

  it("the wordmark is named Quellon", () => {
    render(<Wordmark />);
    expect(screen.getByRole("img", { name: "Quellon" })).toBeTruthy();
  });
});
