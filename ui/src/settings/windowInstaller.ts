// The window's one update installer, shared by the update question at start
// and the settings screen's check. Whoever owns the window's recording and
// processing binds them; until then nothing counts as busy.
import { invoke, relaunch } from "../shell";
import { createUpdateInstaller } from "./updateInstaller";

export interface InstallerBinding {
  isRecording: () => boolean;
  isProcessing: () => boolean;
  footprint: (kind: string, detail: Record<string, unknown>) => void;
  sleep?: (ms: number) => Promise<void>;
  onRestarting?: () => void;
}

let binding: InstallerBinding | null = null;

export function bindUpdateInstaller(next: InstallerBinding): void {
  binding = next;
}

export const windowInstaller = createUpdateInstaller({
  isRecording: () => binding?.isRecording() === true,
  isProcessing: () => binding?.isProcessing() === true,
  recordAppEvent: (kind, detail) => binding?.footprint(kind, detail),
  relaunchApp: () => invoke("relaunch_app"),
  restartProcess: () => relaunch(),
  sleep: (ms) => (binding?.sleep ? binding.sleep(ms) : new Promise((r) => setTimeout(r, ms))),
  onRestarting: () => binding?.onRestarting?.(),
});
