// Modal dialogs keep the keyboard: Tab and Shift+Tab go round the dialog's
// own controls instead of reaching the window behind it, and Escape answers
// the dialog's cancel where it has one. Dialogs stack; only the one opened
// last listens. The listener sits on the document, so a Tab pressed while
// nothing inside has the focus yet is caught too, and a control inside that
// already handled Escape (a drop-down closing itself) is left alone.
// On opening, a dialog takes the focus itself (see openingFocus), so Enter and
// Escape reach it without a click first.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { isComposing } from "./ime";

const TABBABLE = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled):not([type=hidden])",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[contenteditable=true]",
  "[tabindex]",
].join(",");

/** The controls Tab reaches inside `root`, in document order (not every engine answers a selector list in it). */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE))
    .filter((el) => el.tabIndex >= 0 && !el.closest("[hidden], [inert]"))
    .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

const FIELD = [
  "input:not([type=hidden]):not([type=button]):not([type=submit]):not([type=reset]):not([type=checkbox]):not([type=radio])",
  "select",
  "textarea",
  "[contenteditable=true]",
].join(",");

/**
 * Where the focus goes when a dialog opens: its first field, otherwise its
 * first button that does not destroy anything (a destructive one carries
 * `data-destructive`), so Enter never deletes by accident. Null when it has
 * neither.
 */
export function openingFocus(root: HTMLElement): HTMLElement | null {
  const stops = tabbables(root);
  return (
    stops.find((el) => el.matches(FIELD)) ??
    stops.find((el) => el.tagName === "BUTTON" && !el.hasAttribute("data-destructive")) ??
    null
  );
}

/** Where Tab (or Shift+Tab) goes from `at`: round the list, into it from outside. */
export function nextTabStop(count: number, at: number, backwards: boolean): number {
  if (at < 0) return backwards ? count - 1 : 0;
  return backwards ? (at - 1 + count) % count : (at + 1) % count;
}

interface Trap {
  root: RefObject<HTMLElement | null>;
  escape: RefObject<(() => void) | undefined>;
}

const open: Trap[] = [];

function onKeyDown(e: KeyboardEvent) {
  const trap = open[open.length - 1];
  const root = trap?.root.current;
  if (!root || isComposing(e)) return;
  if (e.key === "Escape") {
    const escape = trap.escape.current;
    if (!escape || e.defaultPrevented) return;
    e.preventDefault();
    escape();
  } else if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
    e.preventDefault();
    const stops = tabbables(root);
    if (stops.length === 0) return;
    const at = stops.indexOf(document.activeElement as HTMLElement);
    stops[nextTabStop(stops.length, at, e.shiftKey)].focus();
  }
}

/**
 * Keeps the keyboard inside `root` while `active`; Escape calls `onEscape`
 * when given (dialogs without a cancel pass none). When it becomes active and
 * the dialog has not already put the focus somewhere inside (a control of its
 * own choosing), the focus moves to its opening control; `focusOnOpen` false
 * leaves that to the dialog, which focuses its own control later.
 */
export function useFocusTrap(
  root: RefObject<HTMLElement | null>,
  onEscape?: () => void,
  active = true,
  focusOnOpen = true,
): void {
  const escape = useRef(onEscape);
  useLayoutEffect(() => {
    escape.current = onEscape;
  });
  useEffect(() => {
    if (!active) return;
    const trap: Trap = { root, escape };
    if (open.length === 0) document.addEventListener("keydown", onKeyDown);
    open.push(trap);
    const el = root.current;
    if (focusOnOpen && el && !el.contains(document.activeElement)) openingFocus(el)?.focus();
    return () => {
      open.splice(open.indexOf(trap), 1);
      if (open.length === 0) document.removeEventListener("keydown", onKeyDown);
    };
  }, [root, active]);
}
