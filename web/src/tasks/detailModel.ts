// What the task detail derives from one task: its session, re-lane targets, the narrow action menu, the timeline
// and the dependency tree. Pure, so the rules are tested without a page.
import type { WorkflowLanes } from "./boardModel";
import { plural } from "./CommentDeleteDialog";
import { formatBytes } from "./format";
import { inUsersOwnLane, laneStatusText, type LaneAction, type LaneActionId } from "./laneActions";
import type { TaskDetail, TaskSummary } from "./taskRecords";

type SessionTask = Pick<TaskDetail, "activeLaneAssignment" | "laneRuns">;

// The assignment's session while one is active, else the latest lane run's that has one.
export function taskSessionId(task: SessionTask): string | null {
  if (task.activeLaneAssignment?.sessionId) return task.activeLaneAssignment.sessionId;
  const runs = [...task.laneRuns].filter((r) => r.sessionId).sort((a, b) => (b.completedAt ?? b.startedAt).localeCompare(a.completedAt ?? a.startedAt));
  return runs[0]?.sessionId ?? null;
}

export function reLaneTargets(task: Pick<TaskDetail, "status" | "currentLaneId">, workflow: WorkflowLanes | null) {
  if (!workflow || !task.currentLaneId || ["draft", "completed", "canceled"].includes(task.status)) return [];
  return [...workflow.lanes].sort((a, b) => a.order - b.order).filter((l) => l.id !== task.currentLaneId);
}

export function reLaneText(laneName: string, hasAssignment: boolean, effective: string | null): string {
  const close = hasAssignment ? " and close the current lane assignment" : "";
  const tail =
    effective === "awaiting_user_approval"
      ? " If you want to keep working in the current lane and reuse the same session, use Needs work instead."
      : effective === "awaiting_user_intervention"
        ? " If you want to keep working in the current lane and reuse the same session, use Resume instead."
        : " Worker-owned lanes will auto-dispatch after the move.";
  return `Tessellar will move this task into ${laneName}${close}.${tail}`;
}

export type MenuEntry = { kind: "action"; action: LaneAction } | { kind: "relane" } | { kind: "session" } | { kind: "separator" };

const decisions: LaneActionId[] = ["approve-pending", "needs-work-pending", "approve-user", "needs-work-user", "resume-pending"];
const controls: LaneActionId[] = ["pause", "stop-pending-review", "stop-paused-lane", "stop-active-work", "whip"];

// The narrow layout's one menu: the lane actions, "Move to …" between separators after the decisions (else before
// the controls, else last), and "Open session" last after a separator.
export function narrowMenu(actions: LaneAction[], canReLane: boolean, hasSession: boolean): MenuEntry[] {
  const entries: MenuEntry[] = actions.map((action) => ({ kind: "action", action }));
  if (canReLane) {
    const lastDecision = actions.map((a) => decisions.includes(a.id)).lastIndexOf(true);
    const firstControl = actions.findIndex((a) => controls.includes(a.id));
    const at = lastDecision >= 0 ? lastDecision + 1 : firstControl >= 0 ? firstControl : entries.length;
    const block: MenuEntry[] = [...(at > 0 ? [{ kind: "separator" } as const] : []), { kind: "relane" }, ...(at < entries.length ? [{ kind: "separator" } as const] : [])];
    entries.splice(at, 0, ...block);
  }
  if (hasSession) entries.push(...(entries.length ? [{ kind: "separator" } as const] : []), { kind: "session" });
  return entries;
}

export type Tone = "success" | "danger" | "warning" | "neutral";
export interface TimelineItem {
  id: string;
  kind: string;
  title: string;
  description: string;
  // Comment messages are Markdown; every other description is plain text.
  markdown?: boolean;
  sessionId?: string | null;
  at: string;
  tone: Tone;
}

const numberOf = (payload: Record<string, unknown> | null | undefined, key: string) => (typeof payload?.[key] === "number" ? (payload[key] as number) : null);

type LaneRun = TaskDetail["laneRuns"][number];

// Every failure a worker reports carries its lane summary; a failed run without one was ended by the operator moving
// the task to another lane (a re-lane, or Needs work to a target lane). Answers the lane it went to, by name, or
// "another lane" when the runs do not tell.
export function movedTo(run: LaneRun, task: Pick<TaskDetail, "laneRuns" | "currentLaneId">, workflow: WorkflowLanes | null): string | null {
  if (run.result !== "failure" || run.summary?.trim() || !run.completedAt) return null;
  const end = run.completedAt;
  const later = task.laneRuns.filter((r) => r.id !== run.id && r.startedAt >= end).sort((a, b) => a.startedAt.localeCompare(b.startedAt))[0];
  const target = later ? later.laneId : task.currentLaneId;
  if (!target || target === run.laneId) return "another lane";
  return laneNameOf(target, workflow);
}

