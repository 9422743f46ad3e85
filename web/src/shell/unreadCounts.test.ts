import { describe, expect, it } from "vitest";
import { badgeText, projectInitials, projectUnread, switcherBadge } from "./unreadCounts";

describe("unread work", () => {
  it("counts unread unarchived messages and tasks waiting on the operator, and comments on open tasks", () => {
    const messages = [{ readAt: null, archivedAt: null }, { readAt: "t", archivedAt: null }, { readAt: null, archivedAt: "t" }];
    const tasks = [
      { status: "in_review", unreadCommentCount: 2 },
      { status: "ready", dependencyBlocked: true, unreadCommentCount: 1 },
      { status: "completed", unreadCommentCount: 5 },
      { status: "canceled", unreadCommentCount: 5 },
      { status: "blocked" },
    ];
    expect(projectUnread(messages, tasks)).toEqual({ inbox: 4, comments: 3 });
  });

  it.each([[0, ""], [7, "7"], [99, "99"], [150, "99+"]])("%d reads %j", (n, text) => expect(badgeText(n)).toBe(text));
  it.each([["Tessellar", "TE"], ["road two", "RT"], ["a  b c", "AB"], ["", "PR"], [null, "PR"]])("%j has initials %j", (name, initials) => expect(projectInitials(name)).toBe(initials));

  it("badges the active project's count, else a dot for work elsewhere", () => {
    expect(switcherBadge({ a: { inbox: 1, comments: 0 } }, "a", "Alpha")).toEqual({ text: "1", dot: false, label: "1 unread item in Alpha" });
    expect(switcherBadge({ a: { inbox: 150, comments: 0 } }, "a", "Alpha")?.text).toBe("99+");
    expect(switcherBadge({ a: { inbox: 0, comments: 0 }, b: { inbox: 2, comments: 0 } }, "a", "Alpha")).toEqual({ text: "", dot: true, label: "Unread activity in other projects" });
    expect(switcherBadge({ a: { inbox: 0, comments: 3 } }, "a", "Alpha")).toBeNull();
  });
});
