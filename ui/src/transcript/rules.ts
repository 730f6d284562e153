// The transcript as rows of "<label>: <text>": dividing them, correcting one
// row (and the same whole word in the others), changing a row's speaker, and
// writing a speaker's new name at the start of its lines.
import { diffToDictionaryPair, isWordChar, type DictionaryPair } from "../notes/rules";
import { speakerLabelNumber } from "../rules/speakerLabel";
import type { MeetingCapture, ParticipantData } from "../rules/types";

/** The rows of a transcript text: its lines without the empty ones (lines of blanks stay). */
export function transcriptRows(text: string): string[] {
  return text.split("\n").filter((line) => line !== "");
}

export interface DividedRow {
  /** Null for a line without ": ". */
  label: string | null;
  text: string;
  /** Everything up to and including the first ": ", or "". */
  prefix: string;
}

export function divideRow(row: string): DividedRow {
  const at = row.indexOf(": ");
  if (at < 0) return { label: null, text: row, prefix: "" };
  return { label: row.slice(0, at), text: row.slice(at + 2), prefix: row.slice(0, at + 2) };
}

/** The participant standing for a label: by id or by original name. */
export function participantOf(label: string, participants: readonly ParticipantData[]): ParticipantData | undefined {
  return participants.find((p) => p.id === label || p.originalName === label);
}

export function displayName(label: string, participants: readonly ParticipantData[]): string {
  const p = participantOf(label, participants);
  return p && p.name && p.name !== p.id ? p.name : label;
}

/** Every whole-word occurrence of `wrong` replaced, left to right without overlap. */
export function replaceWholeWord(text: string, wrong: string, correct: string): string {
  if (!wrong) return text;
  let out = "";
  let i = 0;
  while (i < text.length) {
    const at = text.indexOf(wrong, i);
    if (at < 0) break;
    const end = at + wrong.length;
    if (isWordChar(text[at - 1]) || isWordChar(text[end])) {
      out += text.slice(i, at + 1);
      i = at + 1;
      continue;
    }
    out += text.slice(i, at) + correct;
    i = end;
  }
  return out + text.slice(i);
}

/** One row corrected; with a pair of word characters only, its whole-word occurrences in the other rows too. */
export function applyLineEdit(
  rows: readonly string[],
  index: number,
  before: string,
  after: string,
): { rows: string[]; pair: DictionaryPair | null } {
  const pair = diffToDictionaryPair(before, after);
  const out = [...rows];
  out[index] = divideRow(rows[index]).prefix + after;
  if (pair && [...pair.wrong].every((ch) => isWordChar(ch))) {
    out.forEach((row, i) => {
      if (i === index) return;
      const { prefix, text } = divideRow(row);
      out[i] = prefix + replaceWholeWord(text, pair.wrong, pair.correct);
    });
  }
  return { rows: out, pair };
}

/** The row with another label (a row without one is left as it is). */
export function relabelRow(row: string, label: string): string {
  const { prefix, text } = divideRow(row);
  return prefix ? `${label}: ${text}` : row;
}

/** Every row of `from` relabelled as `to`. */
export function relabelAll(rows: readonly string[], from: string, to: string): string[] {
  return rows.map((row) => (divideRow(row).label === from ? relabelRow(row, to) : row));
}

/** The label of a speaker split off: one above the largest SPEAKER_n in use, at least two digits. */
export function nextSpeakerLabel(rows: readonly string[], participants: readonly ParticipantData[]): string {
  let max = -1;
  const labels = [...rows.map((r) => divideRow(r).label), ...participants.map((p) => p.originalName)];
  for (const label of labels) {
    const n = label ? speakerLabelNumber(label) : null;
    if (n !== null) max = Math.max(max, n);
  }
  return `SPEAKER_${String(max + 1).padStart(2, "0")}`;
}

/** The captures under each row by start time; null when the times do not match the rows one to one. */
export function capturesPerRow(
  rowCount: number,
  lineTimes: readonly number[] | null | undefined,
  captures: readonly MeetingCapture[],
): MeetingCapture[][] | null {
  if (!lineTimes || lineTimes.length !== rowCount || rowCount === 0) return null;
  const sorted = [...captures].sort((a, b) => a.elapsedSec - b.elapsedSec);
  return lineTimes.map((start, i) => {
    const next = i + 1 < lineTimes.length ? lineTimes[i + 1] : Infinity;
    return sorted.filter((c) => (i === 0 || c.elapsedSec >= start) && c.elapsedSec < next);
  });
}

/** All rows for copying, each label replaced by the speaker's shown name. */
export function copyAllText(rows: readonly string[], participants: readonly ParticipantData[]): string {
  return rows
    .filter((r) => r.trim() !== "")
    .map((row) => {
      const { label, text } = divideRow(row);
      return label === null ? row : `${displayName(label, participants)}: ${text}`;
    })
    .join("\n");
}
