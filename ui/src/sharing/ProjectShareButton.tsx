// Publishing a whole project: its promises, decisions and each meeting's
// summary. An existing link is looked up as soon as the project is shown, so
// the button tells at once that the project is shared.
import { useEffect } from "react";
import { createShareLink, getShareLink } from "../account/client";
import { ShareIcon } from "../icons";
import type { FolderData, MeetingData } from "../rules/types";
import { syncFolders } from "../sync/transport";
import { useShareLink, type ShareSteps } from "./ShareLinkButton";

export interface ProjectShareButtonProps {
  folder: FolderData;
  meetings: readonly MeetingData[];
}

export function ProjectShareButton({ folder, meetings }: ProjectShareButtonProps) {
  const issue = async (id: string, { stillShown, found, fail }: ShareSteps) => {
    try {
      const existing = await getShareLink(id, "folder");
      if (!stillShown()) return;
      if (existing) {
        found(existing);
        return;
      }
      if (!(await syncFolders([{ client_id: id, name: folder.name }]))) throw new Error("sync failed");
      found(await createShareLink(id, "folder"));
    } catch {
      fail("発行できませんでした。");
    }
  };
  const share = useShareLink(folder.id, issue, true);
  const uid = share.sharing.user?.uid ?? null;

  // The existing link, kept without opening the panel.
  useEffect(() => {
    if (!share.sharing.enabled || uid === null) return;
    const id = folder.id;
    let live = true;
    void getShareLink(id, "folder").then((found) => {
      if (live && found) share.keep(id, found);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [share.sharing.enabled, uid, folder.id]);

  if (!share.sharing.ready || !share.sharing.enabled) return null;
  const shared = share.link !== null;
  return share.button({
    className: `btn btn--secondary share__button${shared ? " is-shared" : ""}`,
    title: shared ? "このプロジェクトは共有中です" : "このプロジェクトを共有する",
    icon: <ShareIcon size={14} />,
    idleLabel: shared ? "共有中" : "共有",
    intro: (
      <>
        <p>リンクを知っている人が、このプロジェクトの約束・決定と、各回の要約を読めます。 文字起こしと音声は含まれません。</p>
        <p>これから追加する会議も、同じリンクに出ます（{meetings.length}件）。</p>
      </>
    ),
  });
}
