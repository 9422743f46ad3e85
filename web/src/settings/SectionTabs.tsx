import { useRef, type ReactNode } from "react";
import { useNarrow } from "../shell/media";
import { scrollPageToTop, useDockReveal } from "./useScrollReveal";
import "../styles/settings.css";

export interface SectionTab {
  id: string;
  label: string;
  hidden?: boolean;
}

// The shown tab's content, then a dock floating at the bottom of the window to move between the sections: a row of
// tabs, or on a narrow screen a Section chooser alone (a row of tabs beside it left the chooser too narrow to read). It fades while the reader scrolls down and comes back on the way up.
// The shown tab is the active one when visible, else the first visible one.
export function SectionTabs({ tabs, active, onSelect, label, children }: {
  tabs: SectionTab[];
  active: string;
  onSelect: (id: string) => void;
  label: string;
  children: ReactNode;
}) {
  const narrow = useNarrow();
  const dock = useRef<HTMLDivElement>(null);
  const visible = tabs.filter((t) => !t.hidden);
  const docked = visible.length >= 2;
  const shownDock = useDockReveal(dock, docked);
  const shown = visible.find((t) => t.id === active)?.id ?? visible[0]?.id;
  // A chosen section is read from its top, where the dock shows again.
  const choose = (id: string) => {
    onSelect(id);
    scrollPageToTop(dock.current);
  };
  return (
    <>
      <div role="tabpanel" className="settings-section-body">{children}</div>
      {docked ? (
        <div ref={dock} role="group" className={`settings-dock ${shownDock ? "" : "dock-hidden"}`} aria-label={`${label} sections`}>
          {narrow ? (
            <label className="field inline-field section-select">
              <span className="field-label">Section</span>
              <select aria-label={`${label} section`} value={shown} onChange={(e) => choose(e.target.value)}>
                {visible.map((tab) => <option key={tab.id} value={tab.id}>{tab.label}</option>)}
              </select>
            </label>
          ) : (
            <div className="tab-row" role="tablist" aria-label={`${label} tabs`}>
              {visible.map((tab) => (
                <button
                  type="button"
                  role="tab"
                  key={tab.id}
                  aria-selected={tab.id === shown}
                  className={tab.id === shown ? "tab active" : "tab"}
                  onClick={() => choose(tab.id)}
                >
                  {tab.label}
                </button>
              ))}
            </div>
          )}
        </div>
      ) : null}
    </>
  );
}
