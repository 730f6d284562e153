// The finishing card's remembered choices and step rules, and the time text
// of screen captures. Storage failures read as the defaults.
import { readKey, writeKey } from "../components/storage";
import type { MeetingCapture } from "../rules/types";

export const DISMISSED_KEY = "quellon_finishing_dismissed";
export const OFF_KEY = "quellon_finishing_off";
const DISMISSED_KEEP = 300;

export type StepId = "names" | "dict" | "promise";
export const STEP_ORDER: readonly StepId[] = ["names", "dict", "promise"];

export function readDismissed(): string[] {
  try {
    const list: unknown = JSON.parse(readKey(DISMISSED_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function addDismissed(meetingId: string): void {
  const list = readDismissed().filter((id) => id !== meetingId);
  list.push(meetingId);
  writeKey(DISMISSED_KEY, JSON.stringify(list.slice(-DISMISSED_KEEP)));
}

export function isSwitchedOff(): boolean {
  try {
    return readKey(OFF_KEY) === "1";
  } catch {
    return false;
  }
}

export function switchOff(): void {
  writeKey(OFF_KEY, "1");
}

export interface StepFacts {
  unnamedCount: number;
  /** null while unknown or when the dictionary could not be read. */
  dictionaryEmpty: boolean | null;
  actionCount: number;
  anyActionChecked: boolean;
  doneMeetingsCount: number;
}

/** The steps to offer, in their fixed order. */
export function presentSteps(f: StepFacts): StepId[] {
  const out: StepId[] = [];
  if (f.unnamedCount > 0) out.push("names");
  if (f.dictionaryEmpty === true) out.push("dict");
  if (f.actionCount > 0 && !f.anyActionChecked && f.doneMeetingsCount <= 5) out.push("promise");
  return out;
}

export function dictionaryIsEmpty(d: { terms?: Record<string, unknown>; people?: Record<string, unknown> } | null): boolean {
  return Object.keys(d?.terms ?? {}).length + Object.keys(d?.people ?? {}).length === 0;
}

const two = (n: number) => String(n).padStart(2, "0");

/** "mm:ss", or "h:mm:ss" from one hour on; negative times read as 0. */
export function captureTimeText(elapsedSec: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(elapsedSec) ? elapsedSec : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function byElapsed(captures: readonly MeetingCapture[]): MeetingCapture[] {
  return [...captures].sort((a, b) => a.elapsedSec - b.elapsedSec);
}
