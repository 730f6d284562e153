// The main window's server sync: started once the account is known, and what
// the sidebar shows of it.
import type { AreaContext } from "../views/areas/context";

export interface ServerSyncView {
  /** The push's progress while meetings are being saved to the account. */
  backupProgress: { done: number; total: number } | null;
}

export function useServerSync(_area: AreaContext): ServerSyncView {
  return { backupProgress: null };
}
