import { describe, expect, it } from "vitest";
import { SPEAKER_CHOICES, speakerHint } from "./speakerChoices";

describe("stop dialog", () => {
  it("offers 1 to 6 and automatic, with a hint for each", () => {
    expect(SPEAKER_CHOICES.map((c) => c.label)).toEqual(["1人", "2人", "3人", "4人", "5人", "6人", "自動"]);
    expect(speakerHint(0)).toBe("⚠️ 自動は精度が不安定です。人数がわかる時は指定してください");
    expect(speakerHint(1)).toBe("💡 1人での録音 (メモ・口述) 向けです");
    expect(speakerHint(4)).toBe("💡 人数を指定すると話者分離の精度が大きく上がります");
  });
});
