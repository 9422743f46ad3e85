// Where a menu's popover goes: below its button when it fits there, else on the side with more room (scrolling
// within that room); starting at the button's left edge when it fits so, else ending at its right edge; and always a
// margin away from the window's edges.
export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const margin = 8;
const gap = 4;

export function placeMenu(anchor: Rect, menu: { width: number; height: number }, view: { width: number; height: number }) {
  const below = view.height - anchor.bottom - gap - margin;
  const above = anchor.top - gap - margin;
  const down = menu.height <= below || below >= above;
  const room = Math.max(0, down ? below : above);
  const height = Math.min(menu.height, room);
  const top = down ? anchor.bottom + gap : anchor.top - gap - height;
  const width = Math.min(menu.width, view.width - 2 * margin);
  const start = anchor.left + width <= view.width - margin ? anchor.left : anchor.right - width;
  const left = Math.min(Math.max(margin, start), view.width - margin - width);
  return { left, top: Math.max(margin, top), maxHeight: room };
}
