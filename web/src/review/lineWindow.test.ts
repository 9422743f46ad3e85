import { describe, expect, it } from "vitest";
import { estimateLineHeight } from "./lineWindow";

describe("line heights of a long file", () => {
  it("estimates wrapped lines by their length", () => {
    expect(estimateLineHeight(0, 20, 80)).toBe(20);
    expect(estimateLineHeight(80, 20, 80)).toBe(20);
    expect(estimateLineHeight(81, 20, 80)).toBe(40);
    expect(estimateLineHeight(500, 20, null)).toBe(20);
  });
});
