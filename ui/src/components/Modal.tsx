// A modal over the whole window: a fading backdrop marked as a full-window
// overlay (the dictation announcement waits while one is present) and a
// card that is accessible as a dialog titled by its heading.
import type { ReactNode, KeyboardEvent } from "react";
import "./dialogs.css";

export interface ModalProps {
  labelledBy: string;
  className?: string;
  children: ReactNode;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
}

export function Modal({ labelledBy, className = "", children, onKeyDown }: ModalProps) {
  return (
    <div className="modal-backdrop animate-notice-backdrop titlebar-no-drag" data-modal-overlay="">
      <div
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
