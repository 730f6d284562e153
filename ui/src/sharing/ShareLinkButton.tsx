// The part every share button has in common: the toggle that opens the link
// panel, sign-in first when nobody is signed in, copying and revoking. What
// differs is only how a missing link comes to exist (`issue`).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { getIdToken, revokeShareLink, type ShareLink } from "../account/client";
import { SignInView } from "../account/SignInView";
import { copyText } from "../rules/failureWording";
import { SharePanel } from "./SharePanel";
import { useSharing, useTimedFlag, type Sharing } from "./useSharing";
import "./sharing.css";

export const COPIED_MS = 2000;
export const SIGN_IN_NOTE = "共有リンクの発行にはメールアドレスの登録が必要です。";
export const COPY_FAILED = "コピーできませんでした。リンクを選択してコピーしてください。";
export const REVOKE_QUESTION = "このリンクを無効にします。開いていた人は読めなくなります。";

/** Steps an issuer takes; each call is dropped once another item is shown. */
export interface ShareSteps {
  /** Still the item the steps were started for. */
  stillShown: () => boolean;
  /** The link exists: keep it and open the panel. */
  found: (link: ShareLink) => void;
  fail: (message: string) => void;
}

export interface ShareLinkState {
  sharing: Sharing;
  link: ShareLink | null;
  /** Keeps a link found without opening the panel. */
  keep: (id: string, link: ShareLink) => void;
  button: (props: ShareButtonLook) => ReactNode;
}

export interface ShareButtonLook {
  className: string;
  title?: string;
  icon: ReactNode;
  idleLabel: string;
  intro: ReactNode;
}

/** State and controls of one share button for the item `id`. */
export function useShareLink(id: string, issue: (id: string, steps: ShareSteps) => Promise<void>, openKnown = false): ShareLinkState {
  const sharing = useSharing();
  const [open, setOpen] = useState(false);
  const [link, setLink] = useState<ShareLink | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [copied, raiseCopied, clearCopied] = useTimedFlag(COPIED_MS);
  const current = useRef(id);
  current.current = id;

  // Another item: the panel closes and the link, the error and the mark are forgotten.
  useEffect(() => {
    setOpen(false);
    setLink(null);
    setError(null);
    clearCopied();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const show = async () => {
    if (openKnown && link) {
      setOpen(true);
      return;
    }
    const shown = id;
    const stillShown = () => current.current === shown;
    setBusy(true);
    setError(null);
    try {
      await issue(shown, {
        stillShown,
        found: (made) => {
          if (!stillShown()) return;
          setLink(made);
          setOpen(true);
        },
        fail: (message) => {
          if (stillShown()) setError(message);
        },
      });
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

  const keep = (forId: string, found: ShareLink) => {
    if (current.current === forId) setLink(found);
  };

  const button = ({ className, title, icon, idleLabel, intro }: ShareButtonLook) => (
    <div className="share">
      <button type="button" className={className} title={title} disabled={busy} onClick={onClick}>
        {icon}
        {busy ? "処理中…" : open ? "閉じる" : idleLabel}
      </button>
      {open && link ? (
        <SharePanel
          intro={intro}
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

  return { sharing, link, keep, button };
}
