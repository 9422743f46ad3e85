// The narrow-screen selection header of a settings panel: a chooser over the panel's records and its actions menu,
// standing in for the list column and the header buttons. Once it has scrolled out of view, a floating copy comes
// back while the reader scrolls up.
import { useRef } from "react";
import { Menu } from "../shell/Menu";
import { useScrollReveal } from "./useScrollReveal";
import "../styles/settings.css";

export interface SubnavOption {
  id: string;
  label: string;
  disabled?: boolean;
}

export interface SubnavAction {
  id: string;
  label: string;
  onClick: () => void;
  disabled?: boolean;
  variant?: "danger" | "primary";
}

export function SettingsMobileSubnavHeader({ label, emptyLabel, options, value, onSelect, actionsLabel, actions }: {
  label: string;
  emptyLabel: string;
  options: SubnavOption[];
  value: string | null;
  onSelect: (id: string) => void;
  actionsLabel: string;
  actions: SubnavAction[];
}) {
  const header = useRef<HTMLDivElement>(null);
  const floating = useScrollReveal(header, true);
  const bar = (
    <>
      <label className="field subnav-chooser">
        <span className="field-label">{label}</span>
        <select aria-label={label} value={value ?? ""} onChange={(e) => e.target.value && onSelect(e.target.value)}>
          <option value="">{emptyLabel}</option>
          {options.map((o) => (
            <option key={o.id} value={o.id} disabled={o.disabled}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <Menu label={actionsLabel} button="☰" buttonClassName="icon-button subnav-menu-button" title={actionsLabel}>
        {(close) =>
          actions.map((a) => (
            <button
              type="button"
              role="menuitem"
              key={a.id}
              className={a.variant}
              disabled={a.disabled}
              onClick={() => {
                close();
                a.onClick();
              }}
            >
              {a.label}
            </button>
          ))
        }
      </Menu>
    </>
  );
  return (
    <>
      <div className="floating-header-anchor">
        {floating ? (
          <div className="subnav-header floating-header" role="region" aria-label={`Floating ${label.toLowerCase()} selection`}>
            {bar}
          </div>
        ) : null}
      </div>
      <div className="subnav-header" ref={header}>
        {bar}
      </div>
    </>
  );
}
