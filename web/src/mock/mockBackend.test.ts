import { afterEach, describe, expect, it, vi } from "vitest";
import { createLocalBinding } from "../client/client";
import type { TessellarClientError } from "../client/errors";
import type { RoleOperationsDetail } from "../client/records";
import type { TaskScheduleDetail, TaskScheduleSummary } from "../tasks/scheduleModel";
import type { TaskComment, TaskDetail, TaskSummary, TaskTodo } from "../tasks/taskRecords";
import { memoryStorage } from "../testing/memoryStorage";
import { walkFacade } from "../testing/facadeWalk";
import { MockBackend } from "./mockBackend";

const fresh = (events: EventTarget | null = null) => {
  const mock = new MockBackend(memoryStorage(), events);
  const call = <T,>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
  return { mock, call };
};
const failure = (promise: Promise<unknown>) => promise.then(() => "no failure", (e: unknown) => String(e));
const blueprint = (title: string) => ({
  title, description: null, type: "task", tags: [], status: "draft", priority: "P2", workflowId: "workflow-development", currentLaneId: null,
  assigneeType: "unassigned", assigneeId: null, parentTaskId: null,
});

describe("the browser mock", () => {
  it("answers every command the client facade sends, from its one table", async () => {
    const { mock } = fresh();
    const table = mock.commands();
    const sent = [...new Set((await walkFacade("mock")).map((c) => c.command))];
    expect(sent.length).toBeGreaterThan(150);
    expect(sent.filter((command) => !table.has(command))).toEqual([]);
  });

  it("refuses what only the desktop serves with the reason, through the facade as the pages see it", async () => {
    const { mock } = fresh();
    const { client } = createLocalBinding("mock", (command, args) => mock.invoke(command, args));
    const skills = (await client.skills.list(false).then(() => null, (e: unknown) => e)) as TessellarClientError;
    expect([skills.message, skills.code, skills.retryable, skills.operation]).toEqual(["Managed skills are unavailable in the mock host.", "unavailable", true, "skills.listSkills"]);
    await expect(client.tasks.showBrowser("task-seed-1")).rejects.toThrow("The task browser is only available in the desktop shell.");
    await expect(client.hostAdmin.logs.exportBundle(false)).rejects.toThrow("Log bundle export is only available in the desktop app.");
  });

  it("describes itself as the browser host, blocked only while Pi is not set up", async () => {
    const { call } = fresh();
    const info = await call<Record<string, unknown>>("get_app_info");
    expect(Object.keys(info)).toEqual(["appName", "environment", "backendStatus", "versionDisplay", "dispatchBlocked", "dispatchBlockedReason", "piRuntimeDiagnostics"]);
    expect([info.appName, info.environment, info.backendStatus, info.versionDisplay, info.dispatchBlocked, info.dispatchBlockedReason]).toEqual(["Tessellar", "browser", "mock", "0.1.0-mock0000", false, null]);
    const storage = memoryStorage();
    storage.setItem("tessellar.mock.pi-setup", JSON.stringify({ status: "needs_setup" }));
    const blocked = (await new MockBackend(storage, null).invoke("get_app_info")) as Record<string, unknown>;
    expect([blocked.dispatchBlocked, blocked.dispatchBlockedReason]).toEqual([true, "No Pi models are configured yet. Open Settings → Harness to connect a provider or import an existing Pi setup."]);
  });

  it("starts with one session, and a project it creates goes first and becomes the active one", async () => {
    const { call, mock } = fresh();
    expect((await call<{ title: string }[]>("list_sessions", { projectId: "tessellar" })).map((s) => s.title)).toEqual(["Session-first spike"]);
    const made = await call<{ id: string; taskPrefix: string }>("create_project", { input: { name: "Data Tools", taskPrefix: "dt", description: null } });
    expect(made.taskPrefix).toBe("DT");
    expect((await call<{ id: string }[]>("list_projects")).map((p) => p.id)[0]).toBe(made.id);
    expect(await failure(call("create_project", { input: { name: "More Data", taskPrefix: "DT" } }))).toBe("Task prefix DT is already used by another project.");
    expect(await mock.invoke("get_task_automation_settings", { projectSlug: "data-tools" })).toMatchObject({ autoDispatchOnBlockerCompletion: true });
  });

  it("repairs stored task prefixes that are invalid or taken, and keeps the repair", async () => {
    const storage = memoryStorage();
    const project = (id: string, name: string, taskPrefix: string) => ({ id, slug: id, name, taskPrefix, description: null, defaultRepositoryId: null, repositories: [], createdAt: "", updatedAt: "" });
    storage.setItem("tessellar.mock.projects", JSON.stringify([project("tessellar", "Renamed", "1x"), project("a", "Open source tools", "TSL"), project("b", "Data Tools", "dt"), project("c", "Data Tools", "DT")]));
    const prefixes = (await new MockBackend(storage, null).invoke("list_projects") as { id: string; taskPrefix: string }[]).map((p) => [p.id, p.taskPrefix]).sort();
    expect(prefixes).toEqual([["a", "TSL"], ["b", "DT"], ["c", "DT2"], ["tessellar", "TES"]]);
    expect(JSON.parse(storage.getItem("tessellar.mock.projects")!).map((p: { taskPrefix: string }) => p.taskPrefix)).toEqual(["TES", "TSL", "DT", "DT2"]);
  });
});

