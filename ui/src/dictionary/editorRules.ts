// The editor's save rule and the growth chart's figures, kept apart from the
// components so they can be checked as tables.

export interface EditorRow {
  id: number;
  wrong: string;
  correct: string;
}

/** Rows with both fields filled, trimmed; the rest is neither checked nor saved. */
export const completeRows = (rows: Pick<EditorRow, "wrong" | "correct">[]) =>
  rows
    .map((r) => ({ wrong: r.wrong.trim(), correct: r.correct.trim() }))
    .filter((r) => r.wrong !== "" && r.correct !== "");

/**
 * The terms to store: what the file holds now, without the keys the user
 * removed here (shown when the editor loaded, gone from its rows), overwritten
 * by every complete row. Keys another screen added meanwhile survive.
 */
export function mergeEditedTerms(
  stored: Record<string, string>,
  baseline: Record<string, string>,
  rows: Pick<EditorRow, "wrong" | "correct">[],
): { terms: Record<string, string>; removed: string[] } {
  const complete = completeRows(rows);
  const kept = new Set(complete.map((r) => r.wrong));
  const terms: Record<string, string> = {};
  for (const [w, c] of Object.entries(stored)) {
    if (!(Object.hasOwn(baseline, w) && !kept.has(w))) terms[w] = c;
  }
  for (const r of complete) terms[r.wrong] = r.correct;
  const removed = Object.keys(stored).filter((w) => !Object.hasOwn(terms, w));
  return { terms, removed };
}

/** Running totals. */
export function cumulative(counts: number[]): number[] {
  let sum = 0;
  return counts.map((n) => (sum += n));
}

/** "2026-03" as the chart labels it: "2026/03". */
export const monthLabel = (month: string) => month.replaceAll("-", "/");
