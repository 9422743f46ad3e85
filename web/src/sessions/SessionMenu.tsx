// A menu button of the session views: the popover closes on a choice, a press outside, Escape, or when closeOn
// changes.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useDismiss } from "./SendMenu";

export function SessionMenu({ label, icon, children, disabled = false, closeOn, className = "icon-button" }: {
  label: string;
  icon: ReactNode;
  children: (close: () => void) => ReactNode;
  disabled?: boolean;
  closeOn?: unknown;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => setOpen(false), [closeOn]);
  useDismiss(open, box, () => setOpen(false));
  return (
    <div className="menu-anchor" ref={box}>
      <button type="button" className={className} aria-label={label} title={label} aria-haspopup="menu" aria-expanded={open} disabled={disabled} onClick={() => setOpen(!open)}>
        {icon}
      </button>
      {open ? (
        <div className="menu-popover" role="menu" aria-label={label}>
          {children(() => setOpen(false))}
        </div>
      ) : null}
    </div>
  );
}
