import { describe, expect, it } from "vitest";
import { cumulative, mergeEditedTerms, monthLabel } from "./editorRules";

const row = (wrong: string, correct: string) => ({ wrong, correct });

type Terms = Record<string, string>;
interface Case {
  what: string;
  stored: Terms;
  baseline: Terms;
  rows: { wrong: string; correct: string }[];
  terms: Terms;
  removed: string[];
}

describe("mergeEditedTerms", () => {
  it.each<Case>([
    {
      what: "a deleted row is removed and reported; a key written elsewhere survives",
      stored: { ミーテング: "ミーティング", 議事緑: "議事録", 外から: "別画面" },
      baseline: { ミーテング: "ミーティング", 議事緑: "議事録" },
      rows: [row("ミーテング", "ミーティング")],
      terms: { ミーテング: "ミーティング", 外から: "別画面" },
      removed: ["議事緑"],
    },
    {
      what: "a row with one field filled is neither saved nor keeps its old key",
      stored: { 議事緑: "議事録" },
      baseline: { 議事緑: "議事録" },
      rows: [row("議事緑", ""), row("", "だけ")],
      terms: {},
      removed: ["議事緑"],
    },
    {
      what: "an edited correct spelling overwrites; a renamed key drops the old one",
      stored: { あ: "い", 古い: "正しい" },
      baseline: { あ: "い", 古い: "正しい" },
      rows: [row(" あ ", " う "), row("新しい", "正しい")],
      terms: { あ: "う", 新しい: "正しい" },
      removed: ["古い"],
    },
    {
      what: "a key deleted elsewhere and still in the rows comes back without a removal",
      stored: {},
      baseline: { 議事緑: "議事録" },
      rows: [row("議事緑", "議事録")],
      terms: { 議事緑: "議事録" },
      removed: [],
    },
  ])("$what", ({ stored, baseline, rows, terms, removed }) => {
    expect(mergeEditedTerms(stored, baseline, rows)).toEqual({ terms, removed });
  });
});

describe("growth chart", () => {
  it("accumulates months and labels them with slashes", () => {
    expect(cumulative([3, 0, 5, 2])).toEqual([3, 3, 8, 10]);
    expect(monthLabel("2026-03")).toBe("2026/03");
  });
});
