// The tasks view of the main area.
import type { AreaProps } from "./context";

export function TasksArea(_props: AreaProps) {
  return null;
}
