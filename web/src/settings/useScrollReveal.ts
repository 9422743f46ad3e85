import { useEffect, useRef, useState, type RefObject } from "react";
import { hiddenReveal, nextReveal } from "./scrollReveal";

// The element that scrolls the header: its nearest scrolling ancestor, else the document.
export function scrollerOf(element: HTMLElement): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

// The one scroll watcher of both: a floating header shows once `ref` is out of view past `threshold` and the reader
// scrolls up; a dock shows near the top (within `threshold`) and while the reader scrolls up.
function useReveal(ref: RefObject<HTMLElement | null>, enabled: boolean, rule: "header" | "dock", threshold: number): boolean {
  const idle = rule === "dock";
  const [shown, setShown] = useState(idle);
  const state = useRef(hiddenReveal(0));
  useEffect(() => {
    const element = ref.current;
    if (!enabled || !element) {
      setShown(idle);
      return;
    }
    const scroller = scrollerOf(element);
    const target: HTMLElement | Window = scroller ?? window;
    const position = () => (scroller ? scroller.scrollTop : window.scrollY);
    state.current = hiddenReveal(position());
    const onScroll = () => {
      const y = position();
      if (rule === "dock") {
        state.current = nextReveal(state.current, y, y > threshold);
        setShown(y <= threshold || state.current.shown);
        return;
      }
      const top = scroller ? scroller.getBoundingClientRect().top : 0;
      const gone = element.getBoundingClientRect().bottom <= top;
      state.current = nextReveal(state.current, y, gone && y > threshold);
      setShown(state.current.shown);
    };
    target.addEventListener("scroll", onScroll, { passive: true });
    return () => target.removeEventListener("scroll", onScroll);
  }, [ref, enabled, rule, threshold, idle]);
  return shown;
}

// Whether the floating copy of `header` shows: the header is out of view, the page has scrolled past `minScroll`
// and the reader is scrolling up.
export function useScrollReveal(header: RefObject<HTMLElement | null>, enabled: boolean, minScroll = 0): boolean {
  return useReveal(header, enabled, "header", minScroll);
}

// Brings the page that holds `element` back to its top.
export function scrollPageToTop(element: HTMLElement | null): void {
  if (!element) return;
  const scroller = scrollerOf(element);
  if (scroller) scroller.scrollTop = 0;
  else window.scrollTo(0, 0);
}

// Whether a bottom dock shows: always near the top of the page; past `nearTop` pixels it hides while the reader
// scrolls down and comes back while they scroll up.
export function useDockReveal(dock: RefObject<HTMLElement | null>, enabled: boolean, nearTop = 24): boolean {
  return useReveal(dock, enabled, "dock", nearTop);
}
