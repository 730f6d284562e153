// Sign-in with an e-mail link: the address gets a link; the link comes back
// through a deep link (event or pending hand-off), or is pasted here, and
// completes the sign-in. No password.
import { sendSignInLinkToEmail, signInWithEmailLink } from "firebase/auth";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Wordmark } from "../components/brand";
import { isComposing } from "../components/ime";
import { Modal } from "../components/Modal";
import { withTimeout } from "../rules/meetingRecords";
import { invoke, listen } from "../shell";
import { getServiceConfig } from "./config";
import { normalizeSignInLink } from "./link";
import { getSigninAuth } from "./signin";
import "./account.css";

export const PENDING_AUTH_EMAIL_KEY = "quellon_pending_auth_email";
export const SUPPORT_EMAIL = "support@quellon.app";
const SIGN_IN_TIMEOUT_MS = 20_000;

export const texts = {
  intro: "メールアドレスにログイン用のリンクをお送りします。パスワードは必要ありません。",
  sendFailed: "メールを送信できませんでした。アドレスとネットワークをご確認ください。",
  sent: "メールを送りました。メール内のボタンをクリックしてください。",
  needAddress: "ログインに使うメールアドレスを入力して、下の「このリンクでログイン」を押してください。",
  linkFailed: "リンクを確認できませんでした。有効期限が切れている場合は、もう一度メールを送ってください。",
  notConfigured: "この環境ではログインが設定されていないため、ログインできません。",
  done: "ログインしました。",
  pasteKept: "受け取ったリンクはこちらで保持しています。別のリンクを使う場合だけ、URL を貼り付けてください",
  pasteHint: "メールのリンクが開かない場合は、リンクの URL をここに貼り付けてください",
} as const;

const introSentences = texts.intro.split(/(?<=。)/);

export type SignInPhase = "email" | "working" | "sent" | "done";

export interface SignInViewProps {
  onDone?: () => void;
  dismissible?: boolean;
  note?: string;
  onSigningIn?: (running: boolean) => void;
}

function readPendingEmail(): string {
  try {
    return window.localStorage.getItem(PENDING_AUTH_EMAIL_KEY) ?? "";
  } catch {
    return "";
  }
}

function writePendingEmail(value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(PENDING_AUTH_EMAIL_KEY);
    else window.localStorage.setItem(PENDING_AUTH_EMAIL_KEY, value);
  } catch {
    // The address is typed again on the next device or start.
  }
}

