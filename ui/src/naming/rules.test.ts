import { describe, expect, test } from "vitest";
import type { ParticipantData } from "../rules/types";
import { sharedFixture } from "../testing/sharedFixtures";
import {
  applyName,
  blockedCarryLabels,
  candidateMatches,
  candidateNames,
  carryOverNames,
  findNameCollision,
  firstUnnamed,
  isPersonName,
  labelsToRename,
  looseMatch,
  mergeSuggestedNames,
  normalizePersonName,
  pickSpokenLines,
  removeParticipant,
  sameNormalizedName,
  selfNameOf,
  unnamedCount,
} from "./rules";

// The rows of the shared cases that say whether the text is a person's name,
// with invisible characters spelled out in the test's title.
const NAME_CASES = sharedFixture<{ text: string; person?: boolean }[]>("speaker_labels.json").flatMap(({ text, person }) =>
  person === undefined
    ? []
    : [{ text, person, shown: text.replace(/[^\p{L}\p{N}_]/gu, (ch) => `U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`) }],
);

const person = (id: string, name: string, over: Partial<ParticipantData> = {}): ParticipantData => ({
  id,
  name,
  originalName: id,
  ...over,
});

describe("name normalisation", () => {
  test.each([
    ["みなみさん", "ミナミ", true],
    ["みなみ さん", "みなみ", false],
    ["ミナミ様", "ミナミ", true],
    ["たなかさま", "タナカ", true],
    ["Sato", "sato氏", true],
    ["さん", "様", false],
    ["", "", false],
  ])("%s ~ %s: %s", (a, b, same) => expect(sameNormalizedName(a, b)).toBe(same));

  test.each([
    ["みなみ さん", "ミナミ "],
    ["  田中先生 ", "田中"],
    ["すずきちゃん", "スズキ"],
  ])("normalise %j → %j", (input, out) => expect(normalizePersonName(input)).toBe(out));
});

describe("findNameCollision", () => {
  const people = [
    person("SPEAKER_01", "SPEAKER_01"),
    person("SPEAKER_02", "田中"),
    person("SPEAKER_03", "ミナミ様"),
    person("SPEAKER_04", "SPEAKER_04"),
  ];
  test.each<[string, string, string, string | null]>([
    ["a same normalised name elsewhere", "SPEAKER_01", "ミナミ", "SPEAKER_03"],
    ["an exact name elsewhere", "SPEAKER_01", " 田中 ", "SPEAKER_02"],
    ["a fresh name", "SPEAKER_01", "佐藤", null],
    ["a label is never a collision", "SPEAKER_01", "SPEAKER_04", null],
    ["the speaker itself", "SPEAKER_03", "みなみ", null],
  ])("%s", (_what, id, name, found) => expect(findNameCollision(people, id, name)?.id ?? null).toBe(found));

  test("speakers already sharing the chosen speaker's name are renamed with it, not asked about", () => {
    const twins = [person("A", "ミナミ"), person("B", "ミナミ")];
    expect(findNameCollision(twins, "A", "みなみさん")).toBeNull();
  });
});

describe("pickSpokenLines", () => {
  const long = (i: number) => `これは十二文字を超える発言その${i}です`;
  const transcript = [
    `SPEAKER_00: ${long(1)}`,
    "SPEAKER_01: 相手の発言です。とても長い発言になります",
    `田中: ${long(2)}`,
    `SPEAKER_00 : ${long(3)}`,
    "SPEAKER_00:   ",
    `SPEAKER_00: ${long(1)}`,
    `SPEAKER_00: ${long(4)}`,
    `SPEAKER_00: ${long(5)}`,
    "no colon line",
  ].join("\n");

  test.each<[string, string[], number, string[]]>([
    ["five long lines, three spread over the meeting", ["SPEAKER_00", "田中"], 3, [long(1), long(3), long(5)]],
    ["at most n long lines are taken in order", ["田中"], 3, [long(2)]],
    ["n = 1 takes the first", ["SPEAKER_00"], 1, [long(1)]],
    ["nobody", ["SPEAKER_09"], 3, []],
  ])("%s", (_what, names, n, out) => expect(pickSpokenLines(transcript, names, n)).toEqual(out));

  test("only short lines: the longest first", () => {
    const t = "A: はい\nA: そうですね\nA: ええ、わかりました\nB: 長い長い長い長い長い長い発言";
    expect(pickSpokenLines(t, ["A"], 2)).toEqual(["ええ、わかりました", "そうですね"]);
  });
});

describe("carry-over after re-processing", () => {
  test("ミナミ and みなみ carry neither name, and suggestions for their labels go too", () => {
    const prev = [person("SPEAKER_00", "ミナミ"), person("SPEAKER_01", "みなみ"), person("SPEAKER_02", "田中")];
    const map = { SPEAKER_00: "SPEAKER_01", SPEAKER_01: "SPEAKER_02", SPEAKER_02: "SPEAKER_00" };
    const carried = carryOverNames(prev, map);
    const blocked = blockedCarryLabels(prev, map);
    expect(carried).toEqual({ SPEAKER_00: "田中" });
    expect(blocked).toEqual(["SPEAKER_01", "SPEAKER_02"]);
    const merged = mergeSuggestedNames({ SPEAKER_01: "ミナミ", SPEAKER_02: "みなみ", SPEAKER_03: "田中さん", SPEAKER_04: "佐藤" }, carried, blocked);
    expect(merged).toEqual({ SPEAKER_00: "田中", SPEAKER_04: "佐藤" });
  });
});