// A lane as a person reads it: its name in the task's workflow, its id only when the workflow does not list it.
export const laneNameOf = (laneId: string, workflow: WorkflowLanes | null) => workflow?.lanes.find((l) => l.id === laneId)?.name || laneId;

// A lane run's result as the lane history and the timeline word it.
export function laneRunResult(run: LaneRun, task: Pick<TaskDetail, "laneRuns" | "currentLaneId">, workflow: WorkflowLanes | null): { text: string; tone: Tone } | null {
  // An open run holds "needs_user" until it ends: it has concluded nothing yet.
  if (!run.completedAt) return null;
  const moved = movedTo(run, task, workflow);
  if (moved) return { text: `moved to ${moved}`, tone: "neutral" };
  if (!run.result) return null;
  return { text: laneStatusText(run.result), tone: run.result === "success" ? "success" : run.result === "failure" ? "danger" : "neutral" };
}

export function timelineItems(task: TaskDetail, workflow: WorkflowLanes | null = null): TimelineItem[] {
  const items: TimelineItem[] = [];
  for (const c of task.comments) {
    items.push({
      id: `comment-${c.id}`, kind: "comment", title: `${c.author} ${c.parentCommentId ? "replied" : "commented"}`,
      description: [c.selectedText ? `> ${c.selectedText}` : "", c.message].filter(Boolean).join("\n\n"), markdown: true,
      at: c.updatedAt ?? c.createdAt, tone: c.interruptAgent ? "warning" : "neutral",
    });
  }
  for (const a of task.attachments ?? []) {
    items.push({ id: `attachment-${a.id}`, kind: "attachment", title: `Attachment added: ${a.fileName}`, description: `${a.mediaType} · ${formatBytes(a.byteSize)}`, at: a.createdAt, tone: "neutral" });
  }
  for (const f of task.fileReferences ?? []) {
    items.push({
      id: `file-${f.id}`, kind: "file_reference", title: `Project file referenced: ${f.relativePath}`,
      description: `${f.repositoryName} · ${f.exists ? "Available" : "Missing"}`, at: f.createdAt, tone: f.exists ? "neutral" : "warning",
    });
  }
  for (const r of task.laneRuns) {
    const done = Boolean(r.completedAt);
    const result = laneRunResult(r, task, workflow);
    items.push({
      id: `run-${r.id}`, kind: "lane_run", title: `Lane ${laneNameOf(r.laneId, workflow)} ${done ? "completed" : "started"}`, description: result?.text ?? "",
      sessionId: r.sessionId ?? null, at: r.completedAt ?? r.startedAt, tone: result?.tone ?? "neutral",
    });
  }
  for (const e of task.domainEvents ?? []) {
    const whips = numberOf(e.payload, "whipCount");
    const unanswered = numberOf(e.payload, "unansweredWhipCount");
    const note = typeof e.payload?.note === "string" ? e.payload.note : "";
    if (e.topic === "task.whip.reset") {
      items.push({ id: `event-${e.id}`, kind: "whip", title: "Session reset after unanswered whips", description: [`Unanswered whips: ${unanswered ?? 0}`, note].filter(Boolean).join(" · "), at: e.createdAt, tone: "warning" });
    } else if (e.topic === "task.whip.escalated") {
      items.push({ id: `event-${e.id}`, kind: "whip", title: "Whip limit escalated to user intervention", description: whips !== null ? `Whips sent: ${whips}` : "Automatic intervention requested.", at: e.createdAt, tone: "danger" });
    } else {
      // The whip's number out of its limit, as the Runtime section counts them; how many are unanswered now is the
      // Runtime section's figure alone (an answer since clears it, which the figure sent with the whip cannot know).
      const limit = numberOf(e.payload, "whipMaxAttempts");
      const which = limit !== null ? `Whip ${whips ?? 0} of ${limit}` : `Whip ${whips ?? 0}`;
      items.push({ id: `event-${e.id}`, kind: "whip", title: "Automatic whip sent", description: [which, note].filter(Boolean).join(" · "), at: e.createdAt, tone: "neutral" });
    }
  }
  for (const d of task.blockedBy ?? []) {
    items.push({ id: `blocker-${d.id}`, kind: "dependency", title: `Blocked by ${d.blocker.number}`, description: d.blocker.title, at: d.createdAt, tone: "warning" });
  }
  for (const d of task.blocking ?? []) {
    items.push({ id: `blocking-${d.id}`, kind: "dependency", title: `Blocking ${d.blocked.number}`, description: d.blocked.title, at: d.createdAt, tone: "neutral" });
  }
  return items.sort((a, b) => b.at.localeCompare(a.at) || a.id.localeCompare(b.id));
}

