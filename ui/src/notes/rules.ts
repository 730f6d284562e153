// What an edit of a line of text turns into: a dictionary pair offered to the
// user, the same change placed back into a summary's Markdown, a speaker's
// new name written into a summary. Pure text rules, no DOM.
import { parseActionItems } from "../rules/actionItems";

/** Kanji (and 々), katakana with the long-vowel mark, ASCII letters and digits. */
export function isWordChar(ch: string | undefined): boolean {
  if (!ch) return false;
  const c = ch.charCodeAt(0);
  return (
    (c >= 0x4e00 && c <= 0x9fff) ||
    c === 0x3005 ||
    (c >= 0x30a1 && c <= 0x30f4) ||
    c === 0x30fc ||
    (c >= 0x30 && c <= 0x39) ||
    (c >= 0x41 && c <= 0x5a) ||
    (c >= 0x61 && c <= 0x7a)
  );
}

export interface DictionaryPair {
  wrong: string;
  correct: string;
}

/** Lengths of the common prefix and of the common suffix that does not reach into it. */
export function commonEnds(a: string, b: string): { p: number; q: number } {
  const shorter = Math.min(a.length, b.length);
  let p = 0;
  while (p < shorter && a[p] === b[p]) p++;
  let q = 0;
  while (q < shorter - p && a[a.length - 1 - q] === b[b.length - 1 - q]) q++;
  return { p, q };
}

const WIDEN_LIMIT = 8;
const DIGIT = /[0-9０-９]/;
const BLANK_OR_STOP = /[\s、。]/;
const HIRAGANA = /[\u3041-\u309f]/;

/** The changed part of an edit widened to whole words; null when it is not worth offering. */
export function diffToDictionaryPair(before: string, after: string): DictionaryPair | null {
  if (before === after) return null;
  const { p, q } = commonEnds(before, after);
  let start = p;
  for (let n = 0; n < WIDEN_LIMIT && start > 0 && isWordChar(before[start - 1]); n++) start--;
  let endOld = before.length - q;
  let endNew = after.length - q;
  for (
    let n = 0;
    n < WIDEN_LIMIT && endOld < before.length && isWordChar(before[endOld]) && before[endOld] === after[endNew];
    n++
  ) {
    endOld++;
    endNew++;
  }
  const wrong = before.slice(start, endOld);
  const correct = after.slice(start, endNew);
  if (wrong.length < 2 || correct.length < 2) return null;
  if (DIGIT.test(wrong) || DIGIT.test(correct)) return null;
  if (wrong.includes(correct) || correct.includes(wrong)) return null;
  if (BLANK_OR_STOP.test(wrong) || BLANK_OR_STOP.test(correct)) return null;
  if (HIRAGANA.test(wrong)) return null;
  return { wrong, correct };
}

/** The block marker at the start of a Markdown line: indentation, quote marks, a list marker with its task box, or a heading marker. */
const BLOCK_MARKER = /^[ \t]*(?:>[ \t]?)*[ \t]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?|#{1,6}[ \t]+)?/;
const LINK = /^\[([^\]]*)\]\([^)]*\)/;
const INLINE_MARKERS = ["**", "__", "~~", "*", "`"];

export interface PlainText {
  text: string;
  /** For each character of `text`, its index in the source. */
  positions: number[];
}

/** The text a reader sees in some lines of Markdown, each character with its place in the source. */
export function markdownPlainText(source: string): PlainText {
  let text = "";
  const positions: number[] = [];
  let offset = 0;
  const lines = source.split("\n");
  lines.forEach((line, li) => {
    if (li > 0) {
      text += "\n";
      positions.push(offset - 1);
    }
    const marker = BLOCK_MARKER.exec(line)?.[0].length ?? 0;
    const body = line.replace(/[ \t]+$/, "");
    let i = marker;
    while (i < body.length) {
      const link = body[i] === "[" ? LINK.exec(body.slice(i)) : null;
      if (link) {
        for (let k = 0; k < link[1].length; k++) {
          text += link[1][k];
          positions.push(offset + i + 1 + k);
        }
        i += link[0].length;
        continue;
      }
      const mark = INLINE_MARKERS.find((m) => body.startsWith(m, i));
      if (mark) {
        i += mark.length;
        continue;
      }
      text += body[i];
      positions.push(offset + i);
      i++;
    }
    offset += line.length + 1;
  });
  let from = 0;
  let to = text.length;
  while (from < to && /\s/.test(text[from])) from++;
  while (to > from && /\s/.test(text[to - 1])) to--;
  return { text: text.slice(from, to), positions: positions.slice(from, to) };
}

