import { describe, expect, it } from "vitest";
import type { AgentQueueEntry, RoleQueueEntry } from "../client/records";
import { agentWorkActions, roleWorkActions, workMessagePreview } from "./workforceModel";

const agentEntry = (fields: Partial<AgentQueueEntry>): AgentQueueEntry => ({
  id: "q1", agentId: "a1", status: "queued", sourceType: "manual", sourceTaskId: null, title: "Work", message: "", sessionId: null, createdAt: "", completedAt: null, ...fields,
});
const roleEntry = (fields: Partial<RoleQueueEntry>): RoleQueueEntry => ({
  id: "r1", roleId: "role", status: "queued", sourceType: "manual", sourceTaskId: null, title: "Work", summary: null, assignedInstanceId: null, createdAt: "", completedAt: null, ...fields,
});

describe("workforce actions", () => {
  it.each([
    ["a queued lane entry resets its task", agentEntry({ sourceType: "workflow_lane", sourceTaskId: "t1" }), ["reset-task"]],
    ["a queued lane entry without a task is deleted", agentEntry({ sourceType: "workflow_lane" }), ["delete-entry"]],
    ["a queued manual entry is deleted", agentEntry({}), ["delete-entry"]],
    ["dispatched lane work can be cancelled or requeued", agentEntry({ status: "dispatched", sourceType: "workflow_lane", sourceTaskId: "t1" }), ["cancel-requeue", "cancel"]],
    ["dispatched manual work offers nothing", agentEntry({ status: "dispatched" }), []],
    ["completed work offers nothing", agentEntry({ status: "completed", sourceType: "workflow_lane", sourceTaskId: "t1" }), []],
  ])("%s", (_name, entry, actions) => {
    expect(agentWorkActions(entry)).toEqual(actions);
  });

  it("assigned role work is cancelled whatever its source", () => {
    expect(roleWorkActions(roleEntry({ status: "assigned" }))).toEqual(["cancel-requeue", "cancel"]);
    expect(roleWorkActions(roleEntry({ sourceType: "workflow_lane", sourceTaskId: "t1" }))).toEqual(["reset-task"]);
  });
});

describe("a work entry's message", () => {
  it("folds a lane prompt to its first line and keeps a short message whole", () => {
    const prompt = "You are an agent working inside Tessellar on task WS-1 — Pave.\n\nCanonical task ID: task-abc\nTask slug: pave\n\nRuntime cwd: /root/.tessellar/x";
    expect(workMessagePreview(prompt)).toEqual({ preview: "You are an agent working inside Tessellar on task WS-1 — Pave.", folded: true });
    expect(workMessagePreview("Please look again.\nThanks")).toEqual({ preview: "Please look again.\nThanks", folded: false });
    expect(workMessagePreview(`${"x".repeat(300)}`).preview).toHaveLength(200);
  });
});
