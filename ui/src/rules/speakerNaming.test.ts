import { describe, expect, test } from "vitest";
import { blockedCarryLabels, carryOverNames, mergeSuggestedNames, normalizePersonName, sameNormalizedName } from "./speakerNaming";

const p = (originalName: string, name: string) => ({ id: originalName, originalName, name });

describe("speaker naming rules", () => {
  test.each([
    ["田中さん", "田中"],
    ["たなかさん", "タナカ"],
    [" Sato様 ", "sato"],
    ["すずきくん", "スズキ"],
    ["\u3000田中さん\u0085", "田中"],
    ["\ufeff田中", "\ufeff田中"],
  ])("normalise %j → %j", (input, out) => expect(normalizePersonName(input)).toBe(out));

  test("empty names are never the same", () => {
    expect(sameNormalizedName("さん", "様")).toBe(false);
    expect(sameNormalizedName("たなか", "タナカさん")).toBe(true);
  });

  test.each<{ name: string; prev: ReturnType<typeof p>[]; map: Record<string, string>; carried: Record<string, string>; blocked: string[] }>([
    {
      name: "names follow their labels",
      prev: [p("SPEAKER_00", "田中"), p("SPEAKER_01", "SPEAKER_01")],
      map: { SPEAKER_00: "SPEAKER_01" },
      carried: { SPEAKER_01: "田中" },
      blocked: [],
    },
    {
      name: "two names on one label: none",
      prev: [p("SPEAKER_00", "田中"), p("SPEAKER_01", "佐藤")],
      map: { SPEAKER_00: "SPEAKER_02", SPEAKER_01: "SPEAKER_02" },
      carried: {},
      blocked: ["SPEAKER_02"],
    },
    {
      name: "a carried name is trimmed as the backend trims it",
      prev: [p("SPEAKER_00", "\u0085田中\u3000"), p("SPEAKER_01", "\u0085"), p("SPEAKER_02", "\ufeff")],
      map: { SPEAKER_00: "SPEAKER_01", SPEAKER_01: "SPEAKER_00", SPEAKER_02: "SPEAKER_02" },
      carried: { SPEAKER_01: "田中", SPEAKER_02: "\ufeff" },
      blocked: [],
    },
    {
      name: "a name shared by two speakers is not carried",
      prev: [p("SPEAKER_00", "タナカ"), p("SPEAKER_01", "たなかさん")],
      map: { SPEAKER_00: "SPEAKER_00", SPEAKER_01: "SPEAKER_01" },
      carried: {},
      blocked: ["SPEAKER_00", "SPEAKER_01"],
    },
  ])("$name", ({ prev, map, carried, blocked }) => {
    expect(carryOverNames(prev, map)).toEqual(carried);
    expect(blockedCarryLabels(prev, map)).toEqual(blocked);
  });

  test("suggestions lose blocked labels and names carried elsewhere; carried names win", () => {
    const merged = mergeSuggestedNames(
      { SPEAKER_00: "タナカ", SPEAKER_01: "佐藤", SPEAKER_02: "鈴木", SPEAKER_03: "高橋" },
      { SPEAKER_01: "田中さん", SPEAKER_04: "たなか" },
      ["SPEAKER_02"],
    );
    expect(merged).toEqual({ SPEAKER_01: "田中さん", SPEAKER_03: "高橋", SPEAKER_04: "たなか" });
  });
});
