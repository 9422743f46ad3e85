// Keeping loaded values that did not change, so that a refresh of an unchanged list draws nothing and a refresh
// with one changed row redraws that row only. Comparing field by field is many times cheaper than comparing two
// JSON texts of ten thousand rows.

export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  let keys = 0;
  for (const k in x) {
    keys += 1;
    if (!(k in y) || !sameValue(x[k], y[k])) return false;
  }
  for (const _ in y) keys -= 1;
  return keys === 0;
}

// The next list, with every row equal to a held row of the same id replaced by the held one; the held list itself
// when nothing changed at all.
export function keepSameRows<T extends { id: string }>(held: T[] | null, next: T[]): T[] {
  if (!held) return next;
  const byId = new Map(held.map((row) => [row.id, row]));
  let changed = held.length !== next.length;
  const merged = next.map((row, i) => {
    const old = byId.get(row.id);
    if (old && sameValue(old, row)) {
      if (held[i] !== old) changed = true;
      return old;
    }
    changed = true;
    return row;
  });
  return changed ? merged : held;
}

// A setter's update that keeps the held value when the new one equals it.
export const keepIfSame = <T,>(next: T) => (held: T | null) => (held !== null && sameValue(held, next) ? held : next);
