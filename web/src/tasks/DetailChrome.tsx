// The parts of the task pages that float over the content: action menus, the narrow layout's context bar and the
// task detail's compact header and section dock.
import { useEffect, useEffectEvent, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { Menu } from "../shell/Menu";
import { compactHeaderShown, followDirection, sectionInView, startDirection, type DockSection, type ScrollDirection } from "./detailChrome";

// The narrow layout's bar over a task route: back, what is shown, and the route's actions in one menu.
export function TaskContextBar({ title, backLabel, onBack, menuLabel, menu }: {
  title: string;
  backLabel: string;
  onBack: () => void;
  menuLabel?: string;
  menu?: ((close: () => void) => ReactNode) | null;
}) {
  return (
    <div className="task-context-bar" role="region" aria-label="Task context">
      <button type="button" className="icon-button" aria-label={backLabel} title={backLabel} onClick={onBack}>←</button>
      <strong className="task-context-title" title={title}>{title}</strong>
      {menu && menuLabel ? <Menu label={menuLabel} button={`${menuLabel} ▾`} className="task-context-menu">{menu}</Menu> : null}
    </div>
  );
}

export interface ChromeRefs {
  page: RefObject<HTMLElement | null>;
  header: RefObject<HTMLElement | null>;
  dock: RefObject<HTMLElement | null>;
  comments: RefObject<HTMLElement | null>;
  panels: RefObject<HTMLElement | null>;
  bar: RefObject<HTMLElement | null>;
}

export interface ChromeState {
  compact: boolean;
  tucked: boolean;
  stuck: boolean;
  active: DockSection;
}

const scrollerOf = (el: HTMLElement | null): HTMLElement | null => (el?.closest(".content") as HTMLElement | null) ?? null;

// Follows the page's scrolling: whether the compact header shows, whether the floating parts are tucked away, and
// which section is in view. A scroll the dock itself started (`quiet`) never tucks them. In the narrow layout the
// context bar already names the task: no compact header repeats it there.
export function useDetailChrome(refs: ChromeRefs, panel: string, editing: boolean, resetKey: string, narrow: boolean) {
  const [state, setState] = useState<ChromeState>({ compact: false, tucked: false, stuck: false, active: "details" });
  const direction = useRef<ScrollDirection>(startDirection);
  const quietUntil = useRef(0);
  // The section last picked in the dock: it stays marked, even where the page cannot scroll it up to the dock,
  // until the reader scrolls by themselves (wheel, touch, keys, the scroll bar), however long the dock's scroll takes.
  const picked = useRef<DockSection | null>(null);
  const latest = useRef({ panel, editing, narrow });
  latest.current = { panel, editing, narrow };

  const measure = () => {
    const scroller = scrollerOf(refs.page.current);
    const header = refs.header.current;
    const page = refs.page.current;
    const dock = refs.dock.current;
    if (!scroller || !header || !page || !dock) return;
    const y = scroller.scrollTop;
    const before = direction.current;
    const moved = followDirection(before, y);
    const quiet = performance.now() < quietUntil.current;
    direction.current = quiet ? { ...moved, tucked: before.tucked && y > 120 } : moved;
    const line = Math.max(scroller.getBoundingClientRect().top, refs.bar.current?.getBoundingClientRect().bottom ?? -Infinity) + 10;
    const dockRect = dock.getBoundingClientRect();
    const comments = refs.comments.current?.getBoundingClientRect();
    const panels = refs.panels.current?.getBoundingClientRect();
    const next: ChromeState = {
      compact: !latest.current.narrow && compactHeaderShown({ scrollTop: y, headerBottom: header.getBoundingClientRect().bottom, line, panelBottom: page.getBoundingClientRect().bottom, editing: latest.current.editing }),
      tucked: direction.current.tucked,
      stuck: header.getBoundingClientRect().bottom < line,
      active: picked.current ?? sectionInView(dockRect.bottom, comments?.top ?? Infinity, comments?.bottom ?? Infinity, panels?.top ?? Infinity, latest.current.panel),
    };
    setState((s) => (s.compact === next.compact && s.tucked === next.tucked && s.stuck === next.stuck && s.active === next.active ? s : next));
  };
  const remeasure = useEffectEvent(measure);

  useLayoutEffect(() => {
    const scroller = scrollerOf(refs.page.current);
    if (!scroller) return;
    direction.current = { ...startDirection, lastY: scroller.scrollTop };
    picked.current = null;
    let frame = 0;
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(() => { frame = 0; remeasure(); });
    };
    const readerScrolls = () => {
      picked.current = null;
    };
    const scrollKeys = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
    const onKey = (event: KeyboardEvent) => {
      if (scrollKeys.has(event.key)) readerScrolls();
    };
    const onPointer = (event: PointerEvent) => {
      if (event.target === scroller) readerScrolls();
    };
    scroller.addEventListener("scroll", onScroll, { passive: true });
    scroller.addEventListener("wheel", readerScrolls, { passive: true });
    scroller.addEventListener("touchmove", readerScrolls, { passive: true });
    scroller.addEventListener("pointerdown", onPointer);
    window.addEventListener("keydown", onKey);
    window.addEventListener("resize", onScroll);
    // The dock sticks right under the context bar, whatever height the bar's buttons give it.
    const bar = refs.bar.current;
    const page = refs.page.current;
    const barSize = new ResizeObserver(() => page?.style.setProperty("--task-bar-height", `${bar?.getBoundingClientRect().height ?? 0}px`));
    if (bar) barSize.observe(bar);
    remeasure();
    return () => {
      barSize.disconnect();
      cancelAnimationFrame(frame);
      scroller.removeEventListener("scroll", onScroll);
      scroller.removeEventListener("wheel", readerScrolls);
      scroller.removeEventListener("touchmove", readerScrolls);
      scroller.removeEventListener("pointerdown", onPointer);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", onScroll);
    };
  }, [resetKey, refs.page, refs.bar, narrow]);
  useEffect(() => remeasure(), [panel, editing, narrow]);

  // Scrolls a section to just under the floating parts, without tucking them on the way.
  const scrollTo = (target: HTMLElement | null, section: DockSection) => {
    const scroller = scrollerOf(refs.page.current);
    if (!scroller || !target) return;
    quietUntil.current = performance.now() + 900;
    picked.current = section;
    setState((s) => (s.active === section ? s : { ...s, active: section }));
    const offset = (refs.dock.current?.getBoundingClientRect().height ?? 0) + (refs.bar.current?.getBoundingClientRect().height ?? 0) + 24;
    let top = scroller.scrollTop + target.getBoundingClientRect().top - scroller.getBoundingClientRect().top - offset;
    // Scrolled that far the compact header floats above the dock and moves it down by its height (the style sheet's
    // 54 pixels), which the section must clear as well.
    if (top > 120 && !editing && !narrow) top -= 54;
    scroller.scrollTo({ top: Math.max(0, top), behavior: "smooth" });
  };
  return { ...state, scrollTo };
}
