// The main window's side of iCloud: recordings from the phone and the
// write-back of their results, and what the sidebar shows of it.
import type { AreaContext } from "../views/areas/context";

export interface ICloudView {
  /** Present while iCloud sync is on: fetches the phone's newest recordings. */
  onRefresh?: () => void;
  syncing: boolean;
}

export function useICloud(_area: AreaContext): ICloudView {
  return { syncing: false };
}
