// One reload for a burst of triggers: the first trigger starts a 200 ms timer and the ones after it join it; a
// trigger while the reload runs asks for exactly one more after it, never a second reload at the same time. At
// 10,000 tasks each reload moves megabytes, so a burst of change notices must not become a reload per notice.

export interface DebouncedRefresh {
  // Reload soon, joining a pending or running reload.
  trigger(): void;
  // Reload at once (or right after the running one); resolves when a reload that started after the call ended.
  now(): Promise<void>;
  // Stop: the pending timer and the asked-for rerun are dropped.
  cancel(): void;
}

export function debouncedRefresh(run: () => Promise<void>, onError: (e: unknown) => void = () => {}, delay = 200): DebouncedRefresh {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  let stopped = false;
  // Waiters for the next reload to start; each resolves when that reload ends.
  let waiting: (() => void)[] = [];

  const start = async () => {
    running = true;
    const waiters = waiting;
    waiting = [];
    try {
      await run();
    } catch (e) {
      onError(e);
    }
    running = false;
    for (const done of waiters) done();
    if (again && !stopped) {
      again = false;
      void start();
    }
  };

  return {
    trigger() {
      if (stopped) return;
      if (running) again = true;
      else if (timer === null) {
        timer = setTimeout(() => {
          timer = null;
          if (!stopped) void start();
        }, delay);
      }
    },
    now() {
      if (stopped) return Promise.resolve();
      const ended = new Promise<void>((resolve) => waiting.push(resolve));
      if (running) again = true;
      else {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        void start();
      }
      return ended;
    },
    cancel() {
      stopped = true;
      again = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      for (const done of waiting) done();
      waiting = [];
    },
  };
}