describe("popover candidates", () => {
  const list = candidateNames(
    [
      { name: "田中", count: 3, updatedAt: "2026-01-01T00:00:00Z" },
      { name: "ミナミ", count: 1, updatedAt: "2026-05-01T00:00:00Z" },
    ],
    [
      { name: "みなみさん", count: 4 },
      { name: "佐藤", count: 2 },
    ],
  );

  test("profiles newest first, then past names not already present", () => {
    expect(list.map((c) => [c.name, c.source])).toEqual([
      ["ミナミ", "list"],
      ["田中", "list"],
      ["佐藤", "past"],
    ]);
  });

  test.each<[string, string, boolean]>([
    ["ミナミ", "", true],
    ["ミナミ", "みな", true],
    ["Sato", "sa", true],
    ["田中", "佐", false],
    ["田中", "さん", true],
  ])("%s matches %j: %s", (name, input, ok) => expect(candidateMatches(name, input)).toBe(ok));

  test.each<[string, string | null]>([
    ["みなみ様", "ミナミ"],
    ["ミナミ", null],
    ["鈴木", null],
    ["", null],
  ])("loose match for %j", (input, name) => expect(looseMatch(list, input)?.name ?? null).toBe(name));

  test.each([
    ["山田、佐藤", "山田"],
    [" 鈴木 ,佐藤", "鈴木"],
    ["", ""],
    [undefined, ""],
  ])("self name of %j", (setting, name) => expect(selfNameOf(setting)).toBe(name));
});

describe("changing names in a meeting", () => {
  test("naming renames everyone sharing the old name and clears the nameless mark", () => {
    const ps = [person("A", "SPEAKER_00", { noName: true }), person("B", "SPEAKER_00"), person("C", "佐藤")];
    expect(applyName(ps, "A", "田中").map((p) => [p.id, p.name, p.noName])).toEqual([
      ["A", "田中", undefined],
      ["B", "田中", undefined],
      ["C", "佐藤", undefined],
    ]);
  });

  test("removing takes everyone with the same name; an unknown id only itself", () => {
    const ps = [person("A", "田中"), person("B", "田中"), person("C", "佐藤")];
    expect(removeParticipant(ps, "A").map((p) => p.id)).toEqual(["C"]);
    expect(removeParticipant(ps, "X").map((p) => p.id)).toEqual(["A", "B", "C"]);
  });

  test.each<[string, string, string, string[]]>([
    ["SPEAKER_00", "SPEAKER_00", "田中", ["SPEAKER_00"]],
    ["タナカ", "SPEAKER_00", "田中", ["タナカ", "SPEAKER_00"]],
    ["", "SPEAKER_00", " 田中 ", ["SPEAKER_00"]],
    ["田中", "田中", "田中", []],
  ])("labels renamed from %j and %j to %j", (old, original, name, out) =>
    expect(labelsToRename(old, original, name)).toEqual(out),
  );

  test("unnamed speakers: distinct labels and each empty name, nameless ones left out", () => {
    const ps = [
      person("A", "SPEAKER_00"),
      person("B", "SPEAKER_01", { noName: true }),
      person("C", "SPEAKER_02"),
      person("D", "SPEAKER_02"),
      person("E", ""),
      person("F", ""),
      person("G", "田中"),
    ];
    expect(unnamedCount(ps)).toBe(4);
    expect(unnamedCount(ps.slice(0, 3))).toBe(2);
  });

  // The finishing card shows the count and opens the first: the two must
  // agree on what still needs a name, white space around a label included.
  test.each<[string, ParticipantData[], number, string | null]>([
    ["a label with a blank before it", [person("A", "田中"), person("B", " SPEAKER_1")], 1, "B"],
    ["a label with a line break after it", [person("A", "SPEAKER_3\n"), person("B", "SPEAKER_4")], 2, "A"],
    ["a name of blanks only", [person("A", "田中"), person("B", " \u3000")], 1, "B"],
    ["a nameless speaker with a label", [person("A", " SPEAKER_1", { noName: true }), person("B", "佐藤")], 0, null],
    ["names only, one around blanks", [person("A", " 田中 "), person("B", "SPEAKER_1a")], 0, null],
  ])("%s: the count and the first unnamed speaker agree", (_what, ps, count, first) => {
    expect([unnamedCount(ps), firstUnnamed(ps)?.id ?? null]).toEqual([count, first]);
  });

  // The backend's list of named participants reads the same rows: a name
  // it lists is never counted or opened here as still to be named, and one
  // it leaves out always is. Only the trimmed white space decides these.
  test.each(NAME_CASES)("$shown is a person's name: $person", ({ text, person: named }) => {
    const ps = [person("A", text)];
    expect([isPersonName(text), unnamedCount(ps), firstUnnamed(ps)?.id ?? null]).toEqual(
      named ? [true, 0, null] : [false, 1, "A"],
    );
  });
});
