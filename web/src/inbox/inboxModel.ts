// The Inbox page's pure rules: order, view filter, merging returned deliveries and the attention list.
import type { InboxMessage } from "../client/records";

export type MailFilter = "all" | "unread" | "read";

export interface InboxTask {
  id: string;
  number?: string | null;
  title?: string | null;
  status?: string | null;
  dependencyBlocked?: boolean | null;
  activeLaneAssignmentStatus?: string | null;
}

// Not archived first, then unread first, then newest first.
export function sortInboxMessages(messages: InboxMessage[]): InboxMessage[] {
  return [...messages].sort(
    (a, b) =>
      Number(Boolean(a.archivedAt)) - Number(Boolean(b.archivedAt)) ||
      Number(Boolean(a.readAt)) - Number(Boolean(b.readAt)) ||
      b.createdAt.localeCompare(a.createdAt),
  );
}

export function inboxView(messages: InboxMessage[], filter: MailFilter, showArchived: boolean): InboxMessage[] {
  return messages.filter(
    (m) =>
      (showArchived || !m.archivedAt) &&
      (filter === "all" || (filter === "unread" ? !m.readAt : Boolean(m.readAt))),
  );
}

export const unreadCount = (messages: InboxMessage[]) => messages.filter((m) => !m.readAt && !m.archivedAt).length;

// The deliveries a mark-read or archive call returned replace those with the same id; new ones are added.
export function mergeDeliveries(messages: InboxMessage[], returned: InboxMessage[]): InboxMessage[] {
  const byId = new Map(returned.map((m) => [m.deliveryId, m]));
  const merged = messages.map((m) => byId.get(m.deliveryId) ?? m);
  const known = new Set(messages.map((m) => m.deliveryId));
  return sortInboxMessages([...merged, ...returned.filter((m) => !known.has(m.deliveryId))]);
}

export function attentionReason(task: InboxTask): string {
  // A lane held in the review step for the user says why it waits, not that a result waits for approval.
  if (task.activeLaneAssignmentStatus === "awaiting_user_intervention") return "Waiting for you: its lane needs your help to go on.";
  if (task.activeLaneAssignmentStatus === "paused_by_user") return "Paused: its lane goes on when resumed.";
  if (task.status === "in_review") return "Waiting for review or approval.";
  if (task.status === "blocked") return "Blocked and needs user attention.";
  if (task.dependencyBlocked) return "Blocked by unresolved dependencies or unfinished subtasks.";
  return "Needs attention.";
}

export const attentionTasks = (tasks: InboxTask[]) =>
  tasks.filter((t) => t.status === "in_review" || t.status === "blocked" || Boolean(t.dependencyBlocked));
