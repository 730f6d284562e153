// The account part of the settings screen.
import { useState } from "react";
import { SignInView } from "./SignInView";
import { SignOutControl } from "./SignOutControl";
import { useSignedInUser } from "./watchSignedInUser";
import "./account.css";

export function AccountSection() {
  const { user, ready } = useSignedInUser();
  const [signingIn, setSigningIn] = useState(false);
  return (
    <section className="account-section" aria-labelledby="account-title">
      <h2 id="account-title" className="account-section__title">
        アカウント
      </h2>
      {!ready ? (
        <p className="account-section__text">確認中…</p>
      ) : user ? (
        <>
          <div className="account-section__row">
            <span className="account-section__label">メールアドレス</span>
            <span>{user.email || "—"}</span>
          </div>
          <SignOutControl />
        </>
      ) : (
        <>
          <p className="account-section__text">
            ログインすると、議事録・プロジェクト・カスタム辞書がすべての端末で共有され、 この端末が使えなくなっても残ります。
          </p>
          <p className="account-section__text">録音した音声はサーバーには保存されません。</p>
          <button type="button" className="btn btn--primary" onClick={() => setSigningIn(true)}>
            ログイン
          </button>
        </>
      )}
      {signingIn ? <SignInView dismissible onDone={() => setSigningIn(false)} /> : null}
    </section>
  );
}
