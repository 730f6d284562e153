// A modal over the whole window: a fading backdrop marked as a full-window
// overlay (the dictation announcement waits while one is present) and a
// card that is accessible as a dialog titled by its heading. The card keeps
// the keyboard and takes the focus when it opens; Escape calls `onEscape`
// when the dialog has a cancel, and with `dismissOnBackdrop` a click beside
// the card does too (the light dialogs of the settings and the panels).
import { useRef, type ReactNode, type KeyboardEvent } from "react";
import { useFocusTrap } from "./focusTrap";
import "./dialogs.css";

export interface ModalProps {
  labelledBy: string;
  className?: string;
  children: ReactNode;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
  /** The dialog's cancel; absent while the dialog must stay. */
  onEscape?: () => void;
  /** A click on the backdrop answers like Escape. */
  dismissOnBackdrop?: boolean;
  /** False for a dialog that focuses its own control a moment after opening. */
  focusOnOpen?: boolean;
}

export function Modal({
  labelledBy,
  className = "",
  children,
  onKeyDown,
  onEscape,
  dismissOnBackdrop = false,
  focusOnOpen = true,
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
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
