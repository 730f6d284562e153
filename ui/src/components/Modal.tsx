// A modal over the whole window: a fading backdrop marked as a full-window
// overlay (the dictation announcement waits while one is present) and a
// card that is accessible as a dialog titled by its heading (or named by a
// label where no heading says what it is). The card keeps the keyboard and
// takes the focus when it opens; Escape calls `onEscape` when the dialog has
// a cancel, and with `dismissOnBackdrop` a click beside the card does too
// (the light dialogs of the settings and the panels).
import { useRef, type ReactNode, type KeyboardEvent } from "react";
import { useFocusTrap } from "./focusTrap";
import "./dialogs.css";

/** Marks the card carries for styles and the browser suite (`data-testid`, a state). */
type CardData = { [name: `data-${string}`]: string | undefined };

/** The dialog's accessible name: the heading inside it that names it, or a text where none does. */
type ModalName = { labelledBy: string; label?: never } | { label: string; labelledBy?: never };

export type ModalProps = ModalName &
  CardData & {
    className?: string;
    children: ReactNode;
    onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
    /** The dialog's cancel; absent while the dialog must stay. */
    onEscape?: () => void;
    /** A click on the backdrop answers like Escape. */
    dismissOnBackdrop?: boolean;
    /** False for a dialog that focuses its own control a moment after opening. */
    focusOnOpen?: boolean;
  };

export function Modal({
  labelledBy,
  label,
  className = "",
  children,
  onKeyDown,
  onEscape,
  dismissOnBackdrop = false,
  focusOnOpen = true,
  ...data
}: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onEscape, true, focusOnOpen);
  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => {
        if (dismissOnBackdrop && e.target === e.currentTarget) onEscape?.();
      }}
    >
      <div
        ref={card}
        className={`modal-card animate-card-in ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={label}
        onKeyDown={onKeyDown}
        {...data}
      >
        {children}
      </div>
    </div>
  );
}
