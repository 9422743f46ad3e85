import { describe, expect, it } from "vitest";
import type { AgentRecord, PolicyRecord, RoleRecord, WorkflowRecord, WorkflowSummary } from "../client/records";
import { memoryStorage } from "../testing/memoryStorage";
import { MockBackend } from "./mockBackend";
import { parseSeedCatalog } from "./starterWorkspace";

describe("the browser mock's starter workspace", () => {
  // The install seed's values, written out: the mock reads the catalogue from the program's source, so these catch a
  // reading that drifts as well as a seed that changes without the mock's story being looked at again.
  const roleSeed: [string, string, string, string, number, string, string][] = [
    ["role-architect", "architect", "Architect", "high", 1, "Clarifies requirements, frames technical direction, and produces implementation-ready plans.", "say so directly and explain the options."],
    ["role-senior-developer", "senior-developer", "Senior Developer", "medium", 2, "Implements approved work carefully, validates changes, and delivers reviewable results.", "what still needs verification."],
    ["role-qa", "qa", "QA", "medium", 1, "Verifies acceptance criteria, reproduces defects precisely, and reports findings with evidence.", "say what prevented it and what still needs coverage."],
    ["role-product-owner", "product-owner", "Product Owner", "medium", 1, "Keeps work aligned to user value, scope, and acceptance criteria.", "instead of letting the workflow drift."],
    ["role-project-manager", "project-manager", "Project Manager", "low", 1, "Keeps execution sequenced, coordinated, and accurately tracked.", "and what unblocks it."],
  ];
  // Per lane: key, owner, success target, failure transition and target, description.
  type LaneSeed = [string, string | null, string | null, string, string | null, string];
  // A seeded workflow's lanes run in order: each succeeds into the next, the first fails to the user and the others
  // back to the lane before, but the last, the user's review, ends the workflow and fails back to reviewBack.
  const chain = (reviewBack: string, lanes: [key: string, id: string, owner: string | null, description: string][]): LaneSeed[] =>
    lanes.map(([key, , owner, description], i) => {
      const last = i === lanes.length - 1;
      return [key, owner, last ? null : lanes[i + 1][1], i ? "lane" : "user_intervention", i ? (last ? reviewBack : lanes[i - 1][1]) : null, description];
    });
  const workflowSeed: [string, string, string, LaneSeed[], string][] = [
    ["workflow-development", "Development", "Plan, implement, verify, and review delivery work.", chain("lane-development-implement", [
      ["plan", "lane-development-plan", "architect", "Turn the request into an implementation-ready technical approach."],
      ["implement", "lane-development-implement", "senior-developer", "Execute the approved plan and validate the changed behavior."],
      ["verify", "lane-development-verify", "qa", "Validate acceptance criteria and report concrete findings."],
      ["review", "lane-development-review", null, "User review and final disposition."],
    ]), "Review the task, clarify the approach, and leave an implementation-ready plan with notable risks or dependencies."],
    ["workflow-product-strategy", "Product Strategy", "Frame an opportunity, pressure-test it technically, and prepare it for review.", chain("lane-product-strategy-opportunity", [
      ["frame-opportunity", "lane-product-strategy-opportunity", "product-owner", "Clarify the user problem, target outcome, and success criteria."],
      ["technical-framing", "lane-product-strategy-technical", "architect", "Assess feasibility, constraints, and implementation implications."],
      ["delivery-framing", "lane-product-strategy-delivery", "project-manager", "Outline sequencing, dependencies, and execution concerns."],
      ["review", "lane-product-strategy-review", null, "User review of the proposed strategy."],
    ]), "Frame the opportunity from the user and product perspective, define success, and call out scope or ambiguity that needs resolution."],
    ["workflow-planning", "Planning", "Turn scoped product intent into an execution-ready plan.", chain("lane-planning-scope", [
      ["clarify-scope", "lane-planning-scope", "product-owner", "Confirm what is in scope, what success looks like, and what must not be missed."],
      ["technical-plan", "lane-planning-technical", "architect", "Define the implementation approach, risks, and technical sequencing."],
      ["execution-plan", "lane-planning-execution", "project-manager", "Turn the technical plan into concrete sequencing and ownership."],
      ["review", "lane-planning-review", null, "User review of the full plan."],
    ]), "Clarify the scope, acceptance criteria, assumptions, and open questions so downstream planning is grounded in a clear outcome."],
  ];

  it("starts a fresh store where a fresh install starts: the project, the roles, the workflows and the supervisor", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
    const projects = await call<{ id: string; name: string; taskPrefix: string; description: string; repositories: unknown[] }[]>("list_projects");
    expect(projects.map((p) => [p.id, p.name, p.taskPrefix, p.repositories.length])).toEqual([["tessellar", "Tessellar", "TSL", 0]]);
    expect(projects[0].description).toBe("Seeded starter workspace for strategy, planning, and development work. You can rename, replace, archive, or delete it at any time.");

    const roles = await call<RoleRecord[]>("list_roles", { includeArchived: false });
    expect(roles.map((r) => [r.id, r.slug, r.name, r.thinkingLevel, r.capacity, r.description])).toEqual(roleSeed.map((r) => r.slice(0, 6)));
    roles.forEach((role, i) => {
      expect([role.provider, role.model, role.policyIds]).toEqual([null, null, []]);
      expect(role.directPermissions).toEqual(["tasks.read", "tasks.create", "tasks.update", "tasks.comment", "tasks.transition", "tasks.attachments.write", "tasks.dependencies.write"]);
      const paragraphs = role.systemPrompt!.split("\n\n");
      expect(paragraphs).toHaveLength(4);
      expect(paragraphs[0]).toMatch(new RegExp(`^You are the ${role.name} role in Tessellar\\. Your job is to `));
      expect(paragraphs[3].endsWith(roleSeed[i][6]), role.name).toBe(true);
    });

    const flows = await call<WorkflowSummary[]>("list_workflows", { includeArchived: false });
    expect(flows.map((w) => [w.id, w.name, w.description, w.laneCount])).toEqual(workflowSeed.map(([id, name, description, lanes]) => [id, name, description, lanes.length]));
    for (const [workflowId, , , lanes, firstPrompt] of workflowSeed) {
      const flow = await call<WorkflowRecord>("get_workflow", { workflowId });
      expect(flow.lanes.map((l) => [l.key, l.assignedEntityId, l.successTransitionType === "end" ? null : l.successTargetLaneId, l.failureTransitionType, l.failureTargetLaneId, l.description])).toEqual(lanes);
      expect(flow.lanes.map((l) => [l.assignedEntityType, l.useSeparateWorktree, l.requireUserApprovalOnSuccess, l.needsWorkTargetLaneId])).toEqual([
        ["role", false, false, null], ["role", false, false, null], ["role", false, false, null], ["user", false, false, null],
      ]);
      expect(flow.lanes[0].entryPromptTemplate).toBe(firstPrompt);
      expect(flow.lanes.at(-1)!.successTransitionType).toBe("end");
      expect(flow.lanes.every((l) => l.entryPromptTemplate!.length > 40)).toBe(true);
    }

    const agents = await call<AgentRecord[]>("list_agents", { includeArchived: false, projectId: "tessellar" });
    const supervisor = agents.find((a) => a.id === "agent-supervisor")!;
    expect([supervisor.slug, supervisor.name, supervisor.description, supervisor.provider, supervisor.model, supervisor.thinkingLevel, supervisor.policyIds, supervisor.directPermissions]).toEqual(
      ["supervisor", "Supervisor", "Built-in protected Tessellar supervisor agent.", null, null, "medium", ["policy-supervisor"], []],
    );
    expect(supervisor.systemPrompt).toMatch(/^You are Tessellar's built-in supervisor agent\. You coordinate work across the project, maintain continuity, and act with full tessellation authority\. /);
    expect(supervisor.systemPrompt).toMatch(/the full Tessellar tool surface, including agents, roles, tasks, workflows, sessions, policies, overlays, and logs\.$/);
    expect((await call<PolicyRecord[]>("list_policies")).map((p) => p.id)).toEqual(["policy-supervisor"]);
    const policy = await call<PolicyRecord>("get_policy", { policyId: "policy-supervisor" });
    expect([policy.slug, policy.name, policy.description, policy.permissions, policy.system, policy.immutable]).toEqual(["supervisor", "Supervisor", "Built-in protected Tessellar supervisor policy.", ["*"], true, true]);
  });

  it("adds the demonstration tasks, owned by workers the starter workspace has", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
    const tasks = await call<{ number: string; assigneeType: string; assigneeId: string | null }[]>("list_tasks", { projectId: "tessellar", includeArchived: false });
    expect(tasks.map((t) => t.number).sort()).toEqual(["TSL-1", "TSL-2", "TSL-3"]);
    const roles = await call<RoleRecord[]>("list_roles", { includeArchived: false });
    for (const task of tasks.filter((t) => t.assigneeType === "role")) expect(roles.map((r) => r.slug)).toContain(task.assigneeId);
  });

  it("keeps task dependencies with the program's refusals, starting from the foundation shell blocking the rollup plan", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
    const plan = await call<{ dependencyBlocked: boolean; blockedBy: { blockerTaskId: string }[] }>("get_task", { taskId: "task-seed-3" });
    expect([plan.dependencyBlocked, plan.blockedBy.map((d) => d.blockerTaskId)]).toEqual([true, ["task-seed-2"]]);
    const refusals: [string, string, string][] = [
      ["task-seed-1", "task-seed-1", "A task cannot depend on itself."],
      ["task-seed-1", "task-gone", "Both tasks must exist before adding a dependency."],
      ["task-seed-2", "task-seed-3", "That dependency already exists."],
      ["task-seed-3", "task-seed-2", "That dependency would create a cycle."],
    ];
    for (const [blockerTaskId, blockedTaskId, text] of refusals) await expect(call("add_task_dependency", { blockerTaskId, blockedTaskId })).rejects.toBe(text);
    const added = await call<{ id: string }>("add_task_dependency", { blockerTaskId: "task-seed-3", blockedTaskId: "task-seed-1" });
    await expect(call("add_task_dependency", { blockerTaskId: "task-seed-1", blockedTaskId: "task-seed-2" })).rejects.toBe("That dependency would create a cycle.");
    await call("remove_task_dependency", { dependencyId: added.id });
    const shell = await call<{ blocking: unknown[] }>("get_task", { taskId: "task-seed-2" });
    expect(shell.blocking).toHaveLength(1);
  });

  it("blocks a task while a blocker or a child is open and makes it ready again once they are gone", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
    const status = async (taskId: string) => (await call<{ status: string }>("get_task", { taskId })).status;
    expect([await status("task-seed-1"), await status("task-seed-2"), await status("task-seed-3")]).toEqual(["blocked", "in_progress", "blocked"]);
    await call("remove_task_dependency", { dependencyId: "task-dependency-seed" });
    expect(await status("task-seed-3")).toBe("ready");
    const added = await call<{ id: string }>("add_task_dependency", { blockerTaskId: "task-seed-2", blockedTaskId: "task-seed-3" });
    expect(await status("task-seed-3")).toBe("blocked");
    await call("remove_task_dependency", { dependencyId: added.id });
    // A task blocked by hand stays blocked when its blockers go.
    const manual = await call<{ id: string }>("create_task", { projectId: "tessellar", input: { title: "Held", description: null, type: "task", tags: [], status: "blocked", priority: "P2", workflowId: "workflow-development", currentLaneId: null, assigneeType: "unassigned", assigneeId: null, parentTaskId: null } });
    const gate = await call<{ id: string }>("add_task_dependency", { blockerTaskId: "task-seed-3", blockedTaskId: manual.id });
    await call("remove_task_dependency", { dependencyId: gate.id });
    expect(await status(manual.id)).toBe("blocked");
  });

  it("reads the catalogue out of its source and refuses a source without one", () => {
    expect(parseSeedCatalog('x = R"json({"version": 1, "roles": []})json";').version).toBe(1);
    expect(() => parseSeedCatalog("no catalogue here")).toThrow("The install seed catalogue has no JSON literal.");
  });
});
