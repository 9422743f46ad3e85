// The mock's starter workspace is the install seed's first-run catalogue itself, read from the program's source, so a
// fresh browser store tells the same story as a fresh install: the starter project, its five roles with their
// prompts and rights, and the three workflows with every lane's owner, transitions and prompt.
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

const supervisorPrompt =
  "You are Tessellar's built-in supervisor agent. Tessellar is the source of truth for tasks, workflows, lanes, sessions, workers, policies, and runtime state. Explain Tessellar clearly, help users choose the right tools, and keep the system coherent.";

export function starterAgents(): AgentRecord[] {
  const common = { provider: "anthropic", model: "claude-sonnet-4-20250514", thinkingLevel: "medium", roleId: null, scope: "global", projectId: null, compactionWindow: null, archived: false };
  return [
    {
      ...common, id: "agent-supervisor", slug: "supervisor", name: "Supervisor", description: "Built-in protected Tessellar supervisor agent.",
      systemPrompt: supervisorPrompt, policyIds: ["policy-supervisor"], directPermissions: [], system: true, immutable: true, updatedAt: now(),
    },
    {
      ...common, id: "agent-data", slug: "data", name: "Data", description: "Persistent collaborator for implementation and documentation work.",
      systemPrompt: "Keep context, preserve continuity, and move the project forward.", policyIds: [], directPermissions: [], system: false, immutable: false, updatedAt: now(),
    },
  ];
}

export const starterPolicies: PolicyRecord[] = [
  { id: "policy-supervisor", slug: "supervisor", name: "Supervisor", description: "Built-in immutable policy that grants the full Tessellar surface.", permissions: ["*"], system: true, immutable: true },
];