describe("the browser mock's sign-in", () => {
  afterEach(() => vi.useRealTimers());

  it("connects a browser sign-in 200 ms after it starts and says so", async () => {
    vi.useFakeTimers();
    const mock = new MockBackend(memoryStorage(), new EventTarget());
    const started = (await mock.invoke("start_pi_oauth_flow", { providerId: "openai-codex", methodId: null })) as { status: string };
    expect(started.status).toBe("running");
    const connected = async () => ((await mock.invoke("get_pi_setup_state")) as { availableProviders: { id: string; connected: boolean }[] }).availableProviders.find((p) => p.id === "openai-codex")?.connected;
    vi.advanceTimersByTime(199);
    expect(await connected()).toBe(false);
    vi.advanceTimersByTime(1);
    expect([await connected(), await mock.invoke("get_pi_oauth_flow_state")]).toEqual([true, expect.objectContaining({ status: "succeeded", latestProgressMessage: "Connected." })]);
    await mock.invoke("start_pi_oauth_flow", { providerId: "github-copilot", methodId: "device_code" });
    expect(await failure(mock.invoke("dismiss_pi_oauth_flow"))).toBe("Active Pi OAuth flows must be cancelled before they can be dismissed.");
    expect(await mock.invoke("cancel_pi_oauth_flow")).toMatchObject({ status: "cancelled", error: "Login cancelled" });
  });
});

describe("the browser mock's model limits", () => {
  it("keeps a policy's percent pause rules and its usage source in the harness settings record, and drops it when no limit is left", async () => {
    const storage = memoryStorage();
    const mock = new MockBackend(storage, null);
    const save = (modelRef: Record<string, unknown>, rolling5hPercent: number | null, weeklyPercent: number | null) =>
      mock.invoke("save_harness_model_limit_policy", { modelRef, rolling5hPercent, weeklyPercent }) as Promise<{ policies: { modelRef: { modelId: string }; usageSource: unknown; rules: unknown[] }[] }>;
    await save({ provider: "zai", modelId: "glm-4.6", api: null }, 80, null);
    const saved = await save({ provider: "openai", modelId: "gpt-5", api: null }, null, 90);
    expect(saved.policies.map((p) => [p.modelRef.modelId, p.usageSource, p.rules])).toEqual([
      ["glm-4.6", { adapter: "zai_quota", scopeKey: "shared_supported_models" }, [{ metricKey: "rolling_5h_percent", thresholdKind: "percent", thresholdValue: 80, action: "pause" }]],
      ["gpt-5", { adapter: "unsupported", scopeKey: "openai:gpt-5" }, [{ metricKey: "weekly_percent", thresholdKind: "percent", thresholdValue: 90, action: "pause" }]],
    ]);
    const stored = JSON.parse(storage.getItem("tessellar.mock.harness-settings") ?? "null");
    expect(stored.modelLimits.policies).toEqual(saved.policies);
    expect(stored.runtime.defaultCompactionWindow).toBe("10%");
    expect((await save({ provider: "zai", modelId: "glm-4.6", api: null }, null, null)).policies.map((p) => p.modelRef.modelId)).toEqual(["gpt-5"]);
  });
});

