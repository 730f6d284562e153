// The right-hand view of one meeting. What it shows follows the meeting's
// status: the running recording with its memo, the processing steps, the
// pending and failed states, and for a finished meeting the action items, the
// summary with the transcript and the memo. It never writes meetings.json:
// every change goes back through its callbacks and the controller saves it.
import { useEffect, useState, type ReactNode } from "react";
import { saveSummary } from "../api/lifecycle";
import { ContinuityDigestButton } from "../lists/ContinuityDigestButton";
import { closePromise, continuityDigest, writeSummary } from "../lists/continuity";
import type { SpeakerNamingStore } from "../naming/ParticipantChips";
import { parseActionItems, toggleActionItem, type ActionItem } from "../rules/actionItems";
import { isAwaitingUserIphone } from "../rules/meetingRecords";
import type { FolderData, MeetingData, ParticipantData } from "../rules/types";
import { DetailHeader } from "./DetailHeader";
import { DoneBody } from "./DoneBody";
import { exportToNotion } from "./exportActions";
import { DeleteDialog, HeaderMenu, ReseparationPanel } from "./HeaderMenu";
import { distinctByName, initialSpeakerChoice, swapWithPreviousVersion } from "./rules";
import { ErrorPanel, Memo, ProcessingSteps, RecordingBar, STEP_OF, UploadBar } from "./StatusPanels";
import { useDetailTabs, useLineTimes, useRecordingFiles, useSearchJump, useTranscriptText } from "./useDetailState";
import "./detail.css";

export { SINGLE_SPEAKER_TEXT } from "./DetailHeader";
export { NOTION_FAILED_TEXT } from "./exportActions";
export { AUTO_TITLE_HINT } from "./TitleEditor";

export interface SearchJumpTarget {
  source: "summary" | "transcript";
  query: string;
  line: string;
}

export interface MeetingDetailProps {
  meeting: MeetingData;
  folders: FolderData[];
  onUpdate: (meeting: MeetingData) => void;
  onUpdateNotes: (meetingId: string, html: string) => void;
  onTranscriptEdited?: (meetingId: string) => void;
  onDelete: (meetingId: string) => void;
  onRetry?: (meeting: MeetingData) => void;
  onRecoverAudio?: (meeting: MeetingData) => Promise<unknown>;
  onReprocess?: (meeting: MeetingData, numSpeakers?: number) => void;
  onExportNotion?: (meeting: MeetingData) => Promise<string | null | undefined>;
  onCancelProcessing?: (meetingId: string) => void;
  recordingStartTime?: number;
  searchJumpTarget?: SearchJumpTarget | null;
  onSearchJumpHandled?: () => void;
  onCreateFolder?: (name: string) => FolderData | Promise<FolderData>;
  projectMeetings?: MeetingData[];
  onCapture?: () => Promise<unknown>;
  /** How many meetings are done; with it, the finishing card and the misrecognition banner stand above the minutes. */
  doneMeetingsCount?: number;
  /** Writes a transcript file (the controller queues writes to one file). */
  saveTranscript?: (path: string, content: string) => Promise<void>;
  /** The window's controller, through which the speaker chips store names; the chips show only with it. */
  ctl?: SpeakerNamingStore;
}


/** A fresh view for every meeting: nothing of the previous one is kept. */
export function MeetingDetail(props: MeetingDetailProps) {
  return <MeetingDetailView key={props.meeting.id} {...props} />;
}

