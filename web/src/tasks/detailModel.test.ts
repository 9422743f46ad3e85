import { describe, expect, it } from "vitest";
import { buildDependencyTree, laneLabel, laneRunResult, narrowMenu, taskFacts, reLaneTargets, reLaneText, taskSessionId, timelineItems, type MenuEntry, type TreeNode } from "./detailModel";
import { laneActions } from "./laneActions";
import type { TaskDetail, TaskSummary } from "./taskRecords";

const summary = (id: string, number: string, extra: Partial<TaskSummary> = {}): TaskSummary => ({
  id, projectId: "p", number, title: `Task ${number}`, type: "task", tags: [], status: "ready", priority: "P2", workflowId: "w", currentLaneId: "build",
  assigneeType: "unassigned", assigneeId: null, commentCount: 0, unreadCommentCount: 0, dependencyBlocked: false, activeLaneAssignmentStatus: null,
  readyForDispatch: true, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", ...extra,
});
const detail = (s: TaskSummary, extra: Partial<TaskDetail> = {}): TaskDetail => ({ ...s, description: null, comments: [], laneRuns: [], activeLaneAssignment: null, ...extra });
const dep = (blocker: TaskSummary, blocked: TaskSummary) => ({ id: `${blocker.id}>${blocked.id}`, blockerTaskId: blocker.id, blockedTaskId: blocked.id, blocker, blocked, createdAt: "2026-01-02T00:00:00Z" });

const menuShape = (entries: MenuEntry[]) => entries.map((e) => (e.kind === "action" ? e.action.id : e.kind)).join(" ");

describe("narrow action menu", () => {
  const assignment = (status: string, pendingOutcome: string | null = null) => ({ id: "a", laneId: "build", status, sessionId: "s", pendingOutcome });
  it.each([
    ["after the last decision", { status: "in_review", assigneeType: "user", activeLaneAssignment: assignment("active", "success") }, "approve-pending needs-work-pending separator relane separator stop-pending-review whip separator session"],
    ["before the first control", { status: "in_progress", assigneeType: "agent", activeLaneAssignment: assignment("active") }, "relane separator pause stop-active-work whip separator session"],
    ["at the end", { status: "ready", assigneeType: "agent", activeLaneAssignment: null }, "dispatch-ready separator relane separator session"],
  ])("puts Move to … %s, and Open session last", (_, task, shape) => {
    const actions = laneActions({ currentLaneId: "build", ...task } as Parameters<typeof laneActions>[0]);
    expect(menuShape(narrowMenu(actions, true, true))).toBe(shape);
  });
  it("leaves out Move to … and Open session when they are not offered", () => {
    expect(menuShape(narrowMenu(laneActions({ status: "draft", assigneeType: "user", currentLaneId: "build", activeLaneAssignment: null }), false, false))).toBe("publish");
  });
});

describe("re-lane", () => {
  const flow = { id: "w", name: "Flow", lanes: [{ id: "review", name: "Review", order: 2 }, { id: "build", name: "Build", order: 1 }, { id: "ship", name: "Ship", order: 3 }] };
  it("targets the other lanes in order, and none for drafts, closed tasks or without a lane", () => {
    expect(reLaneTargets({ status: "in_progress", currentLaneId: "review" }, flow).map((l) => l.id)).toEqual(["build", "ship"]);
    for (const status of ["draft", "completed", "canceled"]) expect(reLaneTargets({ status, currentLaneId: "review" }, flow)).toEqual([]);
    expect(reLaneTargets({ status: "ready", currentLaneId: null }, flow)).toEqual([]);
  });
  it.each([
    [true, "awaiting_user_approval", "Tessellar will move this task into Ship and close the current lane assignment. If you want to keep working in the current lane and reuse the same session, use Needs work instead."],
    [true, "awaiting_user_intervention", "Tessellar will move this task into Ship and close the current lane assignment. If you want to keep working in the current lane and reuse the same session, use Resume instead."],
    [false, null, "Tessellar will move this task into Ship. Worker-owned lanes will auto-dispatch after the move."],
  ])("explains the move (assignment %s, %s)", (has, effective, text) => {
    expect(reLaneText("Ship", has, effective)).toBe(text);
  });
});

