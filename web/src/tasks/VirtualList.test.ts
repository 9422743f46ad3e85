import { describe, expect, it } from "vitest";
import { followRange, pageShare, type RowRange } from "./VirtualList";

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

describe("pageShare", () => {
  // The page's view spans 0..900 with 2000 px left to scroll either way, unless a case says otherwise.
  const view = { top: 0, bottom: 900, room: 2000 };
  it.each([
    ["down, the list's bottom below the view: the page, up to that bottom", 100, { top: 700, bottom: 1468, canScroll: true }, view, 100],
    ["down, the list's bottom 40 px below: the page takes 40", 100, { top: 92, bottom: 940, canScroll: true }, view, 40],
    ["down, the list wholly in view: the list", 100, { top: 100, bottom: 868, canScroll: true }, view, 0],
    ["down, the list at its end: the page", 100, { top: 100, bottom: 868, canScroll: false }, view, 100],
    ["down, the page at its end: the list", 100, { top: 700, bottom: 1468, canScroll: true }, { ...view, room: 0 }, 0],
    ["up, the list's top above the view: the page", -100, { top: -300, bottom: 468, canScroll: true }, view, 100],
    ["up, the list wholly in view: the list", -100, { top: 10, bottom: 778, canScroll: true }, view, 0],
    ["up, the list at its start: the page, as far as it goes", -100, { top: 10, bottom: 778, canScroll: false }, { ...view, room: 30 }, 30],
    ["a list taller than the view, its bottom in view: the list", 100, { top: -200, bottom: 900, canScroll: true }, view, 0],
  ])("%s", (_name, delta, list, page, expected) => {
    expect(pageShare(delta, list, page)).toBe(expected);
  });
});
