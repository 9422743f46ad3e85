import { describe, expect, it } from "vitest";
import { domAnchorLabel, elementLabel } from "./browserModel";

const anchor = (snapshot: Record<string, unknown>, locator: Record<string, unknown> = {}) => ({
  url: "http://127.0.0.1:5173/app",
  pageTitle: "  ",
  locator,
  snapshot: { tagName: "BUTTON", ...snapshot },
});

describe("page element labels", () => {
  it("name an element by id, test id, text, or tag alone", () => {
    const cases: [ReturnType<typeof anchor>, string][] = [
      [anchor({ id: " save " }, { testId: "x" }), "<button#save>"],
      [anchor({ id: null }, { testId: "save-button" }), '<button[data-testid="save-button"]>'],
      [anchor({ textPreview: null }, { textSnippet: "x".repeat(60) }), `button · ${"x".repeat(48)}`],
      [anchor({}), "<button>"],
    ];
    for (const [given, label] of cases) expect(elementLabel(given as never)).toBe(label);
    expect(domAnchorLabel(anchor({ id: "save" }) as never)).toBe("http://127.0.0.1:5173/app · <button#save>");
  });
});
