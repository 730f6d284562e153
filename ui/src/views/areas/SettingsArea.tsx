// The settings view of the main area.
import type { AreaProps } from "./context";

export function SettingsArea(_props: AreaProps) {
  return null;
}
