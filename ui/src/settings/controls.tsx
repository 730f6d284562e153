// Small building blocks of the settings screen: a switch, and a row with a
// title, a description and a control, and the switches' backing. Its dialog
// is components/Modal.
import { useEffect, useState, type ReactNode } from "react";
import { invoke } from "../shell";
import { Switch } from "../components/Switch";
import "../components/dialogs.css";

export { Switch, type SwitchProps } from "../components/Switch";

export interface SettingRowProps {
  title: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  children?: ReactNode;
}

export function SettingRow({ title, description, control, children }: SettingRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row__main">
        <div className="settings-row__text">
          <div className="settings-row__title">{title}</div>
          {description ? <div className="settings-row__desc">{description}</div> : null}
        </div>
        {control ? <div className="settings-row__control">{control}</div> : null}
      </div>
      {children}
    </div>
  );
}

/** The screen's switches, each with its own `get_<key>` and `set_<key>` command. */
export type SwitchKey = "launch_at_login" | "meeting_detection" | "finish_notification" | "auto_title";

/** What each switch shows until its getter answers. */
const SWITCH_DEFAULTS: Record<SwitchKey, boolean> = {
  launch_at_login: false,
  meeting_detection: true,
  finish_notification: true,
  auto_title: true,
};

/**
 * The switches backed by their own commands, read once when the screen opens
 * (the sections are drawn afresh on every visit, so they hold none of this).
 * A press sends the inverted value; when that fails the switch shows what the
 * getter answers afterwards.
 */
export function useBackedSwitches() {
  const [values, setValues] = useState(SWITCH_DEFAULTS);
  const show = (key: SwitchKey, v: boolean) => setValues((prev) => ({ ...prev, [key]: v }));
  useEffect(() => {
    let live = true;
    for (const key of Object.keys(SWITCH_DEFAULTS) as SwitchKey[]) {
      invoke<boolean>(`get_${key}`).then(
        (v) => live && typeof v === "boolean" && show(key, v),
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, []);
  const toggle = async (key: SwitchKey) => {
    const next = !values[key];
    try {
      await invoke(`set_${key}`, { enabled: next });
      show(key, next);
    } catch (err) {
      console.error(`set_${key} failed:`, err);
      try {
        const now = await invoke<boolean>(`get_${key}`);
        if (typeof now === "boolean") show(key, now);
      } catch {
        // Nothing better to show than what was there.
      }
    }
  };
  return { values, toggle };
}

export interface SwitchRowProps {
  title: ReactNode;
  description: ReactNode;
  checked: boolean;
  onToggle: () => void;
  label: string;
}

export function SwitchRow({ title, description, checked, onToggle, label }: SwitchRowProps) {
  return <SettingRow title={title} description={description} control={<Switch checked={checked} label={label} onChange={onToggle} />} />;
}
