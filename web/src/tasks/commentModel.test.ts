import { describe, expect, it } from "vitest";
import { commentThreads } from "./commentModel";
import type { TaskComment } from "./taskRecords";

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
