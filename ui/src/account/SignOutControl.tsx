// Signing out: asked once more, then the configuration cache is emptied and
// the sign-in service forgets the user. Local meetings and files stay; server
// sync stops because nobody is signed in, and the controller switches an
// active dictation off.
import { signOut } from "firebase/auth";
import { useState } from "react";
import { Modal } from "../components/Modal";
import { resetAuthConfigCache } from "./client";
import { getSigninAuth } from "./signin";
import "./account.css";

export async function signOutOfAccount(): Promise<void> {
  resetAuthConfigCache();
  try {
    const auth = await getSigninAuth();
    if (auth !== null) await signOut(auth);
  } catch {
    // The local state is gone either way.
  }
}

export function SignOutControl() {
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button type="button" className="signout-link" onClick={() => setAsking(true)}>
        ログアウト
      </button>
      {asking ? (
        <Modal labelledBy="signout-title" onEscape={() => setAsking(false)}>
          <h2 id="signout-title" className="modal-title">
            ログアウトしますか？
          </h2>
          <p className="modal-text">この端末の録音・議事録は削除されません。</p>
          <div className="modal-actions">
            <button type="button" className="btn btn--secondary" onClick={() => setAsking(false)}>
              キャンセル
            </button>
            <button
              type="button"
              className="btn btn--primary"
              onClick={() => {
                setAsking(false);
                void signOutOfAccount();
              }}
            >
              ログアウト
            </button>
          </div>
        </Modal>
      ) : null}
    </>
  );
}
