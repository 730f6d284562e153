// The iCloud exchange switch of the account section: it shows the stored
// choice, flips at once on a press and flips back when the backend refuses.
import { useCallback, useState } from "react";
import { invoke } from "../shell";
import { SettingRow, Switch } from "./controls";

/**
 * The switch's state, held by the settings screen: `adopt` takes the stored
 * choice from the screen's one read of the settings.
 */
export function useICloudSync() {
  const [enabled, setEnabled] = useState(true);
  const [read, setRead] = useState(false);
  const adopt = useCallback((s: Record<string, unknown> | null) => {
    setEnabled(s?.icloud_sync_enabled !== false);
    setRead(true);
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
  return { enabled, read, adopt, toggle };
}

export function ICloudSyncSwitch({ enabled, read, toggle }: Omit<ReturnType<typeof useICloudSync>, "adopt">) {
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
