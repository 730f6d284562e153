import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { called, useFakeBackend } from "../testing/harness";
import { shellCommands as sc } from "../shell/commands";
import { DISMISSED_KEY, LAST_AUTH_UID_KEY } from "./candidates";
import { DictionaryEditor, DictionaryGrowthPanel, useDictionaryEditor, useDictionaryImpact } from "./DictionarySettings";

beforeEach(() => localStorage.clear());
afterEach(() => cleanup());

type Dict = { people: Record<string, string>; terms: Record<string, string> };

/** A backend whose dictionary file is `file` (changed in place by saves). */
function dictionaryBackend(file: Dict, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return useFakeBackend("main", {
    load_dictionary: () => file,
    check_dictionary_term: ({ wrong, correct }) => (wrong === correct ? "誤りと正しい表記が同じです。" : null),
    save_dictionary_with_deletions: ({ dictionary }) => {
      Object.assign(file, dictionary);
      return null;
    },
    read_all_transcripts: () => [],
    list_speaker_profiles: () => [],
    suggest_dictionary_kanji: () => [],
    ...extra,
  });
}

// The parts with their state held above them, as the settings screen holds it.
const Editor = () => <DictionaryEditor {...useDictionaryEditor()} />;
const Growth = () => <DictionaryGrowthPanel impact={useDictionaryImpact()} />;

const rowInputs = () => screen.getAllByRole("listitem").filter((li) => within(li).queryByPlaceholderText("誤認識"));

describe("DictionaryEditor", () => {
  it("sends a deleted row's key for removal and keeps a key another screen added", async () => {
    const file: Dict = { people: { たなか: "田中" }, terms: { ミーテング: "ミーティング", 議事緑: "議事録" } };
    const backend = dictionaryBackend(file);
    localStorage.setItem(LAST_AUTH_UID_KEY, "uid-7");
    render(<Editor />);
    await waitFor(() => expect(rowInputs()).toHaveLength(2));
    // Meanwhile the banner registers a term of its own.
    file.terms = { ...file.terms, 外から: "別画面" };
    const gone = rowInputs().find((li) => within(li).getByPlaceholderText("誤認識").getAttribute("value") === "議事緑")!;
    fireEvent.click(within(gone).getByRole("button", { name: "削除" }));
    fireEvent.click(screen.getByRole("button", { name: "+ 追加" }));
    fireEvent.change(within(rowInputs()[1]).getByPlaceholderText("正しい用語"), { target: { value: "片方だけ" } });
    fireEvent.click(screen.getByRole("button", { name: "辞書を保存" }));
    await screen.findByText("辞書を保存しました");
    const [save] = called(backend, "save_dictionary_with_deletions");
    expect(save.args).toEqual({
      dictionary: { people: { たなか: "田中" }, terms: { ミーテング: "ミーティング", 外から: "別画面" } },
      uid: "uid-7",
      people: [],
      terms: ["議事緑"],
    });
    // Only the complete row was checked; the rows now show the stored terms.
    expect(called(backend, "check_dictionary_term").map((c) => c.args)).toEqual([{ wrong: "ミーテング", correct: "ミーティング" }]);
    expect(rowInputs().map((li) => within(li).getByPlaceholderText("誤認識").getAttribute("value"))).toEqual(["ミーテング", "外から"]);
  });

  it("a refused row stops the save with an alert naming it", async () => {
    const backend = dictionaryBackend({ people: {}, terms: {} });
    render(<Editor />);
    await waitFor(() => expect(called(backend, "load_dictionary")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "+ 追加" }));
    fireEvent.change(screen.getByPlaceholderText("誤認識"), { target: { value: "同じ" } });
    fireEvent.change(screen.getByPlaceholderText("正しい用語"), { target: { value: "同じ" } });
    fireEvent.click(screen.getByRole("button", { name: "辞書を保存" }));
    await waitFor(() => expect(backend.dialogs).toHaveLength(1));
    expect(backend.dialogs[0]).toMatchObject({
      cmd: sc.dialogMessage,
      args: { message: "「同じ → 同じ」は登録できません。\n誤りと正しい表記が同じです。" },
    });
    expect(called(backend, "save_dictionary_with_deletions")).toHaveLength(0);
  });

  it("scans past transcripts, adopts a candidate into the rows and the file, and remembers an ignored one", async () => {
    const file: Dict = { people: {}, terms: { 議事緑: "議事録", ミーティンク: "ミーティング" } };
    const text = [...Array(3).fill("ミーテング"), ...Array(12).fill("ミーティング"), ...Array(2).fill("ズウム"), ...Array(9).fill("ズーム")].join("、");
    const backend = dictionaryBackend(file, {
      read_all_transcripts: () => [text],
      suggest_dictionary_kanji: () => [{ wrong: "会義", correct: "会議", wrong_count: 2, correct_count: 30, slot_variety: 3, person_like: false }],
    });
    render(<Editor />);
    await waitFor(() => expect(rowInputs()).toHaveLength(2));
    fireEvent.change(within(rowInputs()[0]).getByPlaceholderText("正しい用語"), { target: { value: "ズーム" } });
    fireEvent.click(screen.getByRole("button", { name: "過去の議事録から候補を探す" }));
    const offer = (await screen.findByText("過去の議事録に 3回 ・正しい表記は 12回")).closest("li")!;
    expect(screen.getByText("過去の議事録に 2回 ・正しい表記は 30回")).toBeTruthy();
    expect(screen.getByText("過去の議事録に 2回 ・正しい表記は 9回")).toBeTruthy();
    fireEvent.click(within(offer).getByRole("button", { name: "追加" }));
    await screen.findByText("1件を辞書に追加しました");
    await waitFor(() => expect(file.terms["ミーテング"]).toBe("ミーティング"));
    expect(called(backend, "save_dictionary_with_deletions").at(-1)!.args).toMatchObject({ uid: "", people: [], terms: [] });
    expect(rowInputs().map((li) => within(li).getByPlaceholderText("誤認識").getAttribute("value"))).toContain("ミーテング");

    const kanji = screen.getByText("過去の議事録に 2回 ・正しい表記は 30回").closest("li")!;
    fireEvent.click(within(kanji).getByRole("button", { name: "無視" }));
    expect(JSON.parse(localStorage.getItem(DISMISSED_KEY)!)).toEqual(["会義→会議"]);
    expect(screen.queryByText("過去の議事録に 2回 ・正しい表記は 30回")).toBeNull();
  });

  it("says so when a scan finds nothing", async () => {
    dictionaryBackend({ people: {}, terms: {} });
    render(<Editor />);
    fireEvent.click(screen.getByRole("button", { name: "過去の議事録から候補を探す" }));
    await screen.findByText("新しい候補は見つかりませんでした。");
  });
});

