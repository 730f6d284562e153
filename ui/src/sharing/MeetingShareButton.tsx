// Publishing one meeting's summary as a read-only page: the link is looked
// up first; a new one is issued only after the meeting was pushed, so the
// server has the current summary before the link exists.
import type { ReactNode } from "react";
import { createShareLink, getShareLink } from "../account/client";
import { ShareIcon } from "../icons";
import { toServerMeeting } from "../rules/meetingRecords";
import type { FolderData, MeetingData } from "../rules/types";
import { syncMeetings } from "../sync/transport";
import { useShareLink, type ShareSteps } from "./ShareLinkButton";

export interface MeetingShareButtonProps {
  meeting: MeetingData;
  folders: FolderData[];
  icon?: ReactNode;
}

export function MeetingShareButton({ meeting, folders, icon }: MeetingShareButtonProps) {
  const issue = async (id: string, { stillShown, found, fail }: ShareSteps) => {
    const existing = await getShareLink(id);
    if (!stillShown()) return;
    if (existing) {
      found(existing);
      return;
    }
    const pushed = await syncMeetings([await toServerMeeting(meeting, folders)]);
    if (!stillShown()) return;
    if (!pushed) {
      fail("同期できませんでした。ネット接続を確認してください。");
      return;
    }
    try {
      found(await createShareLink(id));
    } catch (err) {
      fail(err instanceof Error && err.message === "not-synced" ? "この議事録はまだサーバーにありません。もう一度お試しください。" : "発行できませんでした。");
    }
  };
  const share = useShareLink(meeting.id, issue);

  if (!share.sharing.ready || !share.sharing.enabled || meeting.status !== "done") return null;
  return share.button({
    className: "btn btn--secondary btn--small share__button",
    icon: icon ?? <ShareIcon size={14} />,
    idleLabel: "共有",
    intro: "リンクを知っている人が要約を読めます。文字起こしと音声は含まれません。",
  });
}