describe("lane run results", () => {
  const flow = { id: "w", name: "Flow", lanes: [{ id: "build", name: "Build", order: 1 }, { id: "review", name: "Review", order: 2 }] };
  const run = (id: string, laneId: string, result: string | null, startedAt: string, completedAt: string | null, summary: string | null = null) =>
    ({ id, laneId, sessionId: null, result, summary, notes: null, startedAt, completedAt });
  const moved = run("m", "build", "failure", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z");
  it.each([
    ["a re-lane to a user lane, by the task's lane", moved, [moved], "review", { text: "moved to Review", tone: "neutral" }],
    ["a re-lane whose next run says where it went", moved, [moved, run("n", "review", null, "2026-01-01T01:00:00Z", null)], "build", { text: "moved to Review", tone: "neutral" }],
    ["a move the runs do not trace", moved, [moved], "build", { text: "moved to another lane", tone: "neutral" }],
    ["a failure the worker reported", run("f", "build", "failure", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", "Tests fail"), [], "review", { text: "failure", tone: "danger" }],
    ["a success", run("s", "build", "success", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", "Done"), [], "review", { text: "success", tone: "success" }],
    ["a run still open", run("o", "build", null, "2026-01-01T00:00:00Z", null), [], "build", null],
    ["a run still open, holding its stored placeholder", run("o", "build", "needs_user", "2026-01-01T00:00:00Z", null), [], "build", null],
    ["a run that asked for the user", run("u", "build", "needs_user", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", "Stuck"), [], "build", { text: "needs user", tone: "neutral" }],
  ])("words %s", (_, r, runs, currentLaneId, expected) => {
    expect(laneRunResult(r, { laneRuns: runs, currentLaneId }, flow)).toEqual(expected);
  });
});

describe("task session", () => {
  const run = (id: string, sessionId: string | null, startedAt: string, completedAt: string | null = null) => ({ id, laneId: "build", sessionId, result: null, notes: null, startedAt, completedAt });
  it("is the active assignment's, else the latest lane run's that has one", () => {
    const runs = [run("1", "old", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z"), run("2", "new", "2026-01-02T00:00:00Z"), run("3", null, "2026-01-03T00:00:00Z")];
    expect(taskSessionId({ laneRuns: runs, activeLaneAssignment: null })).toBe("new");
    expect(taskSessionId({ laneRuns: runs, activeLaneAssignment: { id: "a", laneId: "build", status: "active", sessionId: "live" } })).toBe("live");
    expect(taskSessionId({ laneRuns: [], activeLaneAssignment: null })).toBeNull();
  });
});

describe("timeline", () => {
  it("lists every kind newest first with its title, description and tone", () => {
    const blocker = summary("b", "TSL-2");
    const task = detail(summary("t", "TSL-1"), {
      comments: [
        { id: "c1", taskId: "t", author: "Ana", message: "Look **here**", interruptAgent: true, createdAt: "2026-01-05T00:00:00Z" },
        { id: "c2", taskId: "t", author: "Bo", message: "Done", parentCommentId: "c1", createdAt: "2026-01-06T00:00:00Z" },
      ],
      laneRuns: [{ id: "r", laneId: "build", sessionId: "s1", result: "needs_user", notes: null, startedAt: "2026-01-03T00:00:00Z", completedAt: "2026-01-04T00:00:00Z" }],
      fileReferences: [{ id: "f", taskId: "t", repositoryId: "r", repositoryName: "app", repositorySlug: "app", relativePath: "docs/a.md", absolutePath: "/x", exists: false, isDefault: true, createdAt: "2026-01-02T12:00:00Z" }],
      domainEvents: [
        { id: "e1", topic: "task.whip.sent", payload: { whipCount: 2, unansweredWhipCount: 1, whipMaxAttempts: 10 }, createdAt: "2026-01-07T00:00:00Z" },
        { id: "e2", topic: "task.whip.escalated", payload: {}, createdAt: "2026-01-08T00:00:00Z" },
        { id: "e3", topic: "task.whip.reset", payload: { unansweredWhipCount: 3, note: "rotated" }, createdAt: "2026-01-09T00:00:00Z" },
      ],
      blockedBy: [dep(blocker, summary("t", "TSL-1"))],
    });
    expect(timelineItems(task).map((i) => [i.title, i.description, i.tone])).toEqual([
      ["Session reset after unanswered whips", "Unanswered whips: 3 · rotated", "warning"],
      ["Whip limit escalated to user intervention", "Automatic intervention requested.", "danger"],
      ["Automatic whip sent", "Whip 2 of 10", "neutral"],
      ["Bo replied", "Done", "neutral"],
      ["Ana commented", "Look **here**", "warning"],
      ["Lane build completed", "needs user", "neutral"],
      ["Project file referenced: docs/a.md", "app · Missing", "warning"],
      ["Blocked by TSL-2", "Task TSL-2", "warning"],
    ]);
  });
});

describe("dependency tree", () => {
  const shape = (node: TreeNode | null): unknown =>
    node && (node.reference ? `${node.task.number}*` : [node.task.number, ...node.branches.map((b) => [b.label, ...b.nodes.map(shape)])]);

  it("expands a task reached by two branches once and refers to it elsewhere", () => {
    const [root, a, b, c] = [summary("r", "T-1"), summary("a", "T-10"), summary("b", "T-9"), summary("c", "T-3")];
    const loaded = new Map([
      ["r", detail(root, { blockedBy: [dep(a, root), dep(b, root)] })],
      ["a", detail(a, { blockedBy: [dep(c, a)], blocking: [dep(a, root)] })],
      ["b", detail(b, { blockedBy: [dep(c, b)], blocking: [dep(b, root)] })],
      ["c", detail(c, { blocking: [dep(c, a), dep(c, b)] })],
    ]);
    // Numbers sort numerically: T-9 before T-10.
    const t3 = ["T-3", ["Blocking", "T-9*", ["T-10", ["Blocked by", "T-3*"], ["Blocking", "T-1*"]]]];
    expect(shape(buildDependencyTree("r", loaded))).toEqual(["T-1", ["Blocked by", ["T-9", ["Blocked by", t3], ["Blocking", "T-1*"]], "T-10*"]]);
  });

  it("shows subtasks between blockers and blocked tasks, and an unloaded task without branches", () => {
    const [root, kid, next] = [summary("r", "T-1"), summary("k", "T-2"), summary("n", "T-3")];
    const loaded = new Map([["r", detail(root, { children: [kid, kid], blocking: [dep(root, next)] })]]);
    expect(shape(buildDependencyTree("r", loaded))).toEqual(["T-1", ["Subtasks", ["T-2"]], ["Blocking", ["T-3"]]]);
    expect(buildDependencyTree("missing", loaded)).toBeNull();
  });
});

describe("header lane and facts", () => {
  const workflow = { id: "w", lanes: [{ id: "build", name: "Build" }, { id: "review", name: "Review" }] } as never;
  const run = (laneId: string, startedAt: string) => ({ id: laneId + startedAt, laneId, result: "success", notes: null, startedAt, completedAt: startedAt });
  it.each([
    ["in a lane", { currentLaneId: "review" }, "Review"],
    ["without workflow", { workflowId: null, currentLaneId: null }, "Unavailable"],
    ["not yet in a lane", { currentLaneId: null, status: "todo" }, "No lane"],
    // A finished task has left its lanes, whichever lane it ran last.
    ["completed after its runs", { currentLaneId: null, status: "completed", laneRuns: [run("review", "2026-01-03"), run("build", "2026-01-02")] }, "No lane"],
    ["canceled without runs", { currentLaneId: null, status: "canceled" }, "No lane"],
    ["in progress without a lane", { currentLaneId: null, status: "in_progress", laneRuns: [run("review", "2026-01-03")] }, "No lane"],
  ])("%s", (_, extra, expected) => {
    expect(laneLabel(detail(summary("t", "T-1", extra as Partial<TaskSummary>), extra as Partial<TaskDetail>), workflow)).toBe(expected);
  });
  it("counts in the singular for one and the plural otherwise", () => {
    const one = detail(summary("t", "T-1"), { comments: [{}] as never, todos: [{}] as never, laneRuns: [run("build", "x")], children: [{}] as never, blockedBy: [{}] as never });
    expect(taskFacts(one)).toEqual(["T-1", "1 comment", "1 todo", "1 lane run", "1 child", "1 blocker", "Dispatchable"]);
    expect(taskFacts(detail(summary("t", "T-2"), { comments: [{}, {}] as never })).slice(1, 4)).toEqual(["2 comments", "0 todos", "0 lane runs"]);
  });
  it.each([
    ["ready", "ready", true, "Dispatchable"],
    ["blocked", "blocked", false, "Not dispatchable"],
    // Its enabled Dispatch publishes it first.
    ["a draft", "draft", false, "Draft: Dispatch publishes it"],
  ])("says whether %s task can be dispatched", (_, status, readyForDispatch, expected) => {
    const facts = taskFacts(detail(summary("t", "T-3", { status } as Partial<TaskSummary>), { status, readyForDispatch } as Partial<TaskDetail>));
    expect(facts.at(-1)).toBe(expected);
  });
  it.each([
    ["whose lane is at work", { status: "in_progress", activeLaneAssignment: { id: "a", status: "active" } }],
    ["in review", { status: "in_review" }],
    ["completed", { status: "completed" }],
    ["canceled", { status: "canceled" }],
    ["ready in the user's own lane", { status: "ready", assigneeType: "user", readyForDispatch: false }],
  ])("says nothing of dispatching a task %s", (_, state) => {
    const fields = { readyForDispatch: false, ...state } as Partial<TaskDetail>;
    expect(taskFacts(detail(summary("t", "T-4", fields as Partial<TaskSummary>), fields))).toEqual(["T-4", "0 comments", "0 todos", "0 lane runs"]);
  });
});
