import { describe, expect, it } from "vitest";
import { estimateLineHeight, LineHeights, lineRange } from "./lineWindow";

describe("line heights of a windowed file", () => {
  it("keeps offsets as running sums through measured changes", () => {
    const h = new LineHeights(5, () => 20);
    expect([h.offsetOf(0), h.offsetOf(3), h.total]).toEqual([0, 60, 100]);
    expect(h.set(1, 60)).toBe(true);
    expect(h.set(1, 60.2)).toBe(false);
    expect([h.offsetOf(2), h.total]).toEqual([80, 140]);
    // Each y belongs to the line that covers it; past the end, the last line.
    expect([0, 19, 20, 79, 80, 139, 500].map((y) => h.indexAt(y))).toEqual([0, 0, 1, 1, 2, 4, 4]);
  });

  it.each([
    // scrollTop, viewport, overscan -> drawn lines
    [0, 100, 0, { first: 0, last: 5 }],
    [0, 100, 40, { first: 0, last: 7 }],
    [1000, 100, 0, { first: 50, last: 55 }],
    [1010, 100, 0, { first: 50, last: 56 }],
    [399_900, 100, 200, { first: 19_985, last: 20_000 }],
  ])("draws only the lines in view of 20,000 (top %i, view %i, margin %i)", (top, viewport, overscan, expected) => {
    expect(lineRange(new LineHeights(20_000, () => 20), top, viewport, overscan)).toEqual(expected);
  });

  it("estimates wrapped lines by their length", () => {
    expect(estimateLineHeight(0, 20, 80)).toBe(20);
    expect(estimateLineHeight(80, 20, 80)).toBe(20);
    expect(estimateLineHeight(81, 20, 80)).toBe(40);
    expect(estimateLineHeight(500, 20, null)).toBe(20);
  });
});