const UNSAFE_CONTEXT = /[&\\<>[\]*_~`]/;

function countOccurrences(haystack: string, needle: string): { count: number; at: number } {
  let count = 0;
  let at = -1;
  let from = 0;
  for (;;) {
    const i = haystack.indexOf(needle, from);
    if (i < 0) break;
    if (count === 0) at = i;
    count++;
    from = i + 1;
  }
  return { count, at };
}

/** The Markdown with a change of its plain text applied; null when the change cannot be placed. */
export function applyPlainEditToMarkdown(source: string, before: string, after: string): string | null {
  const { p, q } = commonEnds(before, after);
  const changedEnd = before.length - q;
  const inserted = after.slice(p, after.length - q);
  const plain = markdownPlainText(source);
  if (plain.text === before) {
    if (p === changedEnd) {
      const at =
        p < plain.positions.length
          ? plain.positions[p]
          : plain.positions.length > 0
            ? plain.positions[plain.positions.length - 1] + 1
            : 0;
      return source.slice(0, at) + inserted + source.slice(at);
    }
    const from = plain.positions[p];
    const to = plain.positions[changedEnd - 1] + 1;
    if (to - from === changedEnd - p) return source.slice(0, from) + inserted + source.slice(to);
    const marker = BLOCK_MARKER.exec(source.split("\n")[0])?.[0] ?? "";
    return marker + after;
  }
  const changed = before.slice(p, changedEnd);
  for (let k = 0; k <= WIDEN_LIMIT; k++) {
    if (k === 0 && changed === "") continue;
    const left = before.slice(Math.max(0, p - k), p);
    const right = before.slice(changedEnd, changedEnd + k);
    const needle = left + changed + right;
    const { count, at } = countOccurrences(source, needle);
    if (count === 0) return null;
    if (count === 1) {
      if (UNSAFE_CONTEXT.test(needle)) return null;
      return source.slice(0, at) + left + inserted + right + source.slice(at + needle.length);
    }
  }
  return null;
}

/** A block's first and last line in the rendered Markdown, counted from 1. */
export interface BlockPosition {
  start: number;
  end: number;
}

export type SummaryBlockEdit =
  | { kind: "accepted" }
  | { kind: "changed"; summary: string; pair: DictionaryPair | null }
  | { kind: "unlocatable" };

/** Places the edit of one rendered summary block back into the whole summary. */
export function applySummaryBlockEdit(
  summary: string | undefined | null,
  position: BlockPosition | null | undefined,
  before: string,
  after: string,
): SummaryBlockEdit {
  if (!summary || after === before) return { kind: "accepted" };
  const oldText = before.trim();
  const newText = after.trim();
  if (oldText === newText) return { kind: "accepted" };
  if (!position || oldText === "" || newText === "") return { kind: "unlocatable" };
  const { restLineMap } = parseActionItems(summary);
  const first = restLineMap[position.start - 1];
  const last = restLineMap[position.end - 1];
  if (first === undefined || last === undefined || last - first !== position.end - position.start) {
    return { kind: "unlocatable" };
  }
  const lines = summary.split("\n");
  const block = lines.slice(first, last + 1).join("\n");
  const result = applyPlainEditToMarkdown(block, oldText, newText);
  if (result === null || result === block) return { kind: "unlocatable" };
  lines.splice(first, last - first + 1, ...result.split("\n"));
  return { kind: "changed", summary: lines.join("\n"), pair: diffToDictionaryPair(oldText, newText) };
}

/** The summary with a speaker's old name replaced, never doubling a name already written in the new form. */
export function replaceNameInSummary(text: string, oldName: string, newName: string): string {
  if (!oldName || !newName || oldName === newName || oldName.length < 2) return text;
  if (newName.includes(oldName)) {
    return text
      .split(newName)
      .map((piece) => piece.split(oldName).join(newName))
      .join(newName);
  }
  return text.split(oldName).join(newName);
}

/** The whole map after editing the shown subset of it: shown keys left out of the edit are removed. */
export function mergeEditedKeys<T>(
  whole: Readonly<Record<string, T>>,
  shownKeys: readonly string[],
  edited: Readonly<Record<string, T>>,
): Record<string, T> {
  const out: Record<string, T> = { ...whole };
  for (const key of shownKeys) if (!Object.prototype.hasOwnProperty.call(edited, key)) delete out[key];
  for (const [key, value] of Object.entries(edited)) out[key] = value;
  return out;
}
