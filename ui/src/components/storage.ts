// What a page remembers. The first-run and what's-new marks and the one-time
// hints ("marks") are kept by the backend in the data folder: in browser mode
// the page's origin, and with it the origin's own storage, changes on every
// start. Everything else stays in the origin's storage, which may be missing
// or refuse access (a private window, a full quota): every caller decides
// what a failure means for it.
import { invoke } from "../shell";

export const MARK_KEYS: readonly string[] = [
  "quellon_onboarded",
  "quellon_seen_version",
  "quellon_dictation_intro_seen",
  "quellon_auto_title_edits",
  "quellon_auto_title_hint_shown",
  "quellon_finishing_dismissed",
  "quellon_finishing_off",
  "quellon_signin_invite_seen",
  "quellon_dict_suggest_dismissed",
  "quellon_dict_banner_snooze",
];

const isMark = (key: string) => MARK_KEYS.includes(key);

// Null until the backend's marks are read; until then (and when they cannot
// be read) marks fall back to the origin's storage.
let marks: Map<string, string> | null = null;
let writes: Promise<unknown> = Promise.resolve();

/**
 * Reads the backend's marks once, before the page renders. Marks an older
 * version left in the origin's storage are carried over once.
 */
export async function loadMarks(): Promise<void> {
  let stored: unknown;
  try {
    stored = await invoke("get_ui_marks");
  } catch (err) {
    // Not an error for the page: it keeps its marks in its own storage then.
    console.warn("get_ui_marks failed; marks stay in the page's storage:", err);
    return;
  }
  const next = new Map<string, string>();
  if (stored !== null && typeof stored === "object") {
    for (const [key, value] of Object.entries(stored as Record<string, unknown>))
      if (isMark(key) && typeof value === "string") next.set(key, value);
  }
  marks = next;
  for (const key of MARK_KEYS) {
    if (next.has(key)) continue;
    let old: string | null = null;
    try {
      old = window.localStorage.getItem(key);
    } catch {
      old = null;
    }
    if (old !== null) writeKey(key, old);
  }
}

/** Forgets the loaded marks (tests). */
export function resetMarks(): void {
  marks = null;
}

/** The stored text, null when absent; throws when storage cannot be read. */
export function readKey(key: string): string | null {
  if (marks !== null && isMark(key)) return marks.get(key) ?? null;
  return window.localStorage.getItem(key);
}

/** Stores the text; a failure is ignored (the answer is then asked again next time). */
export function writeKey(key: string, value: string): void {
  if (marks !== null && isMark(key)) {
    marks.set(key, value);
    // One after another, so the file ends with the last value given.
    writes = writes
      .then(() => invoke("set_ui_mark", { key, value }))
      .catch((err) => console.error("set_ui_mark failed:", err));
    return;
  }
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing else to do: the question comes back once more.
  }
}
