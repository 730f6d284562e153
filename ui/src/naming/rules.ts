// The pure rules of naming speakers: which other speaker already carries a
// name, which lines a speaker said, what the popover offers, and how a
// summary follows a renamed speaker. Name comparison and the carry-over
// after re-processing live with the lifecycle rules and are shared from there.
import { isSpeakerLabel, trimWhiteSpace } from "../rules/speakerLabel";
import { isPersonName, normalizePersonName } from "../rules/speakerNaming";
import type { ParticipantData } from "../rules/types";

export {
  blockedCarryLabels,
  carryOverNames,
  isPersonName,
  mergeSuggestedNames,
  normalizePersonName,
  sameNormalizedName,
} from "../rules/speakerNaming";

/**
 * Another speaker of the meeting that already has the chosen person's name
 * (exactly or after normalisation). Speakers that merely share the chosen
 * speaker's current name are left out: naming renames them together anyway.
 */
export function findNameCollision(
  participants: readonly ParticipantData[],
  id: string,
  name: string,
): ParticipantData | null {
  const chosen = trimWhiteSpace(name);
  if (!isPersonName(chosen)) return null;
  const self = participants.find((p) => p.id === id);
  const current = trimWhiteSpace(self?.name ?? "");
  const wanted = normalizePersonName(chosen);
  for (const other of participants) {
    if (other.id === id || !isPersonName(other.name)) continue;
    const theirs = trimWhiteSpace(other.name);
    if (current !== "" && theirs === current) continue;
    if (theirs === chosen || (wanted !== "" && normalizePersonName(theirs) === wanted)) return other;
  }
  return null;
}

const codePoints = (text: string) => Array.from(text).length;

/**
 * Up to `n` things a speaker said, for recognising them without audio: the
 * longer lines spread over the meeting, or the longest short ones.
 */
export function pickSpokenLines(transcript: string, names: readonly string[], n: number, minLength = 12): string[] {
  const wanted = new Set(names.map(trimWhiteSpace).filter((x) => x !== ""));
  const texts: string[] = [];
  for (const line of transcript.split("\n")) {
    const colon = line.indexOf(":");
    if (colon < 0 || !wanted.has(trimWhiteSpace(line.slice(0, colon)))) continue;
    const text = line.slice(colon + 1).trim();
    if (text === "" || texts.includes(text)) continue;
    texts.push(text);
  }
  const long = texts.filter((t) => codePoints(t) >= minLength);
  if (long.length === 0) {
    return texts
      .map((t, i) => ({ t, i, len: codePoints(t) }))
      .sort((a, b) => b.len - a.len || a.i - b.i)
      .slice(0, n)
      .map((x) => x.t);
  }
  if (long.length <= n || n === 1) return long.slice(0, n);
  const out: string[] = [];
  for (let f = 0; f < n; f++) {
    const t = long[Math.floor((f * (long.length - 1)) / (n - 1))];
    if (!out.includes(t)) out.push(t);
  }
  return out;
}

/** The user's own name: the first of the default participants. */
export function selfNameOf(defaultParticipants: unknown): string {
  if (typeof defaultParticipants !== "string") return "";
  return (defaultParticipants.split(/[、,]/)[0] ?? "").trim();
}

export interface SpeakerProfileInfo {
  name: string;
  count: number;
  updatedAt?: string;
}

export interface NamedParticipant {
  name: string;
  count: number;
}

export interface CandidateName {
  name: string;
  count: number;
  updatedAt?: string;
  /** A registered speaker profile, or a name only seen in stored meetings. */
  source: "list" | "past";
}

/** Profiles newest first, then past names not already there under the same normalised name. */
export function candidateNames(
  profiles: readonly SpeakerProfileInfo[],
  past: readonly NamedParticipant[],
): CandidateName[] {
  const out: CandidateName[] = [...profiles]
    .sort((a, b) => {
      const x = a.updatedAt ?? "";
      const y = b.updatedAt ?? "";
      return x < y ? 1 : x > y ? -1 : 0;
    })
    .map((p) => ({ name: p.name, count: p.count, updatedAt: p.updatedAt, source: "list" as const }));
  const seen = new Set(out.map((c) => normalizePersonName(c.name)));
  for (const p of past) {
    const key = normalizePersonName(p.name);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ name: p.name, count: p.count, source: "past" });
  }
  return out;
}

/** Whether a candidate is offered for what the user has typed. */
export function candidateMatches(name: string, input: string): boolean {
  if (input === "") return true;
  if (normalizePersonName(name).includes(normalizePersonName(input))) return true;
  return name.toLowerCase().includes(input.toLowerCase());
}

/** The candidate whose normalised name equals the input when none equals it exactly. */
export function looseMatch(candidates: readonly CandidateName[], input: string): CandidateName | null {
  const typed = trimWhiteSpace(input);
  if (typed === "" || candidates.some((c) => c.name === typed)) return null;
  const key = normalizePersonName(typed);
  if (key === "") return null;
  return candidates.find((c) => normalizePersonName(c.name) === key) ?? null;
}

/** The old names whose transcript labels become the new name, without empties and repeats. */
export function labelsToRename(oldName: string, originalName: string, newName: string): string[] {
  const target = trimWhiteSpace(newName);
  const out: string[] = [];
  for (const n of [oldName, originalName]) {
    if (n === "" || trimWhiteSpace(n) === target || out.includes(n)) continue;
    out.push(n);
  }
  return out;
}

/** Participants minus the removed one and everyone sharing its name. */
export function removeParticipant(participants: readonly ParticipantData[], id: string): ParticipantData[] {
  const target = participants.find((p) => p.id === id);
  if (!target) return participants.filter((p) => p.id !== id);
  return participants.filter((p) => p.id !== id && p.name !== target.name);
}

/** Participants with a person's name given to one speaker and to those sharing its current name. */
export function applyName(participants: readonly ParticipantData[], id: string, name: string): ParticipantData[] {
  const current = participants.find((p) => p.id === id)?.name ?? "";
  return participants.map((p) => {
    if (p.id !== id && !(current !== "" && p.name === current)) return p;
    const { noName: _drop, ...rest } = p;
    return { ...rest, name };
  });
}

/** A speaker still to be named: not marked as nameless, and its name blank or a speaker label. */
function awaitsName(p: ParticipantData): boolean {
  return !p.noName && !isPersonName(p.name);
}

/** Unnamed speakers: each distinct label and each blank name among those still to be named. */
export function unnamedCount(participants: readonly ParticipantData[]): number {
  const labels = new Set<string>();
  let blank = 0;
  for (const p of participants) {
    if (!awaitsName(p)) continue;
    const name = p.name ?? "";
    if (isSpeakerLabel(name)) labels.add(name);
    else blank += 1;
  }
  return labels.size + blank;
}

/** The first of the speakers `unnamedCount` counts, or null when there is none. */
export function firstUnnamed(participants: readonly ParticipantData[]): ParticipantData | null {
  return participants.find(awaitsName) ?? null;
}

/** Participants with duplicates by exact name removed, the first kept. */
export function distinctByName(participants: readonly ParticipantData[]): ParticipantData[] {
  const seen = new Set<string>();
  return participants.filter((p) => {
    if (seen.has(p.name)) return false;
    seen.add(p.name);
    return true;
  });
}
