// The stop dialog's speaker count: the buttons it offers and the hint under
// them. The count itself travels with the recording (recording/rules).
/** The speaker count buttons of the stop dialog, "自動" (0) last. */
export const SPEAKER_CHOICES: readonly { value: number; label: string }[] = [
  ...[1, 2, 3, 4, 5, 6].map((n) => ({ value: n, label: `${n}人` })),
  { value: 0, label: "自動" },
];

export function speakerHint(count: number): string {
  if (count === 0) return "⚠️ 自動は精度が不安定です。人数がわかる時は指定してください";
  if (count === 1) return "💡 1人での録音 (メモ・口述) 向けです";
  return "💡 人数を指定すると話者分離の精度が大きく上がります";
}
