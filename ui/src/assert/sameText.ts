// Assertions any folder's tests may use: they depend on nothing of the application,
// so a test of the shell facade uses them without a folder cycle.
// Long texts compared by their first difference: a failed comparison of two
// texts of megabytes, diffed and printed whole, takes minutes before the
// failure is shown; this is one pass whatever their size.
import { assert } from "vitest";

const AROUND = 24;

/** A few characters of `text` around `at`, quoted with JSON's escapes. */
function excerpt(text: string, at: number): string {
  const begin = Math.max(0, at - AROUND);
  const end = Math.min(text.length, at + AROUND);
  return `${begin > 0 ? "…" : ""}${JSON.stringify(text.slice(begin, end))}${end < text.length ? "…" : " (end)"}`;
}

/**
 * Where two texts first differ, with both lengths and a short excerpt of
 * each around that place; undefined when they are the same.
 */
export function textDifference(actual: string, expected: string): string | undefined {
  if (actual === expected) return undefined;
  const common = Math.min(actual.length, expected.length);
  let at = 0;
  while (at < common && actual.charCodeAt(at) === expected.charCodeAt(at)) at += 1;
  return (
    `they differ first at character ${at} (${actual.length} characters, expected ${expected.length})\n` +
    `  actual:   ${excerpt(actual, at)}\n  expected: ${excerpt(expected, at)}`
  );
}

/** Expects `actual` to be `expected`, and where it is not says only where they first differ. */
export function expectSameText(actual: string, expected: string, what = "the text"): void {
  const difference = textDifference(actual, expected);
  if (difference !== undefined) assert.fail(`${what}: ${difference}`);
}