export function SignInView({ onDone, dismissible = false, note, onSigningIn }: SignInViewProps) {
  const [phase, setPhase] = useState<SignInPhase>("email");
  const [email, setEmail] = useState(readPendingEmail);
  const [pasted, setPasted] = useState("");
  const [keptLink, setKeptLink] = useState<string | null>(null);
  const [message, setMessage] = useState("");
  const [configured, setConfigured] = useState<boolean | null>(null);
  const completing = useRef(false);
  const emailRef = useRef(email);
  emailRef.current = email;
  const signingRef = useRef(onSigningIn);
  signingRef.current = onSigningIn;

  useEffect(() => {
    let live = true;
    void getSigninAuth().then((auth) => live && setConfigured(auth !== null));
    return () => {
      live = false;
    };
  }, []);

  const complete = useCallback(async (raw: string) => {
    if (completing.current) return;
    const link = normalizeSignInLink(raw);
    const address = (readPendingEmail() || emailRef.current).trim();
    if (address === "") {
      setKeptLink(link);
      setPhase("sent");
      setMessage(texts.needAddress);
      return;
    }
    completing.current = true;
    setMessage("");
    setPhase("working");
    signingRef.current?.(true);
    try {
      const auth = await getSigninAuth();
      if (auth === null) throw new Error("sign-in is not configured");
      await withTimeout(signInWithEmailLink(auth, address, link), SIGN_IN_TIMEOUT_MS);
      writePendingEmail(null);
      setPhase("done");
    } catch (err) {
      console.warn("sign-in with the e-mail link failed:", err instanceof Error ? err.name : "error");
      completing.current = false;
      signingRef.current?.(false);
      setMessage(texts.linkFailed);
      setPhase("sent");
    }
  }, []);

  const completeRef = useRef(complete);
  completeRef.current = complete;

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let live = true;
    void listen<unknown>("auth-link-received", ({ payload }) => {
      if (typeof payload === "string" && payload !== "") void completeRef.current(payload);
    }).then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
    // A link that arrived before this view listened. Its answer is used even
    // if this mount ended meanwhile: taking empties the slot.
    invoke<string | null>("take_pending_auth_link").then(
      (link) => {
        if (typeof link === "string" && link !== "") void completeRef.current(link);
      },
      (err: unknown) => console.warn("take_pending_auth_link failed:", err),
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const send = async () => {
    const address = email.trim();
    if (address === "") return;
    setMessage("");
    setPhase("working");
    try {
      const [auth, config] = await Promise.all([getSigninAuth(), getServiceConfig()]);
      if (auth === null || !config.signinCallbackUrl) throw new Error("sign-in is not configured");
      await sendSignInLinkToEmail(auth, address, { url: config.signinCallbackUrl, handleCodeInApp: true });
      writePendingEmail(address);
      setPhase("sent");
    } catch (err) {
      console.warn("sending the sign-in link failed:", err instanceof Error ? err.name : "error");
      setMessage(texts.sendFailed);
      setPhase("email");
    }
  };

  const onEmailKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || isComposing(e)) return;
    e.preventDefault();
    if (phase !== "working" && email.trim() !== "") void send();
  };

  const working = phase === "working";
  const sendLabel = working ? "処理中…" : phase === "sent" ? "リンクを再送する" : "ログイン用リンクを送る";
  const pasteDisabled = working || (pasted.trim() === "" && keptLink === null);

  const body =
    phase === "done" ? (
      <div className="signin__done">
        <p className="signin__lead">{texts.done}</p>
        <button type="button" className="btn btn--primary signin__wide" onClick={() => onDone?.()}>
          はじめる
        </button>
      </div>
    ) : configured === false ? (
      <p className="signin__lead" role="status">
        {texts.notConfigured}
      </p>
    ) : (
      <>
        <p className="signin__lead">
          {/* Each sentence stays on a line of its own where it fits. */}
          {introSentences.map((sentence) => (
            <span key={sentence} className="signin__sentence">
              {sentence}
            </span>
          ))}
        </p>
        {note ? <p className="signin__note">{note}</p> : null}
        <input
          className="text-input signin__email"
          type="email"
          autoComplete="email"
          placeholder="you@example.com"
          aria-label="メールアドレス"
          value={email}
          disabled={working}
          onChange={(e) => setEmail(e.target.value)}
          onKeyDown={onEmailKey}
        />
        <button
          type="button"
          className="btn btn--primary signin__wide"
          disabled={working || email.trim() === ""}
          onClick={() => void send()}
        >
          {sendLabel}
        </button>
        {phase === "sent" || (working && keptLink !== null) ? (
          <div className="signin__sent">
            <p className="signin__sent-text" role="status">
              {texts.sent}
            </p>
            <label className="signin__paste-label" htmlFor="signin-paste">
              {keptLink !== null ? texts.pasteKept : texts.pasteHint}
            </label>
            <input
              id="signin-paste"
              className="text-input"
              type="url"
              placeholder="https://"
              value={pasted}
              disabled={working}
              onChange={(e) => setPasted(e.target.value)}
            />
            <button
              type="button"
              className="btn btn--secondary signin__wide"
              disabled={pasteDisabled}
              onClick={() => void complete(pasted.trim() !== "" ? pasted : (keptLink ?? ""))}
            >
              このリンクでログイン →
            </button>
          </div>
        ) : null}
      </>
    );

  const card = (
    <>
      <Wordmark height={22} className="signin__mark" />
      {body}
      {message ? (
        <p className="signin__message" role="alert">
          {message}
        </p>
      ) : null}
      {phase !== "done" && !dismissible ? (
        <p className="signin__footer">
          ログイン用のメールが届かない場合は
          <span className="signin__support">{SUPPORT_EMAIL}</span>
          までご連絡ください。
        </p>
      ) : null}
      {phase !== "done" && dismissible ? (
        <div className="signin__later">
          <button type="button" className="btn btn--ghost" onClick={() => onDone?.()}>
            あとで
          </button>
        </div>
      ) : null}
    </>
  );

  // Over a window the user can go back to, the view is a dialog like the
  // others: it takes the focus (the address first), keeps Tab inside, and
  // Escape does what "あとで" does (in the done phase what "はじめる" does,
  // which ends it the same way).
  if (dismissible) {
    return (
      <Modal label="ログイン" className="signin__card" onEscape={() => onDone?.()} data-testid="signin-view" data-phase={phase}>
        {card}
      </Modal>
    );
  }
  return (
    <div className="signin signin--gate titlebar-no-drag" data-modal-overlay="" data-testid="signin-view" data-phase={phase}>
      <div className="signin__card animate-card-in" role="dialog" aria-modal="true" aria-label="ログイン">
        {card}
      </div>
    </div>
  );
}
