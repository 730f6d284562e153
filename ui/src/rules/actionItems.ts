// The action items of a meeting's Markdown summary: the lines
// "- [ ] **assignee** title" under a level-2 or level-3 heading that begins
// with アクションアイテム. The MCP server reads action items by a rule of its
// own, and the two differ by design: the server reads every action-item
// section and takes an item with an empty assignee, while the page reads one
// section, from the first such heading to the next other level-2 or level-3
// heading (the part it shows apart from the summary), and needs an assignee.
// They share no code or cases.

export interface ActionItem {
  checked: boolean;
  assignee: string;
  title: string;
  /** The indented lines under the item, trimmed and joined by line feeds. */
  detail: string;
  /** The item's line in the whole summary, counted from 0. */
  lineIndex: number;
}

export interface ParsedActionItems {
  items: ActionItem[];
  /** The summary without the action-item section. */
  rest: string;
  /** For each line of `rest`, its index in the whole summary. */
  restLineMap: number[];
}

const OPENING = /^#{2,3}\s+アクションアイテム/;
const HEADING = /^#{2,3}\s+/;
const ITEM_START = /^- \[[ x]\]/;
const ITEM = /^- \[([ x])\]\s+\*\*(.+?)\*\*\s+(.+)/;
const ITEM_LINE = /^- \[([ x])\]\s+\*\*(.+?)\*\*\s+(.+)$/;
const DETAIL = /^\s+\S/;

const isEnding = (line: string) => HEADING.test(line) && !OPENING.test(line);

export function parseActionItems(summary: string): ParsedActionItems {
  const lines = summary.split("\n");
  const start = lines.findIndex((l) => OPENING.test(l));
  if (start < 0) return { items: [], rest: summary, restLineMap: lines.map((_, i) => i) };

  let end = lines.length;
  let lastOpening = start;
  const items: ActionItem[] = [];
  for (let i = start + 1; i < lines.length; i++) {
    const line = lines[i];
    if (OPENING.test(line)) {
      lastOpening = i;
      continue;
    }
    if (isEnding(line)) {
      end = i;
      break;
    }
    if (ITEM_START.test(line)) {
      const m = ITEM.exec(line);
      if (m) items.push({ checked: m[1] === "x", assignee: m[2], title: m[3], detail: "", lineIndex: i });
      continue;
    }
    if (DETAIL.test(line) && items.length > 0) {
      const last = items[items.length - 1];
      const text = line.trim();
      last.detail = last.detail === "" ? text : `${last.detail}\n${text}`;
    }
  }

  const keptIndexes: number[] = [];
  for (let i = 0; i < lastOpening; i++) keptIndexes.push(i);
  for (let i = end; i < lines.length; i++) keptIndexes.push(i);
  const joined = keptIndexes.map((i) => lines[i]).join("\n");
  const rest = joined.trim();
  const removedPrefix = joined.slice(0, joined.length - joined.trimStart().length);
  const droppedLines = removedPrefix.split("\n").length - 1;
  return { items, rest, restLineMap: keptIndexes.slice(droppedLines) };
}

/** Indexes of the lines inside action-item sections (their headings excluded). */
function sectionLines(lines: string[]): number[] {
  const out: number[] = [];
  let inside = false;
  lines.forEach((line, i) => {
    if (OPENING.test(line)) inside = true;
    else if (isEnding(line)) inside = false;
    else if (inside) out.push(i);
  });
  return out;
}

function matchesItem(line: string, assignee: string, title: string, checked: boolean): RegExpExecArray | null {
  const m = ITEM_LINE.exec(line);
  if (!m) return null;
  if (m[1] !== (checked ? "x" : " ")) return null;
  if (m[2].trim() !== assignee.trim() || m[3].trim() !== title.trim()) return null;
  return m;
}

/** The index of the item's line: its stored line when that still holds it, else the first match in the section. */
function findItemLine(
  lines: string[],
  assignee: string,
  title: string,
  checked: boolean,
  lineIndex: number,
): { index: number; match: RegExpExecArray } | null {
  if (Number.isInteger(lineIndex) && lineIndex >= 0 && lineIndex < lines.length) {
    const match = matchesItem(lines[lineIndex], assignee, title, checked);
    if (match) return { index: lineIndex, match };
  }
  for (const i of sectionLines(lines)) {
    const match = matchesItem(lines[i], assignee, title, checked);
    if (match) return { index: i, match };
  }
  return null;
}

/** Flips one item's mark; the summary unchanged when the item is not found. */
export function toggleActionItem(
  summary: string,
  assignee: string,
  title: string,
  checked: boolean,
  lineIndex: number,
): string {
  const lines = summary.split("\n");
  const found = findItemLine(lines, assignee, title, checked, lineIndex);
  if (!found) return summary;
  const [, , who, what] = found.match;
  lines[found.index] = `- [${checked ? " " : "x"}] **${who}** ${what}`;
  return lines.join("\n");
}

/** Removes one item with its detail lines; the summary unchanged when the item is not found. */
export function removeActionItem(
  summary: string,
  assignee: string,
  title: string,
  checked: boolean,
  lineIndex: number,
): string {
  const lines = summary.split("\n");
  const found = findItemLine(lines, assignee, title, checked, lineIndex);
  if (!found) return summary;
  let count = 1;
  while (found.index + count < lines.length && DETAIL.test(lines[found.index + count])) count++;
  lines.splice(found.index, count);
  return lines.join("\n");
}

const OPEN_ITEM = /^- \[ \]\s+\*\*(.+?)\*\*\s+(.+)$/;

/** Ticks every open item; the text unchanged and 0 when there was none. */
export function completeAllActionItems(summary: string): { text: string; count: number } {
  const lines = summary.split("\n");
  let count = 0;
  for (const i of sectionLines(lines)) {
    if (OPEN_ITEM.test(lines[i])) {
      lines[i] = `- [x]${lines[i].slice("- [ ]".length)}`;
      count++;
    }
  }
  return count === 0 ? { text: summary, count: 0 } : { text: lines.join("\n"), count };
}
