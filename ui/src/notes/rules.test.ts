import { describe, expect, test } from "vitest";
import {
  applyPlainEditToMarkdown,
  applySummaryBlockEdit,
  diffToDictionaryPair,
  isWordChar,
  markdownPlainText,
  mergeEditedKeys,
  replaceNameInSummary,
} from "./rules";

describe("word characters", () => {
  test.each([
    ["議", true],
    ["々", true],
    ["ァ", true],
    ["ヴ", true],
    ["ー", true],
    ["a", true],
    ["Z", true],
    ["7", true],
    ["の", false],
    ["、", false],
    [" ", false],
    ["ヵ", false],
    ["-", false],
  ])("%s is %s", (ch, want) => expect(isWordChar(ch)).toBe(want));
});

describe("the dictionary pair of an edit", () => {
  test.each([
    ["会議の議自録です", "会議の議事録です", { wrong: "議自録", correct: "議事録" }],
    ["3時に集合", "4時に集合", null],
    ["今日は雨", "今日が雨", null],
    ["同じ", "同じ", null],
    ["クオロンの件", "クエロンの件", { wrong: "クオロン", correct: "クエロン" }],
    ["Quelon で", "Quellon で", { wrong: "Quelon", correct: "Quellon" }],
    ["今日は晴れ", "今日は晴れ。", null],
    ["担当は田中", "担当は田中さん", null],
    ["ＡＢＣ製作所", "ＡＢＣ制作所", { wrong: "製作所", correct: "制作所" }],
    ["東京 大阪", "東京、大阪", null],
  ])("%s → %s", (before, after, want) => expect(diffToDictionaryPair(before, after)).toEqual(want));

  test("widening stops after eight word characters on each side", () => {
    const pair = diffToDictionaryPair("一二三四五六七八九十X一二三四五六七八九十", "一二三四五六七八九十Y一二三四五六七八九十");
    expect(pair).toEqual({ wrong: "三四五六七八九十X一二三四五六七八", correct: "三四五六七八九十Y一二三四五六七八" });
  });
});

describe("the plain text of Markdown", () => {
  test.each([
    ["- [ ] **田中** 資料を送る", "田中 資料を送る"],
    ["## 決定事項", "決定事項"],
    ["> 1. [詳細](https://example.com/a) は `code` で", "詳細 は code で"],
    ["議自録は**重要**です  ", "議自録は重要です"],
    ["snake_case と __太字__ と ~~取消~~", "snake_case と 太字 と 取消"],
  ])("%s", (source, want) => expect(markdownPlainText(source).text).toBe(want));

  test("each character keeps its place in the source, a joining line feed the line break", () => {
    const source = "- **A**b\n  c";
    const plain = markdownPlainText(source);
    expect(plain.text).toBe("Ab\nc");
    expect(plain.positions.map((i) => source[i])).toEqual(["A", "b", "\n", "c"]);
  });
});

describe("a plain edit placed into Markdown", () => {
  const source = "議自録は**重要**です";
  test.each([
    ["議自録は重要です", "議事録は重要です", "議事録は**重要**です"],
    ["議自録は重要です", "議自録は大切です", "議自録は**大切**です"],
    ["議自録は重要です", "議自録が軽要です", "議自録が軽要です"],
    ["議自録は重要です", "議自録は重要ですね", "議自録は**重要**ですね"],
  ])("%s → %s", (before, after, want) => expect(applyPlainEditToMarkdown(source, before, after)).toBe(want));

  test("a list item rewritten across a marker keeps its list marker", () => {
    expect(applyPlainEditToMarkdown("- 議自録は**重要**です", "議自録は重要です", "議自録が軽要です")).toBe(
      "- 議自録が軽要です",
    );
  });

  test.each([
    ["the change found once by context", "- 資料を[田中](x)に送る", "資料を田中に送る。", "資料を山田に送る。", "- 資料を[山田](x)に送る"],
    ["nowhere in the source", "まったく別の文", "議自録", "議事録", null],
    ["only beside a markup character", "**議自録**と**議自録**", "議自録と議自録です", "議事録と議自録です", null],
  ])("text that is not the source's plain text: %s", (_what, src, before, after, want) =>
    expect(applyPlainEditToMarkdown(src, before, after)).toBe(want),
  );
});

describe("a summary block edit", () => {
  const summary = [
    "## 概要",
    "議自録は**重要**です",
    "",
    "## アクションアイテム",
    "- [ ] **田中** 資料を送る",
    "",
    "## 決定事項",
    "- 来週に延期",
  ].join("\n");
  // The rendered text leaves the action items out: its lines 1, 2, 3, 4, 5 are summary lines 0, 1, 2, 6, 7.

  test("is placed through the line map and offers the pair", () => {
    const out = applySummaryBlockEdit(summary, { start: 2, end: 2 }, "議自録は重要です", " 議事録は重要です ");
    expect(out).toEqual({
      kind: "changed",
      summary: summary.replace("議自録は**重要**です", "議事録は**重要**です"),
      pair: { wrong: "議自録", correct: "議事録" },
    });
  });

  test("a line after the action items is found in the whole summary", () => {
    const out = applySummaryBlockEdit(summary, { start: 5, end: 5 }, "来週に延期", "再来週に延期");
    expect(out.kind).toBe("changed");
    if (out.kind === "changed") expect(out.summary.split("\n")[7]).toBe("- 再来週に延期");
  });

  test.each([
    ["no summary", "", { start: 1, end: 1 }, "a", "b", "accepted"],
    ["the same text", summary, { start: 2, end: 2 }, "x", "x", "accepted"],
    ["the same once trimmed", summary, { start: 2, end: 2 }, "x", " x ", "accepted"],
    ["no position", summary, null, "議自録は重要です", "議事録は重要です", "unlocatable"],
    ["an emptied text", summary, { start: 2, end: 2 }, "議自録は重要です", "  ", "unlocatable"],
    ["a line past the end", summary, { start: 9, end: 9 }, "議自録は重要です", "議事録は重要です", "unlocatable"],
    ["a span across the removed section", summary, { start: 3, end: 4 }, "決定事項", "決定", "unlocatable"],
    ["a block whose text is elsewhere", summary, { start: 1, end: 1 }, "議自録は重要です", "議事録は重要です", "unlocatable"],
  ])("%s", (_what, text, position, before, after, kind) =>
    expect(applySummaryBlockEdit(text, position, before, after).kind).toBe(kind),
  );
});

describe("a speaker's name in the summary", () => {
  test.each([
    ["ミナミさんとミナミ様", "ミナミ", "ミナミ様", "ミナミ様さんとミナミ様"],
    ["田中が説明し田中が決めた", "田中", "山田", "山田が説明し山田が決めた"],
    ["AがBに", "A", "佐藤", "AがBに"],
    ["田中", "", "佐藤", "田中"],
    ["田中", "田中", "", "田中"],
    ["田中", "田中", "田中", "田中"],
  ])("%s: %s → %s", (text, oldName, newName, want) => expect(replaceNameInSummary(text, oldName, newName)).toBe(want));
});

test("merging an edited subset removes shown keys left out and sets the edited ones", () => {
  const whole = { a: 1, b: 2, c: 3, d: 4 };
  expect(mergeEditedKeys(whole, ["a", "b"], { b: 20, e: 5 })).toEqual({ b: 20, c: 3, d: 4, e: 5 });
  expect(whole).toEqual({ a: 1, b: 2, c: 3, d: 4 });
});
