// What the agent and role editors read beside the worker itself: the Pi runtime's diagnostic, the skills linked to
// the worker and its project overlay. These go to the desktop commands directly; without a desktop shell (the mock,
// a paired browser) each answers null and the editor leaves its section out.
import { desktopInvoke, shellBridge } from "./desktop";

export interface PiRuntimeHealth {
  source: string;
  mode?: string;
  status: string;
  resolvedPath?: string | null;
  version?: string | null;
  errorKind?: string | null;
  errorMessage?: string | null;
}

export interface SkillLink {
  bindingId: string;
  scopeKind: string;
  skillId: string;
  skillSlug?: string | null;
  skillName: string;
  skillArchived?: boolean;
  skillStatus?: string;
}

export interface AgentSkillLinks {
  agentId: string;
  directSkills: SkillLink[];
  inheritedRoleId?: string | null;
  inheritedRoleName?: string | null;
  inheritedRoleSkills: SkillLink[];
}

export interface RoleSkillLinks {
  roleId: string;
  skills: SkillLink[];
}

export interface WorkflowSkillLinks {
  workflowId: string;
  workflowSkills: SkillLink[];
  workflowLaneSkills: { workflowLaneId: string; workflowLaneName: string; workflowLaneKey: string; skills: SkillLink[] }[];
}

export interface WorkerOverlay {
  projectSlug: string;
  workerType: string;
  workerSlug: string;
  prompt?: string | null;
  updatedAt?: string | null;
}

const onDesktop = <T>(command: string, args: Record<string, unknown> = {}): Promise<T | null> =>
  shellBridge() ? (desktopInvoke(command, args) as Promise<T>) : Promise.resolve(null);

export const workerSettings = {
  available: () => shellBridge() !== null,
  piRuntimeHealth: () => onDesktop<PiRuntimeHealth>("get_pi_executable_diagnostic"),
  workflowSkillLinks: (workflowId: string) => onDesktop<WorkflowSkillLinks>("get_workflow_skill_links", { workflowId }),
  overlay: (projectSlug: string, workerType: "agent" | "role", workerSlug: string) =>
    onDesktop<WorkerOverlay>("get_worker_overlay", { projectSlug, workerType, workerSlug }),
  saveOverlay: (projectSlug: string, workerType: "agent" | "role", workerSlug: string, prompt: string | null) =>
    onDesktop<WorkerOverlay>("update_worker_overlay", { projectSlug, workerType, workerSlug, prompt }),
};

// The editor's "Pi runtime:" line.
export function runtimeLine(health: PiRuntimeHealth | null | undefined): { text: string; error: boolean } {
  if (health === undefined) return { text: "Loading…", error: false };
  if (health === null || health.status !== "healthy") {
    const kind = health === null ? "runtime_diagnostic_unavailable" : health.errorKind;
    const message = health === null ? "Unable to load Pi runtime diagnostics." : health.errorMessage || "Unknown runtime error.";
    return { text: `Pi runtime error${kind ? ` (${kind})` : ""}: ${message}`, error: true };
  }
  return { text: `${health.source} runtime${health.version ? ` ${health.version}` : ""}: ${health.resolvedPath || "Unknown path"}`, error: false };
}

// The set-up banner's text while Pi is not ready: the first issue, else the first warning, else the standing hint.
export function setupBannerText(
  setup: { status: string; issues?: readonly { message?: string }[]; warnings?: readonly { message?: string }[] } | null,
  noun: "agent" | "role",
): string | null {
  if (!setup || setup.status === "ready") return null;
  return (
    setup.issues?.[0]?.message ||
    setup.warnings?.[0]?.message ||
    `Connect a provider in Settings → Harness before assigning Pi-backed ${noun} models.`
  );
}