// ---- dependency tree ----------------------------------------------------------------------------------------------

export interface TreeNode {
  task: TaskSummary;
  reference: boolean;
  branches: { label: "Blocked by" | "Subtasks" | "Blocking"; nodes: TreeNode[] }[];
}

type TreeTask = TaskSummary & Pick<TaskDetail, "children" | "blockedBy" | "blocking" | "lineage" | "parent">;

export const byNumber = (a: TaskSummary, b: TaskSummary) =>
  a.number.localeCompare(b.number, undefined, { numeric: true, sensitivity: "base" }) || a.title.localeCompare(b.title) || a.id.localeCompare(b.id);

// The ids the tree reaches from one loaded task, for the next level of the load.
export function treeNeighbours(task: TreeTask): string[] {
  return [
    ...(task.lineage ?? []).map((t) => t.id), ...(task.parent ? [task.parent.id] : []), ...(task.children ?? []).map((t) => t.id),
    ...(task.blockedBy ?? []).map((d) => d.blockerTaskId), ...(task.blocking ?? []).map((d) => d.blockedTaskId),
  ];
}

const unique = (list: TaskSummary[]) => [...new Map(list.map((t) => [t.id, t])).values()].sort(byNumber);

// Depth first in branch order: a task is expanded where it is first met; on the path or met again it is a reference.
export function buildDependencyTree(rootId: string, loaded: ReadonlyMap<string, TreeTask>): TreeNode | null {
  const root = loaded.get(rootId);
  if (!root) return null;
  const expanded = new Set<string>();
  const visit = (summary: TaskSummary): TreeNode => {
    if (expanded.has(summary.id)) return { task: summary, reference: true, branches: [] };
    expanded.add(summary.id);
    const full = loaded.get(summary.id);
    if (!full) return { task: summary, reference: false, branches: [] };
    const sources = [
      ["Blocked by", unique((full.blockedBy ?? []).map((d) => d.blocker))],
      ["Subtasks", unique(full.children ?? [])],
      ["Blocking", unique((full.blocking ?? []).map((d) => d.blocked))],
    ] as const;
    const branches: TreeNode["branches"] = [];
    for (const [label, list] of sources) if (list.length) branches.push({ label, nodes: list.map(visit) });
    return { task: full, reference: false, branches };
  };
  return visit(root);
}

export function laneLabel(task: Pick<TaskDetail, "workflowId" | "currentLaneId">, workflow: WorkflowLanes | null): string {
  if (!task.workflowId) return "Unavailable";
  if (!task.currentLaneId) return "No lane";
  return laneNameOf(task.currentLaneId, workflow);
}

const settledStatuses: ReadonlySet<string> = new Set(["in_review", "completed", "canceled"]);

export function taskFacts(task: TaskDetail): string[] {
  return [
    task.number,
    plural(task.comments.length, "comment", "comments"),
    plural(task.todos?.length ?? 0, "todo", "todos"),
    plural(task.laneRuns.length, "lane run", "lane runs"),
    ...(task.children?.length ? [plural(task.children.length, "child", "children")] : []),
    ...(task.attachments?.length ? [plural(task.attachments.length, "attachment", "attachments")] : []),
    ...(task.blockedBy?.length ? [plural(task.blockedBy.length, "blocker", "blockers")] : []),
    // A draft's Dispatch publishes it first: "Not dispatchable" beside that button would say the opposite; a task whose
    // lane is at work has nothing to dispatch, and Pause, Stop and Whip beside it say what it offers; a task in review
    // waits for its reviewer and a finished one for nothing, so dispatching is no question for either; nor for a task
    // in the user's own lane, which its Approve and Needs work complete.
    ...((task.status === "in_progress" && task.activeLaneAssignment) || settledStatuses.has(task.status) || inUsersOwnLane(task)
      ? []
      : [task.readyForDispatch ? "Dispatchable" : task.status === "draft" ? "Draft: Dispatch publishes it" : "Not dispatchable"]),
  ];
}
