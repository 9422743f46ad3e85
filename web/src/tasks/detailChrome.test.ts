import { describe, expect, it } from "vitest";
import { compactHeaderShown, followDirection, sectionInView, startDirection } from "./detailChrome";

const scrollThrough = (ys: number[]) => ys.slice(1).reduce(followDirection, { ...startDirection, lastY: ys[0] });

describe("tucking the floating header and dock", () => {
  it.each([
    [[200, 220, 227], false], // 27 px down: not yet
    [[200, 220, 228], true], // 28 px down tucks
    [[200, 240, 213], true], // 27 px back up after 40 down: still tucked
    [[200, 240, 212], false], // 28 px up shows again
    [[200, 240, 241, 242, 243], true], // 1 px steps are ignored, not counted as turns
    [[300, 400, 110], false], // near the top both show whatever the direction
  ])("after %j tucked is %s", (ys, tucked) => {
    expect(scrollThrough(ys).tucked).toBe(tucked);
  });

  it("ignores a sub-2-pixel jitter without losing the run", () => {
    const s = scrollThrough([200, 226]);
    expect(followDirection(s, 227)).toBe(s);
    expect(followDirection(s, 228).tucked).toBe(true);
  });
});

describe("what the floating parts show", () => {
  const m = { scrollTop: 400, headerBottom: 40, line: 70, panelBottom: 900, editing: false };
  it.each([
    [m, true],
    [{ ...m, scrollTop: 120 }, false], // not past 120 px
    [{ ...m, headerBottom: 70 }, false], // the full header still reaches the line
    [{ ...m, panelBottom: 142 }, false], // the panel ends within 72 px below the line
    [{ ...m, editing: true }, false],
  ])("compact header for %j: %s", (measure, shown) => {
    expect(compactHeaderShown(measure)).toBe(shown);
  });

  it.each([
    // dock bottom 100: the line is at 140
    [500, 900, 1200, "details"],
    [140, 900, 1200, "comments"],
    [-300, 140, 1200, "details"], // the comments ended at the line
    [-300, 100, 140, "todos"], // the panel area reached the line
  ])("comments %i-%i, panels at %i: %s", (top, bottom, panels, section) => {
    expect(sectionInView(100, top, bottom, panels, "todos")).toBe(section);
  });
});
