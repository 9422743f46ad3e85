// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Markdown, type TextLinker } from "./Markdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const host = document.createElement("div");
document.body.append(host);
const root = createRoot(host);
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root.render(null));
  vi.useRealTimers();
});

// Every parse hands each text run to the linker: its calls count the parses.
let parses = 0;
const linker: TextLinker<string> = {
  split: (text) => {
    parses += 1;
    return text.split(/(@ann)/).filter(Boolean).map((part) => (part === "@ann" ? { text: part, target: "ann" } : part));
  },
  render: (target, text) => <a data-to={target}>{text}</a>,
};
const draw = (text: string, className = "") => act(() => root.render(<Markdown text={text} linker={linker} className={className} />));

it("parses a reply streaming in a few times, draws its last piece, and not again when only its view draws", () => {
  parses = 0;
  draw("Hello @ann");
  expect(parses).toBe(1);
  let reply = "Hello @ann";
  for (let piece = 0; piece < 100; piece++) {
    reply += ` word${piece}`;
    draw(reply);
    act(() => vi.advanceTimersByTime(10));
  }
  // A thousand milliseconds of pieces: about one parse per redraw interval, not one per piece.
  expect(parses).toBeGreaterThan(1);
  expect(parses).toBeLessThan(15);
  act(() => vi.advanceTimersByTime(200));
  expect(host.textContent).toBe(reply);
  expect(host.querySelector('a[data-to="ann"]')?.textContent).toBe("@ann");

  const settled = parses;
  draw(reply, "other");
  draw(reply, "other");
  expect(parses).toBe(settled);
  expect(host.querySelector(".markdown.other")).not.toBeNull();
});

it("draws a change after a quiet spell at once", () => {
  draw("first");
  act(() => vi.advanceTimersByTime(500));
  draw("second");
  expect(host.textContent).toBe("second");
});
