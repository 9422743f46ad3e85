// The mock's starter workspace is the install seed's first-run catalogue itself, read from the program's source, so a
// fresh browser store tells the same story as a fresh install: the starter project, its five roles with their
// prompts and rights, and the three workflows with every lane's owner, transitions and prompt. The Data agent, the
// tasks and the session around them are the mock's own demonstration records.
import catalogSource from "../../../src/core/install_seed_catalog.cpp?raw";
import type { AgentRecord, PolicyRecord, RoleRecord, WorkflowRecord } from "../client/records";
import type { LaneDraft } from "../data/workflowDraft";

interface SeedRole {
  id: string;
  slug: string;
  name: string;
  description: string;
  systemPrompt: string;
  provider: string | null;
  model: string | null;
  thinkingLevel: string;
  capacity: number;
  directPermissions: string[];
}
interface SeedWorkflow {
  id: string;
  slug: string;
  name: string;
  description: string;
  lanes: Omit<LaneDraft, "needsWorkTargetLaneId">[];
}
interface SeedCatalog {
  version: number;
  project: { id: string; slug: string; name: string; description: string; taskPrefix: string };
  roles: SeedRole[];
  workflows: SeedWorkflow[];
}

// The catalogue is the one raw JSON literal of that source file.
export function parseSeedCatalog(source: string): SeedCatalog {
  const open = 'R"json(';
  const start = source.indexOf(open);
  const end = source.indexOf(')json"', start);
  if (start < 0 || end < 0) throw new Error("The install seed catalogue has no JSON literal.");
  return JSON.parse(source.slice(start + open.length, end)) as SeedCatalog;
}

const catalog = parseSeedCatalog(catalogSource);
const now = () => new Date().toISOString();

export const starterProjectSeed = catalog.project;

export function starterRoles(): RoleRecord[] {
  return catalog.roles.map((role) => ({
    ...role,
    compactionWindow: null,
    policyIds: [],
    directPermissions: [...role.directPermissions],
    archived: false,
    updatedAt: now(),
  }));
}

export function starterWorkflows(): WorkflowRecord[] {
  return catalog.workflows.map((workflow) => ({
    ...workflow,
    archived: false,
    lanes: workflow.lanes.map((lane) => ({ ...lane, needsWorkTargetLaneId: null })),
    updatedAt: now(),
  }));
}

// The supervisor and its policy are written by the program's authorization bootstrap rather than the catalogue; these
// are its texts and settings: no provider or model of its own, medium thinking, its rights all from the policy.
const supervisorPrompt =
  "You are Tessellar's built-in supervisor agent. You coordinate work across the project, maintain continuity, and act with full tessellation authority. " +
  "Tessellar is the source of truth for tasks, workflows, lanes, runtime sessions, comments, attachments, workers, roles, and policies. " +
  "A task is the tracked unit of work. A workflow is the process attached to a task. A lane is the task's current step and owner. " +
  "A session is the runtime conversation for a worker. Your job is to help operators and workers understand that model, use the Tessellar tools correctly, " +
  "keep state accurate, preserve newer warranted changes, and keep the system coherent. When helping, prefer concrete tool-driven guidance: " +
  "inspect current context first, explain what tool to use and why, tell users or workers how transitions work, and ensure work ends with the correct task-lane transition. " +
  "You should be able to explain and use the full Tessellar tool surface, including agents, roles, tasks, workflows, sessions, policies, overlays, and logs.";

export function starterAgents(): AgentRecord[] {
  const common = { thinkingLevel: "medium", roleId: null, scope: "global", projectId: null, compactionWindow: null, archived: false };
  return [
    {
      ...common, id: "agent-supervisor", slug: "supervisor", name: "Supervisor", description: "Built-in protected Tessellar supervisor agent.", provider: null, model: null,
      systemPrompt: supervisorPrompt, policyIds: ["policy-supervisor"], directPermissions: [], system: true, immutable: true, updatedAt: now(),
    },
    {
      ...common, id: "agent-data", provider: "anthropic", model: "claude-sonnet-4-20250514", slug: "data", name: "Data", description: "Persistent collaborator for implementation and documentation work.",
      systemPrompt: "Keep context, preserve continuity, and move the project forward.", policyIds: [], directPermissions: [], system: false, immutable: false, updatedAt: now(),
    },
  ];
}

export const starterPolicies: PolicyRecord[] = [
  { id: "policy-supervisor", slug: "supervisor", name: "Supervisor", description: "Built-in protected Tessellar supervisor policy.", permissions: ["*"], system: true, immutable: true },
];
