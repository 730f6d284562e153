// The iCloud exchange switch of the account section: it shows the stored
// choice, flips at once on a press and flips back when the backend refuses.
import { useEffect, useState } from "react";
import { invoke } from "../shell";
import { SettingRow, Switch } from "./controls";

export function ICloudSyncSwitch() {
  const [enabled, setEnabled] = useState(true);
  const [read, setRead] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<Record<string, unknown>>("load_settings").then(
      (s) => {
        if (!live) return;
        setEnabled(s?.icloud_sync_enabled !== false);
        setRead(true);
      },
      (err) => console.error("load_settings failed:", err),
    );
    return () => {
      live = false;
    };
  }, []);
  const toggle = async () => {
    const next = !enabled;
    setEnabled(next);
    try {
      await invoke("set_icloud_sync_enabled", { enabled: next });
    } catch (err) {
      console.error("set_icloud_sync_enabled failed:", err);
      setEnabled(!next);
    }
  };
  return (
    <div className="settings-card">
      <SettingRow
        title="iCloud 同期"
        description="iPhone・iPad とのあいだで、議事録を iCloud でも受け渡します。"
        control={<Switch checked={enabled} disabled={!read} label="iCloud 同期" onChange={() => void toggle()} />}
      />
      <p className="settings-footnote">
        ログインしていれば、文字起こしと要約はアカウントのサーバーで端末の間に同期されます。音声は処理に使ったあと、サーバーには残しません。
      </p>
    </div>
  );
}
