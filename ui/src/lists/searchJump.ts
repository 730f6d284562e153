// The search hit a meeting was opened from, handed from the lists to the
// meeting detail, which scrolls to the line and then reports it handled.
// One per window: opening a meeting without a hit clears it.
import { useSyncExternalStore } from "react";
import type { SearchJump } from "./SearchResults";

interface PendingJump {
  meetingId: string;
  jump: SearchJump;
}

let pending: PendingJump | null = null;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((l) => l());

/** Notes the hit a meeting is being opened from (null: opened without one). */
export function setSearchJump(meetingId: string, jump: SearchJump | null | undefined): void {
  const next = jump ? { meetingId, jump } : null;
  if (pending === next || (!pending && !next)) return;
  pending = next;
  changed();
}

/** The hit the given meeting was opened from, and the call that drops it once scrolled to. */
export function useSearchJumpFor(meetingId: string | null): { target: SearchJump | null; handled: () => void } {
  const current = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => pending,
  );
  const target = current && current.meetingId === meetingId ? current.jump : null;
  return {
    target,
    handled: () => {
      if (pending && pending.meetingId === meetingId) {
        pending = null;
        changed();
      }
    },
  };
}
