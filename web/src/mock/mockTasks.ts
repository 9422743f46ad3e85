// The mock's task store: the starter tasks, creation and editing with the task rules the pages rely on, their
// comments, todos, files and attachments, schedules, and a simulated lane runtime (dispatch, completion, review,
// pause, resume, stop, re-laning) without any worker behind it.
import type { ProjectDetail, RepositoryRecord, WorkflowRecord } from "../client/records";
import type { LaneDraft } from "../data/workflowDraft";
import type { TaskAttachment, TaskComment, TaskDependency, TaskDetail, TaskFileReference, TaskLaneAssignment, TaskLaneRun, TaskSummary, TaskTodo, TaskUpsertInput } from "../tasks/taskRecords";
import { seedWorkflows, type MockStore } from "./mockCatalog";
import { taskAttentionIntent, type AttentionReason } from "./mockNotifications";
import { scheduleHandlers } from "./mockSchedules";
import { addSessionNote, createMockSession } from "./mockSessions";
import { appendDomainEvent, domainEvents, findOrFail, mockKeys, now, type Handler } from "./mockShared";
import { ensureAgentMainSession, readAgents, readRoles } from "./mockWorkers";

const types = ["task", "bug", "feature", "chore", "epic"];
const statuses = ["draft", "ready", "in_progress", "blocked", "in_review", "completed", "canceled"];
const priorities = ["P0", "P1", "P2", "P3", "P4"];
const assigneeTypes = ["user", "agent", "role", "unassigned"];
const browserOnlyInDesktop = "The task browser is only available in the desktop shell.";

type StoredTask = TaskDetail & {
  sequence: number;
  autoBlockedByDependencies?: boolean;
  archived?: boolean;
  scheduleId?: string | null;
  todos: TaskTodo[];
  attachments: TaskAttachment[];
  fileReferences: TaskFileReference[];
};
interface StoredDependency { id: string; blockerTaskId: string; blockedTaskId: string; createdAt: string }
interface UserReceipt { commentId: string; taskId: string; userId: string; readAt: string }
type Emit = (name: string, detail: unknown) => void;

const closed = (status: string) => status === "completed" || status === "canceled";
const tagPattern = /^[a-z0-9](?:[a-z0-9_-]{0,30}[a-z0-9])?$/;
// Trimmed, lower-cased, without empty ones or repeats, in order.
const normalTags = (tags: string[]) => [...new Set(tags.map((t) => String(t).trim().toLowerCase()).filter(Boolean))].sort((a, b) => a.localeCompare(b));

function seedTasks(): StoredTask[] {
  const at = now();
  const base = {
    projectId: "tessellar", tags: [], commentCount: 0, unreadCommentCount: 0, dependencyBlocked: false, activeLaneAssignmentStatus: null,
    readyForDispatch: false, workflowId: "workflow-development", assigneeId: null, comments: [], laneRuns: [], activeLaneAssignment: null,
    todos: [], attachments: [], fileReferences: [], repositoryIds: [], createdAt: at, updatedAt: at, parentTaskId: null, whipMaxAttempts: 10,
  };
  return [
    { ...base, id: "task-seed-1", sequence: 1, number: "TSL-1", title: "Define Tessellar task system", type: "epic", status: "ready", priority: "P1", currentLaneId: "lane-development-plan", assigneeType: "user", description: "Document the task model including hierarchy, dependencies, attachments, and task tools." },
    {
      ...base, id: "task-seed-2", sequence: 2, number: "TSL-2", title: "Implement task foundation shell", type: "feature", status: "in_progress", priority: "P1", currentLaneId: "lane-development-implement", assigneeType: "role", assigneeId: "senior-developer", parentTaskId: "task-seed-1",
      description: "Add the first real Tasks page with list/detail editing so task tessellation can move out of placeholders.",
      comments: [{ id: "task-comment-seed", taskId: "task-seed-2", author: "User", origin: "user", originType: "user", message: "Start with persistence and a task list/detail shell before layering on graph features.", parentCommentId: null, interruptAgent: false, createdAt: at, updatedAt: at }],
      laneRuns: [{ id: "lane-run-seed", laneId: "lane-development-implement", result: "needs_user", notes: "Waiting on task persistence APIs.", startedAt: at, completedAt: null }],
    },
    { ...base, id: "task-seed-3", sequence: 3, number: "TSL-3", title: "Plan hierarchy rollups", type: "task", status: "ready", priority: "P2", currentLaneId: "lane-development-plan", assigneeType: "user", parentTaskId: "task-seed-1", description: "Use the epic container to summarize child task progress and expose lineage in the task detail pane." },
  ];
}

// The starter tasks' one dependency: the foundation shell blocks the rollup plan.
const seedDependencies = (): StoredDependency[] => [{ id: "task-dependency-seed", blockerTaskId: "task-seed-2", blockedTaskId: "task-seed-3", createdAt: now() }];

const textOf = (base64: string) => {
  try {
    return new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
  } catch {
    return "";
  }
};
const byteSize = (base64: string) => Math.floor((base64.replace(/=+$/, "").length * 3) / 4);
const isTextual = (mediaType: string) => mediaType.startsWith("text/") || mediaType === "application/json" || mediaType.endsWith("+json");

// "1 a" / "1 a and 2 b" / "1 a, 2 b and 3 c".
const joined = (items: string[]) => (items.length <= 1 ? items.join("") : `${items.slice(0, -1).join(", ")} and ${items.at(-1)}`);

