import { describe, expect, it } from "vitest";
import { expectSameText, textDifference } from "./sameText";

describe("textDifference", () => {
  const a = "a".repeat(3 << 20);
  const at = 1 << 20;
  const withCr = `${a.slice(0, at)}\r${a.slice(at + 1)}`;
  const withLf = `${a.slice(0, at)}\n${a.slice(at + 1)}`;
  const around = "a".repeat(24);

  it.each([
    ["the same", withCr, withCr, undefined],
    ["both empty", "", "", undefined],
    [
      "one character in the middle of megabytes",
      withCr,
      withLf,
      `they differ first at character ${at} (${3 << 20} characters, expected ${3 << 20})\n` +
        `  actual:   …"${around}\\r${around.slice(1)}"…\n  expected: …"${around}\\n${around.slice(1)}"…`,
    ],
    ["one is shorter", "abc", "abcd", 'they differ first at character 3 (3 characters, expected 4)\n  actual:   "abc" (end)\n  expected: "abcd" (end)'],
    ["at the start, quotes and controls escaped", '"\\\u0001', "議", 'they differ first at character 0 (3 characters, expected 1)\n  actual:   "\\"\\\\\\u0001" (end)\n  expected: "議" (end)'],
  ])("%s", (_name, actual, expected, difference) => {
    expect(textDifference(actual, expected)).toBe(difference);
  });

  it("a failed expectation names the place and little else", () => {
    expectSameText(withCr, withCr);
    let failure = "";
    try {
      expectSameText(withCr, withLf, "the transcript");
    } catch (err) {
      failure = String(err);
    }
    expect(failure).toContain(`they differ first at character ${at}`);
    expect(failure).toContain("the transcript");
    expect(failure.length).toBeLessThan(1000);
  });
});
