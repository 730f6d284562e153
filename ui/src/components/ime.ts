import type { KeyboardEvent as ReactKeyboardEvent } from "react";

/**
 * True for a key event that belongs to an input-method composition: Enter,
 * Escape and the separators must not act while the user is still choosing
 * kanji.
 */
export function isComposing(event: ReactKeyboardEvent | KeyboardEvent): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing === true || native.keyCode === 229 || event.keyCode === 229;
}
