// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { VirtualList } from "./VirtualList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom lays nothing out: the list's box is given the size it is drawn at.
Object.defineProperty(HTMLElement.prototype, "clientHeight", { get: () => 200 });
const host = document.createElement("div");
document.body.append(host);
const root = createRoot(host);
afterEach(() => act(() => root.render(null)));

const draw = (items: { id: string }[]) =>
  act(() => root.render(<VirtualList items={items} itemKey={(t) => t.id} rowHeight={20} maxHeight={200} render={(t) => <span>{t.id}</span>} />));
const rowOf = (id: string) => [...host.querySelectorAll('[role="listitem"]')].find((row) => row.textContent === id);

it("keeps a row's element with its item when an item is put in above it", async () => {
  await draw([{ id: "a" }, { id: "b" }]);
  const b = rowOf("b");
  expect(b).toBeDefined();
  await draw([{ id: "new" }, { id: "a" }, { id: "b" }]);
  expect(rowOf("b")).toBe(b);
  expect(rowOf("new")).toBeDefined();
});
