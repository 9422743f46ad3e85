// What the agent and role editors read beside the worker itself: the Pi runtime's diagnostic, the skills linked to
// the worker and its project overlay. Each is an operation of the client, so that every host answers it: the
// desktop's commands, or a paired browser's routes.
import type { TessellarClient } from "../client/clientShape";

export interface PiRuntimeHealth {
  source: string;
  mode?: string;
  status: string;
  resolvedPath?: string | null;
  packageDir?: string | null;
  agentDir?: string | null;
  version?: string | null;
  builtAt?: string | null;
  manifestPath?: string | null;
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

// A paired browser has no Pi executable of its own to inspect: the host refuses, and the editor says so.
export const desktopOnlyDiagnostic: PiRuntimeHealth = {
  source: "remote_api",
  mode: "browser",
  status: "unsupported",
  resolvedPath: null,
  packageDir: null,
  agentDir: null,
  version: null,
  builtAt: null,
  manifestPath: null,
  errorKind: "desktop_only",
  errorMessage: "Local Pi executable diagnostics are only available in the desktop app.",
};

export function piRuntimeHealth(client: TessellarClient, hostKind: string): Promise<PiRuntimeHealth> {
  const asked = client.settings.getPiExecutableDiagnostic();
  return hostKind === "remote_api" ? asked.catch(() => desktopOnlyDiagnostic) : asked;
}

// The editor's "Pi runtime:" line.
export function runtimeLine(health: PiRuntimeHealth | null | undefined): { text: string; error: boolean } {
  if (health === undefined) return { text: "Loading…", error: false };
  // A paired browser cannot look at the computer's Pi: no failure, the desktop app holds that check.
  if (health?.errorKind === "desktop_only") return { text: "Checked in the desktop app on your computer: this browser cannot look at its Pi installation.", error: false };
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
