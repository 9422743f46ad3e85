import { describe, expect, it } from "vitest";
import { keepSameRows, sameValue } from "./sameRows";

describe("comparing loaded values", () => {
  it.each([
    [{ a: 1, tags: ["x", "y"], lane: { id: "l" } }, { a: 1, tags: ["x", "y"], lane: { id: "l" } }, true],
    [{ a: 1, tags: ["x", "y"] }, { a: 1, tags: ["y", "x"] }, false],
    [{ a: 1, b: null }, { a: 1 }, false],
    [{ a: 1 }, { b: 1 }, false],
    [{ a: [] }, { a: {} }, false],
    [{ a: null }, { a: {} }, false],
    [{ n: 0 }, { n: "0" }, false],
  ])("%j and %j are equal: %s", (a, b, same) => {
    expect(sameValue(a, b)).toBe(same);
  });
});

describe("keeping unchanged rows", () => {
  const row = (id: string, status: string) => ({ id, status, tags: ["ui"] });
  const held = [row("a", "ready"), row("b", "ready"), row("c", "ready")];

  it("answers the held list when every row is the same", () => {
    expect(keepSameRows(held, held.map((r) => ({ ...r, tags: [...r.tags] })))).toBe(held);
  });

  it("keeps the objects of unchanged rows and takes the changed, new and reordered ones", () => {
    const next = [row("c", "ready"), row("a", "blocked"), row("b", "ready"), row("d", "ready")];
    const merged = keepSameRows(held, next);
    expect(merged).not.toBe(held);
    expect(merged.map((r) => r.id)).toEqual(["c", "a", "b", "d"]);
    expect(merged[0]).toBe(held[2]);
    expect(merged[1]).toBe(next[1]);
    expect(merged[2]).toBe(held[1]);
    // A row gone from the list, or only the order changed, is a change too.
    expect(keepSameRows(held, held.slice(0, 2))).not.toBe(held);
    expect(keepSameRows(held, [held[1], held[0], held[2]])).not.toBe(held);
  });
});
