// The home view (all meetings by day, with search) and a project's view.
import { useMemo } from "react";
import { ProjectView } from "../../lists/ProjectView";
import type { SearchJump } from "../../lists/SearchResults";
import { setSearchJump } from "../../lists/searchJump";
import { MeetingList } from "../../lists/MeetingList";
import type { AreaProps } from "../../lifecycle/areaContext";

export function ListArea({ area }: AreaProps) {
  // The detail scrolls to the hit a meeting was opened from.
  const open = (id: string, jump?: SearchJump) => {
    setSearchJump(id, jump);
    area.selectMeeting(id);
  };
  const folder = area.selectedFolderId ? area.folders.find((f) => f.id === area.selectedFolderId) : undefined;
  const folderMeetings = useMemo(
    () => (folder ? area.meetings.filter((m) => m.folderId === folder.id) : []),
    [area.meetings, folder],
  );
  if (folder) {
    return (
      <ProjectView
        key={folder.id}
        folder={folder}
        meetings={folderMeetings}
        selectedMeetingId={area.selectedMeetingId}
        recording={area.recording.state.recording}
        startingRecording={area.recording.state.starting}
        onSelectMeeting={open}
        onBack={() => area.selectFolder(null)}
        onRenameFolder={(id, name) => area.ctl.renameFolder(id, name)}
        onRecord={(folderId) => area.openSourceChoice(folderId)}
        onUpdateMeeting={(m) => area.ctl.onUpdate(m)}
      />
    );
  }
  return (
    <MeetingList
      meetings={area.meetings}
      folders={area.folders}
      selectedMeetingId={area.selectedMeetingId}
      onSelectMeeting={open}
      onMoveMeetingToFolder={(meetingId, folderId) => area.ctl.moveMeetingToFolder(meetingId, folderId)}
      notices={area.loadNotices}
      onCloseNotice={area.closeLoadNotice}
    />
  );
}
