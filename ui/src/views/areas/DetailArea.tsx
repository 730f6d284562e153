// One meeting, opened from a list: the detail view wired to the window's
// lifecycle controller, which stores every change the view hands back.
import { useEffect, useState } from "react";
import { MeetingDetail } from "../../detail/MeetingDetail";
import { exportMeetingToNotion, notionStatus, NOTION_UPDATED_EVENT } from "../../integrations/notion";
import { useSearchJumpFor } from "../../lists/searchJump";
import { ListArea } from "./ListArea";
import type { AreaContext, AreaProps } from "../../lifecycle/areaContext";

/** Whether a Notion connection exists: asked once the account is known, again when it changes or is announced. */
function useNotionConnected(area: AreaContext): boolean {
  const [connected, setConnected] = useState(false);
  const uid = area.account.user?.uid ?? null;
  const ready = area.account.ready;
  useEffect(() => {
    if (!ready) return;
    let live = true;
    const ask = (force: boolean) =>
      notionStatus(force).then(
        (status) => live && setConnected(status?.connected === true),
        () => live && setConnected(false),
      );
    void ask(false);
    const onUpdated = () => void ask(true);
    window.addEventListener(NOTION_UPDATED_EVENT, onUpdated);
    return () => {
      live = false;
      window.removeEventListener(NOTION_UPDATED_EVENT, onUpdated);
    };
  }, [ready, uid]);
  return connected;
}

export function DetailArea({ area }: AreaProps) {
  const { ctl } = area;
  const notionConnected = useNotionConnected(area);
  const jump = useSearchJumpFor(area.selectedMeetingId);
  const meeting = area.meetings.find((m) => m.id === area.selectedMeetingId);
  if (!meeting) return <ListArea area={area} />;
  const rec = area.recording.state;
  return (
    <MeetingDetail
      meeting={meeting}
      folders={area.folders}
      ctl={ctl}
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
      onExportNotion={
        notionConnected
          ? async (record) => {
              const url = await exportMeetingToNotion(ctl.find(record.id) ?? record, area.folders);
              ctl.footprint("notion_exported", { auto: false });
              return url;
            }
          : undefined
      }
      recordingStartTime={rec.recording && rec.startedAt !== null ? rec.startedAt : undefined}
      onCapture={rec.recording ? () => area.recording.flow.takeScreenCapture() : undefined}
      projectMeetings={
        meeting.folderId ? area.meetings.filter((m) => m.folderId === meeting.folderId && m.id !== meeting.id) : undefined
      }
      searchJumpTarget={jump.target}
      onSearchJumpHandled={jump.handled}
      doneMeetingsCount={area.meetings.filter((m) => m.status === "done").length}
    />
  );
}
