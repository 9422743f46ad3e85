// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, afterEach, beforeEach, expect, it, vi } from "vitest";
import { ReplyComposer } from "./TaskConversation";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const host = document.createElement("div");
document.body.append(host);
const root = createRoot(host);
// jsdom has no layout to scroll; the files share one module graph, so the stand-in goes when this file ends.
const scrollIntoView = Element.prototype.scrollIntoView;
Element.prototype.scrollIntoView = () => {};
afterAll(() => {
  Element.prototype.scrollIntoView = scrollIntoView;
  host.remove();
});
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root.render(null));
  vi.useRealTimers();
});

const open = () =>
  act(() => root.render(<ReplyComposer to="User" initialAuthor="User" busy={false} mentions={async () => []} onSend={async () => true} onCancel={() => {}} />));
const author = () => host.querySelector<HTMLInputElement>(".reply-composer input")!;
const reply = () => host.querySelector<HTMLTextAreaElement>(".reply-composer textarea")!;

it("puts the focus in the reply's text once opened, but leaves a reader already in its Author field there", () => {
  open();
  act(() => vi.advanceTimersByTime(100));
  expect(document.activeElement, "the opened composer's focus").toBe(reply());

  act(() => root.render(null));
  open();
  author().focus();
  act(() => vi.advanceTimersByTime(100));
  expect(document.activeElement, "the focus was taken from Author").toBe(author());
});
