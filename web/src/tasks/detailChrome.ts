// When the task detail's floating parts show: the compact header once the full one has scrolled away, the
// section dock's active tab by what is in view, and both tucked away while the reader scrolls down.

export type DockSection = "details" | "comments" | string;

export interface ScrollDirection {
  lastY: number;
  dir: -1 | 0 | 1;
  run: number;
  tucked: boolean;
}

export const startDirection: ScrollDirection = { lastY: 0, dir: 0, run: 0, tucked: false };

const ignoredStep = 2;
const turnAfter = 28;
export const nearTop = 120;

// Steps under two pixels are ignored; 28 pixels one way tucks (down) or shows (up); near the top both show.
export function followDirection(state: ScrollDirection, y: number): ScrollDirection {
  const step = y - state.lastY;
  if (Math.abs(step) < ignoredStep) return state;
  const dir = step > 0 ? 1 : -1;
  const run = dir === state.dir ? state.run + Math.abs(step) : Math.abs(step);
  const tucked = y <= nearTop ? false : run >= turnAfter ? dir > 0 : state.tucked;
  return { lastY: y, dir, run, tucked };
}

export interface ChromeMeasure {
  scrollTop: number;
  // Bottom of the full header, the line the floating parts sit at, and the bottom of the detail panel.
  headerBottom: number;
  line: number;
  panelBottom: number;
  editing: boolean;
}

export function compactHeaderShown(m: ChromeMeasure): boolean {
  return !m.editing && m.scrollTop > nearTop && m.headerBottom < m.line && m.panelBottom - m.line > 72;
}

// The tab the dock marks: the open panel once the panel area reaches 40 px below the dock, the comments while they
// span that line, else the details.
export function sectionInView(dockBottom: number, commentsTop: number, commentsBottom: number, panelsTop: number, panel: string): DockSection {
  const line = dockBottom + 40;
  if (panelsTop <= line) return panel;
  if (commentsTop <= line && commentsBottom > line) return "comments";
  return "details";
}