export function taskHandlers(store: MockStore, log: (target: string, text: string) => void, changed: (taskIds: string[], reason: string) => void, emit: Emit): Record<string, Handler> {
  const all = (): StoredTask[] =>
    store.read<StoredTask[]>(mockKeys.tasks, () => {
      const seeded = seedTasks();
      save(seeded);
      return seeded;
    });
  // Every write first settles automatic blocking, so a task never reads ready while a blocker or child is open.
  const save = (tasks: StoredTask[]) => {
    const moved = settleBlocking(tasks);
    store.write(mockKeys.tasks, tasks);
    if (moved.length) changed(moved, "blocked.dependencies");
  };
  const workflows = () => store.read<WorkflowRecord[]>(mockKeys.workflows, seedWorkflows);
  const lanesOf = (workflowId: string | null) => [...(workflows().find((w) => w.id === workflowId)?.lanes ?? [])].sort((a, b) => a.order - b.order);
  const laneOf = (task: Pick<TaskDetail, "workflowId" | "currentLaneId">): LaneDraft | undefined => lanesOf(task.workflowId).find((l) => l.id === task.currentLaneId);
  const projects = () => store.read<ProjectDetail[]>(mockKeys.projects, () => []);
  const repository = (id: unknown): RepositoryRecord | undefined => projects().flatMap((p) => p.repositories).find((r) => r.id === id);
  const find = (id: unknown) => findOrFail(all(), id, "Task");
  const dependencies = () => store.read<StoredDependency[]>(mockKeys.dependencies, seedDependencies);
  const receipts = () => store.read<UserReceipt[]>(mockKeys.userReceipts, () => []);

  // Blocked by an unfinished blocker or by an unfinished subtask.
  const dependencyBlocked = (task: StoredTask, tasks: StoredTask[]) =>
    dependencies().some((d) => d.blockedTaskId === task.id && tasks.some((t) => t.id === d.blockerTaskId && !closed(t.status))) ||
    tasks.some((t) => t.parentTaskId === task.id && !t.archived && !closed(t.status));
  // A ready, working or in-review task with an open blocker or child is blocked; once they are gone it is ready again.
  const settleBlocking = (tasks: StoredTask[]): string[] => {
    const moved: string[] = [];
    for (const task of tasks) {
      if (closed(task.status)) {
        delete task.autoBlockedByDependencies;
        continue;
      }
      const blocked = dependencyBlocked(task, tasks);
      if (blocked && ["ready", "in_progress", "in_review"].includes(task.status)) {
        task.status = "blocked";
        task.autoBlockedByDependencies = true;
        clearRuntime(task);
        moved.push(task.id);
      } else if (!blocked && task.autoBlockedByDependencies) {
        if (task.status === "blocked") task.status = "ready";
        delete task.autoBlockedByDependencies;
        moved.push(task.id);
      }
    }
    return moved;
  };
  // A dependency-blocked task gives up its queue entries and its assignment; its session is let go.
  const clearRuntime = (task: StoredTask) => {
    const assignment = task.activeLaneAssignment;
    if (!assignment) return;
    task.activeLaneAssignment = null;
    const queue = store.read<{ sourceTaskId?: string | null }[]>(mockKeys.agentQueue, () => []);
    store.write(mockKeys.agentQueue, queue.filter((e) => e.sourceTaskId !== task.id));
    if (assignment.sessionId) emit("tessellar:session-change", { sessionIds: [assignment.sessionId], reason: "task.blocked.runtime_cleared" });
  };
  const summary = (task: StoredTask, tasks: StoredTask[]): TaskSummary => {
    const read = new Set(receipts().filter((r) => r.taskId === task.id).map((r) => r.commentId));
    const blocked = dependencyBlocked(task, tasks);
    return {
      id: task.id, projectId: task.projectId, number: task.number, title: task.title, description: task.description, type: task.type, tags: task.tags,
      status: task.status, priority: task.priority, workflowId: task.workflowId, currentLaneId: task.currentLaneId, assigneeType: task.assigneeType,
      assigneeId: task.assigneeId, parentTaskId: task.parentTaskId ?? null, commentCount: task.comments.length,
      unreadCommentCount: task.comments.filter((c) => (c.originType ?? c.origin) !== "user" && !read.has(c.id)).length,
      dependencyBlocked: blocked, activeLaneAssignmentStatus: task.activeLaneAssignment?.status ?? null,
      readyForDispatch: !task.archived && Boolean(task.workflowId && task.currentLaneId) && task.assigneeType !== "user" && (task.status === "ready" || task.status === "in_progress") && !blocked && !task.activeLaneAssignment,
      createdAt: task.createdAt, updatedAt: task.updatedAt,
    };
  };
  const dependencyOf = (d: StoredDependency, tasks: StoredTask[]): TaskDependency => {
    const blocker = tasks.find((t) => t.id === d.blockerTaskId)!;
    const blocked = tasks.find((t) => t.id === d.blockedTaskId)!;
    return { ...d, blocker: summary(blocker, tasks), blocked: summary(blocked, tasks) };
  };
  const repositoriesOf = (task: StoredTask) =>
    [...new Set([task.repositoryId, ...(task.repositoryIds ?? [])].filter((id): id is string => Boolean(id)))].flatMap((id) => {
      const r = repository(id);
      return r ? [{ taskId: task.id, repositoryId: r.id, repositoryName: r.name, repositorySlug: r.slug, managedRepositoryPath: r.repositoryPath, defaultBranch: r.defaultBranch, sourcePath: r.sourcePath, sourceKind: r.sourceKind, taskWorktreePath: null, createdAt: task.createdAt }] : [];
    });
  const detailOf = (task: StoredTask): TaskDetail => {
    const tasks = all();
    const known = dependencies().filter((d) => tasks.some((t) => t.id === d.blockerTaskId) && tasks.some((t) => t.id === d.blockedTaskId));
    const parent = tasks.find((t) => t.id === task.parentTaskId);
    const lineage: TaskSummary[] = [];
    for (let up = parent; up && lineage.length < 20; up = tasks.find((t) => t.id === up!.parentTaskId)) lineage.unshift(summary(up, tasks));
    return {
      ...task,
      ...summary(task, tasks),
      archived: task.archived ?? false,
      parent: parent ? summary(parent, tasks) : null,
      lineage,
      children: tasks.filter((t) => t.parentTaskId === task.id).map((t) => summary(t, tasks)),
      blockedBy: known.filter((d) => d.blockedTaskId === task.id).map((d) => dependencyOf(d, tasks)),
      blocking: known.filter((d) => d.blockerTaskId === task.id).map((d) => dependencyOf(d, tasks)),
      taskRepositories: repositoriesOf(task),
      // The task's own history of nudges; its other events are the activity of the records above.
      domainEvents: domainEvents(store).filter((e) => e.entityType === "task" && e.entityId === task.id && e.topic.startsWith("task.whip.")).reverse(),
    };
  };
  const event = (task: StoredTask, topic: string, payload: Record<string, unknown> = {}) =>
    appendDomainEvent(store, { projectId: task.projectId, topic, entityType: "task", entityId: task.id, payload: { taskId: task.id, number: task.number, ...payload } });
  // One change of one task: saved, logged, announced and recorded as a domain event of its topic.
  const change = (id: unknown, reason: string, edit: (task: StoredTask, tasks: StoredTask[]) => void, topic: string | null = `task.${reason}`): TaskDetail => {
    const tasks = all();
    const task = findOrFail(tasks, id, "Task");
    const before = { laneId: task.currentLaneId, waiting: task.activeLaneAssignment?.status ?? null };
    edit(task, tasks);
    task.updatedAt = now();
    save(tasks);
    log(`task.${reason}`, `Task ${task.number} ${reason.replace(/_/g, " ")}`);
    if (topic) event(task, topic);
    changed([task.id], reason);
    const detail = detailOf(task);
    const waiting = task.activeLaneAssignment?.status ?? null;
    const attention: AttentionReason | null =
      waiting !== before.waiting && waiting === "awaiting_user_approval" ? "awaiting_user_approval"
      : waiting !== before.waiting && waiting === "awaiting_user_intervention" ? "needs_user"
      : task.currentLaneId !== before.laneId && laneOf(task)?.assignedEntityType === "user" && !closed(task.status) ? "assigned_to_user"
      : null;
    if (attention) emit("tessellar:notification-intent", taskAttentionIntent(detail, projects().find((p) => p.id === task.projectId)?.name ?? "Tessellar", attention));
    return detail;
  };

  const taskErrors = (input: Partial<TaskUpsertInput>, creating: boolean, selfId: string | null = null): string | null => {
    const errors: string[] = [];
    if (!input.title?.trim()) errors.push("title: Task title is required.");
    const tags = input.tags ?? [];
    tags.forEach((tag, i) => {
      const text = String(tag).trim().toLowerCase();
      if (text.length > 32) errors.push(`tags[${i}]: Tags must be 32 characters or fewer.`);
      else if (text && !tagPattern.test(text)) errors.push(`tags[${i}]: Tags must use lower-case letters, numbers, - or _, and must start and end with a letter or number.`);
    });
    if (normalTags(tags).length > 20) errors.push("tags: A task may not have more than 20 tags.");
    if (!types.includes(input.type ?? "")) errors.push("type: Task type must be one of: task, bug, feature, chore, epic.");
    if (!statuses.includes(input.status ?? "")) errors.push("status: Task status must be one of: draft, ready, in_progress, blocked, in_review, completed, canceled.");
    if (!priorities.includes(input.priority ?? "")) errors.push("priority: Task priority must be one of: P0, P1, P2, P3, P4.");
    if (input.assigneeType && !assigneeTypes.includes(input.assigneeType)) errors.push("assigneeType: Assignee type must be one of: user, agent, role, unassigned.");
    if (input.whipMaxAttempts != null && input.whipMaxAttempts < 1) errors.push("whipMaxAttempts: Task whip max attempts must be at least 1.");
    if ((input.assigneeType === "user" || input.assigneeType === "unassigned") && input.assigneeId) errors.push("assigneeId: User and unassigned tasks must not specify an assignee id.");
    if ((input.assigneeType === "agent" || input.assigneeType === "role") && !input.assigneeId && input.currentLaneId) errors.push("assigneeId: Agent and role tasks require an assignee id.");
    if (!input.workflowId) errors.push(creating ? "workflowId: Workflow selection is required when creating a task." : "workflowId: Workflow cannot be cleared from an existing task.");
    if (input.currentLaneId && !input.workflowId) errors.push("currentLaneId: A current lane requires a workflow selection.");
    if (input.parentTaskId) {
      const tasks = all();
      if (input.parentTaskId === selfId) errors.push("parentTaskId: A task cannot be its own parent.");
      else if (!tasks.some((t) => t.id === input.parentTaskId)) errors.push("parentTaskId: Parent task was not found.");
      else {
        for (let up = tasks.find((t) => t.id === input.parentTaskId); up; up = tasks.find((t) => t.id === up!.parentTaskId)) {
          if (up.id === selfId) {
            errors.push("parentTaskId: Parent would create a hierarchy cycle.");
            break;
          }
        }
      }
    }
    return errors.length ? errors.join("; ") : null;
  };
  const ownerOf = (lane: LaneDraft | undefined) => ({ assigneeType: lane?.assignedEntityType ?? "unassigned", assigneeId: lane?.assignedEntityType === "user" ? null : lane?.assignedEntityId ?? null });

  const createTask = (projectId: string, fields: TaskUpsertInput, scheduleId: string | null = null): TaskDetail => {
    const problem = taskErrors(fields, true);
    if (problem) throw problem;
    const tasks = all();
    const sequence = Math.max(0, ...tasks.filter((t) => t.projectId === projectId).map((t) => t.sequence)) + 1;
    const prefix = projects().find((p) => p.id === projectId)?.taskPrefix ?? "TSL";
    const laneId = fields.currentLaneId ?? lanesOf(fields.workflowId)[0]?.id ?? null;
    const owner = fields.currentLaneId ? { assigneeType: fields.assigneeType, assigneeId: fields.assigneeId } : ownerOf(lanesOf(fields.workflowId).find((l) => l.id === laneId));
    const at = now();
    const task: StoredTask = {
      ...fields, ...owner, id: store.id("task"), projectId, sequence, number: `${prefix}-${sequence}`, title: fields.title.trim(),
      tags: normalTags(fields.tags ?? []), currentLaneId: laneId, whipMaxAttempts: fields.whipMaxAttempts ?? 10, repositoryIds: fields.repositoryIds ?? [], scheduleId, archived: fields.archived ?? false,
      commentCount: 0, unreadCommentCount: 0, dependencyBlocked: false, activeLaneAssignmentStatus: null, readyForDispatch: false,
      comments: [], laneRuns: [], activeLaneAssignment: null, todos: [], attachments: [], fileReferences: [], createdAt: at, updatedAt: at,
    };
    save([...tasks, task]);
    log("task.created", `Created task ${task.number}`);
    event(task, "task.created", scheduleId ? { scheduleId } : {});
    changed([task.id], "created");
    return detailOf(task);
  };
  const schedules = scheduleHandlers(store, {
    create: (projectId, input, scheduleId) => createTask(projectId, input, scheduleId),
    madeBy: (scheduleId) => {
      const tasks = all();
      return tasks.filter((t) => t.scheduleId === scheduleId).sort((a, b) => b.createdAt.localeCompare(a.createdAt)).map((t) => summary(t, tasks));
    },
    taskErrors: (input) => taskErrors(input, true),
  }, log);

  // ---- comments ----------------------------------------------------------------------------------------------------
  const commentOwner = (commentId: unknown) => {
    const task = all().find((t) => t.comments.some((c) => c.id === commentId));
    if (!task) throw `Task comment ${String(commentId)} was not found`;
    return task;
  };
  const repliesBelow = (task: StoredTask, id: string): TaskComment[] => task.comments.filter((c) => c.parentCommentId === id).flatMap((c) => [c, ...repliesBelow(task, c.id)]);

  // ---- lane runtime ------------------------------------------------------------------------------------------------
  const sessionOf = (task: StoredTask) => task.activeLaneAssignment?.sessionId ?? null;
  const note = (task: StoredTask, text: string) => {
    const session = sessionOf(task);
    if (session) addSessionNote(store, emit, session, text);
  };
  const closeRun = (task: StoredTask, result: string, summaryText: string | null, notes: string | null) => {
    const run = task.laneRuns.find((r: TaskLaneRun) => !r.completedAt);
    if (run) Object.assign(run, { result, summary: summaryText, notes, completedAt: now() });
  };
  const blockedText = (task: StoredTask) => `Task ${task.id} is blocked by unresolved dependencies or unfinished subtasks.`;
  // Starts the current lane: an agent's main session with a queue entry, a role's session of its own.
  const startLane = (task: StoredTask, tasks: StoredTask[]) => {
    const lane = laneOf(task);
    if (!task.workflowId || !lane) throw "Task must have a workflow and current lane before dispatch.";
    if (task.status === "blocked") throw `Task ${task.id} is blocked and cannot be dispatched until it becomes runnable.`;
    if (dependencyBlocked(task, tasks)) throw blockedText(task);
    if (task.activeLaneAssignment) return;
    if (lane.assignedEntityType === "user") throw "Current lane is user-owned and cannot be dispatched.";
    const prompt = `Work task ${task.number}: ${task.title}`;
    let sessionId: string;
    let workerId: string | null = lane.assignedEntityId;
    if (lane.assignedEntityType === "agent") {
      const agent = readAgents(store).find((a) => a.slug === lane.assignedEntityId || a.id === lane.assignedEntityId);
      if (!agent) throw `Agent ${String(lane.assignedEntityId)} was not found`;
      workerId = agent.id;
      sessionId = ensureAgentMainSession(store, emit, agent.id, task.projectId).id;
      const queue = store.read<Record<string, unknown>[]>(mockKeys.agentQueue, () => []);
      store.write(mockKeys.agentQueue, [...queue, {
        id: store.id("agent-queue"), agentId: agent.id, projectId: task.projectId, status: "dispatched", sourceType: "task_lane", sourceTaskId: task.id, sourceWorkflowId: task.workflowId,
        sourceLaneId: lane.id, deliveryMode: "prompt", title: task.title, message: prompt, sessionId, runId: null, createdAt: now(), completedAt: null,
      }]);
    } else {
      const role = readRoles(store).find((r) => r.slug === lane.assignedEntityId || r.id === lane.assignedEntityId);
      workerId = role?.id ?? workerId;
      sessionId = createMockSession(store, { projectId: task.projectId, title: `${lane.name} · ${task.title}`, taskId: task.id, workerType: "role", workerName: role?.name ?? lane.name }, [prompt]).id;
    }
    const assignment: TaskLaneAssignment = {
      id: store.id("task-assignment"), laneId: lane.id, status: "active", sessionId, pendingOutcome: null, workerType: lane.assignedEntityType, workerId,
      completionSummary: null, completionNotes: null, whipCount: 0, unansweredWhipCount: 0, lastWhipAt: null,
    };
    task.status = "in_progress";
    task.activeLaneAssignment = assignment;
    task.laneRuns.push({ id: store.id("lane-run"), laneId: lane.id, sessionId, result: null, notes: null, startedAt: now(), completedAt: null });
    emit("tessellar:session-change", { sessionIds: [sessionId], reason: "task.dispatch" });
  };
  // Into a lane: a user's becomes a review, an agent's or role's starts at once.
  const enterLane = (task: StoredTask, tasks: StoredTask[], laneId: string | null) => {
    task.activeLaneAssignment = null;
    const lane = lanesOf(task.workflowId).find((l) => l.id === laneId);
    if (!lane) {
      task.status = "completed";
      return;
    }
    task.currentLaneId = lane.id;
    Object.assign(task, ownerOf(lane));
    task.status = lane.assignedEntityType === "user" ? "in_review" : "ready";
    if (lane.assignedEntityType !== "user" && !dependencyBlocked(task, tasks)) startLane(task, tasks);
  };
  // Where the lane's transition leads: its target lane, the workflow's end, or the user's intervention.
  const transition = (task: StoredTask, tasks: StoredTask[], success: boolean) => {
    const lane = laneOf(task);
    const type = success ? lane?.successTransitionType : lane?.failureTransitionType;
    const target = success ? lane?.successTargetLaneId : lane?.failureTargetLaneId;
    if (type === "end") return enterLane(task, tasks, null);
    if (type === "lane" && target) return enterLane(task, tasks, target);
    task.activeLaneAssignment = null;
    task.status = "blocked";
  };
  const checkSummary = (summaryText: unknown) => {
    const text = String(summaryText ?? "").trim();
    if (!text) throw "summary: A lane summary is required when closing a lane transition.";
    if (text.length > 500) throw "summary: Lane summaries must be 500 characters or fewer.";
    return text;
  };
  const notesOf = (notes: unknown) => (typeof notes === "string" && notes.trim() ? notes.trim() : null);
  const workerOwned = (task: StoredTask) => task.assigneeType === "agent" || task.assigneeType === "role";
  // A slice reported done without the lane being over: the worker keeps going on the same assignment.
  const keepWorking = (task: StoredTask) => {
    if (!workerOwned(task)) throw `Task ${task.id} can only continue working after a slice-complete failure/intervention request when the active lane is owned by an agent or role.`;
    task.status = "in_progress";
    const open = task.todos.some((t) => t.laneId === task.currentLaneId && !t.completed);
    note(task, open
      ? "Great work finishing the next slice, keep going in the next todo until you have finished it!"
      : "Great work finishing this next slice, create todos for the remaining work then keep working until you finish the next todos");
  };
  const complete = (outcome: "success" | "failure" | "needs_user") => ({ taskId, summary: summaryText, notes, actuallyFailed, actuallyBlocked }: Record<string, unknown>) =>
    change(taskId, outcome === "success" ? "completed" : outcome === "failure" ? "failed" : "user_intervention_requested", (t, tasks) => {
      const text = checkSummary(summaryText);
      const extra = notesOf(notes);
      if (outcome === "failure" && actuallyFailed === false) return keepWorking(t);
      if (outcome === "needs_user" && actuallyBlocked === false) return keepWorking(t);
      if (t.activeLaneAssignment) Object.assign(t.activeLaneAssignment, { completionSummary: text, completionNotes: extra });
      if (!t.activeLaneAssignment && (t.status === "blocked" || dependencyBlocked(t, tasks)) && t.assigneeType !== "user") {
        throw `Task ${t.id} is blocked by unresolved dependencies or unfinished subtasks and cannot progress until those blockers are resolved.`;
      }
      if (outcome === "success") {
        const open = t.todos.filter((todo) => todo.laneId === t.currentLaneId && !todo.completed).length;
        if (open) {
          const lane = String(t.currentLaneId);
          throw `Task ${t.id} cannot complete as success yet because it has ${joined([`${open} unfinished todo item(s) for lane ${lane}`])}. Call list_unfinished_task_todos(${t.id}, laneId=${lane}), review them, then finish or reopen them. Clear those items and then try the completion tool again.`;
        }
      }
      closeRun(t, outcome, text, extra);
      if (outcome === "needs_user") {
        t.status = "blocked";
        if (t.activeLaneAssignment) Object.assign(t.activeLaneAssignment, { status: "awaiting_user_intervention", pendingOutcome: "needs_user" });
        return;
      }
      if (outcome === "success" && laneOf(t)?.requireUserApprovalOnSuccess && t.activeLaneAssignment) {
        t.status = "in_review";
        Object.assign(t.activeLaneAssignment, { status: "awaiting_user_approval", pendingOutcome: "success" });
        return;
      }
      transition(t, tasks, outcome === "success");
    });
  const approve = (reason: string) => ({ taskId }: Record<string, unknown>) =>
    change(taskId, reason, (t, tasks) => {
      if (t.activeLaneAssignment?.status !== "awaiting_user_approval" && !(t.status === "in_review" && t.assigneeType === "user")) throw `Task ${t.id} has no lane assignment awaiting approval`;
      transition(t, tasks, true);
    });

  const fileReference = (task: StoredTask, repositoryId: unknown, path: string): TaskFileReference => {
    const repo = repository(repositoryId);
    if (!repo || repo.projectId !== task.projectId) throw `Repository ${String(repositoryId)} was not found`;
    return {
      id: store.id("task-file-reference"), taskId: task.id, repositoryId: repo.id, repositoryName: repo.name, repositorySlug: repo.slug, relativePath: path,
      absolutePath: `${(repo.repositoryPath ?? `/mock/repositories/${repo.slug}`).replace(/\/+$/, "")}/${path}`, exists: true, isDefault: task.fileReferences.length === 0, createdAt: now(),
    };
  };
  const attachmentOwner = (attachmentId: unknown) => {
    const task = all().find((t) => t.attachments.some((a) => a.id === attachmentId));
    if (!task) throw `Task attachment ${String(attachmentId)} was not found`;
    return task;
  };
  const bytes = () => store.read<Record<string, { base64Data: string; mediaType: string; fileName: string }>>(mockKeys.attachmentBytes, () => ({}));
  const todoOwner = (todoId: unknown) => {
    const task = all().find((t) => t.todos.some((todo) => todo.id === todoId));
    if (!task) throw `Task todo ${String(todoId)} was not found`;
    return task;
  };
  const markTodo = (todoId: unknown, completed: boolean) => {
    const owner = todoOwner(todoId);
    let marked: TaskTodo | null = null;
    change(owner.id, completed ? "todo_finished" : "todo_unfinished", (t) => {
      marked = Object.assign(t.todos.find((todo) => todo.id === todoId)!, { completed, updatedAt: now() });
    });
    return marked;
  };
  const refusedInBrowser = () => {
    throw browserOnlyInDesktop;
  };

  return {
    ...schedules.handlers,
    list_tasks: ({ projectId, includeArchived }) => {
      schedules.runDue();
      const tasks = all();
      return tasks
        .filter((t) => (!projectId || t.projectId === projectId) && (includeArchived || !t.archived))
        .map((t) => ({ task: t, row: summary(t, tasks) }))
        .sort((a, b) => Number(Boolean(a.task.archived)) - Number(Boolean(b.task.archived)) || b.task.updatedAt.localeCompare(a.task.updatedAt) || b.task.sequence - a.task.sequence)
        .map(({ row }) => row);
    },
    get_task: ({ taskId }) => detailOf(find(taskId)),
    create_task: ({ projectId, input }) => createTask(String(projectId ?? "tessellar"), input as TaskUpsertInput),
    update_task: ({ taskId, input }) => {
      const fields = input as TaskUpsertInput;
      const problem = taskErrors(fields, false, String(taskId));
      if (problem) throw problem;
      return change(taskId, "updated", (task) => Object.assign(task, fields, { title: fields.title.trim(), tags: normalTags(fields.tags ?? []) }));
    },
    bulk_update_tasks: ({ input }) => {
      const { taskIds, input: fields } = input as { taskIds: string[]; input: { status?: string } };
      for (const taskId of taskIds) change(taskId, "updated", (task) => Object.assign(task, fields.status ? { status: fields.status } : {}));
      return null;
    },
    delete_task: ({ taskId }) => {
      const task = find(taskId);
      store.write(mockKeys.dependencies, dependencies().filter((d) => d.blockerTaskId !== task.id && d.blockedTaskId !== task.id));
      save(all().filter((t) => t.id !== task.id));
      store.write(mockKeys.userReceipts, receipts().filter((r) => r.taskId !== task.id));
      event(task, "task.deleted");
      changed([task.id], "deleted");
      return null;
    },
    list_task_messages: ({ taskId }) => {
      find(taskId);
      return [];
    },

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
      store.write(mockKeys.dependencies, [...known, added]);
      save(tasks);
      log("task.dependency.added", `Task ${String(blockerTaskId)} now blocks ${String(blockedTaskId)}`);
      changed([added.blockerTaskId, added.blockedTaskId], "task.dependency.added");
      return dependencyOf(added, tasks);
    },
    remove_task_dependency: ({ dependencyId }) => {
      const known = dependencies();
      const gone = findOrFail(known, dependencyId, "Task dependency");
      store.write(mockKeys.dependencies, known.filter((d) => d.id !== dependencyId));
      save(all());
      log("task.dependency.removed", `Task ${gone.blockerTaskId} no longer blocks ${gone.blockedTaskId}`);
      changed([gone.blockerTaskId, gone.blockedTaskId], "task.dependency.removed");
      return null;
    },

    list_task_comments: ({ taskId }) => find(taskId).comments,
    comment_on_task: ({ taskId, input }) => {
      const fields = (input ?? {}) as Partial<TaskComment> & { absolutePath?: string | null };
      if (!fields.author?.trim()) throw "author: Comment author is required.";
      if (!fields.message?.trim()) throw "message: Comment message is required.";
      let comment: TaskComment | null = null;
      change(taskId, "comment_added", (task) => {
        if (fields.parentCommentId) {
          const parent = task.comments.find((c) => c.id === fields.parentCommentId);
          if (!parent) throw `parentCommentId: Comment ${fields.parentCommentId} was not found.`;
          if (parent.parentCommentId) throw "parentCommentId: Replies can only target top-level comments.";
        }
        const at = now();
        comment = {
          id: store.id("task-comment"), taskId: task.id, author: fields.author!.trim(), origin: "user", originType: "user", message: fields.message!.trim(),
          interruptAgent: Boolean(fields.interruptAgent), parentCommentId: fields.parentCommentId ?? null, repositoryId: fields.repositoryId ?? null, relativePath: fields.relativePath ?? null,
          lineStart: fields.lineStart ?? null, lineEnd: fields.lineEnd ?? fields.lineStart ?? null, columnStart: fields.columnStart ?? null, columnEnd: fields.columnEnd ?? null,
          selectedText: fields.selectedText ?? null, anchor: fields.anchor ?? null, diffAnchor: fields.diffAnchor ?? null, activeAssignmentReadAt: null, createdAt: at, updatedAt: at,
        };
        task.comments.push(comment);
        if (comment.interruptAgent) note(task, `The user left a comment that interrupts the current turn: ${comment.message}`);
      });
      return comment;
    },
    update_task_comment: ({ commentId, input }) => {
      const message = String((input as { message?: string } | null)?.message ?? "").trim();
      if (!message) throw "message: Comment message is required.";
      let updated: TaskComment | null = null;
      change(commentOwner(commentId).id, "comment_updated", (task) => {
        updated = Object.assign(task.comments.find((c) => c.id === commentId)!, { message, updatedAt: now() });
      });
      return updated;
    },
    get_task_comment_delete_impact: ({ commentId }) => {
      const task = commentOwner(commentId);
      const replies = repliesBelow(task, String(commentId)).length;
      return { commentId, replyCount: replies, attachmentCount: 0, fileReferenceCount: 0, cascadeDeletedCount: 1 + replies };
    },
    // The comment goes with its replies.
    delete_task_comment: ({ commentId }) => {
      change(commentOwner(commentId).id, "comment_deleted", (task) => {
        task.comments = task.comments.filter((c) => c.id !== commentId && c.parentCommentId !== commentId);
      });
      return null;
    },
    mark_task_comments_read_for_user: ({ taskId }) => {
      const task = find(taskId);
      const known = receipts();
      const have = new Set(known.filter((r) => r.taskId === task.id).map((r) => r.commentId));
      const at = now();
      store.write(mockKeys.userReceipts, [...known, ...task.comments.filter((c) => !have.has(c.id)).map((c) => ({ commentId: c.id, taskId: task.id, userId: "desktop-user", readAt: at }))]);
      changed([task.id], "comments_read");
      return detailOf(find(taskId));
    },
    // Files of the task's references whose "{repository slug}:{path}" holds the query, nearest the start first.
    search_task_comment_file_mentions: ({ taskId, query, limit }) => {
      const task = find(taskId);
      const wanted = String(query ?? "").replace(/^[@$]/, "").toLowerCase();
      const several = new Set(task.fileReferences.map((r) => r.repositoryId)).size > 1;
      return task.fileReferences
        .map((r) => ({ r, at: `${r.repositorySlug}:${r.relativePath}`.toLowerCase().indexOf(wanted) }))
        .filter(({ at }) => at >= 0)
        .sort((a, b) => a.at - b.at || a.r.relativePath.localeCompare(b.r.relativePath))
        .slice(0, Number(limit) || 10)
        .map(({ r }) => ({
          repositoryId: r.repositoryId, repositoryName: r.repositoryName, repositorySlug: r.repositorySlug, relativePath: r.relativePath,
          displayText: `${r.relativePath} — ${r.repositoryName}`, insertText: several ? `$${r.repositorySlug}:${r.relativePath}` : `$${r.relativePath}`,
        }));
    },

    list_task_todos: ({ taskId }) => find(taskId).todos,
    list_unfinished_task_todos: ({ taskId, laneId }) => find(taskId).todos.filter((t) => !t.completed && (!laneId || t.laneId === laneId)),
    add_task_todo: ({ taskId, input }) => {
      const fields = (input ?? {}) as { description?: string; laneId?: string | null };
      let added: TaskTodo | null = null;
      change(taskId, "todo_added", (task) => {
        const description = fields.description?.trim();
        if (!description) throw "description: Task todo description is required.";
        if (!task.workflowId) throw "laneId: Task todos require the task to have a workflow.";
        const laneId = fields.laneId ?? task.currentLaneId;
        if (!laneId) throw "laneId: A workflow lane is required for task todos.";
        if (!lanesOf(task.workflowId).some((l) => l.id === laneId)) throw "laneId: Todo lane must belong to the task workflow.";
        const at = now();
        added = { id: store.id("task-todo"), taskId: task.id, laneId, description, completed: false, createdAt: at, updatedAt: at };
        task.todos.push(added);
      });
      return added;
    },
    mark_task_todo_finished: ({ todoId }) => markTodo(todoId, true),
    mark_task_todo_unfinished: ({ todoId }) => markTodo(todoId, false),
    delete_task_todo: ({ todoId }) => {
      change(todoOwner(todoId).id, "todo_deleted", (task) => {
        task.todos = task.todos.filter((t) => t.id !== todoId);
      });
      return null;
    },

    list_task_repositories: ({ taskId }) => repositoriesOf(find(taskId)),
    list_task_file_references: ({ taskId }) => find(taskId).fileReferences,
    add_task_file_reference: ({ taskId, input }) => {
      const fields = (input ?? {}) as { repositoryId?: string; relativePath?: string };
      const path = String(fields.relativePath ?? "").trim().replace(/^\.\//, "");
      if (!path || path.startsWith("/") || /^[a-z]:[\\/]/i.test(path) || path.split(/[\\/]/).includes("..")) throw "relativePath: File path must stay inside the repository root.";
      let added: TaskFileReference | null = null;
      change(taskId, "file_reference_added", (task) => {
        added = fileReference(task, fields.repositoryId, path);
        task.fileReferences.push(added);
      });
      return added;
    },
    set_default_task_file_reference: ({ referenceId }) => {
      const owner = all().find((t) => t.fileReferences.some((r) => r.id === referenceId));
      if (!owner) throw `Task file reference ${String(referenceId)} was not found`;
      change(owner.id, "file_reference_default", (task) => task.fileReferences.forEach((r) => (r.isDefault = r.id === referenceId)), null);
      return find(owner.id).fileReferences.find((r) => r.id === referenceId);
    },
    // The next one becomes the default when the default goes.
    remove_task_file_reference: ({ referenceId }) => {
      const owner = all().find((t) => t.fileReferences.some((r) => r.id === referenceId));
      if (!owner) throw `Task file reference ${String(referenceId)} was not found`;
      change(owner.id, "file_reference_removed", (task) => {
        const wasDefault = task.fileReferences.find((r) => r.id === referenceId)!.isDefault;
        task.fileReferences = task.fileReferences.filter((r) => r.id !== referenceId);
        if (wasDefault && task.fileReferences[0]) task.fileReferences[0].isDefault = true;
      }, null);
      return null;
    },
    get_task_file_content: ({ path }) => {
      const stored = store.read<Record<string, string>>(mockKeys.fileContents, () => ({}))[String(path)];
      return stored ?? `Mocked file content for: ${String(path)}\nThe browser mock holds no repository files.\nStore text under tessellar.mock.file-contents to see it here.\n`;
    },
    get_task_pull_request: ({ taskId }) => ({
      taskId: String(taskId), generatedAt: now(),
      repositories: repositoriesOf(find(taskId)).map((r) => ({
        repositoryId: r.repositoryId, repositoryName: r.repositoryName, repositorySlug: r.repositorySlug, status: "clean", reviewRootPath: r.managedRepositoryPath, reviewRootKind: "repository",
        unavailableReason: null, defaultBranch: r.defaultBranch, baseCommitHash: null, headCommitHash: null, worktreeOnly: false, hasUncommittedChanges: false,
        committedFileCount: 0, uncommittedFileCount: 0, mixedFileCount: 0, files: [],
      })),
    }),

    add_task_attachment: ({ taskId, input }) => {
      const fields = (input ?? {}) as { fileName?: string; mediaType?: string; base64Data?: string; caption?: string | null };
      const fileName = String(fields.fileName ?? "").trim() || "attachment";
      const base64Data = String(fields.base64Data ?? "");
      const mediaType = String(fields.mediaType ?? "").trim() || "application/octet-stream";
      let added: TaskAttachment | null = null;
      change(taskId, "attachment_added", (task) => {
        added = {
          id: store.id("task-attachment"), taskId: task.id, fileName, mediaType, byteSize: byteSize(base64Data), caption: fields.caption?.trim() || null,
          previewText: isTextual(mediaType) ? textOf(base64Data).slice(0, 4000) : null, imageDataUrl: mediaType.startsWith("image/") ? `data:${mediaType};base64,${base64Data}` : null, createdAt: now(),
        };
        task.attachments.push(added);
        store.write(mockKeys.attachmentBytes, { ...bytes(), [added.id]: { base64Data, mediaType, fileName } });
      });
      return added;
    },
    get_task_attachment_content: ({ attachmentId }) => {
      const attachment = attachmentOwner(attachmentId).attachments.find((a) => a.id === attachmentId)!;
      const held = bytes()[attachment.id];
      return { fileName: attachment.fileName, mediaType: attachment.mediaType, base64Data: held?.base64Data ?? "" };
    },
    // A browser page keeps the file as a download of its own.
    download_task_attachment: ({ attachmentId }) => {
      const attachment = attachmentOwner(attachmentId).attachments.find((a) => a.id === attachmentId)!;
      const held = bytes()[attachment.id];
      if (typeof document !== "undefined" && held) {
        const link = document.createElement("a");
        link.href = `data:${held.mediaType};base64,${held.base64Data}`;
        link.download = attachment.fileName;
        link.click();
      }
      return attachment.fileName;
    },
    remove_task_attachment: ({ attachmentId }) => {
      change(attachmentOwner(attachmentId).id, "attachment_removed", (task) => {
        task.attachments = task.attachments.filter((a) => a.id !== attachmentId);
      }, null);
      const { [String(attachmentId)]: _gone, ...kept } = bytes();
      store.write(mockKeys.attachmentBytes, kept);
      return null;
    },

    show_task_browser: refusedInBrowser,
    get_task_browser_state: refusedInBrowser,
    navigate_task_browser: refusedInBrowser,
    set_task_browser_inspect_mode: refusedInBrowser,
    reveal_task_browser_dom_anchor: refusedInBrowser,

    dispatch_task_lane: ({ taskId }) => change(taskId, "dispatched", (t, tasks) => startLane(t, tasks)),
    complete_lane_as_success: complete("success"),
    complete_lane_as_failure: complete("failure"),
    request_user_intervention: complete("needs_user"),
    approve_task_review: approve("approved"),
    approve_lane_completion: approve("completion_approved"),
    // Back to the lane's Needs Work target, else the same session is asked for more.
    mark_task_needs_work: ({ taskId }) =>
      change(taskId, "needs_work", (t, tasks) => {
        const target = laneOf(t)?.needsWorkTargetLaneId;
        if (target) return enterLane(t, tasks, target);
        if (t.activeLaneAssignment) {
          Object.assign(t.activeLaneAssignment, { status: "active", pendingOutcome: null });
          t.status = "in_progress";
          note(t, "The user has requested more work be done on this lane. Reload the latest task context and comments before continuing.");
        } else transition(t, tasks, false);
      }),
    resume_task_lane: ({ taskId }) =>
      change(taskId, "resumed", (t) => {
        if (!t.activeLaneAssignment) throw `Task ${t.id} has no active lane assignment`;
        const paused = t.activeLaneAssignment.status === "paused_by_user";
        Object.assign(t.activeLaneAssignment, { status: "active", pendingOutcome: null });
        t.status = "in_progress";
        note(t, paused
          ? "The user resumed this paused lane. Reload the latest task context before continuing."
          : "The user has responded to your intervention request and resumed this lane. Reload the latest task context, comments, and mail before continuing.");
      }),
    pause_task_lane: ({ taskId }) =>
      change(taskId, "paused", (t) => {
        if (!t.activeLaneAssignment || !["active", "queued"].includes(t.activeLaneAssignment.status)) throw "Only an active or queued lane can be paused.";
        Object.assign(t.activeLaneAssignment, { status: "paused_by_user", pendingOutcome: "paused" });
        note(t, "The user paused this lane.");
      }),
    stop_task_activity: ({ taskId, notes }) =>
      change(taskId, "stopped", (t) => {
        note(t, "Session stopped.");
        closeRun(t, "stopped", null, notesOf(notes));
        t.activeLaneAssignment = null;
        if (!closed(t.status)) t.status = "ready";
      }),
    reset_task_runtime: ({ taskId }) =>
      change(taskId, "runtime_reset", (t) => {
        closeRun(t, "stopped", null, null);
        t.activeLaneAssignment = null;
        if (t.status === "in_progress") t.status = "ready";
      }),
    // Moved to another lane of its workflow, with the user's notes kept as a comment by Tessellar.
    reassign_task_to_lane: ({ taskId, laneId, notes }) =>
      change(taskId, "reassigned", (t, tasks) => {
        const lane = findOrFail(lanesOf(t.workflowId), laneId, "Lane");
        closeRun(t, "reassigned", null, notesOf(notes));
        const text = notesOf(notes);
        if (text) {
          const at = now();
          t.comments.push({ id: store.id("task-comment"), taskId: t.id, author: "Tessellar", origin: "system", originType: "system", message: `Re-lane note for move to ${lane.name || lane.id}:\n\n${text}`, parentCommentId: null, interruptAgent: false, createdAt: at, updatedAt: at });
        }
        enterLane(t, tasks, lane.id);
      }),
    manual_task_whip: ({ taskId }) => {
      let whips = 0;
      change(taskId, "whip", (t) => {
        if (!t.activeLaneAssignment) throw `Task ${t.id} is not active and cannot be whipped right now`;
        const a = t.activeLaneAssignment;
        whips = (a.whipCount ?? 0) + 1;
        Object.assign(a, { whipCount: whips, unansweredWhipCount: (a.unansweredWhipCount ?? 0) + 1, lastWhipAt: now() });
        note(t, "Keep going: finish the current todo, then report the lane's outcome.");
      }, null);
      const task = find(taskId);
      event(task, "task.whip.sent", { whipCount: whips, unansweredWhipCount: task.activeLaneAssignment?.unansweredWhipCount ?? whips, note: "Manual whip" });
      return detailOf(find(taskId));
    },
  };
}
