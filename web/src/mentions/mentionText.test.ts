import { describe, expect, it } from "vitest";
import { applyMention, findMentionAt, mentionSearchable, visibleCandidates } from "./mentionText";

// "|" marks the cursor.
const at = (marked: string) => findMentionAt(marked.replace("|", ""), marked.indexOf("|"));

describe("findMentionAt", () => {
  it.each([
    ["@ta|", { trigger: "@", start: 0, end: 3, query: "ta" }],
    ["see @ta|", { trigger: "@", start: 4, end: 7, query: "ta" }],
    ["(#ui|)", { trigger: "#", start: 1, end: 4, query: "ui" }],
    ["fix $src/ma|in.ts now", { trigger: "$", start: 4, end: 16, query: "src/ma" }],
    ["x [$|]", { trigger: "$", start: 3, end: 4, query: "" }],
    ["héllo, @é|", { trigger: "@", start: 7, end: 9, query: "é" }],
  ])("finds the mention in %j", (text, expected) => {
    expect(at(text)).toEqual(expected);
  });

  it.each([
    "mail me@exam|ple.com",
    "a/$pa|th",
    "x-#t|",
    "$$v|",
    "@task d|one",
    "@task,|",
    "no trigger|",
    "|@start",
  ])("finds none in %j", (text) => {
    expect(at(text)).toBeNull();
  });
});

describe("searching and taking", () => {
  it("needs a query after @ but not after # or $", () => {
    expect(mentionSearchable(at("@|")!)).toBe(false);
    expect(mentionSearchable(at("@t|")!)).toBe(true);
    expect(mentionSearchable(at("#|")!)).toBe(true);
    expect(mentionSearchable(at("$|")!)).toBe(true);
  });

  it("hides the list when a candidate is exactly what was typed", () => {
    const list = [
      { id: "a", label: "TSL-1 One", detail: "Task", insertText: "@TSL-1" },
      { id: "b", label: "TSL-10 Ten", detail: "Task", insertText: "@TSL-10" },
    ];
    expect(visibleCandidates(at("@TSL-1|")!, list)).toEqual([]);
    expect(visibleCandidates(at("@TSL-|")!, list)).toEqual(list);
  });

  it("replaces the whole mention with the insert text and a blank, cursor after the blank", () => {
    const text = "ask @ag|ent-x about it";
    const mention = at(text)!;
    expect(applyMention(text.replace("|", ""), mention, "@agent-one")).toEqual({ text: "ask @agent-one  about it", cursor: 15 });
  });
});