function MeetingDetailView(props: MeetingDetailProps) {
  const { meeting: m, onUpdate, onReprocess, onRetry } = props;
  const status = m.status ?? "";
  const isDone = status === "done";

  // ---- participants, as the view last stored them ----
  const [participants, setParticipants] = useState<ParticipantData[]>(m.participants ?? []);
  const participantsKey = JSON.stringify(m.participants ?? []);
  useEffect(() => setParticipants(m.participants ?? []), [participantsKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const storeParticipants = (next: ParticipantData[]) => {
    setParticipants(next);
    onUpdate({ ...m, participants: next });
  };
  const onParticipantAdd = (label: string) => {
    if (participants.some((p) => p.originalName === label)) return;
    storeParticipants([...participants, { id: label, name: label, originalName: label }]);
  };
  const onParticipantMerge = (oldLabel: string) => {
    storeParticipants(participants.filter((p) => p.originalName !== oldLabel));
  };

  // ---- state read from the backend, and the tabs ----
  const files = useRecordingFiles(m.audioPath, status);
  const lineTimes = useLineTimes(m.transcriptPath);
  const tabs = useDetailTabs(m);
  const { transcript, setTranscript, reloadIfRead } = useTranscriptText(m, tabs.transcriptOpen || !m.summaryMarkdown);

  // ---- summary and action items ----
  const summary = m.summaryMarkdown ?? "";
  const parsed = parseActionItems(summary);
  const openCount = parsed.items.filter((i) => !i.checked).length;
  const writer = { onUpdateMeeting: onUpdate, saveSummary };
  const storeSummary = (text: string) => writeSummary(m, text, writer);
  const toggleItem = (item: ActionItem) => {
    const text = toggleActionItem(summary, item.assignee, item.title, item.checked, item.lineIndex);
    if (text !== summary) storeSummary(text);
  };

  // ---- header menu ----
  const canRediarize = isDone && !!m.audioPath && files.recordingExists && !!onReprocess;
  const [reseparating, setReseparating] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const swap = () => {
    onUpdate(swapWithPreviousVersion(m, participants, Date.now()));
    setTranscript(null);
  };
  const exportNotion = async () => {
    if (props.onExportNotion) await exportToNotion(m, props.onExportNotion);
  };

  const distinct = distinctByName(participants);
  const singleSpeaker = isDone && new Set(participants.map((p) => p.name)).size === 1 && canRediarize;
  const awaiting = isAwaitingUserIphone(m);
  const { recordingExists, spoolExists } = files;

  // Before the minutes exist the memo keeps its place in the body, so a change
  // of status never re-creates the editor under the user's typing.
  let before: ReactNode = null;
  let after: ReactNode = null;
  if (status === "recording") {
    before = (
      <>
        <RecordingBar startTime={props.recordingStartTime} onCapture={props.onCapture} />
        {m.folderId && props.projectMeetings ? (
          <div className="detail-continuity">
            <ContinuityDigestButton
              digest={continuityDigest(props.projectMeetings)}
              onClosePromise={(promise) => closePromise(props.projectMeetings ?? [], promise, writer)}
            />
          </div>
        ) : null}
      </>
    );
  } else if (status in STEP_OF) {
    after = (
      <>
        <ProcessingSteps current={STEP_OF[status]} />
        {status === "transcribing" ? <UploadBar meetingId={m.id} /> : null}
        {props.onCancelProcessing ? (
          <button type="button" className="btn btn--secondary detail-cancel" onClick={() => props.onCancelProcessing!(m.id)}>
            キャンセル
          </button>
        ) : null}
      </>
    );
  } else if (status === "pending") {
    after = (
      <section className="detail-panel">
        <h3 className="detail-panel__title">文字起こしを保留しています</h3>
        <p className="detail-panel__text">
          サーバーと通信できなかったため、処理を保留しています。接続が回復すると自動で文字起こしが始まります。録音は保存されています。
        </p>
        {onRetry && recordingExists ? (
          <button type="button" className="btn btn--primary" onClick={() => onRetry(m)}>
            今すぐ再試行
          </button>
        ) : null}
      </section>
    );
  } else if (status === "error") {
    after = (
      <ErrorPanel
        meeting={m}
        awaiting={awaiting}
        recordingExists={recordingExists}
        spoolExists={spoolExists}
        onRetry={onRetry}
        onRecoverAudio={props.onRecoverAudio}
        onRecovered={files.recovered}
      />
    );
  }

  const beforeMinutes = status === "recording" || status in STEP_OF || status === "pending" || status === "error";
  let body: ReactNode;
  if (beforeMinutes) {
    body = (
      <>
        {before}
        <Memo
          key="memo"
          meeting={m}
          onUpdateNotes={props.onUpdateNotes}
          placeholder={status === "recording" ? "会議中のメモを入力..." : undefined}
        />
        {after}
      </>
    );
  } else {
    body = (
      <DoneBody
        meeting={m}
        participants={participants}
        tabs={tabs}
        actions={{ items: parsed.items, openCount, rest: parsed.rest, toggle: toggleItem, storeSummary }}
        transcript={{
          text: transcript,
          setText: setTranscript,
          lineTimes,
          save: props.saveTranscript,
          onSaved: () => props.onTranscriptEdited?.(m.id),
          onParticipantAdd,
          onParticipantMerge,
        }}
        guide={
          props.recordingStartTime === undefined && props.doneMeetingsCount !== undefined
            ? { doneMeetingsCount: props.doneMeetingsCount, onDictionaryChanged: reloadIfRead }
            : undefined
        }
        onRetry={onRetry}
        onReprocess={onReprocess}
        onUpdateNotes={props.onUpdateNotes}
      />
    );
  }

  useSearchJump(props.searchJumpTarget, props.onSearchJumpHandled, transcript, tabs.showTab, tabs.openTranscript, tabs.bodyRef);

  return (
    <div className="meeting-detail" data-meeting-id={m.id} data-status={status}>
      <DetailHeader
        meeting={m}
        folders={props.folders}
        onUpdate={onUpdate}
        onCreateFolder={props.onCreateFolder}
        ctl={props.ctl}
        hasParticipants={distinct.length > 0}
        singleSpeaker={singleSpeaker}
        menu={
          status !== "recording" ? (
            <HeaderMenu
              entries={[
                canRediarize ? { label: "話者を分け直す…", act: () => setReseparating(true) } : null,
                isDone && m.previousVersion ? { label: "前の分け方に戻す", act: swap } : null,
                isDone && m.transcribedLocally && onReprocess ? { label: "オンラインで再処理", act: () => onReprocess(m) } : null,
                isDone && props.onExportNotion && summary.trim() !== ""
                  ? { label: "Notion に書き出す", act: () => void exportNotion() }
                  : null,
              ]}
              onDelete={() => setDeleting(true)}
            />
          ) : null
        }
        panel={
          reseparating && canRediarize ? (
            <ReseparationPanel
              initial={initialSpeakerChoice(m, participants.length)}
              onCancel={() => setReseparating(false)}
              onConfirm={(count) => {
                setReseparating(false);
                onReprocess!(m, count);
              }}
            />
          ) : null
        }
      />
      <div className="detail-body" ref={tabs.bodyRef}>
        <div className="detail-body__inner">{body}</div>
      </div>
      {deleting ? (
        <DeleteDialog
          onCancel={() => setDeleting(false)}
          onConfirm={() => {
            setDeleting(false);
            props.onDelete(m.id);
          }}
        />
      ) : null}
    </div>
  );
}
