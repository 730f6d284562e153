// Local storage that may be missing or refuse access (a private window, a
// full quota): every caller decides what a failure means for it.

/** The stored text, null when absent; throws when storage cannot be read. */
export function readKey(key: string): string | null {
  return window.localStorage.getItem(key);
}

/** Stores the text; a failure is ignored (the answer is then asked again next time). */
export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing else to do: the question comes back once more.
  }
}
