import { describe, expect, it } from "vitest";
import type { AgentRecord, RoleRecord, WorkflowRecord, WorkflowSummary } from "../client/records";
import { memoryStorage } from "../testing/memoryStorage";
import { MockBackend } from "./mockBackend";
import { parseSeedCatalog } from "./starterWorkspace";

describe("the browser mock's starter workspace", () => {
  it("starts a fresh store where a fresh install starts", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
    const projects = await call<{ id: string; name: string; taskPrefix: string; description: string }[]>("list_projects");
    expect(projects.map((p) => [p.id, p.name, p.taskPrefix])).toEqual([["tessellar", "Tessellar", "TSL"]]);
    expect(projects[0].description).toMatch(/^Seeded starter workspace for strategy, planning, and development work\./);

    const roles = await call<RoleRecord[]>("list_roles", { includeArchived: false });
    expect(roles.map((r) => [r.slug, r.thinkingLevel, r.capacity])).toEqual([
      ["architect", "high", 1], ["senior-developer", "medium", 2], ["qa", "medium", 1], ["product-owner", "medium", 1], ["project-manager", "low", 1],
    ]);
    for (const role of roles) {
      expect(role.directPermissions).toEqual(["tasks.read", "tasks.create", "tasks.update", "tasks.comment", "tasks.transition", "tasks.attachments.write", "tasks.dependencies.write"]);
      expect(role.systemPrompt).toMatch(new RegExp(`^You are the ${role.name} role in Tessellar\\.`));
      expect(role.systemPrompt!.split("\n\n")).toHaveLength(4);
    }

    const flows = await call<WorkflowSummary[]>("list_workflows", { includeArchived: false });
    expect(flows.map((w) => [w.slug, w.laneCount])).toEqual([["development", 4], ["product-strategy", 4], ["planning", 4]]);
    const development = await call<WorkflowRecord>("get_workflow", { workflowId: "workflow-development" });
    expect(development.lanes.map((l) => [l.key, l.assignedEntityId, l.failureTransitionType, l.failureTargetLaneId])).toEqual([
      ["plan", "architect", "user_intervention", null],
      ["implement", "senior-developer", "lane", "lane-development-plan"],
      ["verify", "qa", "lane", "lane-development-implement"],
      ["review", null, "lane", "lane-development-implement"],
    ]);
    expect(development.lanes[0].entryPromptTemplate).toBe("Review the task, clarify the approach, and leave an implementation-ready plan with notable risks or dependencies.");

    const agents = await call<AgentRecord[]>("list_agents", { includeArchived: false, projectId: "tessellar" });
    const supervisor = agents.find((a) => a.id === "agent-supervisor")!;
    expect([supervisor.description, supervisor.provider, supervisor.model, supervisor.thinkingLevel]).toEqual(["Built-in protected Tessellar supervisor agent.", "anthropic", "claude-sonnet-4-20250514", "medium"]);
    expect(agents.map((a) => a.slug)).toContain("data");

    const tasks = await call<{ number: string }[]>("list_tasks", { projectId: "tessellar", includeArchived: false });
    expect(tasks.map((t) => t.number).sort()).toEqual(["TSL-1", "TSL-2", "TSL-3"]);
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

  it("reads the catalogue out of its source and refuses a source without one", () => {
    expect(parseSeedCatalog('x = R"json({"version": 1, "roles": []})json";').version).toBe(1);
    expect(() => parseSeedCatalog("no catalogue here")).toThrow("The install seed catalogue has no JSON literal.");
  });
});
