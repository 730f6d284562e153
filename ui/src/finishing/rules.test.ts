import { afterEach, describe, expect, test } from "vitest";
import { addDismissed, captureTimeText, DISMISSED_KEY, presentSteps, readDismissed, type StepFacts } from "./rules";

afterEach(() => localStorage.clear());

describe("finishing rules", () => {
  const facts = (over: Partial<StepFacts> = {}): StepFacts => ({
    unnamedCount: 0,
    dictionaryEmpty: false,
    actionCount: 0,
    anyActionChecked: false,
    doneMeetingsCount: 1,
    ...over,
  });

  test.each<[string, Partial<StepFacts>, string[]]>([
    ["all three", { unnamedCount: 2, dictionaryEmpty: true, actionCount: 3 }, ["names", "dict", "promise"]],
    ["nothing to do", {}, []],
    ["dictionary unknown or unreadable", { dictionaryEmpty: null }, []],
    ["a promise already ticked", { actionCount: 3, anyActionChecked: true }, []],
    ["five meetings done still invite", { actionCount: 1, doneMeetingsCount: 5 }, ["promise"]],
    ["six meetings done never do", { actionCount: 1, doneMeetingsCount: 6 }, []],
  ])("%s", (_what, over, steps) => expect(presentSteps(facts(over))).toEqual(steps));

  test.each([
    [0, "00:00"],
    [-5, "00:00"],
    [65.9, "01:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36061, "10:01:01"],
  ])("capture time %d → %s", (sec, text) => expect(captureTimeText(sec)).toBe(text));

  test("the dismissed list reads garbage as empty, keeps the last 300 and never repeats", () => {
    localStorage.setItem(DISMISSED_KEY, "{not json");
    expect(readDismissed()).toEqual([]);
    localStorage.setItem(DISMISSED_KEY, JSON.stringify({ a: 1 }));
    expect(readDismissed()).toEqual([]);
    for (let i = 0; i < 305; i++) addDismissed(`m${i}`);
    addDismissed("m100");
    const list = readDismissed();
    expect(list).toHaveLength(300);
    expect(list[0]).toBe("m5");
    expect(list.at(-1)).toBe("m100");
    expect(list.filter((x) => x === "m100")).toHaveLength(1);
  });
});
