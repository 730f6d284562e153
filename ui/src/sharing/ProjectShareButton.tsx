// Publishing a whole project: its promises, decisions and each meeting's
// summary. An existing link is looked up as soon as the project is shown, so
// the button tells at once that the project is shared.
import { useEffect, useRef, useState } from "react";
import { createShareLink, getIdToken, getShareLink, revokeShareLink, type ShareLink } from "../account/client";
import { SignInView } from "../account/SignInView";
import { copyText } from "../rules/failureWording";
import type { FolderData, MeetingData } from "../rules/types";
import { syncFolders } from "../sync/transport";
import { COPIED_MS, COPY_FAILED, REVOKE_QUESTION, SIGN_IN_NOTE } from "./MeetingShareButton";
import { SharePanel, ShareIcon } from "./SharePanel";
import { useSharing, useTimedFlag } from "./useSharing";
import "./sharing.css";

export interface ProjectShareButtonProps {
  folder: FolderData;
  meetings: readonly MeetingData[];
}

export function ProjectShareButton({ folder, meetings }: ProjectShareButtonProps) {
  const sharing = useSharing();
  const [open, setOpen] = useState(false);
  const [link, setLink] = useState<ShareLink | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [copied, raiseCopied, clearCopied] = useTimedFlag(COPIED_MS);
  const current = useRef(folder.id);
  current.current = folder.id;
  const uid = sharing.user?.uid ?? null;

  useEffect(() => {
    setOpen(false);
    setLink(null);
    setError(null);
    clearCopied();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder.id]);

  // The existing link, kept without opening the panel.
  useEffect(() => {
    if (!sharing.enabled || uid === null) return;
    const id = folder.id;
    let live = true;
    void getShareLink(id, "folder").then((found) => {
      if (live && current.current === id && found) setLink(found);
    });
    return () => {
      live = false;
    };
  }, [sharing.enabled, uid, folder.id]);

  const show = async () => {
    if (link) {
      setOpen(true);
      return;
    }
    const id = folder.id;
    setBusy(true);
    setError(null);
    try {
      const found = await getShareLink(id, "folder");
      if (current.current !== id) return;
      if (found) {
        setLink(found);
        setOpen(true);
        return;
      }
      if (!(await syncFolders([{ client_id: id, name: folder.name }]))) throw new Error("sync failed");
      const made = await createShareLink(id, "folder");
      if (current.current !== id) return;
      setLink(made);
      setOpen(true);
    } catch {
      if (current.current === id) setError("発行できませんでした。");
    } finally {
      setBusy(false);
    }
  };

  const onClick = () => {
    if (open) {
      setOpen(false);
      return;
    }
    if (!sharing.user) {
      setSigningIn(true);
      return;
    }
    void show();
  };

  const copy = async () => {
    if (!link) return;
    if (await copyText(link.url)) {
      setError(null);
      raiseCopied();
    } else {
      setError(COPY_FAILED);
    }
  };

  const revoke = async () => {
    if (!link || !window.confirm(REVOKE_QUESTION)) return;
    setBusy(true);
    const ok = await revokeShareLink(link.token);
    setBusy(false);
    if (!ok) {
      setError("無効にできませんでした。");
      return;
    }
    setLink(null);
    setOpen(false);
    setError(null);
  };

  if (!sharing.ready || !sharing.enabled) return null;
  const shared = link !== null;
  return (
    <div className="share">
      <button
        type="button"
        className={`btn btn--secondary share__button${shared ? " is-shared" : ""}`}
        title={shared ? "このプロジェクトは共有中です" : "このプロジェクトを共有する"}
        disabled={busy}
        onClick={onClick}
      >
        <ShareIcon size={14} />
        {busy ? "処理中…" : open ? "閉じる" : shared ? "共有中" : "共有"}
      </button>
      {open && link ? (
        <SharePanel
          intro={
            <>
              <p>リンクを知っている人が、このプロジェクトの約束・決定と、各回の要約を読めます。 文字起こしと音声は含まれません。</p>
              <p>これから追加する会議も、同じリンクに出ます（{meetings.length}件）。</p>
            </>
          }
          url={link.url}
          busy={busy}
          copied={copied}
          error={error}
          onCopy={() => void copy()}
          onRevoke={() => void revoke()}
        />
      ) : error ? (
        <p className="share-error" role="alert">
          {error}
        </p>
      ) : null}
      {signingIn ? (
        <SignInView
          dismissible
          note={SIGN_IN_NOTE}
          onDone={() => {
            setSigningIn(false);
            void getIdToken().then((token) => {
              if (token !== null) void show();
            });
          }}
        />
      ) : null}
    </div>
  );
}
