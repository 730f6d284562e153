// Small pieces shared by the dictation rows and the setup steps.
import { openUrl } from "../shell";
import { micAction, X11_SESSION_NEEDED } from "./rules";
import type { DictationPanel } from "./usePanel";

/** The product's privacy page. */
export const PRIVACY_PAGE_URL = "https://quellon.app/privacy";

export const BUSY_GLOBE_TEXT =
  "いまの Mac の設定では、地球儀キーを押すと絵文字の一覧や入力の切り替えも一緒に動きます。システム設定の「キーボード」で「🌐キーを押して」を「何もしない」にしてください。";

export { Switch } from "../components/Switch";

export function PrivacyNote() {
  return (
    <p className="dictate-privacy">
      声と文は、文字にして整えるために外部の AI サービスで処理されます。
      <button
        type="button"
        className="dictate-link"
        onClick={() => void openUrl(PRIVACY_PAGE_URL).catch((err) => console.error("open privacy page failed:", err))}
      >
        くわしくはプライバシーポリシー
      </button>
    </p>
  );
}

/** Shown while dictation is on but the key tap cannot run in this session. */
export function AccessibilityPermissionCard() {
  return (
    <div className="dictate-card" role="group" aria-label={X11_SESSION_NEEDED}>
      <p className="dictate-card__title">{X11_SESSION_NEEDED}</p>
      <p className="dictate-card__text">
        キーを押したことを受け取り、話した文をほかのアプリの入力欄に入れるために使います。このセッションには X11 の画面がないため、使えません。
      </p>
    </div>
  );
}

/** Asks for the microphone where it can still be asked, else opens the system settings. */
export function MicPermissionButton({ panel, forSetup }: { panel: DictationPanel; forSetup: boolean }) {
  return micAction(panel.mic, forSetup) === "allow" ? (
    <button type="button" className="btn btn--primary dictate-btn" onClick={() => void panel.allowMic()}>
      マイクを許可する
    </button>
  ) : (
    <button type="button" className="btn btn--secondary dictate-btn" onClick={panel.openMicSettings}>
      システムの設定を開く
    </button>
  );
}
