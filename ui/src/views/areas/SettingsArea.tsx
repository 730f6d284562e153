// The settings view of the main area. The window keeps one update installer
// for as long as the page lives, so an update that waits for a recording to
// end keeps waiting after the settings screen is left.
import { useRef } from "react";
import { splitOwnNames } from "../../lifecycle/rules";
import { SettingsScreen } from "../../settings/SettingsScreen";
import { createUpdateInstaller, type InstallerDeps } from "../../settings/updateInstaller";
import { invoke, relaunch } from "../../shell";
import type { AreaContext, AreaProps } from "./context";

let current: AreaContext | null = null;

const installerDeps: InstallerDeps = {
  isRecording: () => current?.recording.flow.state.recording === true,
  isProcessing: () => current?.ctl.isProcessingBusy() === true,
  recordAppEvent: (kind, detail) => current?.ctl.footprint(kind, detail),
  relaunchApp: () => invoke("relaunch_app"),
  restartProcess: () => relaunch(),
  sleep: (ms) => (current ? current.ctl.deps.sleep(ms) : new Promise((r) => setTimeout(r, ms))),
};

const windowInstaller = createUpdateInstaller(installerDeps);

export function SettingsArea({ area }: AreaProps) {
  current = area;
  const areaRef = useRef(area);
  areaRef.current = area;
  return (
    <SettingsScreen
      onBack={() => areaRef.current.setView("home")}
      onCompleteAllTasks={() => areaRef.current.ctl.completeAllTasks()}
      installUpdate={windowInstaller.install}
      installerPhase={windowInstaller.phase}
      onSaved={(record) => areaRef.current.setOwnNames(splitOwnNames(record.default_participants))}
    />
  );
}
