// Which transcript entries to draw: long sessions draw only the entries near the view, the rest stand in as
// spacers sized from measured heights (or an estimate for entries never drawn).
import type { SessionEvent } from "./sessionStream";

export const transcriptWindowing = {
  // Below this many entries every entry is drawn, so a short session is searchable and measured as it is.
  drawAllBelow: 120,
  // Pixels above and below the view that are drawn as well, so a scroll meets drawn entries.
  overscan: 800,
  // Height of an entry not drawn yet when nothing has been measured.
  estimate: 110,
};

export interface TranscriptWindow {
  first: number;
  last: number;
  // Space taken by the entries before first and from last on.
  before: number;
  after: number;
}

// A record may repeat an entry id (a session subscribed twice announces itself twice); keys stay unique.
export function entryKeys(events: readonly SessionEvent[]): string[] {
  const seen = new Map<string, number>();
  return events.map((event) => {
    const base = `${event.id}:${event.runId ?? ""}`;
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    return count ? `${base}:${count}` : base;
  });
}

// The entries that meet the band [top - overscan, top + viewport + overscan]. With atBottom the band is the end of
// the transcript, whatever the scroll offset says, so a followed transcript draws its latest entries at once.
export function transcriptWindow(heights: readonly number[], top: number, viewport: number, atBottom: boolean, overscan = transcriptWindowing.overscan): TranscriptWindow {
  const count = heights.length;
  if (count < transcriptWindowing.drawAllBelow) return { first: 0, last: count, before: 0, after: 0 };
  let total = 0;
  for (const h of heights) total += h;
  const start = atBottom ? Math.max(0, total - viewport) : Math.max(0, Math.min(top, total - viewport));
  const from = start - overscan;
  const to = start + viewport + overscan;
  let first = 0;
  let before = 0;
  while (first < count - 1 && before + heights[first] <= from) before += heights[first++];
  let last = first;
  let end = before;
  while (last < count && end < to) end += heights[last++];
  return { first, last, before, after: total - end };
}