describe("the browser mock's lanes", () => {
  it("runs a task through its lanes: todos hold a success back, a needs-user report parks it, re-laning leaves a note", async () => {
    const events = new EventTarget();
    const intents: { title: string; body: string; tag: string; action: { type: string; target: string | null } }[] = [];
    events.addEventListener("tessellar:notification-intent", (e) => intents.push((e as CustomEvent).detail));
    const { call } = fresh(events);
    const task = await call<TaskDetail>("create_task", { projectId: "tessellar", input: { ...blueprint("Wire the board"), status: "ready" } });
    expect([task.number, task.currentLaneId, task.assigneeType, task.assigneeId]).toEqual(["TSL-4", "lane-development-plan", "role", "architect"]);
    let detail = await call<TaskDetail>("dispatch_task_lane", { taskId: task.id });
    expect([detail.status, detail.activeLaneAssignment?.status, detail.laneRuns.length]).toEqual(["in_progress", "active", 1]);
    const sessions = await call<{ id: string; title: string }[]>("list_sessions", { projectId: "tessellar" });
    expect(sessions.find((s) => s.id === detail.activeLaneAssignment?.sessionId)?.title).toBe("Plan · Wire the board");

    const todo = await call<TaskTodo>("add_task_todo", { taskId: task.id, input: { description: "Sketch the lanes", laneId: null } });
    expect(await failure(call("complete_lane_as_success", { taskId: task.id, summary: "Planned." }))).toBe(
      `Task ${task.id} cannot complete as success yet because it has 1 unfinished todo item(s) for lane lane-development-plan. Call list_unfinished_task_todos(${task.id}, laneId=lane-development-plan), review them, then finish or reopen them. Clear those items and then try the completion tool again.`,
    );
    expect(await failure(call("complete_lane_as_success", { taskId: task.id, summary: " " }))).toBe("summary: A lane summary is required when closing a lane transition.");
    await call("mark_task_todo_finished", { todoId: todo.id });
    detail = await call<TaskDetail>("complete_lane_as_success", { taskId: task.id, summary: "Planned." });
    // The next lane is a role's: it starts at once.
    expect([detail.currentLaneId, detail.status, detail.activeLaneAssignment?.status, detail.laneRuns.map((r) => r.result)]).toEqual(["lane-development-implement", "in_progress", "active", ["success", null]]);

    detail = await call<TaskDetail>("request_user_intervention", { taskId: task.id, summary: "Which database?", actuallyBlocked: true });
    expect([detail.status, detail.activeLaneAssignment?.status]).toEqual(["blocked", "awaiting_user_intervention"]);
    expect(intents.splice(0)).toEqual([expect.objectContaining({
      title: "Tessellar — User intervention needed", body: "Tessellar · TSL-4 · Wire the board\nOpen Tessellar to review the blocker and decide how to proceed.",
      tag: `task-attention:task.awaiting_user_intervention:${task.id}`, action: { type: "open_task", taskId: task.id, sessionId: null, target: "details" },
    })]);
    detail = await call<TaskDetail>("resume_task_lane", { taskId: task.id });
    expect([detail.status, detail.activeLaneAssignment?.status]).toEqual(["in_progress", "active"]);
    const session = await call<{ events: { message: string }[] }>("get_session_record", { sessionId: detail.activeLaneAssignment?.sessionId });
    expect(session.events.at(-1)?.message).toBe("The user has responded to your intervention request and resumed this lane. Reload the latest task context, comments, and mail before continuing.");

    detail = await call<TaskDetail>("reassign_task_to_lane", { taskId: task.id, laneId: "lane-development-review", notes: "Ready for a look." });
    expect([detail.currentLaneId, detail.status, detail.assigneeType, detail.activeLaneAssignment]).toEqual(["lane-development-review", "in_review", "user", null]);
    expect(detail.comments.at(-1)).toMatchObject({ author: "Tessellar", message: "Re-lane note for move to Review:\n\nReady for a look." });
    expect(intents.splice(0).map((i) => [i.title, i.body])).toEqual([["Tessellar — Task assigned to you", "Tessellar · TSL-4 · Wire the board\nOpen Tessellar to review the task and continue the workflow."]]);
    detail = await call<TaskDetail>("complete_lane_as_success", { taskId: task.id, summary: "Looks right." });
    expect(detail.status).toBe("completed");
  });

  it("keeps one level of replies and deletes a comment with its replies", async () => {
    const { call } = fresh();
    const add = (message: string, parentCommentId: string | null = null) => call<TaskComment>("comment_on_task", { taskId: "task-seed-1", input: { author: "User", message, parentCommentId } });
    const root = await add("Root");
    const reply = await add("Reply", root.id);
    expect(await failure(add("Deeper", reply.id))).toBe("parentCommentId: Replies can only target top-level comments.");
    expect(await failure(add("Lost", "task-comment-gone"))).toBe("parentCommentId: Comment task-comment-gone was not found.");
    expect(await failure(call("comment_on_task", { taskId: "task-seed-1", input: { author: " ", message: "x" } }))).toBe("author: Comment author is required.");
    expect(await call("get_task_comment_delete_impact", { commentId: root.id })).toMatchObject({ replyCount: 1, cascadeDeletedCount: 2 });
    await call("delete_task_comment", { commentId: root.id });
    expect(await call<TaskComment[]>("list_task_comments", { taskId: "task-seed-1" })).toEqual([]);
  });

  it("keeps attachments' bytes and gives text ones a preview", async () => {
    const { call } = fresh();
    const text = btoa("# Notes\n\nShip it.");
    const added = await call<{ id: string; byteSize: number; previewText: string }>("add_task_attachment", { taskId: "task-seed-1", input: { fileName: "notes.md", mediaType: "text/markdown", base64Data: text, caption: null } });
    expect([added.byteSize, added.previewText]).toEqual([17, "# Notes\n\nShip it."]);
    expect(await call("get_task_attachment_content", { attachmentId: added.id })).toEqual({ fileName: "notes.md", mediaType: "text/markdown", base64Data: text });
    await call("remove_task_attachment", { attachmentId: added.id });
    expect((await call<TaskDetail>("get_task", { taskId: "task-seed-1" })).attachments).toEqual([]);
  });
});

