// The notification intents the mock raises where the back end would: a task that needs the user and a finished
// reply of an agent's main session, with the back end's titles, bodies, tags and actions.
import type { TaskDetail } from "../tasks/taskRecords";

export type AttentionReason = "awaiting_user_approval" | "needs_user" | "assigned_to_user";

const attention: Record<AttentionReason, { eventType: string; key: string; title: string; target: string; closing: string }> = {
  awaiting_user_approval: { eventType: "task_awaiting_user_approval", key: "task.awaiting_user_approval", title: "Tessellar — Approval needed", target: "review", closing: "Open Tessellar to approve the lane or send it back for more work." },
  needs_user: { eventType: "task_awaiting_user_intervention", key: "task.awaiting_user_intervention", title: "Tessellar — User intervention needed", target: "details", closing: "Open Tessellar to review the blocker and decide how to proceed." },
  assigned_to_user: { eventType: "task_assigned_to_user", key: "task.assigned_to_user", title: "Tessellar — Task assigned to you", target: "details", closing: "Open Tessellar to review the task and continue the workflow." },
};

// Blanks collapsed to one, at most 140 characters with an ellipsis.
export function notificationText(text: string): string {
  const joined = text.split(/\s+/u).filter(Boolean).join(" ");
  const chars = [...joined];
  return chars.length <= 140 ? joined : `${chars.slice(0, 139).join("")}…`;
}

export function taskAttentionIntent(task: TaskDetail, projectName: string, reason: AttentionReason) {
  const kind = attention[reason];
  const detail = notificationText(task.activeLaneAssignment?.completionNotes ?? "");
  return {
    id: `notification-task-${kind.key}-${task.id}-${task.updatedAt}`,
    eventType: kind.eventType, title: kind.title,
    body: `${projectName} · ${task.number} · ${task.title}\n${detail || kind.closing}`,
    tag: `task-attention:${kind.key}:${task.id}`,
    projectId: task.projectId, taskId: task.id, deliveryId: null,
    action: { type: "open_task", taskId: task.id, sessionId: null, target: kind.target },
    occurredAt: task.updatedAt,
  };
}

export function sessionReplyIntent(session: { id: string; projectId: string; title: string }, projectName: string | null, reply: string, runId: string, at: string) {
  const header = [projectName, session.title].filter((t): t is string => Boolean(t?.trim())).join(" · ");
  const text = notificationText(reply);
  return {
    id: `notification-session-reply-completed-${session.id}-${runId}`,
    eventType: "session_reply_completed", title: "Tessellar — New reply",
    body: text ? `${header}\n${text}` : header,
    tag: `session-reply:${session.id}`,
    projectId: session.projectId, taskId: null, deliveryId: null,
    action: { type: "open_session", taskId: null, sessionId: session.id, target: null },
    occurredAt: at,
  };
}
