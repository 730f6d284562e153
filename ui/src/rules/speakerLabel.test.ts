import { describe, expect, it } from "vitest";
import { sharedFixture } from "../testing/sharedFixtures";
import { isSpeakerLabel, speakerLabelNumber } from "./speakerLabel";

// The backend's cases: its rule trims the text itself, the page's callers
// trim before they ask.
const CASES: { text: string; label: boolean }[] = sharedFixture("speaker_labels.json");

describe("isSpeakerLabel", () => {
  it.each(CASES)("$text is a label: $label", ({ text, label }) => {
    expect(isSpeakerLabel(text.trim())).toBe(label);
  });

  it("takes the text as given, without trimming", () => {
    expect(isSpeakerLabel(" SPEAKER_1")).toBe(false);
    expect(isSpeakerLabel("SPEAKER_1\n")).toBe(false);
  });
});

describe("speakerLabelNumber", () => {
  it.each([
    ["SPEAKER_0", 0],
    ["SPEAKER_07", 7],
    ["SPEAKER_12", 12],
    ["SPEAKER_", null],
    ["SPEAKER_1a", null],
    ["田中", null],
  ])("%s gives %s", (text, number) => {
    expect(speakerLabelNumber(text)).toBe(number);
  });
});
