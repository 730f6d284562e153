// The header of one meeting: the title, sharing and the menu on top, then the
// date, the length and the project, then the speakers, and the re-separation
// panel when the menu opened it.
import type { ReactNode } from "react";
import { ProjectPicker } from "../components/ProjectPicker";
import { ParticipantChips, type SpeakerNamingStore } from "../naming/ParticipantChips";
import type { FolderData, MeetingData } from "../rules/types";
import { MeetingShareButton } from "../sharing/MeetingShareButton";
import { formatMeetingDate } from "./rules";
import { TitleEditor } from "./TitleEditor";

export const SINGLE_SPEAKER_TEXT = "話者が1人にまとまっています";

export interface DetailHeaderProps {
  meeting: MeetingData;
  folders: FolderData[];
  onUpdate: (meeting: MeetingData) => void;
  onCreateFolder?: (name: string) => FolderData | Promise<FolderData>;
  /** Where the speaker chips store names; without it no chips are shown. */
  ctl?: SpeakerNamingStore;
  /** Whether any speaker is named; the chips show only then. */
  hasParticipants: boolean;
  singleSpeaker: boolean;
  /** The menu, absent while recording. */
  menu: ReactNode;
  /** A panel the menu opened, below the speakers. */
  panel: ReactNode;
}

export function DetailHeader({ meeting: m, folders, onUpdate, onCreateFolder, ctl, hasParticipants, singleSpeaker, menu, panel }: DetailHeaderProps) {
  const status = m.status ?? "";
  return (
    <header className="detail-header">
      <div className="detail-header__top">
        <TitleEditor meeting={m} onUpdate={onUpdate} />
        {status !== "recording" ? <MeetingShareButton meeting={m} folders={folders} /> : null}
        {menu}
      </div>
      <div className="detail-dateline">
        <span>{formatMeetingDate(m)}</span>
        {/* While recording, the stored length is the placeholder written at
            the start; the recording banner counts the real one. */}
        {m.duration && status !== "recording" ? (
          <>
            <span className="detail-dateline__sep" aria-hidden="true">
              ·
            </span>
            <span>{m.duration}</span>
          </>
        ) : null}
        <span className="detail-dateline__sep" aria-hidden="true">
          ·
        </span>
        <ProjectPicker
          folders={folders}
          selectedId={m.folderId}
          onSelect={(id) => {
            const next = { ...m };
            if (id) next.folderId = id;
            else delete next.folderId;
            onUpdate(next);
          }}
          onCreate={onCreateFolder}
          tone="neutral"
        />
      </div>
      {hasParticipants || singleSpeaker ? (
        <div className="detail-participants">
          {hasParticipants && ctl ? <ParticipantChips meeting={m} ctl={ctl} /> : null}
          {singleSpeaker ? <span className="detail-participants__note">{SINGLE_SPEAKER_TEXT}</span> : null}
        </div>
      ) : null}
      {panel}
    </header>
  );
}
