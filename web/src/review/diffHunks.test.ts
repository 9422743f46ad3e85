import { describe, expect, it } from "vitest";
import { gapBetween, parseDiffHunks, patchHeaderLines, sideBySideRows } from "./diffHunks";

const patch = [
  "diff --git a/app.ts b/app.ts",
  "--- a/app.ts",
  "+++ b/app.ts",
  "@@ -1,3 +1,4 @@ export",
  " one",
  "-two",
  "-three",
  "+TWO",
  "+<b>three</b>",
  "+added",
  "@@ -5 +6,2 @@",
  " five",
  "+six",
  "\\ No newline at end of file",
  "",
].join("\n");

describe("parseDiffHunks", () => {
  const hunks = parseDiffHunks(patch);

  it("reads header ranges, a missing count as 1, and skips the file headers", () => {
    expect(hunks.map(({ oldStart, oldCount, newStart, newCount }) => [oldStart, oldCount, newStart, newCount])).toEqual([
      [1, 3, 1, 4],
      [5, 1, 6, 2],
    ]);
    expect(hunks[0].header).toBe("@@ -1,3 +1,4 @@ export");
  });

  it("numbers deletions on the old side, additions on the new, context on both, and keeps markup as text", () => {
    expect(hunks[0].lines.map((l) => [l.kind, l.text, l.oldLine, l.newLine])).toEqual([
      ["context", "one", 1, 1],
      ["del", "two", 2, null],
      ["del", "three", 3, null],
      ["add", "TWO", null, 2],
      ["add", "<b>three</b>", null, 3],
      ["add", "added", null, 4],
    ]);
    expect(hunks[1].lines.map((l) => [l.kind, l.oldLine, l.newLine])).toEqual([
      ["context", 5, 6],
      ["add", null, 7],
      ["meta", null, null],
    ]);
  });

  it("answers no hunks for a patch without headers", () => {
    expect(parseDiffHunks("Binary files a/x.png and b/x.png differ\n")).toEqual([]);
    expect(parseDiffHunks(null)).toEqual([]);
  });
});

describe("side by side", () => {
  it("pairs the n-th deletion with the n-th addition inside a run", () => {
    const rows = sideBySideRows(parseDiffHunks(patch)[0]);
    expect(rows.map((r) => (r.kind === "pair" ? [r.old?.text ?? null, r.new?.text ?? null] : r.line.text))).toEqual([
      ["one", "one"],
      ["two", "TWO"],
      ["three", "<b>three</b>"],
      [null, "added"],
    ]);
  });

  it.each([
    ["@@ -1,2 +1,2 @@\n a\n b\n@@ -4,2 +4,2 @@\n d\n e\n", "Skipped 1 unchanged line · Base 3 · Current 3"],
    ["@@ -1,2 +1,3 @@\n a\n+x\n b\n@@ -10 +11 @@\n z\n", "Skipped 7 unchanged lines · Base 3-9 · Current 4-10"],
    ["@@ -1 +1 @@\n a\n@@ -2 +2 @@\n b\n", null],
  ])("describes the gap in %j", (text, expected) => {
    const [a, b] = parseDiffHunks(text);
    expect(gapBetween(a, b)).toBe(expected);
  });
});

describe("patchHeaderLines", () => {
  it("keeps what git says of the change beside its lines, and leaves out the names of the sides and blobs", () => {
    const renamed = [
      "diff --git a/notes.txt b/notes-WS_1.txt",
      "similarity index 100%",
      "rename from notes.txt",
      "rename to notes-WS_1.txt",
    ].join("\n");
    expect(patchHeaderLines(renamed)).toEqual(["similarity index 100%", "rename from notes.txt", "rename to notes-WS_1.txt"]);
    expect(parseDiffHunks(renamed)).toEqual([]);
    const edited = ["diff --git a/a b/b", "similarity index 80%", "rename from a", "rename to b", "index 1..2 100644", "--- a/a", "+++ b/b", "@@ -1 +1 @@", "-old mode", "+new mode", ""].join("\n");
    expect(patchHeaderLines(edited)).toEqual(["similarity index 80%", "rename from a", "rename to b"]);
    // A type change is two segments: both headers, none of the hunks' lines.
    const retyped = ["diff --git a/x b/x", "deleted file mode 100755", "index 1..0", "--- a/x", "+++ /dev/null", "@@ -1 +0,0 @@", "-new file mode", "diff --git a/x b/x", "new file mode 120000", ""].join("\n");
    expect(patchHeaderLines(retyped)).toEqual(["deleted file mode 100755", "new file mode 120000"]);
    expect(patchHeaderLines(patch)).toEqual([]);
    expect(patchHeaderLines(null)).toEqual([]);
  });
});
