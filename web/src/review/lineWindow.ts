// Which lines of a long file to draw: heights start as estimates, drawn lines report what they measure, and the
// offsets follow. Wrapped lines differ in height, so offsets are prefix sums rather than index times height.

export class LineHeights {
  private readonly heights: Float64Array;
  private offsets: Float64Array;
  private stale = true;

  constructor(count: number, estimate: (index: number) => number) {
    this.heights = new Float64Array(count);
    for (let i = 0; i < count; i += 1) this.heights[i] = estimate(i);
    this.offsets = new Float64Array(count + 1);
  }

  get count(): number {
    return this.heights.length;
  }

  // Answers whether the height changed (by more than rounding).
  set(index: number, height: number): boolean {
    if (index < 0 || index >= this.heights.length || Math.abs(this.heights[index] - height) < 0.5) return false;
    this.heights[index] = height;
    this.stale = true;
    return true;
  }

  private fresh(): Float64Array {
    if (this.stale) {
      for (let i = 0; i < this.heights.length; i += 1) this.offsets[i + 1] = this.offsets[i] + this.heights[i];
      this.stale = false;
    }
    return this.offsets;
  }

  // Top of line `index` (0-based); `count` gives the total height.
  offsetOf(index: number): number {
    return this.fresh()[Math.max(0, Math.min(index, this.heights.length))];
  }

  get total(): number {
    return this.offsetOf(this.heights.length);
  }

  // The line that covers `y`: the last one whose top is at or above it.
  indexAt(y: number): number {
    const offsets = this.fresh();
    let low = 0;
    let high = this.heights.length - 1;
    if (high < 0) return 0;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (offsets[mid] <= y) low = mid;
      else high = mid - 1;
    }
    return low;
  }
}

// Lines to draw for a viewport, with `overscan` pixels more above and below; `last` is exclusive.
export function lineRange(heights: LineHeights, scrollTop: number, viewport: number, overscan: number): { first: number; last: number } {
  if (!heights.count) return { first: 0, last: 0 };
  const first = heights.indexAt(Math.max(0, scrollTop - overscan));
  // A line whose top sits exactly at the bottom edge is not in view yet.
  const last = Math.min(heights.count, heights.indexAt(scrollTop + viewport + overscan - 0.01) + 1);
  return { first, last };
}

// A line's estimated height: one row, or as many as its length needs at the viewer's width when lines wrap.
export function estimateLineHeight(length: number, rowHeight: number, charsPerRow: number | null): number {
  if (!charsPerRow || length <= charsPerRow) return rowHeight;
  return rowHeight * Math.ceil(length / charsPerRow);
}
