import { expect, it } from "vitest";
import { placeMenu } from "./menuPlacement";

const phone = { width: 390, height: 844 };
const wide = { width: 1440, height: 900 };
const rect = (left: number, top: number, width: number, height: number) => ({ left, top, right: left + width, bottom: top + height });

it.each([
  ["below a button with room, from its left edge", rect(500, 560, 40, 40), { width: 200, height: 180 }, wide, { left: 500, top: 604, maxHeight: 288 }],
  ["ending at the right edge of a button near the window's right", rect(1300, 100, 80, 30), { width: 240, height: 200 }, wide, { left: 1140, top: 134, maxHeight: 758 }],
  ["pushed in from the left edge when the button sits at it", rect(4, 60, 40, 30), { width: 240, height: 200 }, phone, { left: 8, top: 94, maxHeight: 742 }],
  ["narrowed on a phone to the window less its margins", rect(300, 60, 40, 30), { width: 500, height: 100 }, phone, { left: 8, top: 94, maxHeight: 742 }],
  ["above a button at the foot of the window", rect(300, 790, 40, 30), { width: 200, height: 160 }, phone, { left: 140, top: 626, maxHeight: 778 }],
  ["on the roomier side, scrolling, when it fits on neither", rect(300, 500, 40, 30), { width: 200, height: 900 }, phone, { left: 140, top: 8, maxHeight: 488 }],
])("%s", (_, anchor, menu, view, expected) => {
  expect(placeMenu(anchor, menu, view)).toEqual(expected);
});
