import { describe, expect, it } from "vitest";
import { hiddenReveal, nextReveal, type RevealState } from "./scrollReveal";

// Runs the positions through the rule; each step is [scroll position, header out of view and far enough down].
const run = (steps: [number, boolean][]) =>
  steps.reduce<{ state: RevealState; seen: boolean[] }>(
    ({ state, seen }, [y, eligible]) => {
      const next = nextReveal(state, y, eligible);
      return { state: next, seen: [...seen, next.shown] };
    },
    { state: hiddenReveal(0), seen: [] },
  ).seen;

describe("the floating header's reveal", () => {
  it.each([
    ["stays hidden while scrolling down past the header", [[100, true], [200, true], [400, true]], [false, false, false]],
    ["shows once scrolling up has gone 28 px", [[400, true], [390, true], [372, true]], [false, false, true]],
    ["keeps showing until scrolling down has gone 28 px", [[400, true], [360, true], [380, true], [388, true]], [false, true, true, false]],
    ["ignores moves under 2 px", [[400, true], [360, true], [361, true], [362, true], [361.5, true]], [false, true, true, true, true]],
    ["hides whenever the header is back in view", [[400, true], [360, true], [100, false]], [false, true, false]],
    ["needs 28 px of travel after each turn", [[400, true], [380, true], [390, true], [370, true]], [false, false, false, false]],
  ] as [string, [number, boolean][], boolean[]][])("%s", (_name, steps, expected) => {
    expect(run(steps)).toEqual(expected);
  });
});
