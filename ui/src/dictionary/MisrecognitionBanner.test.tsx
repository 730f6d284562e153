import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { called, useFakeBackend } from "../testing/harness";
import { DISMISSED_KEY, SNOOZE_KEY } from "./candidates";
import { MisrecognitionBanner } from "./MisrecognitionBanner";
import { resetBannerCache } from "./scan";

beforeEach(() => {
  localStorage.clear();
  resetBannerCache();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const meeting = { id: "m1", title: "定例", date: "2026-12-14", status: "done" } as never;
const transcript = [
  "田中: 今日のミーテングを始めます",
  ...Array(6).fill("鈴木: ミーティング、ミーティング"),
  "田中: ミーテングは以上",
  "佐藤: 会義室で",
].join("\n");

function bannerBackend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return useFakeBackend("main", {
    read_all_transcripts: () => [transcript],
    load_dictionary: () => ({ people: {}, terms: { ミーティンク: "ミーティング" } }),
    list_speaker_profiles: () => [{ name: "田中" }],
    suggest_dictionary_kanji: () => [{ wrong: "会義", correct: "会議", wrong_count: 2, correct_count: 40, slot_variety: 3, person_like: false }],
    update_dictionary_term: ({ wrong, correct }) => ({ people: {}, terms: { [wrong as string]: correct } }),
    count_term_occurrences: () => ({ files: 3, hits: 7 }),
    ...extra,
  });
}

const open = async () => {
  fireEvent.click(await screen.findByRole("button", { name: "確認する" }));
  return screen.getByRole("dialog");
};

describe("MisrecognitionBanner", () => {
  it("offers the candidates and registers one with its past occurrences", async () => {
    const changed = vi.fn();
    const backend = bannerBackend();
    render(<MisrecognitionBanner meeting={meeting} onDictionaryChanged={changed} />);
    expect((await screen.findByRole("region")).textContent).toBe(
      "より精度の高い議事録のために — 繰り返し出ている誤変換の候補が 2件 あります確認する✕",
    );
    const dialog = await open();
    expect(within(dialog).getByText("例: …今日のミーテングを始めます ミーティング、ミー…")).toBeTruthy();
    expect(within(dialog).getByText("例: …: ミーテングは以上 佐藤: 会義室で…")).toBeTruthy();
    const row = within(dialog).getByText("ミーテング").closest(".dict-offer") as HTMLElement;
    fireEvent.click(within(row).getByRole("button", { name: "登録" }));
    await within(dialog).findByText(
      "ミーテング → ミーティング を登録しました。過去の議事録 3 本・7 箇所でこの形が出ていました。次回から直ります。",
    );
    expect(called(backend, "update_dictionary_term")[0].args).toEqual({ wrong: "ミーテング", correct: "ミーティング" });
    expect(called(backend, "count_term_occurrences")[0].args).toEqual({ wrong: "ミーテング" });
    expect(changed).toHaveBeenCalledTimes(1);
    expect(within(dialog).queryByText("ミーテング")).toBeNull();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((await screen.findByRole("region")).textContent).toContain("候補が 1件 あります");

    // A second banner within ten minutes reuses the list, without the registered one.
    cleanup();
    const reads = called(backend, "read_all_transcripts").length;
    render(<MisrecognitionBanner meeting={meeting} />);
    expect((await screen.findByRole("region")).textContent).toContain("候補が 1件 あります");
    expect(called(backend, "read_all_transcripts")).toHaveLength(reads);
  });

  it("shows a refused registration in the dialog and keeps the candidate", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bannerBackend({ update_dictionary_term: () => Promise.reject("数字を含む語は登録できません (数字の書き換えは行いません)。") });
    render(<MisrecognitionBanner meeting={meeting} />);
    const dialog = await open();
    const row = within(dialog).getByText("会義").closest(".dict-offer") as HTMLElement;
    fireEvent.click(within(row).getByRole("button", { name: "登録" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("数字を含む語は登録できません (数字の書き換えは行いません)。");
    expect(within(dialog).getByText("会義")).toBeTruthy();
  });

  it("a dismissed candidate is remembered and the last one leaves the dialog saying there are none", async () => {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify(["会義→会議"]));
    bannerBackend();
    render(<MisrecognitionBanner meeting={meeting} />);
    const dialog = await open();
    fireEvent.click(within(dialog).getByRole("button", { name: "表示しない" }));
    expect(JSON.parse(localStorage.getItem(DISMISSED_KEY)!)).toEqual(["会義→会議", "ミーテング→ミーティング"]);
    // Nothing registered and nothing left: the banner goes; the dialog says so until it is closed.
    await within(dialog).findByText("候補はありません。");
    expect(screen.queryByRole("region")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "閉じる" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens on its first candidate's 登録, keeps the banner's place and closes on Escape", async () => {
    bannerBackend();
    render(<MisrecognitionBanner meeting={meeting} />);
    const dialog = await open();
    await waitFor(() => expect(document.activeElement?.textContent).toBe("登録"));
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((await screen.findByRole("region")).textContent).toContain("候補が 2件 あります");
  });

  it("the close button hides it for the rest of the day", async () => {
    bannerBackend();
    const { unmount } = render(<MisrecognitionBanner meeting={meeting} />);
    fireEvent.click(await screen.findByRole("button", { name: "今日は表示しない" }));
    expect(screen.queryByRole("region")).toBeNull();
    expect(localStorage.getItem(SNOOZE_KEY)).toBe(new Date().toDateString());
    unmount();
    render(<MisrecognitionBanner meeting={meeting} />);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByRole("region")).toBeNull();
  });

  it("is absent without candidates", async () => {
    const backend = bannerBackend({ read_all_transcripts: () => [], suggest_dictionary_kanji: () => Promise.reject("no") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<MisrecognitionBanner meeting={meeting} />);
    await waitFor(() => expect(called(backend, "suggest_dictionary_kanji")).toHaveLength(1));
    expect(screen.queryByRole("region")).toBeNull();
  });
});
