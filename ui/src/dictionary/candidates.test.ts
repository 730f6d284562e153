import { describe, expect, it } from "vitest";
import {
  bannerCandidates,
  candidateKey,
  exampleOf,
  findMisrecognitionCandidates,
  firstDifference,
  isLegitimateVariant,
  isOneEditApart,
  normalizeReading,
  parseDismissed,
  searchWithoutPeople,
  settingsCandidates,
  snoozeDate,
  stripSpeakerPrefixes,
  tokenCounts,
  type Candidate,
  type KanjiSuggestion,
} from "./candidates";

/** Transcripts with each word repeated, words kept apart by "、". */
const said = (...parts: [string, number][]) => parts.flatMap(([w, n]) => Array(n).fill(w)).join("、");

const search = (texts: string[], anchors: string[], extra: { existingWrongs?: string[]; dismissed?: string[] } = {}) =>
  findMisrecognitionCandidates({ texts, anchors, existingWrongs: extra.existingWrongs ?? [], dismissed: extra.dismissed ?? [] });

const pairs = (cs: Candidate[]) => cs.map((c) => [c.wrong, c.correct, c.wrongCount, c.correctCount, c.tier]);

describe("text rules", () => {
  it.each([
    ["佐藤: こんにちは", "こんにちは"],
    ["SPEAKER_01：　はい", "はい"],
    ["一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一: 長すぎる名前", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一: 長すぎる名前"],
    [": 名前なし", ": 名前なし"],
    ["田中: a\n本文だけ\n鈴木:b", "a\n本文だけ\nb"],
  ])("stripSpeakerPrefixes(%j)", (text, want) => {
    expect(stripSpeakerPrefixes(text)).toBe(want);
  });

  it("counts katakana, Latin and hiragana tokens and the transcripts they occur in", () => {
    const { freq, docFreq } = tokenCounts(["ミーティング と Zoom、ミーティング。ありがとう", "ミーティング ab x1.2 v1.2"]);
    expect(Object.fromEntries(freq)).toEqual({ ミーティング: 3, Zoom: 1, ありがとう: 1, "x1.2": 1, "v1.2": 1 });
    expect(docFreq.get("ミーティング")).toBe(2);
    expect(docFreq.get("Zoom")).toBe(1);
  });

  it.each([
    ["ミーティング", "ミティング"],
    ["ネットワーク", "ネトワク"],
    ["zoom", "ZOOM"],
  ])("normalizeReading(%j) = %j", (text, want) => {
    expect(normalizeReading(text)).toBe(want);
  });

  it.each([
    ["同じ", "同じ", true],
    ["ミーテング", "ミーティング", true],
    ["ミーティング", "ミーテング", true],
    ["ミーテイング", "ミーティング", true],
    ["ミテング", "ミーティング", false],
    ["abcd", "abdc", false],
    ["abc", "abcd", true],
    ["xabc", "abc", true],
  ])("isOneEditApart(%j, %j) = %s", (a, b, want) => {
    expect(isOneEditApart(a, b)).toBe(want);
  });

  it("firstDifference needs equal lengths and a difference", () => {
    expect(firstDifference("会議録", "会議録")).toBeNull();
    expect(firstDifference("会議", "会議録")).toBeNull();
    expect(firstDifference("会義録", "会議録")).toEqual({ index: 1, anchorChar: "議", otherChar: "義", last: false });
  });

  it.each([
    ["議事緑", "議事録", true, "kanji for kanji"],
    ["打ち合あせ", "打ち合わせ", false, "hiragana for hiragana"],
    ["確認しま", "確認しま", false, "no difference"],
    ["見なおし", "見直し", false, "different lengths"],
    ["お手つ", "お手伝", true, "kana at the end where the anchor has kanji"],
    ["おて伝", "お手伝", false, "kana for kanji, not at the end"],
    ["サトウさん", "サイウさん", true, "katakana inside a name with an honorific"],
    ["サトウ", "サイウ", false, "katakana without an honorific"],
    ["サーウさん", "サイウさん", false, "a long-vowel mark"],
  ])("isLegitimateVariant(%j, %j) = %s (%s)", (text, anchor, want) => {
    expect(isLegitimateVariant(text, anchor)).toBe(want);
  });
});

describe("findMisrecognitionCandidates", () => {
  it.each([
    ["wrong 3, correct 12: proposed", 3, 12, [["ミーテング", "ミーティング", 3, 12, "anchored"]]],
    ["correct only twice: the correct spelling must lead", 3, 2, []],
    ["wrong 11 above the bound max(9, 10)", 11, 3, []],
    ["wrong 10 at the bound", 10, 3, []],
    ["a single wrong occurrence", 1, 12, []],
    ["no correct occurrence at all", 2, 0, [["ミーテング", "ミーティング", 2, 0, "anchored"]]],
  ])("%s", (_what, wrong, correct, want) => {
    const text = said(["ミーテング", wrong], ["ミーティング", correct]);
    expect(pairs(search([text], ["ミーティング"]))).toEqual(want);
  });

  it("wrong 10 against correct 3 is within the bound but the correct spelling does not lead", () => {
    // The bound lets it through; the order rule then drops it.
    expect(search([said(["ミーテング", 10], ["ミーティング", 3])], ["ミーティング"])).toEqual([]);
  });

  it("finds the misspelling after speaker names and gives an example around it", () => {
    const text = ["田中: 今日のミーテングを始めます", ...Array(5).fill("鈴木: ミーティング、ミーティング"), "田中: ミーテング終わり"].join("\n");
    const [c] = search([text], ["ミーティング"]);
    expect(c).toMatchObject({ wrong: "ミーテング", correct: "ミーティング", wrongCount: 2, correctCount: 10 });
    expect(c.example).toBe("今日のミーテングを始めます ミーティング、ミー");
  });

  it.each([
    ["a substituted kana inside a kanji word", "打ち合わせ", said(["打ち合あせ", 2], ["打ち合わせ", 5]), [["打ち合あせ", "打ち合わせ", 2, 5, "anchored"]]],
    ["one kanji in place of another", "議事録作成", said(["議事緑作成", 3], ["議事録作成", 9]), []],
    ["pieces across punctuation", "打ち合わせ", said(["打ち合わ", 3], ["打ち合わせ", 5]), []],
    ["a katakana slip", "テスト計画", said(["テスト計画", 9], ["テヌト計画", 3]), [["テヌト計画", "テスト計画", 3, 9, "anchored"]]],
    ["the same slip inside a longer katakana word", "テスト計画", said(["テスト計画", 9], ["ステヌト計画", 3]), []],
    ["a long-vowel mark read as hiragana", "スーパー会議", said(["スあパー会議", 3], ["スーパー会議", 9]), []],
    ["an anchor with a digit", "第2営業部", said(["第3営業部", 3], ["第2営業部", 9]), []],
  ])("substrings: %s", (_what, anchor, text, want) => {
    expect(pairs(search([text], [anchor]))).toEqual(want);
  });

  it("groups spellings of one reading under a frequent head in three transcripts", () => {
    const texts = [said(["サーバーレス", 8]), said(["サーバーレス", 6], ["サーバレス", 2]), said(["サーバーレス", 6])];
    expect(pairs(search(texts, []))).toEqual([["サーバレス", "サーバーレス", 2, 20, "cluster"]]);
    // Two transcripts are not enough for a head.
    expect(search([said(["サーバーレス", 14], ["サーバレス", 2]), said(["サーバーレス", 6])], [])).toEqual([]);
    // A head 19 times is not enough either.
    expect(search([said(["サーバーレス", 7], ["サーバレス", 2]), said(["サーバーレス", 6]), said(["サーバーレス", 6])], [])).toEqual([]);
  });

  it("an anchored candidate replaces a cluster one for the same wrong spelling", () => {
    const texts = [said(["サーバーレス", 8]), said(["サーバーレス", 6], ["サーバレス", 2]), said(["サーバーレス", 6], ["サーバーレス構成", 1])];
    const [c] = search(texts, ["サーバーレス"]);
    expect(c).toMatchObject({ wrong: "サーバレス", correct: "サーバーレス", tier: "anchored" });
  });

  it("leaves out existing wrong spellings, dismissed pairs and pairs that contain each other", () => {
    const text = said(["ミーテング", 3], ["ミーティング", 12]);
    expect(search([text], ["ミーティング"], { existingWrongs: ["ミーテング"] })).toEqual([]);
    expect(search([text], ["ミーティング"], { dismissed: [candidateKey("ミーテング", "ミーティング")] })).toEqual([]);
    expect(search([said(["ミーティングス", 3], ["ミーティング", 12])], ["ミーティング"])).toEqual([]);
    expect(search([text], ["ミー"])).toEqual([]);
  });

  it("sorts by how much more often the correct spelling occurs and keeps twenty", () => {
    const anchors = Array.from({ length: 25 }, (_, i) => `Project${String.fromCharCode(65 + i)}x`);
    const texts = anchors.map((a, i) => said([a, 20 + i], [a.replace("Project", "Projekt"), 2]).replace(/、/g, " "));
    const found = search(texts, anchors);
    expect(found).toHaveLength(20);
    expect(found[0].correct).toBe("ProjectYx");
    expect(found.map((c) => c.correctCount)).toEqual([...found.map((c) => c.correctCount)].sort((a, b) => b! - a!));
  });
});

describe("people", () => {
  const text = said(["ミーテング", 3], ["ミーティング", 12], ["タナカサン", 2], ["タナカさん", 12]);

  it("never proposes a correct spelling with an honorific or one that names a speaker", () => {
    const found = searchWithoutPeople({ texts: [text], anchors: ["ミーティング", "タナカさん"], existingWrongs: [], dismissed: [], personNames: [] });
    expect(found.map((c) => c.correct)).toEqual(["ミーティング"]);
    const named = searchWithoutPeople({ texts: [text], anchors: ["ミーティング"], existingWrongs: [], dismissed: [], personNames: [" ミーティング "] });
    expect(named).toEqual([]);
  });

  it("drops a wrong spelling that contains a person's name", () => {
    const found = searchWithoutPeople({ texts: [text], anchors: ["ミーティング"], existingWrongs: [], dismissed: [], personNames: ["テン", ""] });
    expect(found).toEqual([]);
  });
});

describe("kanji suggestions", () => {
  const row = (wrong: string, correct: string, wrong_count: number, correct_count: number, person_like = false): KanjiSuggestion => ({
    wrong,
    correct,
    wrong_count,
    correct_count,
    slot_variety: 3,
    person_like,
  });
  const found: Candidate[] = [{ wrong: "ミーテング", correct: "ミーティング", wrongCount: 3, correctCount: 12, tier: "anchored" }];
  const rows = [
    row("ミーテング", "ミーティング", 3, 12),
    row("会義", "会議", 2, 40),
    row("解消", "回収", 5, 2),
    row("佐籐", "佐藤", 10, 50, true),
    row("鈴本さん", "鈴木さん", 2, 8),
    row("既知", "既存", 2, 8),
    row("無視", "無私", 2, 8),
    row("新規", "新奇", 2, 0),
    row("議題", "議事", 2, 9),
    row("要件", "用件", 2, 9),
  ];
  const filter = {
    dismissed: new Set([candidateKey("無視", "無私")]),
    existingWrongs: new Set(["既知"]),
    personNames: [],
  };

  it("the banner appends the first three that remain, with examples from the raw texts", () => {
    const got = bannerCandidates(found, rows, filter, (wrong) => exampleOf(["田中: 今日は会義です"], wrong));
    expect(got.map((c) => [c.wrong, c.tier, c.example])).toEqual([
      ["ミーテング", "anchored", undefined],
      ["会義", "anchored", "田中: 今日は会義です"],
      ["新規", "anchored", undefined],
      ["議題", "anchored", undefined],
    ]);
  });

  it("the settings scan lists every usable row, sorted with the search's results", () => {
    const got = settingsCandidates(found, rows, filter);
    expect(got.map((c) => c.wrong)).toEqual(["会義", "議題", "要件", "ミーテング", "新規"]);
    expect(got.every((c) => c.example === undefined)).toBe(true);
  });
});

describe("stored values", () => {
  it.each([
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['"a→b"', []],
    ['["a→b", 3, "c→d"]', ["a→b", "c→d"]],
  ])("parseDismissed(%j)", (stored, want) => {
    expect([...parseDismissed(stored)]).toEqual(want);
  });

  it("the snooze value is the local date as the browser writes it", () => {
    expect(snoozeDate(new Date(2026, 11, 12, 23, 59))).toBe("Sat Dec 12 2026");
  });
});
