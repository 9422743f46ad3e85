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
function pageScroller(from: Element | null): HTMLElement | null {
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

// Tries now, on the next two frames, after 80 to 520 ms and on resizes; stops after 750 ms or once in place.
export function restoreBoardScroll(memo: BoardScroll): () => void {
  const started = performance.now();
  const timers: number[] = [];
  let done = false;
  const attempt = () => {
    if (done) return;
    const container = memo.path.length ? byPath(memo.path) : null;
    if (container) container.scrollTop = clamp(memo.containerTop, container.scrollHeight - container.clientHeight);
    window.scrollTo({ top: clamp(memo.windowTop, document.documentElement.scrollHeight - window.innerHeight) });
    const card = cardOf(memo.taskId);
    let placed = memo.cardTop === null;
    if (card && memo.cardTop !== null) {
      const drift = card.getBoundingClientRect().top - memo.cardTop;
      if (Math.abs(drift) > 4) {
        if (container) container.scrollTop += drift;
        else window.scrollBy({ top: drift });
      }
      placed = Math.abs(card.getBoundingClientRect().top - memo.cardTop) <= 4;
      if (placed && container) memo.containerTop = container.scrollTop;
    }
    const offsetsHeld = !container || Math.abs(container.scrollTop - clamp(memo.containerTop, container.scrollHeight - container.clientHeight)) <= 1;
    if ((placed && offsetsHeld && card) || performance.now() - started > 750) stop();
  };
  const stop = () => {
    done = true;
    for (const t of timers) clearTimeout(t);
    window.removeEventListener("resize", attempt);
    window.visualViewport?.removeEventListener("resize", attempt);
  };
  attempt();
  requestAnimationFrame(() => {
    attempt();
    requestAnimationFrame(attempt);
  });
  for (const ms of [80, 180, 320, 520, 760]) timers.push(window.setTimeout(attempt, ms));
  window.addEventListener("resize", attempt);
  window.visualViewport?.addEventListener("resize", attempt);
  return stop;
}
