// The settings view of the main area. The window's update installer (bound
// by the main window) outlives the screen, so an update that waits for a
// recording to end keeps waiting after the settings are left.
import { useRef } from "react";
import { splitOwnNames } from "../../lifecycle/rules";
import { SettingsScreen } from "../../settings/SettingsScreen";
import { windowInstaller } from "../../settings/windowInstaller";
import type { AreaProps } from "../../lifecycle/areaContext";

export function SettingsArea({ area }: AreaProps) {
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