describe("the browser mock's workers", () => {
  it("gives an agent one main session per project and lets its queued work go", async () => {
    const { call } = fresh();
    const first = await call<{ id: string; title: string }>("ensure_agent_session", { agentId: "agent-data", projectId: "tessellar" });
    const again = await call<{ id: string }>("ensure_agent_session", { agentId: "agent-data", projectId: "tessellar" });
    expect([first.title, again.id]).toEqual(["Data main session", first.id]);
    const entry = await call<{ id: string }>("enqueue_agent_work", { input: { agentId: "agent-data", sourceType: "manual", deliveryMode: "prompt", title: "Tidy", message: "Tidy the docs." } });
    const operations = await call<{ runtimeState: { mainSessionId: string }; queuedCount: number }>("get_agent_operations", { agentId: "agent-data", projectId: "tessellar" });
    expect([operations.runtimeState.mainSessionId, operations.queuedCount]).toEqual([first.id, 1]);
    await call("delete_agent_queue_entry", { queueEntryId: entry.id });
    expect(await call("get_agent_operations", { agentId: "agent-data", projectId: "tessellar" })).toMatchObject({ queuedCount: 0 });
  });

  it("dispatches a role's oldest work up to its capacity and reuses an instance once released", async () => {
    const { call } = fresh();
    const enqueue = (title: string) => call<{ id: string }>("enqueue_role_work", { input: { roleId: "role-qa", sourceType: "manual", sourceTaskId: null, sourceWorkflowId: null, sourceLaneId: null, title, summary: null, entryPrompt: null } });
    const [older] = [await enqueue("Check login"), await enqueue("Check logout")];
    let detail = await call<RoleOperationsDetail>("dispatch_role_queue", { roleId: "role-qa" });
    expect([detail.activeInstanceCount, detail.queuedCount, detail.instances.map((i) => i.displayName)]).toEqual([1, 1, ["QA 1"]]);
    expect(detail.queueEntries.find((e) => e.id === older.id)?.status).toBe("assigned");
    expect(await failure(call("delete_role_queue_entry", { queueEntryId: older.id }))).toBe(`Role queue entry ${older.id} is assigned and cannot be deleted unless it is queued`);
    const sessions = await call<{ title: string }[]>("list_sessions", { projectId: "tessellar" });
    expect(sessions.map((s) => s.title)).toContain("QA · Check login");
    detail = await call<RoleOperationsDetail>("release_role_instance", { instanceId: detail.instances[0].id, outcome: "success", errorMessage: null });
    expect([detail.idleInstanceCount, detail.queueEntries.find((e) => e.id === older.id)?.status]).toEqual([1, "completed"]);
    detail = await call<RoleOperationsDetail>("dispatch_role_queue", { roleId: "role-qa" });
    expect([detail.instances.length, detail.activeInstanceCount, detail.queuedCount]).toEqual([1, 1, 0]);
  });
});

