import { describe, expect, it } from "vitest";
import { buildBoard, drawnCount, filterCounts, filterSummary, passesTags, readOverview, sortTasks, writeOverview, defaultOverview, type WorkflowLanes } from "./boardModel";
import type { TaskSummary } from "./taskRecords";
import { memoryStorage } from "../testing/memoryStorage";

function boardTask(id: string, fields: Partial<TaskSummary> = {}): TaskSummary {
  return {
    id, projectId: "p", number: `TSL-${id}`, title: `Task ${id}`, type: "task", tags: [], status: "ready", priority: "P2",
    workflowId: "wf", currentLaneId: "plan", assigneeType: "user", assigneeId: null, commentCount: 0, unreadCommentCount: 0,
    dependencyBlocked: false, activeLaneAssignmentStatus: null, readyForDispatch: false,
    createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", ...fields,
  };
}


describe("task board sorting", () => {
  const tagged = [boardTask("1", { tags: ["beta"] }), boardTask("2"), boardTask("3", { tags: ["Alpha"] })];
  it.each(["asc", "desc"] as const)("puts untagged tasks last when sorting by tags %s", (direction) => {
    const ids = sortTasks(tagged, "tags", direction).map((t) => t.id);
    expect(ids[2]).toBe("2");
    expect(ids.slice(0, 2)).toEqual(direction === "asc" ? ["3", "1"] : ["1", "3"]);
  });

  it("breaks ties by newest update, newest creation, then number, in either direction", () => {
    const tasks = [
      boardTask("a", { number: "TSL-10", priority: "P1" }),
      boardTask("b", { number: "TSL-2", priority: "P1", updatedAt: "2026-01-03T00:00:00Z" }),
      boardTask("c", { number: "TSL-3", priority: "P1", createdAt: "2026-01-02T00:00:00Z" }),
      boardTask("d", { number: "TSL-1", priority: "P1" }),
      boardTask("e", { priority: "urgent" }),
      boardTask("f", { priority: "P0" }),
    ];
    expect(sortTasks(tasks, "priority", "asc").map((t) => t.id)).toEqual(["f", "b", "c", "d", "a", "e"]);
    expect(sortTasks(tasks, "priority", "desc").map((t) => t.id)).toEqual(["e", "b", "c", "d", "a", "f"]);
  });

  it("matches tags case-insensitively with any and all", () => {
    const task = boardTask("1", { tags: ["UI", "release "] });
    expect(passesTags(task, [], "all")).toBe(true);
    expect(passesTags(task, ["ui", "docs"], "any")).toBe(true);
    expect(passesTags(task, ["ui", "docs"], "all")).toBe(false);
    expect(passesTags(task, [" Release", "ui"], "all")).toBe(true);
  });
});

describe("task board filters and sections", () => {
  const workflows = new Map<string, WorkflowLanes>([
    ["wf", { id: "wf", name: "Development", lanes: [{ id: "review", name: "Review", order: 1 }, { id: "plan", name: "Plan", order: 0 }] }],
  ]);
  const tasks = [
    boardTask("ready", { readyForDispatch: true }),
    boardTask("running", { status: "in_progress", currentLaneId: null }),
    boardTask("done", { status: "completed" }),
    boardTask("canceled", { status: "canceled", currentLaneId: "review" }),
    boardTask("review", { status: "in_review" }),
    boardTask("waiting", { dependencyBlocked: true, tags: ["x"] }),
    boardTask("draft", { status: "draft" }),
    boardTask("loose", { workflowId: null, currentLaneId: null, type: "epic" }),
    boardTask("unknown", { workflowId: "gone" }),
  ];

  it("counts every filter over the given tasks", () => {
    expect(filterCounts(tasks)).toEqual({ all: 9, attention: 2, review: 1, blocked: 1, active: 2, done: 2, epics: 1 });
  });

  it("places tasks in lanes, keeps empty lanes, and lists laneless and finished tasks as done", () => {
    const board = buildBoard(tasks, workflows, "all");
    expect(board.drafts.map((t) => t.id)).toEqual(["draft"]);
    expect(board.withoutWorkflow.map((t) => t.id)).toEqual(["loose"]);
    expect(board.sections).toHaveLength(1);
    const [section] = board.sections;
    expect(section.lanes.map((l) => [l.id, l.tasks.map((t) => t.id)])).toEqual([
      ["plan", ["ready", "review", "waiting"]],
      ["review", []],
    ]);
    expect(section.done.map((t) => t.id)).toEqual(["running", "done", "canceled"]);
    expect(board.availableTags).toEqual(["x"]);
    expect(buildBoard(tasks, workflows, "done").availableTags).toEqual([]);
  });

  it("counts under All only the tasks the board draws outside Done", () => {
    // ready, review, waiting in lanes; the draft; the task without workflow. Done, laneless and unknown-workflow tasks are not drawn.
    expect(drawnCount(buildBoard(tasks, workflows, "all"))).toBe(5);
    expect(drawnCount(buildBoard([boardTask("only", { status: "completed" })], workflows, "all"))).toBe(0);
  });
});

describe("stored overview state", () => {
  it("falls back field by field and keeps the last board view mode for a new project", () => {
    const storage = memoryStorage();
    storage.setItem("tessellar.preferences.task-overview.v1.p1", JSON.stringify({ boardFilter: "weird", viewMode: "grid", tags: [" b", "a", "b", 3], tagMatch: "all", sort: { field: "title" } }));
    expect(readOverview(storage, "p1")).toEqual({ ...defaultOverview, tags: ["a", "b"], tagMatch: "all", sort: { field: "title", direction: "desc" } });
    writeOverview(storage, "p2", { ...defaultOverview, viewMode: "table" });
    expect(readOverview(storage, "p3").viewMode).toBe("table");
    storage.setItem("tessellar.preferences.task-overview.v1.p4", "{not json");
    expect(readOverview(storage, "p4")).toEqual(defaultOverview);
  });

  it("summarises the active filters", () => {
    expect(filterSummary(defaultOverview)).toEqual({ active: 0, text: "No active filters" });
    expect(filterSummary({ ...defaultOverview, tags: ["a", "b", "c"], tagMatch: "all", sort: { field: "priority", direction: "asc" } }).text).toBe(
      "Tags: #a, #b +1 · match all · Sort: Priority · Ascending",
    );
  });
});

describe("virtual list window", () => {
  it("draws the rows in view with a margin, clamped to the list", async () => {
    const { visibleRange } = await import("./VirtualList");
    expect(visibleRange(10000, 100, 0, 600)).toEqual({ first: 0, last: 10 });
    expect(visibleRange(10000, 100, 5000, 600)).toEqual({ first: 46, last: 60 });
    expect(visibleRange(3, 100, 0, 600)).toEqual({ first: 0, last: 3 });
  });
});
