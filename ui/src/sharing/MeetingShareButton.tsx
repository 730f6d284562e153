// Publishing one meeting's summary as a read-only page: the link is looked
// up first; a new one is issued only after the meeting was pushed, so the
// server has the current summary before the link exists.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { createShareLink, getIdToken, getShareLink, revokeShareLink, type ShareLink } from "../account/client";
import { SignInView } from "../account/SignInView";
import { copyText } from "../rules/failureWording";
import { toServerMeeting } from "../rules/meetingRecords";
import type { FolderData, MeetingData } from "../rules/types";
import { syncMeetings } from "../sync/transport";
import { SharePanel, ShareIcon } from "./SharePanel";
import { useSharing, useTimedFlag } from "./useSharing";
import "./sharing.css";

export const COPIED_MS = 2000;
export const SIGN_IN_NOTE = "共有リンクの発行にはメールアドレスの登録が必要です。";
export const COPY_FAILED = "コピーできませんでした。リンクを選択してコピーしてください。";
export const REVOKE_QUESTION = "このリンクを無効にします。開いていた人は読めなくなります。";

export interface MeetingShareButtonProps {
  meeting: MeetingData;
  folders: FolderData[];
  icon?: ReactNode;
}

export function MeetingShareButton({ meeting, folders, icon }: MeetingShareButtonProps) {
  const sharing = useSharing();
  const [open, setOpen] = useState(false);
  const [link, setLink] = useState<ShareLink | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [copied, raiseCopied, clearCopied] = useTimedFlag(COPIED_MS);
  const current = useRef(meeting.id);
  current.current = meeting.id;

  // Another meeting: the panel closes and the link, the error and the mark are forgotten.
  useEffect(() => {
    setOpen(false);
    setLink(null);
    setError(null);
    clearCopied();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [meeting.id]);

  const show = async () => {
    const id = meeting.id;
    setBusy(true);
    setError(null);
    try {
      const found = await getShareLink(id);
      if (current.current !== id) return;
      if (found) {
        setLink(found);
        setOpen(true);
        return;
      }
      const pushed = await syncMeetings([await toServerMeeting(meeting, folders)]);
      if (current.current !== id) return;
      if (!pushed) {
        setError("同期できませんでした。ネット接続を確認してください。");
        return;
      }
      try {
        const made = await createShareLink(id);
        if (current.current !== id) return;
        setLink(made);
        setOpen(true);
      } catch (err) {
        if (current.current !== id) return;
        setError(err instanceof Error && err.message === "not-synced" ? "この議事録はまだサーバーにありません。もう一度お試しください。" : "発行できませんでした。");
      }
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

  if (!sharing.ready || !sharing.enabled || meeting.status !== "done") return null;
  return (
    <div className="share">
      <button type="button" className="btn btn--secondary btn--small share__button" disabled={busy} onClick={onClick}>
        {icon ?? <ShareIcon size={14} />}
        {busy ? "処理中…" : open ? "閉じる" : "共有"}
      </button>
      {open && link ? (
        <SharePanel
          intro="リンクを知っている人が要約を読めます。文字起こしと音声は含まれません。"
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
