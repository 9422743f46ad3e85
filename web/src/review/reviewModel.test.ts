import { describe, expect, it } from "vitest";
import { commentThreads } from "../tasks/commentModel";
import type { TaskComment } from "../tasks/taskRecords";
import { parseDiffHunks } from "./diffHunks";
import type { TaskDiffCommentAnchor, TaskPullRequestFile } from "./reviewRecords";
import { draftPlaceOf, fileAnchorOf, fileLines, fileThreadsByLine, outdatedRepositoryThreads, pickFile, reviewAnchorLabel, reviewThreadsOfFile, sideKey } from "./reviewModel";

const comment = (id: string, fields: Partial<TaskComment> = {}): TaskComment => ({
  id, taskId: "t", author: "User", message: id, createdAt: `2026-01-01T00:00:0${id.length}Z`, ...fields,
});
const diffAnchor = (side: "old" | "new", start: number | null, end: number | null = start, path = "src/a.ts"): TaskDiffCommentAnchor => ({
  kind: "task_pr", repositoryId: "r1", oldPath: path, newPath: path, side,
  oldLineStart: side === "old" ? start : null, oldLineEnd: side === "old" ? end : null,
  newLineStart: side === "new" ? start : null, newLineEnd: side === "new" ? end : null, baseCommitHash: null, headCommitHash: null,
});
const file: TaskPullRequestFile = {
  repositoryId: "r1", repositoryName: "Repo", repositorySlug: "repo", changeType: "modified", oldPath: "src/a.ts", newPath: "src/a.ts",
  displayPath: "src/a.ts", origin: "committed", additions: 1, deletions: 1, isBinary: false, patch: null,
};

describe("file anchors in the viewer", () => {
  it.each([
    ["a\r\nb\r\n", ["a", "b"]],
    ["a\n\nb", ["a", "", "b"]],
    ["", [""]],
  ])("numbers the lines of %j", (content, lines) => {
    expect(fileLines(content)).toEqual(lines);
  });

  it("builds an anchor from the flat columns, the end line defaulting to the start", () => {
    expect(fileAnchorOf(comment("c", { repositoryId: "r1", relativePath: "a.ts", lineStart: 4 }))).toMatchObject({ lineStart: 4, lineEnd: 4 });
    expect(fileAnchorOf(comment("c", { repositoryId: "r1", relativePath: "a.ts" }))).toBeNull();
  });

  it("counts a thread on lines 3 to 5 once on each of them, and only for its own file", () => {
    const threads = commentThreads([
      comment("range", { repositoryId: "r1", relativePath: "a.ts", lineStart: 3, lineEnd: 5 }),
      comment("one", { anchor: { kind: "file", repositoryId: "r1", relativePath: "a.ts", lineStart: 5, lineEnd: 5, columnStart: null, columnEnd: null, selectedText: null, commitHash: null, hasUncommittedChanges: null } }),
      comment("other", { repositoryId: "r2", relativePath: "a.ts", lineStart: 3 }),
      comment("reply", { parentCommentId: "range", repositoryId: "r1", relativePath: "a.ts", lineStart: 3 }),
    ]);
    const byLine = fileThreadsByLine(threads, "r1", "a.ts");
    expect([2, 3, 4, 5, 6].map((n) => (byLine.get(n) ?? []).map((t) => t.comment.id))).toEqual([[], ["range"], ["range"], ["range", "one"], []]);
  });

  it("takes a requested draft's lines and columns, dropping the columns of a selection", () => {
    const at = { repositoryId: "r1", relativePath: "a.ts", lineStart: 4 };
    expect(draftPlaceOf({ ...at, lineEnd: 6, columnStart: 2, columnEnd: 9 })).toEqual({ ...at, lineEnd: 6, columnStart: 2, columnEnd: 9 });
    expect(draftPlaceOf({ ...at, lineEnd: 6, columnStart: 2, columnEnd: 9, selectedText: "two" })).toEqual({ ...at, lineEnd: 6, columnStart: null, columnEnd: null });
    // A missing or earlier end line is the start line.
    expect(draftPlaceOf({ ...at, lineEnd: 2 })).toMatchObject({ lineStart: 4, lineEnd: 4 });
    expect(draftPlaceOf(at)).toMatchObject({ lineEnd: 4, columnStart: null });
  });
});

describe("review threads of a diff", () => {
  const changed = parseDiffHunks("@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n");
  const reverted = parseDiffHunks("@@ -8,2 +8,2 @@\n eight\n-nine\n+NINE\n");

  it("keeps a comment on a deleted line current while that old line is in the diff, else outdated", () => {
    const threads = commentThreads([comment("del", { relativePath: "src/a.ts", diffAnchor: diffAnchor("old", 2) })]);
    const now = reviewThreadsOfFile(threads, file, changed);
    expect(now.byLine.get(sideKey("old", 2))?.map((t) => t.comment.id)).toEqual(["del"]);
    expect(now.byLine.get(sideKey("new", 2))).toBeUndefined();
    expect(now.outdated).toEqual([]);
    const later = reviewThreadsOfFile(threads, file, reverted);
    expect(later.byLine.size).toBe(0);
    expect(later.outdated.map((t) => t.comment.id)).toEqual(["del"]);
  });

  it("leaves out comments of other repositories, other files and without a pull-request anchor", () => {
    const threads = commentThreads([
      comment("elsewhere", { diffAnchor: diffAnchor("new", 2, 2, "src/b.ts") }),
      comment("plain", { repositoryId: "r1", relativePath: "src/a.ts", lineStart: 2 }),
      comment("repo", { diffAnchor: { ...diffAnchor("new", 2), repositoryId: "r2" } }),
    ]);
    expect(reviewThreadsOfFile(threads, file, changed)).toEqual({ byLine: new Map(), outdated: [] });
    const repository = { repositoryId: "r1", files: [file] } as Parameters<typeof outdatedRepositoryThreads>[1];
    expect(outdatedRepositoryThreads(threads, repository).map((t) => t.comment.id)).toEqual(["elsewhere"]);
  });

  it.each([
    [{ diffAnchor: diffAnchor("new", 4) }, "New line 4"],
    [{ diffAnchor: diffAnchor("old", 2, 5) }, "Old lines 2-5"],
    [{ diffAnchor: diffAnchor("old", null) }, "Old side"],
    [{ lineStart: 3, lineEnd: 6 }, "Lines 3-6"],
    [{}, "Comment"],
  ])("labels %j as %s", (fields, label) => {
    expect(reviewAnchorLabel(comment("c", fields))).toBe(label);
  });
});

describe("file picker", () => {
  const other = { ...file, repositoryId: "r2", repositorySlug: "docs", displayPath: "README.md", oldPath: "README.md", newPath: "README.md" };
  it.each([
    ["src/a.ts (repo)", "src/a.ts"],
    ["DOCS/readme.md", "README.md"],
    ["readme.md", "README.md"],
    ["src/a", null],
  ])("picks %j", (typed, path) => {
    expect(pickFile([file, other], typed)?.displayPath ?? null).toBe(path);
  });
});
