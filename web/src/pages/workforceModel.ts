// What the Workforce page offers for each piece of work, and how it is shown.
import type { AgentQueueEntry, RoleQueueEntry } from "../client/records";

export type WorkFilter = "queued" | "active" | "completed";

export function agentWorkFilter(status: string): WorkFilter | null {
  if (status === "queued") return "queued";
  if (status === "dispatched") return "active";
  if (status === "completed" || status === "failed" || status === "canceled") return "completed";
  return null;
}

export function roleWorkFilter(status: string): WorkFilter | null {
  if (status === "queued") return "queued";
  if (status === "assigned") return "active";
  if (status === "completed" || status === "failed" || status === "canceled") return "completed";
  return null;
}

// Work a workflow lane put there belongs to its task: removing or cancelling it resets the task's runtime, so the
// lane does not keep pointing at a queue entry that is gone.
export const fromLane = (entry: AgentQueueEntry | RoleQueueEntry) => entry.sourceType === "workflow_lane" && Boolean(entry.sourceTaskId);

export type WorkAction = "reset-task" | "delete-entry" | "cancel" | "cancel-requeue";

export function agentWorkActions(entry: AgentQueueEntry): WorkAction[] {
  if (entry.status === "queued") return [fromLane(entry) ? "reset-task" : "delete-entry"];
  if (entry.status === "dispatched" && fromLane(entry)) return ["cancel-requeue", "cancel"];
  return [];
}

export function roleWorkActions(entry: RoleQueueEntry): WorkAction[] {
  if (entry.status === "queued") return [fromLane(entry) ? "reset-task" : "delete-entry"];
  if (entry.status === "assigned") return ["cancel-requeue", "cancel"];
  return [];
}

export const actionLabel: Record<WorkAction, string> = {
  "reset-task": "Delete queued item",
  "delete-entry": "Delete queued item",
  cancel: "Cancel item",
  "cancel-requeue": "Cancel + requeue",
};

export function workTone(status: string): string {
  if (status === "dispatched" || status === "assigned" || status === "running") return "success";
  if (status === "queued") return "warning";
  if (status === "failed" || status === "needs_attention") return "danger";
  return "neutral";
}

// A work entry's message as its card reads it: a short one whole; a long one (a lane's generated prompt) by its first
// line, the whole text one click away. Ids and folders of the prompt are for the agent, not the reader.
export function workMessagePreview(message: string): { preview: string; folded: boolean } {
  const text = message.trim();
  const lines = text.split("\n");
  if (lines.length <= 3 && text.length <= 280) return { preview: text, folded: false };
  const first = lines.find((line) => line.trim())!.trim();
  return { preview: first.length > 200 ? `${first.slice(0, 199)}…` : first, folded: true };
}
