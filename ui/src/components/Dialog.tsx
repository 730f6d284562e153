// A modal dialog that keeps the keyboard and closes on a click outside; the
// settings screen, the integrations and the sharing panels all open one.
import { useRef, type ReactNode } from "react";
import { useFocusTrap } from "./focusTrap";
import "./dialogs.css";

export interface DialogProps {
  labelledBy: string;
  /** Called for a click on the backdrop; absent while the dialog must stay. */
  onDismiss?: () => void;
  className?: string;
  children: ReactNode;
}

export function Dialog({ labelledBy, onDismiss, className = "", children }: DialogProps) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onDismiss);
  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss?.();
      }}
    >
      <div
        ref={card}
        className={`modal-card animate-card-in ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
      >
        {children}
      </div>
    </div>
  );
}
