// How speaker names are compared (honorifics and hiragana/katakana ignored)
// and how names carry over to the new labels when a meeting's speakers are
// separated again.
import { isSpeakerLabel, trimWhiteSpace } from "./speakerLabel";
import type { ParticipantData } from "./types";

const HONORIFIC = /(さん|くん|君|ちゃん|さま|様|氏|先生|会長|社長|サン|クン|チャン|サマ)$/u;

export function normalizePersonName(name: string): string {
  let text = trimWhiteSpace(name).replace(HONORIFIC, "");
  text = Array.from(text, (ch) => {
    const c = ch.codePointAt(0)!;
    return c >= 0x3041 && c <= 0x3096 ? String.fromCodePoint(c + 0x60) : ch;
  }).join("");
  return text.replace(HONORIFIC, "").toLowerCase();
}

export function sameNormalizedName(a: string, b: string): boolean {
  const na = normalizePersonName(a);
  return na !== "" && na === normalizePersonName(b);
}

/** A name that, trimmed, is not empty and not a speaker label. */
export function isPersonName(name: string | undefined | null): boolean {
  const t = trimWhiteSpace(name ?? "");
  return t !== "" && !isSpeakerLabel(t);
}

type LabelMap = Record<string, string>;

const named = (previous: readonly ParticipantData[]) => previous.filter((p) => isPersonName(p.name));

/** New label → name carried from the previous run; ambiguous carries are dropped. */
export function carryOverNames(previous: readonly ParticipantData[], labelMap: LabelMap): LabelMap {
  const people = named(previous);
  const counts = new Map<string, number>();
  for (const p of people) {
    const n = normalizePersonName(p.name);
    counts.set(n, (counts.get(n) ?? 0) + 1);
  }
  const carried: LabelMap = {};
  const clashed = new Set<string>();
  for (const p of people) {
    const label = labelMap[p.originalName ?? ""];
    if (!label) continue;
    if ((counts.get(normalizePersonName(p.name)) ?? 0) > 1) continue;
    const name = trimWhiteSpace(p.name);
    if (clashed.has(label)) continue;
    if (label in carried && carried[label] !== name) {
      delete carried[label];
      clashed.add(label);
      continue;
    }
    carried[label] = name;
  }
  return carried;
}

/** New labels of named previous speakers that got no carried name (each once). */
export function blockedCarryLabels(previous: readonly ParticipantData[], labelMap: LabelMap): string[] {
  const carried = carryOverNames(previous, labelMap);
  const blocked: string[] = [];
  for (const p of named(previous)) {
    const label = labelMap[p.originalName ?? ""];
    if (!label || label in carried || blocked.includes(label)) continue;
    blocked.push(label);
  }
  return blocked;
}

/** The suggestions minus blocked labels and names carried elsewhere, with the carried names laid over. */
export function mergeSuggestedNames(suggested: LabelMap, carried: LabelMap, blocked: readonly string[]): LabelMap {
  const out: LabelMap = {};
  for (const [label, name] of Object.entries(suggested)) {
    if (blocked.includes(label)) continue;
    const takenElsewhere = Object.entries(carried).some(
      ([other, c]) => other !== label && (c === name || sameNormalizedName(c, name)),
    );
    if (takenElsewhere) continue;
    out[label] = name;
  }
  return { ...out, ...carried };
}
