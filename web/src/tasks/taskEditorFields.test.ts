import { describe, expect, it } from "vitest";
import { parseTags, whipAttempts } from "./TaskEditor";

describe("the whip attempts field", () => {
  it.each([
    ["", 10, null],
    [" 3 ", 3, null],
    ["0", 10, "Whip max attempts must be a whole number of at least 1."],
    ["2.5", 10, "Whip max attempts must be a whole number of at least 1."],
    ["-1", 10, "Whip max attempts must be a whole number of at least 1."],
  ])("%j gives %d", (text, value, error) => expect(whipAttempts(text)).toEqual({ value, error }));
});

describe("the tag field", () => {
  const pattern = "Tags must use lower-case letters, numbers, - or _, and must start and end with a letter or number.";
  it.each([
    ["A, b ,c", ["a", "b", "c"], null],
    ["ui-", ["ui-"], pattern],
    ["_x", ["_x"], pattern],
    ["a_b-c", ["a_b-c"], null],
    ["x".repeat(33), ["x".repeat(33)], "Tags must be 32 characters or fewer."],
    [Array.from({ length: 21 }, (_, i) => `t${i}`).join(","), Array.from({ length: 21 }, (_, i) => `t${i}`), "A task may not have more than 20 tags."],
  ])("%j", (text, tags, error) => expect(parseTags(text)).toEqual({ tags, error }));
});
