import { describe, expect, it } from "vitest";
import type { SessionEvent } from "./sessionStream";
import { entryKeys, transcriptWindow, transcriptWindowing } from "./transcriptWindow";

const entry = (fields: Partial<SessionEvent>): SessionEvent => ({ id: "e", kind: "system", message: "", timestamp: "", thinkingText: null, runId: null, ...fields });
const many = transcriptWindowing.drawAllBelow * 20;

describe("transcript keys", () => {
  it("keeps keys unique when a record repeats an entry", () => {
    const ready = entry({ id: "cfa1fcd5" });
    expect(entryKeys([ready, ready, entry({ id: "u1", runId: "run-1" })])).toEqual(["cfa1fcd5:", "cfa1fcd5::1", "u1:run-1"]);
  });
});

describe("transcript window", () => {
  it("draws every entry of a short session", () => {
    expect(transcriptWindow(Array(transcriptWindowing.drawAllBelow - 1).fill(500), 0, 300, true)).toEqual({ first: 0, last: transcriptWindowing.drawAllBelow - 1, before: 0, after: 0 });
  });

  it.each([
    ["at the top", 0, false],
    ["in the middle", 50_000, false],
    ["past the end", 10_000_000, false],
    ["followed, whatever the offset", 0, true],
  ])("keeps the spacers and drawn entries equal to the whole transcript, the view inside what is drawn (%s)", (_name, top, atBottom) => {
    // Uneven heights: a spacer sized wrongly would shift the drawn entries away from where the scroll expects them.
    const heights = Array.from({ length: many }, (_, i) => 40 + (i % 7) * 30);
    const total = heights.reduce((a, b) => a + b, 0);
    const viewport = 600;
    const w = transcriptWindow(heights, top, viewport, atBottom, 200);
    const drawn = heights.slice(w.first, w.last).reduce((a, b) => a + b, 0);
    expect(w.before + drawn + w.after).toBe(total);
    expect(w.before).toBe(heights.slice(0, w.first).reduce((a, b) => a + b, 0));
    const start = atBottom ? total - viewport : Math.min(top, total - viewport);
    expect(w.before).toBeLessThanOrEqual(Math.max(0, start - 200));
    expect(w.before + drawn).toBeGreaterThanOrEqual(Math.min(total, start + viewport + 200));
    expect(w.last - w.first).toBeLessThan(60);
    if (atBottom) expect(w.last).toBe(many);
  });
});
