// Returning from a task to the board puts the board back where it was, with the opened task's card at its former
// place on screen. The board draws over several frames (lists, lanes, late data), so the restore retries for a while.

export interface BoardScroll {
  path: number[];
  containerTop: number;
  windowTop: number;
  taskId: string;
  cardTop: number | null;
}

const scrolls = (el: Element) => {
  const style = getComputedStyle(el);
  return /(auto|scroll)/.test(style.overflowY) && el.scrollHeight > el.clientHeight;
};

const cardOf = (taskId: string) => document.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(taskId)}"]`);

// The page's own scroller: the nearest scrolling ancestor of the board that is not one of its virtual lists.
export function pageScroller(from: Element | null): HTMLElement | null {
  for (let el = from?.parentElement ?? null; el; el = el.parentElement) {
    if (!el.classList.contains("virtual-list") && scrolls(el)) return el;
  }
  return null;
}

const childPath = (el: Element | null): number[] => {
  const path: number[] = [];
  for (let at = el; at && at.parentElement; at = at.parentElement) path.unshift([...at.parentElement.children].indexOf(at));
  return path;
};
const byPath = (path: number[]): HTMLElement | null => {
  let at: Element | null = document.documentElement;
  for (const i of path) at = at?.children[i] ?? null;
  return at as HTMLElement | null;
};

export function captureBoardScroll(taskId: string, board: Element | null): BoardScroll {
  const card = cardOf(taskId);
  const container = pageScroller(card ?? board);
  return {
    path: container ? childPath(container) : [],
    containerTop: container?.scrollTop ?? 0,
    windowTop: window.scrollY,
    taskId,
    cardTop: card ? card.getBoundingClientRect().top : null,
  };
}

const clamp = (value: number, max: number) => Math.max(0, Math.min(value, Math.max(0, max)));

// The board keeps drawing after the return (lists, lanes, schedules and late data can push the card down), so the
// card is held at its place through every layout change for a few seconds; the user's own scrolling ends that at once.
const HOLD_MS = 3000;
const USER_INPUT = ["wheel", "touchstart", "pointerdown", "keydown"] as const;

export function restoreBoardScroll(memo: BoardScroll): () => void {
  const started = performance.now();
  const timers: number[] = [];
  let done = false;
  let observer: ResizeObserver | null = null;
  const attempt = () => {
    if (done) return;
    if (performance.now() - started > HOLD_MS) return stop();
    const container = memo.path.length ? byPath(memo.path) : null;
    if (container) container.scrollTop = clamp(memo.containerTop, container.scrollHeight - container.clientHeight);
    window.scrollTo({ top: clamp(memo.windowTop, document.documentElement.scrollHeight - window.innerHeight) });
    const card = cardOf(memo.taskId);
    if (card && memo.cardTop !== null) {
      const drift = card.getBoundingClientRect().top - memo.cardTop;
      if (Math.abs(drift) > 4) {
        if (container) container.scrollTop += drift;
        else window.scrollBy({ top: drift });
      }
      if (container && Math.abs(card.getBoundingClientRect().top - memo.cardTop) <= 4) memo.containerTop = container.scrollTop;
    }
    if (!observer && container && typeof ResizeObserver !== "undefined") {
      observer = new ResizeObserver(attempt);
      for (const child of container.children) observer.observe(child);
      observer.observe(container);
    }
  };
  const stop = () => {
    done = true;
    for (const t of timers) clearTimeout(t);
    observer?.disconnect();
    window.removeEventListener("resize", attempt);
    window.visualViewport?.removeEventListener("resize", attempt);
    for (const name of USER_INPUT) window.removeEventListener(name, stop, true);
  };
  attempt();
  requestAnimationFrame(() => {
    attempt();
    requestAnimationFrame(attempt);
  });
  for (const ms of [80, 180, 320, 520, 760, 1100, 1600, 2200, 2900]) timers.push(window.setTimeout(attempt, ms));
  window.setTimeout(stop, HOLD_MS + 50);
  window.addEventListener("resize", attempt);
  window.visualViewport?.addEventListener("resize", attempt);
  for (const name of USER_INPUT) window.addEventListener(name, stop, { capture: true, passive: true });
  return stop;
}
