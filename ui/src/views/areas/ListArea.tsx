// The home view and a project's view: the meetings, newest first.
import { MeetingList } from "../MeetingList";
import type { AreaProps } from "./context";

export function ListArea({ area }: AreaProps) {
  const shown = area.selectedFolderId ? area.meetings.filter((m) => m.folderId === area.selectedFolderId) : area.meetings;
  return <MeetingList meetings={shown} selectedId={area.selectedMeetingId} onSelect={area.selectMeeting} />;
}
