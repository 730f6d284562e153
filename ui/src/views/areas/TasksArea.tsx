// The tasks view of the main area.
import { TasksView } from "../../tasks/TasksView";
import type { AreaProps } from "../../lifecycle/areaContext";

export function TasksArea({ area }: AreaProps) {
  return (
    <TasksView
      meetings={area.meetings}
      folders={area.folders}
      selfNames={area.ownNames}
      selectedMeetingId={area.selectedMeetingId}
      onSelectMeeting={(id) => area.selectMeeting(id)}
      onUpdateMeeting={(m) => area.ctl.onUpdate(m)}
    />
  );
}
