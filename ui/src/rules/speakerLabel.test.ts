import { describe, expect, it } from "vitest";
import { sharedFixture } from "../testing/sharedFixtures";
import { isSpeakerLabel, speakerLabelNumber } from "./speakerLabel";

// The backend's cases, asked as they stand: both rules trim the text
// themselves, with the same white space.
const CASES: { text: string; label: boolean }[] = sharedFixture("speaker_labels.json");

describe("isSpeakerLabel", () => {
  it.each(CASES)("$text is a label: $label", ({ text, label }) => {
    expect(isSpeakerLabel(text)).toBe(label);
  });
});

describe("speakerLabelNumber", () => {
  it.each([
    ["SPEAKER_0", 0],
    ["SPEAKER_07", 7],
    ["SPEAKER_12", 12],
    [" SPEAKER_1\n", 1],
    ["SPEAKER_", null],
    ["SPEAKER_1a", null],
    ["田中", null],
  ])("%j gives %s", (text, number) => {
    expect(speakerLabelNumber(text)).toBe(number);
  });
});
