// An outside assistant asks, through the account server's OAuth flow and a
// deep link, to read the account's minutes; the user decides here.
import { useCallback, useEffect, useRef, useState } from "react";
import { decideOAuthRequest, getOAuthRequestInfo, type OAuthRequestInfo } from "../account/client";
import { AI_CONNECTIONS_UPDATED_EVENT } from "../integrations/notion";
import { invoke, listen } from "../shell";
import { Modal } from "../components/Modal";
import "./sharing.css";

export const OAUTH_APPROVE_EVENT = "oauth-approve-request";

type State =
  | { kind: "none" }
  | { kind: "loading"; id: string }
  | { kind: "ask"; id: string; info: OAuthRequestInfo; sending: boolean }
  | { kind: "done"; ok: boolean; text: string };

export interface OAuthApprovalDialogProps {
  onOpenChange?: (open: boolean) => void;
}

export function OAuthApprovalDialog({ onOpenChange }: OAuthApprovalDialogProps) {
  const [state, setState] = useState<State>({ kind: "none" });
  // The request being shown; a newer one replaces it and older answers are dropped.
  const shown = useRef<string | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;

  const take = useCallback(async () => {
    let id: string | null;
    try {
      id = await invoke<string | null>("take_pending_oauth_request");
    } catch {
      return;
    }
    if (typeof id !== "string" || id === "") return;
    shown.current = id;
    setState({ kind: "loading", id });
    try {
      const info = await getOAuthRequestInfo(id);
      if (shown.current !== id) return;
      setState(
        info
          ? { kind: "ask", id, info, sending: false }
          : {
              kind: "done",
              ok: false,
              text: "時間が経ちすぎたか、すでに使われた求めです。元のサービスの画面から、もう一度つなぎ直してください。",
            },
      );
    } catch (err) {
      if (shown.current !== id) return;
      const text = err instanceof Error ? err.message : String(err);
      setState({
        kind: "done",
        ok: false,
        text: text.includes("not-signed-in")
          ? "Quellon にログインしてから、元のサービスの画面でもう一度つなぎ直してください。"
          : "確認できませんでした。時間をおいて、元のサービスの画面からもう一度お試しください。",
      });
    }
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let live = true;
    void take();
    void listen(OAUTH_APPROVE_EVENT, () => void take()).then((u) => {
      if (live) unlisten = u;
      else u();
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, [take]);

  const open = state.kind !== "none";
  const openRef = useRef(false);
  useEffect(() => {
    if (openRef.current === open) return;
    openRef.current = open;
    onOpenChange?.(open);
  }, [open, onOpenChange]);

  const decide = async (approve: boolean) => {
    const s = stateRef.current;
    if (s.kind !== "ask" || s.sending) return;
    setState({ ...s, sending: true });
    try {
      await decideOAuthRequest(s.id, approve);
      if (shown.current !== s.id) return;
      if (approve) {
        setState({ kind: "done", ok: true, text: `許可しました。ブラウザに戻ると、${s.info.client_name} との接続が完了しています。` });
        window.dispatchEvent(new Event(AI_CONNECTIONS_UPDATED_EVENT));
      } else {
        setState({ kind: "done", ok: true, text: "許可しませんでした。" });
      }
    } catch {
      if (shown.current !== s.id) return;
      setState({ kind: "done", ok: false, text: "送れませんでした。元のサービスの画面から、もう一度お試しください。" });
    }
  };

  if (!open) return null;
  const close = () => {
    shown.current = null;
    setState({ kind: "none" });
  };
  return (
    <Modal labelledBy="oauth-title" className="oauth-dialog">
      <h2 id="oauth-title" className="modal-title">
        議事録の読み取りを許可しますか？
      </h2>
      {state.kind === "loading" ? <p className="modal-text">確認しています…</p> : null}
      {state.kind === "ask" ? (
        <>
          <p className="modal-text">
            <strong className="oauth-dialog__client">{state.info.client_name}</strong>（{state.info.host}）が、 あなたの Quellon
            の議事録を読み取ろうとしています。
          </p>
          <div className="info-note oauth-dialog__note">
            議事録のタイトル・日時・参加者名・要約・文字起こし・タスクなどがこのサービスに渡ります。音声と声の特徴は渡しません。
            自分で接続しようとしていない場合は、許可しないでください。
          </div>
          <div className="modal-actions">
            <button type="button" className="btn btn--secondary" disabled={state.sending} onClick={() => void decide(false)}>
              許可しない
            </button>
            <button type="button" className="btn btn--primary" disabled={state.sending} onClick={() => void decide(true)}>
              許可する
            </button>
          </div>
        </>
      ) : null}
      {state.kind === "done" ? (
        <>
          <p className={`modal-text${state.ok ? " oauth-dialog__ok" : ""}`} role="status">
            {state.text}
          </p>
          <div className="modal-actions">
            <button type="button" className="btn btn--primary" onClick={close}>
              閉じる
            </button>
          </div>
        </>
      ) : null}
    </Modal>
  );
}
