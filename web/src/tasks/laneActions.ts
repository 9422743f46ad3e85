// Which lane actions the task detail offers, from the task's status and its lane assignment.
import { toClientError } from "../client/errors";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import type { TaskDetail } from "./taskRecords";

type LaneTask = Pick<TaskDetail, "status" | "assigneeType" | "currentLaneId" | "activeLaneAssignment">;

const pendingToHeld: Record<string, string> = {
  success: "awaiting_user_approval",
  needs_user: "awaiting_user_intervention",
  paused: "paused_by_user",
};

// A lane held for the user reads the same on the board, in the task's runtime and in its lane history.
export function laneStatusText(status: string): string {
  return status === "awaiting_user_intervention" || status === "needs_user" ? "needs user" : status.replaceAll("_", " ");
}

export function effectiveLaneStatus(task: LaneTask): string | null {
  const assignment = task.activeLaneAssignment;
  if (!assignment) return null;
  const pending = assignment.pendingOutcome ? pendingToHeld[assignment.pendingOutcome] : undefined;
  if (task.status === "in_review" && task.assigneeType === "user" && task.currentLaneId && pending) return pending;
  return assignment.status;
}

export type LaneActionId =
  | "publish" | "dispatch-ready" | "approve-pending" | "needs-work-pending" | "stop-pending-review" | "resume-pending"
  | "stop-paused-lane" | "approve-user" | "needs-work-user" | "needs-user" | "pause" | "stop-active-work" | "whip" | "reset";

export interface LaneAction {
  id: LaneActionId;
  label: string;
  tooltip: string;
  primary?: boolean;
  // The operation the action runs: every Stop resets the lane's runtime.
  run: "publish" | "dispatch" | "approve" | "resume" | "needs-work" | "stop" | CompletionRun | "pause" | "whip";
}

// The completions that ask for a lane summary first, and the outcome each reports.
export const completionOutcomes = {
  "complete-success": "success",
  "complete-failure": "failure",
  "complete-needs-user": "needs_user",
} as const;
export type CompletionRun = keyof typeof completionOutcomes;
export type CompletionOutcome = (typeof completionOutcomes)[CompletionRun];

export const isCompletion = (run: LaneAction["run"]): run is CompletionRun => run in completionOutcomes;
// The actions that ask for the user's words first: the completions, and Needs work on a held lane.
export const asksForWords = (run: LaneAction["run"]) => isCompletion(run) || run === "needs-work";

export interface CompletionDialogText {
  heading: string;
  explanation: string;
  summaryLabel: string;
  summaryPlaceholder: string;
  notesLabel: string;
  notesPlaceholder: string;
  confirm: string;
}

// The lane transition dialog's words. A failure is the user sending the task back for work: to `sendBackTo` (the
// lane its failure leads to) when there is one, else it stays blocked with the user; either way the words are kept.
export function completionDialog(outcome: CompletionOutcome | "needs_work", taskNumber: string, sendBackTo: string | null = null): CompletionDialogText {
  // A lane held for the user's approval sent back: it goes on in its session, or moves to the lane named for it.
  if (outcome === "needs_work") {
    return {
      heading: sendBackTo ? `Send ${taskNumber} back to ${sendBackTo}?` : `Send ${taskNumber} back for more work?`,
      explanation: sendBackTo
        ? `The task goes to ${sendBackTo}. Your notes reach its worker in its next prompt and stay on the task as your comment.`
        : "The lane goes on in the same session. Your notes reach the worker there and stay on the task as your comment.",
      summaryLabel: "",
      summaryPlaceholder: "",
      notesLabel: "Notes for the worker (optional)",
      notesPlaceholder: "Say what needs more work",
      confirm: "Send back",
    };
  }
  if (outcome === "failure") {
    return {
      heading: sendBackTo ? `Send ${taskNumber} back to ${sendBackTo}?` : `Send ${taskNumber} back as needing work?`,
      explanation: sendBackTo
        ? `The task goes back to ${sendBackTo}. What you write here reaches its worker in its next prompt and stays on the task as your comment.`
        : "The task stays with you, blocked, and what you write here stays on the task as your comment.",
      summaryLabel: "What needs work",
      summaryPlaceholder: "Say what is missing or wrong",
      notesLabel: "Notes for the worker (optional)",
      notesPlaceholder: "Add detail that helps the rework",
      confirm: sendBackTo ? "Send back" : "Mark as needing work",
    };
  }
  return {
    heading: outcome === "needs_user" ? `Request user intervention for ${taskNumber}?` : `Complete ${taskNumber} as ${outcome}?`,
    explanation: "Tessellar requires a concise lane summary whenever you close this lane transition.",
    summaryLabel: "Lane summary",
    summaryPlaceholder: "Summarize what happened in this lane",
    notesLabel: "Notes (optional)",
    notesPlaceholder: "Add any extra detail reviewers should know",
    confirm: "Continue",
  };
}

