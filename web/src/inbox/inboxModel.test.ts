import { describe, expect, it } from "vitest";
import type { InboxMessage } from "../client/records";
import { attentionReason, attentionTasks, inboxView, mergeDeliveries, sortInboxMessages, unreadCount } from "./inboxModel";

const message = (deliveryId: string, createdAt: string, readAt: string | null = null, archivedAt: string | null = null): InboxMessage => ({
  deliveryId, senderLabel: "Scout", recipientLabel: "You", body: deliveryId, taskId: null, taskNumber: null, taskTitle: null, readAt, archivedAt, createdAt,
});
const messages = [
  message("old-unread", "2026-01-01T00:00:00Z"),
  message("archived", "2026-01-05T00:00:00Z", null, "2026-01-06T00:00:00Z"),
  message("new-read", "2026-01-04T00:00:00Z", "2026-01-04T01:00:00Z"),
  message("new-unread", "2026-01-03T00:00:00Z"),
];

describe("inbox rules", () => {
  it("orders unarchived before archived, unread before read, newest first", () => {
    expect(sortInboxMessages(messages).map((m) => m.deliveryId)).toEqual(["new-unread", "old-unread", "new-read", "archived"]);
  });

  it.each([
    ["all", false, ["old-unread", "new-read", "new-unread"]],
    ["unread", false, ["old-unread", "new-unread"]],
    ["read", false, ["new-read"]],
    ["unread", true, ["old-unread", "archived", "new-unread"]],
  ] as const)("the %s chip with archived shown %s holds %j", (filter, showArchived, ids) => {
    expect(inboxView(messages, filter, showArchived).map((m) => m.deliveryId)).toEqual(ids);
  });

  it("counts unread unarchived messages and merges returned deliveries by id", () => {
    expect(unreadCount(messages)).toBe(2);
    const merged = mergeDeliveries(messages, [{ ...messages[0], readAt: "2026-02-01T00:00:00Z" }, message("fresh", "2026-03-01T00:00:00Z")]);
    expect(merged.map((m) => m.deliveryId)).toEqual(["fresh", "new-unread", "new-read", "old-unread", "archived"]);
    expect(merged).toHaveLength(5);
  });

  it("lists review, blocked and dependency-blocked tasks with their reason", () => {
    const tasks = [
      { id: "a", status: "in_review" },
      { id: "b", status: "blocked" },
      { id: "c", status: "todo", dependencyBlocked: true },
      { id: "d", status: "todo" },
      { id: "e", status: "in_review", activeLaneAssignmentStatus: "awaiting_user_intervention" },
      { id: "f", status: "in_review", activeLaneAssignmentStatus: "paused_by_user" },
    ];
    expect(attentionTasks(tasks).map((t) => attentionReason(t))).toEqual([
      "Waiting for review or approval.",
      "Blocked and needs user attention.",
      "Blocked by unresolved dependencies or unfinished subtasks.",
      "Waiting for you: its lane needs your help to go on.",
      "Paused: its lane goes on when resumed.",
    ]);
  });
});
