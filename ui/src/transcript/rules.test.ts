import { describe, expect, test } from "vitest";
import type { ParticipantData } from "../rules/types";
import {
  applyLineEdit,
  capturesPerRow,
  copyAllText,
  displayName,
  divideRow,
  nextSpeakerLabel,
  relabelAll,
  replaceWholeWord,
  transcriptRows,
} from "./rules";

test("rows drop empty lines but keep lines of blanks", () => {
  expect(transcriptRows("A: x\n\n  \nB: y\n")).toEqual(["A: x", "  ", "B: y"]);
});

test.each([
  ["SPEAKER_00: こんにちは: はい", { label: "SPEAKER_00", text: "こんにちは: はい", prefix: "SPEAKER_00: " }],
  ["田中：全角のコロン", { label: null, text: "田中：全角のコロン", prefix: "" }],
  ["田中:空白なし", { label: null, text: "田中:空白なし", prefix: "" }],
])("dividing %s", (row, want) => expect(divideRow(row)).toEqual(want));

test("a label is shown by its participant's name, by id or original name", () => {
  const ps: ParticipantData[] = [
    { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
    { id: "p2", name: "p2", originalName: "SPEAKER_01" },
    { id: "p3", name: "佐藤", originalName: "SPEAKER_02" },
  ];
  expect(["SPEAKER_00", "SPEAKER_01", "SPEAKER_02", "SPEAKER_09"].map((l) => displayName(l, ps))).toEqual([
    "田中",
    "SPEAKER_01",
    "佐藤",
    "SPEAKER_09",
  ]);
});

describe("whole-word replacement", () => {
  test.each([
    ["議自録を見る。議自録、", "議事録を見る。議事録、"],
    ["新議自録は別", "新議自録は別"],
    ["議自録帳は別", "議自録帳は別"],
    ["議自録議自録", "議自録議自録"],
    ["これは議自録です", "これは議事録です"],
  ])("%s", (text, want) => expect(replaceWholeWord(text, "議自録", "議事録")).toBe(want));

  test("ASCII words are whole words too", () => {
    expect(replaceWholeWord("Quelon と Quelons と Quelon。", "Quelon", "Quellon")).toBe("Quellon と Quelons と Quellon。");
  });
});

describe("correcting a row", () => {
  const rows = ["SPEAKER_00: 議自録を送ります", "SPEAKER_01: 新議自録と議自録", "議自録だけの行", "SPEAKER_01: 今日は雨"];

  test("fixes the row and the whole-word occurrences in the others, text parts only", () => {
    const out = applyLineEdit(rows, 0, "議自録を送ります", "議事録を送ります");
    expect(out.pair).toEqual({ wrong: "議自録", correct: "議事録" });
    expect(out.rows).toEqual(["SPEAKER_00: 議事録を送ります", "SPEAKER_01: 新議自録と議事録", "議事録だけの行", "SPEAKER_01: 今日は雨"]);
  });

  test("a correction without a pair changes only its row", () => {
    const out = applyLineEdit(rows, 3, "今日は雨", "今日が雨");
    expect(out.pair).toBeNull();
    expect(out.rows).toEqual([...rows.slice(0, 3), "SPEAKER_01: 今日が雨"]);
  });

  test("a row without a label is replaced whole", () => {
    expect(applyLineEdit(rows, 2, "議自録だけの行", "議事録だけの行").rows[0]).toBe("SPEAKER_00: 議事録を送ります");
  });
});

test("relabelling all rows of one speaker leaves others and unlabelled rows", () => {
  expect(relabelAll(["A: 1", "B: 2", "A: 3", "A:4"], "A", "C")).toEqual(["C: 1", "B: 2", "C: 3", "A:4"]);
});

test.each([
  [["SPEAKER_0: a", "SPEAKER_1: b", "SPEAKER_2: c", "SPEAKER_3: d"], [], "SPEAKER_04"],
  [["田中: a"], [], "SPEAKER_00"],
  [["SPEAKER_06: a"], [{ id: "x", name: "x", originalName: "SPEAKER_11" }], "SPEAKER_12"],
  [["SPEAKER_XX: a", "SPEAKER_1a: b"], [], "SPEAKER_00"],
])("the new label after %j", (rows, participants, want) =>
  expect(nextSpeakerLabel(rows as string[], participants as ParticipantData[])).toBe(want),
);


describe("captures between rows", () => {
  const caps = [
    { path: "c", elapsedSec: 40 },
    { path: "a", elapsedSec: 1 },
    { path: "b", elapsedSec: 10 },
    { path: "z", elapsedSec: 500 },
  ];
  test("each row takes those from its start to the next row's; the first and last are open", () => {
    const out = capturesPerRow(3, [5, 10, 30], caps);
    expect(out?.map((list) => list.map((c) => c.path))).toEqual([["a"], ["b"], ["c", "z"]]);
  });
  test.each([
    [[5, 10], "one time fewer than the rows"],
    [null, "no times"],
  ])("%j: none placed (%s)", (times, _why) => expect(capturesPerRow(3, times, caps)).toBeNull());
});

test("copying all rows names each speaker", () => {
  const ps = [{ id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" }];
  expect(copyAllText(["SPEAKER_00: はい", "  ", "地の文", "SPEAKER_01: ええ"], ps)).toBe("田中: はい\n地の文\nSPEAKER_01: ええ");
});