// A task standing in the user's own lane is the user's to work: the runtime refuses to dispatch it, and the user
// completes it as any review.
export const inUsersOwnLane = (task: LaneTask) =>
  task.assigneeType === "user" && Boolean(task.currentLaneId) && !task.activeLaneAssignment &&
  (task.status === "in_review" || task.status === "ready" || task.status === "in_progress");

export function laneActions(task: LaneTask): LaneAction[] {
  const actions: LaneAction[] = [];
  const effective = effectiveLaneStatus(task);
  const usersOwnLane = inUsersOwnLane(task);
  if (task.status === "draft") {
    actions.push({ id: "publish", label: "Dispatch", tooltip: "Save this draft and move it into workflow execution.", primary: true, run: "publish" });
  } else if (task.status === "ready" && !usersOwnLane) {
    actions.push({ id: "dispatch-ready", label: "Dispatch", tooltip: "Start the current workflow lane for this ready task.", primary: true, run: "dispatch" });
  }
  if (effective === "awaiting_user_approval") {
    actions.push(
      { id: "approve-pending", label: "Approve", tooltip: "Accept this lane result and let the workflow continue.", primary: true, run: "approve" },
      { id: "needs-work-pending", label: "Needs work", tooltip: "Send this lane back for more work without closing the task or asking for a new lane summary.", run: "needs-work" },
      { id: "stop-pending-review", label: "Stop", tooltip: "End the current assignment and return this task to a ready state.", run: "stop" },
    );
  } else if (effective === "awaiting_user_intervention" || effective === "paused_by_user") {
    actions.push(
      {
        id: "resume-pending",
        label: "Resume",
        tooltip:
          task.status === "blocked"
            ? "Resume the blocked lane, return the task to in_progress, and keep work moving in the same assignment without asking for a new lane summary."
            : "Resume the paused lane and keep work moving in the same assignment without asking for a new lane summary.",
        primary: true,
        run: "resume",
      },
      { id: "stop-paused-lane", label: "Stop", tooltip: "End the paused assignment and return this task to a ready state.", run: "stop" },
    );
  } else if (usersOwnLane) {
    actions.push(
      { id: "approve-user", label: "Approve", tooltip: "Mark this review step successful and continue the workflow.", primary: true, run: "complete-success" },
      { id: "needs-work-user", label: "Needs work", tooltip: "Send this review step back as incomplete so more work can happen.", run: "complete-failure" },
    );
  }
  if (effective === "active" || effective === "queued") {
    actions.push(
      { id: "pause", label: "Pause", tooltip: "Pause the active lane without clearing its current assignment.", run: "pause" },
      { id: "stop-active-work", label: "Stop", tooltip: "End the current assignment and return this task to a ready state.", run: "stop" },
    );
  }
  // A queued lane has no worker at it yet: there is nobody to nudge.
  if (task.status !== "draft" && task.status !== "ready" && task.activeLaneAssignment && effective !== "queued") {
    actions.push({ id: "whip", label: "Whip", tooltip: "Send a fresh nudge so the active worker keeps making progress on this lane.", run: "whip" });
  }
  return actions;
}

// What a queued lane waits for, said beside its actions; null for a lane that is not queued.
export function queuedLaneText(task: LaneTask & Pick<TaskDetail, "assigneeType">, assignee: string): string | null {
  if (effectiveLaneStatus(task) !== "queued") return null;
  if (task.assigneeType === "role") return `Queued for ${assignee}: the lane starts when one of its instances is free.`;
  if (task.assigneeType === "agent") return `Queued for ${assignee}: the lane starts once ${assignee} has finished the work queued before it.`;
  return "Queued: the lane starts at the next dispatch.";
}

// The user works lanes with full rights, so a lane action refused as forbidden is the back end naming a worker that
// cannot work the lane: its own words say which and what to grant.
export function laneActionErrorView(error: unknown, fallback: string): ErrorView {
  const view = buildErrorView(error, fallback);
  if (view.code !== "forbidden") return view;
  const own = toClientError(error, { operation: "tasks.dispatch", source: "frontend", fallbackMessage: fallback }).message;
  return { ...view, message: own || view.message };
}
