// The one drop-down menu of the interface. The popover is drawn in the document's top layer of fixed boxes, so that
// no scrolling or clipping container cuts it, and is placed inside the viewport: below its button when there is
// room, else above it, right-aligned to the button and pushed in from the window's edges.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { placeMenu } from "./menuPlacement";

const itemSelector = '[role="menuitem"]:not(:disabled), [role="menuitemcheckbox"]:not(:disabled), [role="menuitemradio"]:not(:disabled)';

export function Menu({ label, button, buttonClassName, title, disabled = false, closeOn, className = "", popoverClassName = "", children }: {
  label: string;
  // What the button shows; the label names the button and the menu.
  button: ReactNode;
  buttonClassName?: string;
  title?: string;
  disabled?: boolean;
  // The menu closes whenever this value changes.
  closeOn?: unknown;
  className?: string;
  popoverClassName?: string;
  children: (close: () => void) => ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number; maxHeight: number } | null>(null);
  const id = useId();

  const close = (refocus = false) => {
    setOpen(false);
    setPlace(null);
    if (refocus) trigger.current?.focus();
  };

  useEffect(() => close(), [closeOn]);
  useEffect(() => {
    if (disabled) close();
  }, [disabled]);

  // Placed again whenever the window, a scrolling container or the menu's own content changes.
  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => {
      const anchor = trigger.current?.getBoundingClientRect();
      const box = popover.current;
      if (!anchor || !box) return;
      setPlace(placeMenu(anchor, { width: box.offsetWidth, height: box.scrollHeight }, { width: window.innerWidth, height: window.innerHeight }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    if (popover.current) observer.observe(popover.current);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!trigger.current?.contains(target) && !popover.current?.contains(target)) close();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        close(true);
      }
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key, true);
    };
  }, [open]);

  // Keyboard users land on the first item once the menu is placed.
  useEffect(() => {
    if (open && place && !popover.current?.contains(document.activeElement)) popover.current?.querySelector<HTMLElement>(itemSelector)?.focus();
  }, [open, place]);

  const move = (event: React.KeyboardEvent) => {
    const items = Array.from(popover.current?.querySelectorAll<HTMLElement>(itemSelector) ?? []);
    if (!items.length) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      event.key === "ArrowDown" ? (at + 1) % items.length
      : event.key === "ArrowUp" ? (at - 1 + items.length) % items.length
      : event.key === "Home" ? 0
      : event.key === "End" ? items.length - 1
      : null;
    if (next === null) {
      if (event.key === "Tab") close();
      return;
    }
    event.preventDefault();
    items[next].focus();
  };

  return (
    <span className={`menu-anchor ${className}`.trim()}>
      <button
        ref={trigger}
        type="button"
        className={buttonClassName}
        aria-label={label}
        title={title}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        disabled={disabled}
        onClick={() => (open ? close() : setOpen(true))}
        onKeyDown={(event) => {
          if (!open && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        {button}
      </button>
      {open
        ? createPortal(
            <div
              ref={popover}
              id={id}
              className={`menu-popover ${popoverClassName}`.trim()}
              role="menu"
              aria-label={label}
              onKeyDown={move}
              style={place ? { left: place.left, top: place.top, maxHeight: place.maxHeight } : { left: 0, top: 0, visibility: "hidden" }}
            >
              {children(() => close(true))}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
