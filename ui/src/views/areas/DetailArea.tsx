// One meeting, opened from a list: the detail view wired to the window's
// lifecycle controller, which stores every change the view hands back.
import { MeetingDetail } from "../../detail/MeetingDetail";
import { ListArea } from "./ListArea";
import type { AreaProps } from "./context";

export function DetailArea({ area }: AreaProps) {
  const { ctl } = area;
  const meeting = area.meetings.find((m) => m.id === area.selectedMeetingId);
  if (!meeting) return <ListArea area={area} />;
  const rec = area.recording.state;
  return (
    <MeetingDetail
      meeting={meeting}
      folders={area.folders}
      area={area}
      onUpdate={(record) => ctl.onUpdate(record)}
      onUpdateNotes={(id, html) => ctl.onUpdateNotes(id, html)}
      onTranscriptEdited={(id) => ctl.onTranscriptEdited(id)}
      saveTranscript={(path, content) => ctl.saveTranscript(path, content)}
      onDelete={(id) => void ctl.deleteMeeting(id)}
      onRetry={(record) => void ctl.retryMeeting(record)}
      onRecoverAudio={(record) => ctl.recoverMeetingAudio(record)}
      onReprocess={(record, count) => void ctl.reprocessSpeakers(record, count ?? record.numSpeakers ?? 0)}
      onCancelProcessing={(id) => void ctl.cancelProcessing(id)}
      onCreateFolder={(name) => ctl.findOrCreateFolder(name)}
      recordingStartTime={rec.recording && rec.startedAt !== null ? rec.startedAt : undefined}
      onCapture={rec.recording ? () => area.recording.flow.takeScreenCapture() : undefined}
      projectMeetings={
        meeting.folderId ? area.meetings.filter((m) => m.folderId === meeting.folderId && m.id !== meeting.id) : undefined
      }
      doneMeetingsCount={area.meetings.filter((m) => m.status === "done").length}
    />
  );
}
