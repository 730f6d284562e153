// Small building blocks of the settings screen: a switch, and a row with a
// title, a description and a control. Its dialog is components/Modal.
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

/**
 * A switch backed by its own get and set commands. A press sends the inverted
 * value; when that fails the switch shows what the getter answers afterwards.
 */
export function useBackedSwitch(getCmd: string, setCmd: string, initial: boolean) {
  const [value, setValue] = useState(initial);
  useEffect(() => {
    let live = true;
    invoke<boolean>(getCmd).then(
      (v) => live && typeof v === "boolean" && setValue(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [getCmd]);
  const toggle = async () => {
    const next = !value;
    try {
      await invoke(setCmd, { enabled: next });
      setValue(next);
    } catch (err) {
      console.error(`${setCmd} failed:`, err);
      try {
        const now = await invoke<boolean>(getCmd);
        if (typeof now === "boolean") setValue(now);
      } catch {
        // Nothing better to show than what was there.
      }
    }
  };
  return { value, toggle };
}

export interface SwitchRowProps {
  title: ReactNode;
  description: ReactNode;
  getCmd: string;
  setCmd: string;
  initial: boolean;
  label: string;
}

export function SwitchRow({ title, description, getCmd, setCmd, initial, label }: SwitchRowProps) {
  const { value, toggle } = useBackedSwitch(getCmd, setCmd, initial);
  return (
    <SettingRow
      title={title}
      description={description}
      control={<Switch checked={value} label={label} onChange={() => void toggle()} />}
    />
  );
}
