import type { ReactNode } from "react";

export interface SectionTab {
  id: string;
  label: string;
  hidden?: boolean;
}

// The shown tab is the active one when visible, else the first visible one.
export function SectionTabs({ tabs, active, onSelect, label, children }: {
  tabs: SectionTab[];
  active: string;
  onSelect: (id: string) => void;
  label: string;
  children: ReactNode;
}) {
  const visible = tabs.filter((t) => !t.hidden);
  const shown = visible.find((t) => t.id === active)?.id ?? visible[0]?.id;
  return (
    <>
      {visible.length >= 2 ? (
        <div className="tab-row" role="tablist" aria-label={`${label} section`}>
          {visible.map((tab) => (
            <button
              type="button"
              role="tab"
              key={tab.id}
              aria-selected={tab.id === shown}
              className={tab.id === shown ? "tab active" : "tab"}
              onClick={() => onSelect(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
      ) : null}
      <div role="tabpanel">{children}</div>
    </>
  );
}
