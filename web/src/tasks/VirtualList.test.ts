import { describe, expect, it } from "vitest";
import { followRange, type RowRange } from "./VirtualList";

// Scrolls a list from top to bottom and back in fixed steps, as the board's lanes and tables are scrolled.
function sweep(count: number, rowHeight: number, viewport: number, overscan: number, step: number) {
  const end = count * rowHeight - viewport;
  const offsets: number[] = [];
  for (let top = 0; top <= end; top += step) offsets.push(top);
  for (let top = end; top >= 0; top -= step) offsets.push(top);
  let drawn: RowRange = { first: 0, last: 0 };
  let changes = 0;
  let most = 0;
  const uncovered: number[] = [];
  for (const top of offsets) {
    const next = followRange(drawn, count, rowHeight, top, viewport, overscan);
    if (next !== drawn) changes += 1;
    drawn = next;
    most = Math.max(most, drawn.last - drawn.first);
    const firstInView = Math.floor(top / rowHeight);
    const lastInView = Math.min(count, Math.ceil((top + viewport) / rowHeight));
    if (drawn.first > firstInView || drawn.last < lastInView) uncovered.push(top);
  }
  return { steps: offsets.length, changes, most, uncovered };
}

describe("following the scroll of a virtual list", () => {
  it.each([
    // lane cards, table rows, grid rows, a list shorter than its view
    ["lane", 2000, 128, 768, 6],
    ["table", 2000, 52, 624, 12],
    ["grid", 500, 132, 660, 4],
    ["short", 3, 128, 768, 6],
  ])("%s: every offset has its rows drawn, a bounded number of them, and the range changes every few rows", (_, count, rowHeight, viewport, overscan) => {
    const r = sweep(count, rowHeight, viewport, overscan, 40);
    expect(r.uncovered).toEqual([]);
    expect(r.most).toBeLessThanOrEqual(Math.ceil(viewport / rowHeight) + 1 + 2 * overscan);
    // Redrawing at each row entering the view would change the range once per rowHeight of scrolling.
    const rowsScrolled = (2 * Math.max(0, count * rowHeight - viewport)) / rowHeight;
    expect(r.changes).toBeLessThanOrEqual(Math.max(1, rowsScrolled / Math.max(1, overscan / 2)));
  });

  it("keeps the drawn range itself while it covers the view, and draws anew when the list shrinks under it", () => {
    const drawn = followRange({ first: 0, last: 0 }, 1000, 100, 5000, 600, 8);
    expect(drawn).toEqual({ first: 42, last: 64 });
    expect(followRange(drawn, 1000, 100, 5300, 600, 8)).toBe(drawn);
    expect(followRange(drawn, 1000, 100, 4700, 600, 8)).toBe(drawn);
    expect(followRange(drawn, 1000, 100, 5700, 600, 8)).toEqual({ first: 49, last: 71 });
    expect(followRange(drawn, 50, 100, 4400, 600, 8)).toEqual({ first: 36, last: 50 });
  });
});
