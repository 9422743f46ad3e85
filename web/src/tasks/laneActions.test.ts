import { describe, expect, it } from "vitest";
import { TessellarClientError } from "../client/errors";
import { completionDialog, effectiveLaneStatus, laneActionErrorView, laneActions, queuedLaneText } from "./laneActions";

const assignment = (status: string, pendingOutcome: string | null = null) => ({ id: "a", laneId: "l", status, sessionId: "s", pendingOutcome });

describe("lane actions of the task detail", () => {
  const cases: [string, Parameters<typeof laneActions>[0], string[]][] = [
    ["a draft", { status: "draft", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: null }, ["publish"]],
    ["a ready task", { status: "ready", assigneeType: "role", currentLaneId: "l", activeLaneAssignment: null }, ["dispatch-ready"]],
    ["active work", { status: "in_progress", assigneeType: "role", currentLaneId: "l", activeLaneAssignment: assignment("active") }, ["pause", "stop-active-work", "whip"]],
    // Nobody works a queued lane yet, so there is nobody to whip.
    ["a queued lane", { status: "in_progress", assigneeType: "role", currentLaneId: "l", activeLaneAssignment: assignment("queued") }, ["pause", "stop-active-work"]],
    ["a review waiting on the user", { status: "in_review", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: assignment("active", "success") }, ["approve-pending", "needs-work-pending", "stop-pending-review", "whip"]],
    ["a paused lane", { status: "in_progress", assigneeType: "role", currentLaneId: "l", activeLaneAssignment: assignment("paused_by_user") }, ["resume-pending", "stop-paused-lane", "whip"]],
    ["a user review lane without assignment", { status: "in_review", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: null }, ["approve-user", "needs-work-user"]],
    ["a ready task in the user's own lane", { status: "ready", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: null }, ["approve-user", "needs-work-user"]],
    ["a finished task", { status: "completed", assigneeType: "user", currentLaneId: null, activeLaneAssignment: null }, []],
  ];
  it.each(cases)("%s", (_name, task, ids) => {
    expect(laneActions(task).map((a) => a.id)).toEqual(ids);
  });

  it("stops live work with every Stop", () => {
    const all = cases.flatMap(([, task]) => laneActions(task));
    const stops = all.filter((a) => a.label === "Stop");
    expect(stops.length).toBe(4);
    expect(stops.every((a) => a.run === "stop")).toBe(true);
  });

  it.each([
    ["role", "Queued for Reviewer: the lane starts when one of its instances is free."],
    ["agent", "Queued for Reviewer: the lane starts once Reviewer has finished the work queued before it."],
  ])("says what a lane queued for a %s waits for, and nothing of a lane at work", (assigneeType, text) => {
    const task = { status: "in_progress" as const, assigneeType, currentLaneId: "l" };
    expect(queuedLaneText({ ...task, activeLaneAssignment: assignment("queued") }, "Reviewer")).toBe(text);
    expect(queuedLaneText({ ...task, activeLaneAssignment: assignment("active") }, "Reviewer")).toBeNull();
  });

  it("reads a pending outcome only for a user-owned review", () => {
    expect(effectiveLaneStatus({ status: "in_review", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: assignment("active", "needs_user") })).toBe("awaiting_user_intervention");
    expect(effectiveLaneStatus({ status: "in_review", assigneeType: "role", currentLaneId: "l", activeLaneAssignment: assignment("active", "needs_user") })).toBe("active");
    expect(effectiveLaneStatus({ status: "ready", assigneeType: "user", currentLaneId: "l", activeLaneAssignment: null })).toBeNull();
  });
});

describe("the lane transition dialog", () => {
  it.each([
    ["success", null, "Complete TSL-4 as success?", "Continue"],
    ["failure", "Build", "Send TSL-4 back to Build?", "Send back"],
    ["failure", null, "Send TSL-4 back as needing work?", "Mark as needing work"],
    ["needs_user", null, "Request user intervention for TSL-4?", "Continue"],
    ["needs_work", null, "Send TSL-4 back for more work?", "Send back"],
    ["needs_work", "Fix", "Send TSL-4 back to Fix?", "Send back"],
  ] as const)("asks for %s (back to %s)", (outcome, target, heading, confirm) => {
    expect(completionDialog(outcome, "TSL-4", target)).toMatchObject({ heading, confirm });
  });
  it("says where a send-back's words go", () => {
    expect(completionDialog("failure", "TSL-4", "Build").explanation).toContain("reaches its worker in its next prompt");
  });
});

describe("lane action failures", () => {
  const refusal = "Agent Builder (builder) cannot work lane Build of task T-1: it lacks tasks.transition.";
  it("show a forbidden refusal in the back end's words, as a paired browser gets it", () => {
    const error = new TessellarClientError({ message: refusal, code: "forbidden", source: "remote_api", operation: "tasks.dispatch", status: 403 });
    expect(laneActionErrorView(error, "Unable to dispatch task lane.").message).toBe(refusal);
  });
  it("leave other failures as the error view words them", () => {
    const error = new TessellarClientError({ message: "Request timed out", code: "timeout", source: "remote_api", operation: "tasks.dispatch" });
    expect(laneActionErrorView(error, "Unable to dispatch task lane.").message).toBe("The request took too long to complete. Retry when the connection is stable.");
  });
});
