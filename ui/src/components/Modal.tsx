// A modal over the whole window: a fading backdrop marked as a full-window
// overlay (the dictation announcement waits while one is present) and a
// card that is accessible as a dialog titled by its heading. The card keeps
// the keyboard; Escape calls `onEscape` when the dialog has a cancel.
import { useRef, type ReactNode, type KeyboardEvent } from "react";
import { useFocusTrap } from "./focusTrap";
import "./dialogs.css";

export interface ModalProps {
  labelledBy: string;
  className?: string;
  children: ReactNode;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
  onEscape?: () => void;
}

export function Modal({ labelledBy, className = "", children, onKeyDown, onEscape }: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onEscape);
  return (
    <div className="modal-backdrop animate-notice-backdrop titlebar-no-drag" data-modal-overlay="">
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
