import { describe, expect, it } from "vitest";
import { commentAnchorLabel, commentThreads, onDefaultFile } from "./commentModel";
import type { TaskComment, TaskFileReference } from "./taskRecords";

const comment = (id: string, createdAt: string, parentCommentId: string | null = null, updatedAt = createdAt): TaskComment => ({
  id, taskId: "t", author: "User", message: id, parentCommentId, createdAt, updatedAt,
});

describe("comment threads", () => {
  it("orders threads by their latest activity, a late reply lifting an old thread, and replies oldest first", () => {
    const threads = commentThreads([
      comment("old", "2026-01-01T00:00:00Z"),
      comment("new", "2026-01-02T00:00:00Z"),
      comment("reply-2", "2026-01-03T00:00:00Z", "old"),
      comment("reply-1", "2026-01-01T12:00:00Z", "old"),
      comment("edited", "2025-12-30T00:00:00Z", null, "2026-01-02T12:00:00Z"),
    ]);
    expect(threads.map((t) => [t.comment.id, t.replies.map((r) => r.id)])).toEqual([
      ["old", ["reply-1", "reply-2"]],
      ["edited", []],
      ["new", []],
    ]);
  });

  it("breaks ties by creation time, then id, newest first", () => {
    const at = "2026-01-01T00:00:00Z";
    expect(commentThreads([comment("a", at), comment("c", at), comment("b", at)]).map((t) => t.comment.id)).toEqual(["c", "b", "a"]);
  });
});

describe("a comment's place", () => {
  const on = (fields: Partial<TaskComment>): TaskComment => ({ ...comment("c", "2026-01-01T00:00:00Z"), ...fields });
  const reference = (repositoryId: string, relativePath: string, isDefault: boolean) =>
    ({ id: `${repositoryId}/${relativePath}`, repositoryId, relativePath, isDefault }) as TaskFileReference;

  it("names the lines of a file, an element of a page, or nothing", () => {
    expect(commentAnchorLabel(on({ repositoryId: "r", relativePath: "docs/a.md", lineStart: 3, lineEnd: 5 }))).toBe("docs/a.md · lines 3-5");
    expect(commentAnchorLabel(on({ repositoryId: "r", relativePath: "a.ts", lineStart: 2 }))).toBe("a.ts · line 2");
    const dom = { kind: "dom", browserSessionId: "b", url: "http://localhost:5173/", pageTitle: " Board ", domRevision: 1, locator: {}, snapshot: { tagName: "BUTTON", id: "save" } } as const;
    expect(commentAnchorLabel(on({ anchor: dom }))).toBe("Board · <button#save>");
    expect(commentAnchorLabel(on({}))).toBeNull();
  });

  it("is the default file when its file is the default reference's, or the first reference's when none is default", () => {
    const onA = on({ repositoryId: "r", relativePath: "a.md", lineStart: 1 });
    expect(onDefaultFile(onA, [reference("r", "b.md", false), reference("r", "a.md", true)])).toBe(true);
    expect(onDefaultFile(onA, [reference("r", "a.md", false), reference("r", "b.md", false)])).toBe(true);
    expect(onDefaultFile(onA, [reference("r", "b.md", false), reference("r", "a.md", false)])).toBe(false);
    expect(onDefaultFile(onA, [reference("other", "a.md", true)])).toBe(false);
    expect(onDefaultFile(on({}), [reference("r", "a.md", true)])).toBe(false);
  });
});