describe("the browser mock's schedules", () => {
  afterEach(() => vi.useRealTimers());

  it("refuses triggers with the schedule texts, joined", async () => {
    const { call } = fresh();
    const input = (trigger: unknown, overlapPolicy = "skip") => ({ task: blueprint("Standup"), enabled: true, oneShot: false, overlapPolicy, trigger });
    const cases: [unknown, string, string][] = [
      [{ type: "time", kind: "daily", time_of_day: "25:00", timezone: "Mars/Olympus" }, "skip", "trigger.timezone: Expected a valid IANA timezone such as UTC or America/New_York.; trigger.timeOfDay: Expected HH:MM in 24 hour time."],
      [{ type: "time", kind: "weekly", time_of_day: "09:00", timezone: "UTC", days_of_week: [] }, "never", "overlapPolicy: Expected skip or create_another.; trigger.daysOfWeek: Select one or more weekdays between Sunday and Saturday."],
      [{ type: "time", kind: "everyMinutes", every_minutes: 0 }, "skip", "trigger.everyMinutes: Must be at least 1 minute."],
      [{ type: "event", eventKey: " " }, "skip", "trigger.eventKey: Event trigger key is required."],
    ];
    for (const [trigger, policy, text] of cases) expect(await failure(call("create_task_schedule", { projectId: "tessellar", input: input(trigger, policy) }))).toBe(text);
  });

  it("fires a due time schedule on the next read, skipping while its task is open, and an event schedule once per event", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-02T08:00:00Z"));
    const { call } = fresh();
    const made = await call<TaskScheduleDetail>("create_task_schedule", {
      projectId: "tessellar", input: { task: blueprint("Standup"), enabled: true, oneShot: false, overlapPolicy: "skip", trigger: { type: "time", kind: "daily", time_of_day: "09:30", timezone: "Europe/Berlin" } },
    });
    // 09:30 in Berlin is 08:30 UTC in winter.
    expect(made.nextFireAt).toBe("2026-03-02T08:30:00.000Z");
    const titles = async () => (await call<TaskSummary[]>("list_tasks", { projectId: "tessellar" })).map((t) => t.title).filter((t) => t === "Standup").length;
    expect(await titles()).toBe(0);
    vi.setSystemTime(new Date("2026-03-02T08:31:00Z"));
    expect(await titles()).toBe(1);
    vi.setSystemTime(new Date("2026-03-03T08:31:00Z"));
    const [summary] = await call<TaskScheduleSummary[]>("list_task_schedules", { projectId: "tessellar" });
    expect([summary.materializedTaskCount, summary.nextFireAt]).toEqual([1, "2026-03-04T08:30:00.000Z"]);
    const detail = await call<TaskScheduleDetail>("get_task_schedule", { scheduleId: made.id });
    expect(detail.recentOccurrences.map((o) => [o.status, o.error])).toEqual([["skipped", "Skipped because an open materialized task already exists."], ["created", null]]);

    await call("create_task_schedule", {
      projectId: "tessellar", input: { task: blueprint("Triage"), enabled: true, oneShot: false, overlapPolicy: "create_another", trigger: { type: "event", eventKey: "task.created" } },
    });
    await call("create_task", { projectId: "tessellar", input: blueprint("Someone's task") });
    const listed = (await call<TaskSummary[]>("list_tasks", { projectId: "tessellar" })).map((t) => t.title);
    // The task the event schedule made is no event of its own for the schedule.
    expect(listed.filter((t) => t === "Triage")).toHaveLength(1);
  });
});
