import { afterEach, describe, expect, it, vi } from "vitest";
import { readSidebarWidth } from "./ResizableSidebarLayout";

afterEach(() => vi.unstubAllGlobals());

describe("stored list width", () => {
  it.each([["1000", 420], ["100", 220], ["300", 300], ["wide", 248], [null, 248]])("%s is read as %i", (stored, width) => {
    vi.stubGlobal("window", { localStorage: { getItem: () => stored } });
    expect(readSidebarWidth("tessellar.layout.sessions.secondary-nav-width")).toBe(width);
  });
});
