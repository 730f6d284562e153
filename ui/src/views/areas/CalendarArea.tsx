// The calendar view of the main area.
import type { AreaProps } from "./context";

export function CalendarArea(_props: AreaProps) {
  return null;
}