describe("DictionaryGrowthPanel", () => {
  it("shows the figures, the chart labels and the best terms", async () => {
    useFakeBackend("main", {
      dictionary_impact: () => ({
        terms: 1234,
        corrections: 56789,
        voices: 3,
        transcripts: 120,
        top: [{ wrong: "ミーテング", correct: "ミーティング", count: 420 }],
        monthly: [
          { month: "2026-01", count: 10 },
          { month: "2026-12", count: 30 },
        ],
      }),
    });
    render(<Growth />);
    expect(screen.getByText("数えています…")).toBeTruthy();
    await screen.findByText("1,234");
    expect(screen.getByText("56,789")).toBeTruthy();
    expect(screen.getByText("2026/01")).toBeTruthy();
    expect(screen.getByText("2026/12")).toBeTruthy();
    expect(screen.getByText("いまの辞書なら、これまでの文字起こし 120 件のうち 56,789 箇所が正しい表記になります。")).toBeTruthy();
    expect(screen.getByText("よく効いている言葉")).toBeTruthy();
    expect(screen.getByText("420")).toBeTruthy();
  });

  it("invites a first term when the dictionary is empty, and draws no chart for one month", async () => {
    useFakeBackend("main", {
      dictionary_impact: () => ({ terms: 0, corrections: 0, voices: 0, transcripts: 4, top: [], monthly: [{ month: "2026-12", count: 0 }] }),
    });
    const { container } = render(<Growth />);
    await screen.findByText("よく間違って変換される言葉を登録すると、次の議事録から自動で直ります。");
    expect(container.querySelector("svg")).toBeNull();
    expect(screen.queryByText("よく効いている言葉")).toBeNull();
  });

  it("is absent when the figures cannot be counted", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const backend = useFakeBackend("main", { dictionary_impact: () => Promise.reject("読めません") });
    const { container } = render(<Growth />);
    await waitFor(() => expect(called(backend, "dictionary_impact")).toHaveLength(1));
    await waitFor(() => expect(container.innerHTML).toBe(""));
  });
});
