// The invitation to sign in, offered once by the main window's controller:
// why an account helps, and the way into the sign-in view.
import { useState } from "react";
import { Modal } from "../components/Modal";
import { writeKey } from "../components/storage";
import { CloudIcon, PhoneIcon } from "../icons";
import { SignInView } from "./SignInView";
import "./account.css";

export const SIGNIN_INVITE_SEEN_KEY = "quellon_signin_invite_seen";

/** Whether the invitation was answered; a storage failure counts as answered. */
export function signInInviteSeen(): boolean {
  try {
    return window.localStorage.getItem(SIGNIN_INVITE_SEEN_KEY) !== null;
  } catch {
    return true;
  }
}

export interface SignInInviteProps {
  onClose: () => void;
  onSigningIn?: (running: boolean) => void;
}

export function SignInInvite({ onClose, onSigningIn }: SignInInviteProps) {
  const [signingIn, setSigningIn] = useState(false);
  const answer = () => {
    writeKey(SIGNIN_INVITE_SEEN_KEY, "1");
    onClose();
  };
  if (signingIn) return <SignInView dismissible onSigningIn={onSigningIn} onDone={answer} />;
  return (
    <Modal labelledBy="signin-invite-title" className="signin-invite">
      <h2 id="signin-invite-title" className="modal-title">
        議事録を、この端末の外にも残しませんか
      </h2>
      <p className="modal-text">
        いまお使いの議事録は、この端末にだけ保存されています。メールアドレスを登録すると、これまでの分もまとめて保存され、端末が使えなくなっても残ります。
      </p>
      <ul className="signin-invite__points">
        <li className="signin-invite__point">
          <span className="accent-tile">
            <CloudIcon />
          </span>
          <div>
            <p className="signin-invite__point-title">これまでの議事録も保存されます</p>
            <p className="signin-invite__point-text">過去の分もまとめて保存します。新しく作るものだけではありません。</p>
          </div>
        </li>
        <li className="signin-invite__point">
          <span className="accent-tile">
            <PhoneIcon />
          </span>
          <div>
            <p className="signin-invite__point-title">他の端末でも同じ内容が見られます</p>
            <p className="signin-invite__point-text">議事録・プロジェクト・カスタム辞書が共有されます。</p>
          </div>
        </li>
      </ul>
      <p className="signin-invite__foot">
        パスワードは必要ありません。メールに届くリンクを開くだけです。録音した音声はサーバーには保存されません。
      </p>
      <div className="modal-actions">
        <button type="button" className="btn btn--ghost" onClick={answer}>
          あとで
        </button>
        <button type="button" className="btn btn--primary" onClick={() => setSigningIn(true)}>
          メールアドレスを登録
        </button>
      </div>
    </Modal>
  );
}
