// Pure rules of the settings screen: the editable record and its dirty test,
// byte sizes, the default participants' chips, and the badges of registered
// voices.
import type { AppSettings } from "../api/lifecycle";

/** The part of the stored settings the screen edits and saves with its footer. */
export interface EditableSettings {
  slack_webhook_url: string;
  default_participants: string;
  audio_source: string;
  audio_retention_days: number;
}

export const DEFAULT_EDITABLE: EditableSettings = {
  slack_webhook_url: "",
  default_participants: "",
  audio_source: "system",
  audio_retention_days: 0,
};

/** The four keys out of a stored settings object; a missing or mistyped key takes its default. */
export function editableFrom(settings: AppSettings | null | undefined): EditableSettings {
  const s = settings ?? {};
  const text = (v: unknown, d: string) => (typeof v === "string" ? v : d);
  const days = s.audio_retention_days;
  return {
    slack_webhook_url: text(s.slack_webhook_url, DEFAULT_EDITABLE.slack_webhook_url),
    default_participants: text(s.default_participants, DEFAULT_EDITABLE.default_participants),
    audio_source: text(s.audio_source, DEFAULT_EDITABLE.audio_source),
    audio_retention_days:
      typeof days === "number" && Number.isFinite(days) && days >= 0 ? Math.floor(days) : DEFAULT_EDITABLE.audio_retention_days,
  };
}

/** Dirty while the record's JSON text differs from the last loaded or saved copy. */
export function isDirty(record: EditableSettings, saved: EditableSettings): boolean {
  return JSON.stringify(record) !== JSON.stringify(saved);
}

const KIB = 1024;

export function formatBytes(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < KIB ** 2) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < KIB ** 3) return `${(bytes / KIB ** 2).toFixed(1)} MB`;
  return `${(bytes / KIB ** 3).toFixed(2)} GB`;
}

/** The stored participants text as chips: split at "," and "、", trimmed, empties dropped. */
export function participantChips(text: string): string[] {
  return text
    .split(/[,、]/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

export function joinParticipantChips(chips: string[]): string {
  return chips.join("、");
}

/** The chips with one more name; unchanged for an empty or already present name. */
export function addParticipantChip(chips: string[], name: string): string[] {
  const trimmed = name.trim();
  if (trimmed === "" || chips.includes(trimmed)) return chips;
  return [...chips, trimmed];
}

export interface SpeakerProfileInfo {
  name: string;
  count: number;
  updatedAt: string;
  dim: number;
  minInternalSimilarity?: number | null;
}

/** The most frequent non-zero voiceprint size (the smallest on a tie); null when no row has one. */
export function commonDim(profiles: Pick<SpeakerProfileInfo, "dim">[]): number | null {
  const counts = new Map<number, number>();
  for (const p of profiles) if (typeof p.dim === "number" && p.dim > 0) counts.set(p.dim, (counts.get(p.dim) ?? 0) + 1);
  let best: number | null = null;
  let bestCount = 0;
  for (const [dim, n] of counts) {
    if (n > bestCount || (n === bestCount && best !== null && dim < best)) {
      best = dim;
      bestCount = n;
    }
  }
  return best;
}

export type SpeakerBadge = "reenroll" | "check" | null;

export function speakerBadge(profile: SpeakerProfileInfo, common: number | null): SpeakerBadge {
  if (common !== null && profile.dim > 0 && profile.dim !== common) return "reenroll";
  const sim = profile.minInternalSimilarity;
  if (typeof sim === "number" && sim < 0.5) return "check";
  return null;
}

/** The names that contain the trimmed filter text, ignoring case. */
export function filterProfiles<T extends { name: string }>(profiles: T[], filter: string): T[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return profiles;
  return profiles.filter((p) => p.name.toLowerCase().includes(needle));
}
