import { describe, expect, it } from "vitest";
import { whipAttempts } from "./TaskEditor";

describe("the whip attempts field", () => {
  it.each([
    ["", 10, null],
    [" 3 ", 3, null],
    ["0", 10, "Whip max attempts must be a whole number of at least 1."],
    ["2.5", 10, "Whip max attempts must be a whole number of at least 1."],
    ["-1", 10, "Whip max attempts must be a whole number of at least 1."],
  ])("%j gives %d", (text, value, error) => expect(whipAttempts(text)).toEqual({ value, error }));
});
