// The voice dictation rows: shown in the settings screen's application
// section and on the dictation page, and only once the backend answered the
// settings while the server offers dictation.
import { useId } from "react";
import { AccessibilityPermissionCard, BUSY_GLOBE_TEXT, MicPermissionButton, PrivacyNote, Switch } from "./parts";
import { HOTKEY_CHOICES, micSettled } from "./rules";
import { useDictationPanel, type DictationPanel } from "./usePanel";
import "./dictation.css";

export function DictationSettingsRows() {
  const panel = useDictationPanel();
  if (!panel.ready) return null;
  // A card of the settings screen, like the rows around it.
  return (
    <div className="settings-card">
      <DictationRows panel={panel} card />
    </div>
  );
}

export function DictationRows({ panel, card = false }: { panel: DictationPanel; card?: boolean }) {
  const radioName = useId();
  if (!panel.ready) return null;
  const { settings } = panel;
  return (
    <div className={card ? "dictate-rows dictate-rows--card" : "dictate-rows"} data-testid="dictation-rows">
      <div className="dictate-row">
        <div className="dictate-row__body">
          <p className="dictate-row__title">音声入力（試験中）</p>
          <p className="dictate-row__desc">
            キーを押して話すと、整えた文がいま使っているアプリの入力欄に入ります。もう一度押すと入力を終えます。会議の録音中は使えません。
          </p>
          <PrivacyNote />
        </div>
        <Switch label="音声入力" checked={settings.enabled} onChange={() => void panel.toggle()} />
      </div>
      {settings.enabled && (
        <>
          <div className="dictate-row dictate-row--stack">
            <p className="dictate-row__title">使うキー</p>
            <div className="dictate-segments" role="radiogroup" aria-label="音声入力に使うキー">
              {HOTKEY_CHOICES.map((choice) => (
                <label key={choice.value} className="dictate-segment" data-checked={settings.hotkey === choice.value ? "1" : "0"}>
                  <input
                    type="radio"
                    name={radioName}
                    value={choice.value}
                    checked={settings.hotkey === choice.value}
                    onChange={() => void panel.pickHotkey(choice.value)}
                  />
                  <span>{choice.label}</span>
                </label>
              ))}
            </div>
            {settings.hotkey === "fn" && (
              <>
                <p className="dictate-row__desc">
                  右側に Ctrl がないキーボードでは、このキーが使えません。反応しないときは、右側に Alt（AltGr）があるキーボードなら、そちらをお選びください。
                </p>
                {panel.status?.globeKeyBusy === true && (
                  <div className="dictate-note">
                    <p className="dictate-row__desc">{BUSY_GLOBE_TEXT}</p>
                    <button type="button" className="btn btn--secondary dictate-btn" onClick={panel.openKeyboardSettings}>
                      キーボードの設定を開く
                    </button>
                  </div>
                )}
              </>
            )}
          </div>
          <div className="dictate-row">
            <div className="dictate-row__body">
              <p className="dictate-row__title">合図の音</p>
            </div>
            <Switch label="合図の音" checked={settings.sound} onChange={() => void panel.toggleSound()} />
          </div>
          {!panel.signedIn && <p className="dictate-hint">ログインすると音声入力を使えます。</p>}
          {panel.accessibility === "needed" && (
            <AccessibilityPermissionCard />
          )}
          {!micSettled(panel.mic) && (
            <div className="dictate-note dictate-note--row">
              <p className="dictate-row__desc">音声入力にはマイクの許可が必要です。</p>
              <MicPermissionButton panel={panel} forSetup={false} />
            </div>
          )}
        </>
      )}
    </div>
  );
}
