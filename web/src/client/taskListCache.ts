// A short-lived cache of task lists: the board, the palette and the detail often ask for the same list within a
// moment. A change event drops everything; an entry older than the time to live is read again.
export interface TaskListCacheOptions {
  ttlMs?: number;
  now?: () => number;
}

export class TaskListCache<T> {
  private readonly entries = new Map<string, { at: number; value: Promise<T> }>();
  private readonly ttlMs: number;
  private readonly now: () => number;
  private generation = 0;

  constructor(options: TaskListCacheOptions = {}) {
    this.ttlMs = options.ttlMs ?? 1500;
    this.now = options.now ?? Date.now;
  }

  // Concurrent asks for the same key share one load; a failed load is not kept.
  get(key: string, load: () => Promise<T>): Promise<T> {
    const hit = this.entries.get(key);
    if (hit && this.now() - hit.at < this.ttlMs) return hit.value;
    const generation = this.generation;
    const value = load();
    this.entries.set(key, { at: this.now(), value });
    value.catch(() => {
      if (this.generation === generation && this.entries.get(key)?.value === value) this.entries.delete(key);
    });
    return value;
  }

  invalidate(): void {
    this.generation += 1;
    this.entries.clear();
  }
}
