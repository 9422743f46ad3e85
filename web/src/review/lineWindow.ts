// A line's estimated height in a long file: wrapped lines differ in height, so an undrawn line is estimated from its
// length until it is drawn and measured.

// One row, or as many as its length needs at the viewer's width when lines wrap.
export function estimateLineHeight(length: number, rowHeight: number, charsPerRow: number | null): number {
  if (!charsPerRow || length <= charsPerRow) return rowHeight;
  return rowHeight * Math.ceil(length / charsPerRow);
}
