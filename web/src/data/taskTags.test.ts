import { describe, expect, it } from "vitest";
import { mergeTaskTags, normalizeTaskTags, splitTagInput } from "./taskTags";

const pattern = "Tags must use lower-case letters, numbers, - or _, and must start and end with a letter or number.";

describe("task tags", () => {
  it("merges typed pieces into the current tags, lower-cased and sorted, naming the added ones", () => {
    expect(mergeTaskTags(["b"], splitTagInput("A, a ,c"))).toEqual({ ok: true, tags: ["a", "b", "c"], added: ["a", "c"] });
    expect(mergeTaskTags([], splitTagInput("ui\nperf,\r\n,docs"))).toEqual({ ok: true, tags: ["docs", "perf", "ui"], added: ["docs", "perf", "ui"] });
  });

  it.each([
    ["a tag over 32 characters", ["x".repeat(33)], "Tags must be 32 characters or fewer."],
    ["a tag ending in -", ["ui-"], pattern],
    ["a tag starting with _", ["_x"], pattern],
    // Blanks do not cut a tag: two words typed together are one tag, which the pattern refuses.
    ["two words in one piece", splitTagInput("front end"), pattern],
  ])("refuses %s", (_name, entered, error) => {
    expect(mergeTaskTags([], entered)).toEqual({ ok: false, error });
  });

  it("refuses a merge beyond 20 tags and accepts one of exactly 20", () => {
    const twenty = Array.from({ length: 20 }, (_, i) => `t${i}`);
    expect(mergeTaskTags(twenty.slice(1), ["t0"])).toMatchObject({ ok: true, added: ["t0"] });
    expect(mergeTaskTags(twenty, ["t20"])).toEqual({ ok: false, error: "A task may not have more than 20 tags." });
  });

  it("normalises stored lists that carry blanks, case and repeats", () => {
    expect(normalizeTaskTags([" UI", "ui", "", null, "b_2"])).toEqual(["b_2", "ui"]);
    expect(normalizeTaskTags(undefined)).toEqual([]);
  });
});
