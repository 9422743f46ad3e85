// The mock's task store: the starter tasks, creation and editing with the task rules the pages rely on, and a
// simulated lane runtime (dispatch, pause, resume, stop, review) without any worker behind it.
import type { WorkflowRecord } from "../client/records";
import type { TaskComment, TaskDependency, TaskDetail, TaskLaneRun, TaskUpsertInput } from "../tasks/taskRecords";
import { seedWorkflows, type MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();
const tasksKey = "tessellar.mock.tasks";
const types = ["task", "bug", "feature", "chore", "epic"];
const statuses = ["draft", "ready", "in_progress", "blocked", "in_review", "completed", "canceled"];
const priorities = ["P0", "P1", "P2", "P3", "P4"];

type StoredTask = TaskDetail & { sequence: number; archived?: boolean };
interface StoredDependency { id: string; blockerTaskId: string; blockedTaskId: string; createdAt: string }
const dependenciesKey = "tessellar.mock.task-dependencies";
const closed = (status: string) => status === "completed" || status === "canceled";

function seedTasks(): StoredTask[] {
  const at = now();
  const base = {
    projectId: "tessellar", tags: [], commentCount: 0, unreadCommentCount: 0, dependencyBlocked: false, activeLaneAssignmentStatus: null,
    readyForDispatch: false, workflowId: "workflow-development", assigneeId: null, comments: [], laneRuns: [], activeLaneAssignment: null,
    createdAt: at, updatedAt: at, parentTaskId: null,
  };
  return [
    { ...base, id: "task-seed-1", sequence: 1, number: "TSL-1", title: "Define Tessellar task system", type: "epic", status: "ready", priority: "P1", currentLaneId: "lane-development-plan", assigneeType: "user", description: "Document the task model including hierarchy, dependencies, attachments, and task tools." },
    {
      ...base, id: "task-seed-2", sequence: 2, number: "TSL-2", title: "Implement task foundation shell", type: "feature", status: "in_progress", priority: "P1", currentLaneId: "lane-development-implement", assigneeType: "role", assigneeId: "senior-developer", parentTaskId: "task-seed-1",
      description: "Add the first real Tasks page with list/detail editing so task tessellation can move out of placeholders.",
      comments: [{ id: "task-comment-seed", taskId: "task-seed-2", author: "User", origin: "user", message: "Start with persistence and a task list/detail shell before layering on graph features.", createdAt: at }],
      laneRuns: [{ id: "lane-run-seed", laneId: "lane-development-implement", result: "needs_user", notes: "Waiting on task persistence APIs.", startedAt: at, completedAt: null }],
    },
    { ...base, id: "task-seed-3", sequence: 3, number: "TSL-3", title: "Plan hierarchy rollups", type: "task", status: "ready", priority: "P2", currentLaneId: "lane-development-plan", assigneeType: "user", parentTaskId: "task-seed-1", description: "Use the epic container to summarize child task progress and expose lineage in the task detail pane." },
  ];
}

// The starter tasks' one dependency: the foundation shell blocks the rollup plan.
const seedDependencies = (): StoredDependency[] => [{ id: "task-dependency-seed", blockerTaskId: "task-seed-2", blockedTaskId: "task-seed-3", createdAt: now() }];

export function taskHandlers(store: MockStore, log: (target: string, text: string) => void, changed: (taskIds: string[], reason: string) => void): Record<string, Handler> {
  const all = () => store.read<StoredTask[]>(tasksKey, seedTasks);
  const save = (tasks: StoredTask[]) => store.write(tasksKey, tasks);
  const workflows = () => store.read<WorkflowRecord[]>("tessellar.mock.workflows", seedWorkflows);
  const lanesOf = (workflowId: string | null) => [...(workflows().find((w) => w.id === workflowId)?.lanes ?? [])].sort((a, b) => a.order - b.order);
  const find = (id: unknown) => {
    const task = all().find((t) => t.id === id);
    if (!task) throw `Task ${String(id)} not found`;
    return task;
  };
  const dependencies = () => store.read<StoredDependency[]>(dependenciesKey, seedDependencies);
  // Blocked by an unfinished blocker or by an unfinished subtask.
  const dependencyBlocked = (task: StoredTask, tasks: StoredTask[]) =>
    dependencies().some((d) => d.blockedTaskId === task.id && tasks.some((t) => t.id === d.blockerTaskId && !closed(t.status))) ||
    tasks.some((t) => t.parentTaskId === task.id && !t.archived && !closed(t.status));
  const summarise = (task: StoredTask): StoredTask => summary(task, all());
  const summary = (task: StoredTask, tasks: StoredTask[]): StoredTask => ({
    ...task,
    dependencyBlocked: dependencyBlocked(task, tasks),
    commentCount: task.comments.length,
    activeLaneAssignmentStatus: task.activeLaneAssignment?.status ?? null,
    readyForDispatch: !task.archived && Boolean(task.workflowId && task.currentLaneId) && (task.status === "ready" || task.status === "in_progress") && !dependencyBlocked(task, tasks) && !task.activeLaneAssignment,
  });
  const dependencyOf = (d: StoredDependency, tasks: StoredTask[]): TaskDependency => {
    const blocker = tasks.find((t) => t.id === d.blockerTaskId)!;
    const blocked = tasks.find((t) => t.id === d.blockedTaskId)!;
    return { ...d, blocker: summary(blocker, tasks), blocked: summary(blocked, tasks) };
  };
  const detailOf = (task: StoredTask): StoredTask => {
    const tasks = all();
    const known = dependencies().filter((d) => tasks.some((t) => t.id === d.blockerTaskId) && tasks.some((t) => t.id === d.blockedTaskId));
    return {
      ...summary(task, tasks),
      blockedBy: known.filter((d) => d.blockedTaskId === task.id).map((d) => dependencyOf(d, tasks)),
      blocking: known.filter((d) => d.blockerTaskId === task.id).map((d) => dependencyOf(d, tasks)),
    };
  };
  const change = (id: unknown, reason: string, edit: (task: StoredTask) => void): StoredTask => {
    const tasks = all();
    const task = tasks.find((t) => t.id === id);
    if (!task) throw `Task ${String(id)} not found`;
    edit(task);
    task.updatedAt = now();
    save(tasks);
    log(`task.${reason}`, `Task ${task.number} ${reason}`);
    changed([task.id], reason);
    return summarise(task);
  };
  const validate = (input: TaskUpsertInput, creating: boolean) => {
    const errors: string[] = [];
    if (!input.title?.trim()) errors.push("title: Task title is required.");
    if (!types.includes(input.type)) errors.push("type: Task type must be one of: task, bug, feature, chore, epic.");
    if (!statuses.includes(input.status)) errors.push("status: Task status must be one of: draft, ready, in_progress, blocked, in_review, completed, canceled.");
    if (!priorities.includes(input.priority)) errors.push("priority: Task priority must be one of: P0, P1, P2, P3, P4.");
    if (creating && !input.workflowId) errors.push("workflowId: Workflow selection is required when creating a task.");
    if (errors.length) throw errors.join("; ");
  };
  const ownerOf = (laneId: string | null, workflowId: string | null) => {
    const lane = lanesOf(workflowId).find((l) => l.id === laneId);
    return { assigneeType: lane?.assignedEntityType ?? "unassigned", assigneeId: lane?.assignedEntityId ?? null };
  };
  const closeRun = (task: StoredTask, result: string, notes: string | null) => {
    const run = task.laneRuns.find((r: TaskLaneRun) => !r.completedAt);
    if (run) Object.assign(run, { result, notes, completedAt: now() });
  };
  const moveOn = (task: StoredTask) => {
    const lanes = lanesOf(task.workflowId);
    const index = lanes.findIndex((l) => l.id === task.currentLaneId);
    const next = lanes[index + 1];
    task.activeLaneAssignment = null;
    if (!next) {
      task.status = "completed";
      return;
    }
    task.currentLaneId = next.id;
    Object.assign(task, ownerOf(next.id, task.workflowId));
    task.status = next.assignedEntityType === "user" ? "in_review" : "ready";
  };

  return {
    list_tasks: ({ projectId, includeArchived }) => {
      const tasks = all();
      return tasks
        .filter((t) => (!projectId || t.projectId === projectId) && (includeArchived || !t.archived))
        .map((t) => summary(t, tasks))
        .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt) || b.sequence - a.sequence);
    },
    get_task: ({ taskId }) => detailOf(find(taskId)),
    add_task_dependency: ({ blockerTaskId, blockedTaskId }) => {
      if (blockerTaskId === blockedTaskId) throw "A task cannot depend on itself.";
      const tasks = all();
      if (!tasks.some((t) => t.id === blockerTaskId) || !tasks.some((t) => t.id === blockedTaskId)) throw "Both tasks must exist before adding a dependency.";
      const known = dependencies();
      if (known.some((d) => d.blockerTaskId === blockerTaskId && d.blockedTaskId === blockedTaskId)) throw "That dependency already exists.";
      // A cycle: the blocked task already blocks the blocker, directly or through others.
      const reached = new Set<string>();
      const walk = [String(blockedTaskId)];
      while (walk.length) {
        const at = walk.pop()!;
        if (at === blockerTaskId) throw "That dependency would create a cycle.";
        if (reached.has(at)) continue;
        reached.add(at);
        for (const d of known) if (d.blockerTaskId === at) walk.push(d.blockedTaskId);
      }
      const added: StoredDependency = { id: store.id("task-dependency"), blockerTaskId: String(blockerTaskId), blockedTaskId: String(blockedTaskId), createdAt: now() };
      store.write(dependenciesKey, [...known, added]);
      log("task.dependency.added", `Task ${String(blockerTaskId)} now blocks ${String(blockedTaskId)}`);
      changed([added.blockerTaskId, added.blockedTaskId], "task.dependency.added");
      return dependencyOf(added, tasks);
    },
    remove_task_dependency: ({ dependencyId }) => {
      const known = dependencies();
      const gone = known.find((d) => d.id === dependencyId);
      if (!gone) throw `Task dependency ${String(dependencyId)} was not found`;
      store.write(dependenciesKey, known.filter((d) => d.id !== dependencyId));
      log("task.dependency.removed", `Task ${gone.blockerTaskId} no longer blocks ${gone.blockedTaskId}`);
      changed([gone.blockerTaskId, gone.blockedTaskId], "task.dependency.removed");
      return null;
    },
    list_task_messages: () => [],
    list_task_schedules: () => [],
    // The browser store holds no repositories: a task has no files to mention or show and no changes to review.
    search_task_comment_file_mentions: () => [],
    list_task_file_references: () => [],
    list_task_repositories: () => [],
    get_task_pull_request: ({ taskId }) => ({ taskId: String(taskId), generatedAt: now(), repositories: [] }),
    create_task: ({ projectId, input }) => {
      const fields = input as TaskUpsertInput;
      validate(fields, true);
      const tasks = all();
      const project = String(projectId ?? "tessellar");
      const sequence = Math.max(0, ...tasks.filter((t) => t.projectId === project).map((t) => t.sequence)) + 1;
      const prefix = store.read<{ id: string; taskPrefix: string }[]>("tessellar.mock.projects", () => []).find((p) => p.id === project)?.taskPrefix ?? "TSL";
      const laneId = fields.currentLaneId ?? lanesOf(fields.workflowId)[0]?.id ?? null;
      const owner = fields.currentLaneId ? { assigneeType: fields.assigneeType, assigneeId: fields.assigneeId } : ownerOf(laneId, fields.workflowId);
      const at = now();
      const task: StoredTask = {
        ...fields, ...owner, id: store.id("task"), projectId: project, sequence, number: `${prefix}-${sequence}`, title: fields.title.trim(), tags: fields.tags ?? [],
        currentLaneId: laneId, commentCount: 0, unreadCommentCount: 0, dependencyBlocked: false, activeLaneAssignmentStatus: null, readyForDispatch: false,
        comments: [], laneRuns: [], activeLaneAssignment: null, createdAt: at, updatedAt: at,
      };
      save([...tasks, task]);
      log("task.created", `Created task ${task.number}`);
      changed([task.id], "created");
      return summarise(task);
    },
    update_task: ({ taskId, input }) => {
      const fields = input as TaskUpsertInput;
      validate(fields, false);
      return change(taskId, "updated", (task) => Object.assign(task, fields, { title: fields.title.trim() }));
    },
    delete_task: ({ taskId }) => {
      find(taskId);
      save(all().filter((t) => t.id !== taskId));
      changed([String(taskId)], "deleted");
      return null;
    },
    comment_on_task: ({ taskId, input }) => {
      const fields = input as { author?: string; message?: string };
      if (!fields.author?.trim()) throw "author: Comment author is required.";
      if (!fields.message?.trim()) throw "message: Comment message is required.";
      let comment: TaskComment | null = null;
      change(taskId, "commented", (task) => {
        comment = { id: store.id("task-comment"), taskId: task.id, author: fields.author!.trim(), origin: "user", message: fields.message!.trim(), createdAt: now() };
        task.comments.push(comment);
      });
      return comment;
    },
    mark_task_comments_read_for_user: ({ taskId }) => change(taskId, "comments_read", (task) => Object.assign(task, { unreadCommentCount: 0 })),
    dispatch_task_lane: ({ taskId }) => {
      const task = find(taskId);
      if (!task.workflowId || !task.currentLaneId) throw "Task must have a workflow and current lane before dispatch.";
      if (task.status === "blocked" || dependencyBlocked(task, all())) throw `Task ${task.id} is blocked by unresolved dependencies or unfinished subtasks.`;
      if (task.activeLaneAssignment) return summarise(task);
      if (ownerOf(task.currentLaneId, task.workflowId).assigneeType === "user") throw "Current lane is user-owned and cannot be dispatched.";
      return change(taskId, "dispatch", (t) => {
        t.status = "in_progress";
        t.activeLaneAssignment = { id: store.id("task-assignment"), laneId: t.currentLaneId!, status: "active", sessionId: store.id("session"), pendingOutcome: null };
        t.laneRuns.push({ id: store.id("lane-run"), laneId: t.currentLaneId!, result: null, notes: null, startedAt: now(), completedAt: null });
      });
    },
    pause_task_lane: ({ taskId }) =>
      change(taskId, "paused", (t) => {
        if (!t.activeLaneAssignment || !["active", "queued"].includes(t.activeLaneAssignment.status)) throw "Only an active or queued lane can be paused.";
        t.activeLaneAssignment.status = "paused_by_user";
      }),
    resume_task_lane: ({ taskId }) =>
      change(taskId, "resumed", (t) => {
        if (!t.activeLaneAssignment) throw "The lane has no assignment to resume.";
        t.activeLaneAssignment.status = "active";
        t.activeLaneAssignment.pendingOutcome = null;
        t.status = "in_progress";
      }),
    stop_task_activity: ({ taskId, notes }) =>
      change(taskId, "stopped", (t) => {
        closeRun(t, "stopped", (notes as string | undefined) ?? null);
        t.activeLaneAssignment = null;
        if (t.status !== "completed" && t.status !== "canceled") t.status = "ready";
      }),
    reset_task_runtime: ({ taskId }) =>
      change(taskId, "runtime_reset", (t) => {
        t.activeLaneAssignment = null;
        if (t.status === "in_progress") t.status = "ready";
      }),
    complete_lane_as_success: ({ taskId, summary }) =>
      change(taskId, "transition", (t) => {
        if (!String(summary ?? "").trim()) throw "summary: A lane summary is required when closing a lane transition.";
        closeRun(t, "success", String(summary));
        moveOn(t);
      }),
    complete_lane_as_failure: ({ taskId, summary }) =>
      change(taskId, "transition", (t) => {
        if (!String(summary ?? "").trim()) throw "summary: A lane summary is required when closing a lane transition.";
        closeRun(t, "failure", String(summary));
        t.activeLaneAssignment = null;
        t.status = "ready";
      }),
    approve_task_review: ({ taskId }) => change(taskId, "approved", (t) => moveOn(t)),
    mark_task_needs_work: ({ taskId }) =>
      change(taskId, "needs_work", (t) => {
        if (t.activeLaneAssignment) Object.assign(t.activeLaneAssignment, { status: "active", pendingOutcome: null });
        t.status = "in_progress";
      }),
    manual_task_whip: ({ taskId }) => change(taskId, "whip", () => {}),
  };
}
