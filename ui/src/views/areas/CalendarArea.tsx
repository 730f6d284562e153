// The calendar view of the main area.
import { CalendarView } from "../../calendar/CalendarView";
import type { AreaProps } from "../../lifecycle/areaContext";

export function CalendarArea({ area }: AreaProps) {
  return <CalendarView meetings={area.meetings} onSelectMeeting={(id) => area.selectMeeting(id)} />;
}
