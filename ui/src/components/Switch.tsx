// The on/off switch of the settings screen and the dictation page: one look
// for both, so the two never drift apart (the dark scheme in particular).
import "./switch.css";

export interface SwitchProps {
  checked: boolean;
  disabled?: boolean;
  label: string;
  onChange: () => void;
}

export function Switch({ checked, disabled, label, onChange }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={`switch${checked ? " is-on" : ""}`}
      onClick={onChange}
    >
      <span className="switch__knob" aria-hidden="true" />
    </button>
  );
}
