// The dictation page of the main area: the heading, and once the backend
// answered, the steps that get dictation going and then its settings.
import { useEffect, useState, type ReactNode } from "react";
import { CheckIcon } from "../icons";
import { DictationRows } from "./DictationSettingsRows";
import { BUSY_GLOBE_TEXT, MicPermissionButton, PrivacyNote } from "./parts";
import { ACCESSIBILITY_PURPOSE, hotkeyLabel, setupSteps, X11_SESSION_NEEDED, type SetupStep } from "./rules";
import { useDictationPanel, type DictationPanel } from "./usePanel";
import "./dictation.css";

export function DictationPage() {
  const panel = useDictationPanel();
  return (
    <div className="dictate-page" data-testid="dictation-page">
      <div className="dictate-page__inner">
        <header className="dictate-page__header">
          <h1 className="dictate-page__title">音声入力</h1>
          <p className="dictate-page__subtitle">キーを押して話すと、整えた文がいま使っているアプリの入力欄に入ります（試験中）</p>
        </header>
        {panel.failure !== null && (
          <p className="dictate-page__failure" role="alert">
            {panel.failure}
          </p>
        )}
        {panel.ready && (
          <>
            <DictationSetupSteps panel={panel} />
            <section className="dictate-section" aria-label="音声入力の設定">
              <h2 className="dictate-section__title">設定</h2>
              <DictationRows panel={panel} />
            </section>
          </>
        )}
      </div>
    </div>
  );
}

const TITLES: Record<SetupStep["id"], string> = {
  enable: "音声入力をオンにする",
  permissions: "このパソコンの許可を 2 つオンにする",
  globe: "地球儀キーの設定を「何もしない」にする",
  try: "試しに一言、話してみる",
};

export function DictationSetupSteps({ panel }: { panel: DictationPanel }) {
  const [tryText, setTryText] = useState("");
  const [globeSeenBusy, setGlobeSeenBusy] = useState(false);
  const globeKeyBusy = panel.status?.globeKeyBusy === true;
  useEffect(() => {
    if (globeKeyBusy) setGlobeSeenBusy(true);
  }, [globeKeyBusy]);
  const steps = setupSteps({
    enabled: panel.settings.enabled,
    accessibility: panel.accessibility,
    mic: panel.mic,
    hotkey: panel.settings.hotkey,
    globeKeyBusy,
    globeSeenBusy: globeSeenBusy || globeKeyBusy,
    tryText,
  });

  const content: Record<SetupStep["id"], (step: SetupStep) => ReactNode> = {
    enable: (step) => (
      <>
        {step.done ? (
          <p className="dictate-step__text">オンになっています。</p>
        ) : panel.signedIn ? (
          <div className="dictate-actions">
            <button type="button" className="btn btn--primary dictate-btn" onClick={() => void panel.toggle()}>
              オンにする
            </button>
          </div>
        ) : (
          <p className="dictate-step__text">ログインすると音声入力を使えます。</p>
        )}
        <PrivacyNote />
      </>
    ),
    permissions: () => (
      <div className="dictate-perms">
        <div className="dictate-perm">
          <p className="dictate-step__text">
            <strong>アクセシビリティ</strong>
            {ACCESSIBILITY_PURPOSE}
          </p>
          {panel.accessibility === "granted" ? (
            <Done />
          ) : (
            panel.accessibility === "needed" && <p className="dictate-step__text">{X11_SESSION_NEEDED}</p>
          )}
        </div>
        <div className="dictate-perm">
          <p className="dictate-step__text">
            <strong>マイク</strong>：話している間だけ使います。
          </p>
          {panel.mic === "authorized" ? (
            <Done />
          ) : (
            <div className="dictate-actions">
              <MicPermissionButton panel={panel} forSetup />
            </div>
          )}
        </div>
      </div>
    ),
    globe: (step) =>
      step.done ? (
        <p className="dictate-step__text">「何もしない」になっています。</p>
      ) : (
        <>
          <p className="dictate-step__text">{BUSY_GLOBE_TEXT}</p>
          <div className="dictate-actions">
            <button type="button" className="btn btn--secondary dictate-btn" onClick={panel.openKeyboardSettings}>
              キーボードの設定を開く
            </button>
          </div>
        </>
      ),
    try: () => (
      <>
        <p className="dictate-step__text">
          下の欄を押してから {hotkeyLabel(panel.settings.hotkey)} キーを押し、合図のあとに話します。もう一度押すと、整えた文が入ります。
        </p>
        <textarea
          className="dictate-try"
          rows={2}
          placeholder="ここに入ります"
          aria-label="音声入力を試す欄"
          value={tryText}
          onChange={(e) => setTryText(e.target.value)}
        />
        {tryText.trim() !== "" && (
          <p className="dictate-step__text dictate-step__text--ok">
            入りました。メールやチャットなど、ほかのアプリの入力欄でも同じように使えます。
          </p>
        )}
      </>
    ),
  };

  return (
    <ol className="dictate-steps" aria-label="音声入力を使い始める手順">
      {steps.map((step) => (
        <li
          key={step.id}
          className="dictate-step"
          data-step={step.id}
          data-done={step.done ? "1" : "0"}
          data-locked={step.locked ? "1" : "0"}
        >
          <span className="dictate-step__mark" aria-hidden="true">
            {step.done ? <CheckIcon size={13} /> : step.number}
          </span>
          <div className="dictate-step__body">
            <p className="dictate-step__title">{TITLES[step.id]}</p>
            {!step.locked && content[step.id](step)}
          </div>
        </li>
      ))}
    </ol>
  );
}

function Done() {
  return (
    <span className="dictate-done">
      <CheckIcon size={12} />
      済み
    </span>
  );
}
