// The catalogue, agents, roles, policies, workflows, models and worker operations of a local binding.
import { normalise, type BindingContext } from "./binding";
import type { TessellarClient } from "./clientShape";
import type { AgentInput, AgentMemoryInfo, AgentQueueEntry, AgentRuntimeState, AgentOperationsDetail, AgentOperationsSnapshot, AgentRecord, PiModel, PolicyRecord, ProjectDetail, RoleInput, RoleOperationsDetail, RoleOperationsSnapshot, RoleRecord, ValidationResult, WorkflowDeleteImpact, WorkflowRecord, WorkflowSummary } from "./records";
import type { AgentWorkInput, ResolvedPermissions, RoleWorkInput } from "./clientShape";

export function catalogGroup({ source, call }: BindingContext): TessellarClient["catalog"] {
  return normalise("catalog", source, {
    listProjects: () => call<ProjectDetail[]>("list_projects"),
    getProject: (projectId: string) => call<ProjectDetail>("get_project", { projectId }),
    listAgents: (includeArchived: boolean, projectId?: string | null) =>
      call<AgentRecord[]>("list_agents", { includeArchived, projectId: projectId ?? null }),
    listRoles: (includeArchived: boolean) => call<RoleRecord[]>("list_roles", { includeArchived }),
    listWorkflows: (includeArchived: boolean) => call<WorkflowSummary[]>("list_workflows", { includeArchived }),
  });
}

// Pages that list agents (the Chat page, the shell's reference data) reload when the catalogue changes.
async function announced(change: Promise<AgentRecord>, reason: "created" | "updated" | "archived"): Promise<AgentRecord> {
  const agent = await change;
  if (typeof window !== "undefined") {
    const projectId = (agent as { projectId?: string | null } | null)?.projectId ?? null;
    window.dispatchEvent(new CustomEvent("tessellar:agent-catalog-changed", { detail: { agentId: agent?.id ?? null, projectId, reason } }));
  }
  return agent;
}

export function agentsGroup({ source, call }: BindingContext): TessellarClient["agents"] {
  return normalise("agents", source, {
    get: (agentId: string) => call<AgentRecord>("get_agent", { agentId }),
    create: (input: AgentInput) => announced(call<AgentRecord>("create_agent", { input }), "created"),
    update: (agentId: string, input: AgentInput) => announced(call<AgentRecord>("update_agent", { agentId, input }), "updated"),
    archive: (agentId: string) => announced(call<AgentRecord>("archive_agent", { agentId }), "archived"),
    validate: (input: AgentInput) => call<ValidationResult>("validate_agent", { input }),
    memoryInfo: (agentId: string) => call<AgentMemoryInfo>("get_agent_memory_info", { agentId }),
  });
}

export function rolesGroup({ source, call }: BindingContext): TessellarClient["roles"] {
  return normalise("roles", source, {
    get: (roleId: string) => call<RoleRecord>("get_role", { roleId }),
    create: (input: RoleInput) => call<RoleRecord>("create_role", { input }),
    update: (roleId: string, input: RoleInput) => call<RoleRecord>("update_role", { roleId, input }),
    archive: (roleId: string) => call<RoleRecord>("archive_role", { roleId }),
    validate: (input: RoleInput) => call<ValidationResult>("validate_role", { input }),
  });
}

export function policiesGroup({ source, call }: BindingContext): TessellarClient["policies"] {
  return normalise("policies", source, {
    list: () => call<PolicyRecord[]>("list_policies"),
    get: (policyId: string) => call<PolicyRecord>("get_policy", { policyId }),
  });
}

export function workflowsGroup({ source, call }: BindingContext): TessellarClient["workflows"] {
  return normalise("workflows", source, {
    get: (workflowId: string) => call<WorkflowRecord>("get_workflow", { workflowId }),
    create: (input: unknown) => call<WorkflowRecord>("create_workflow", { input }),
    update: (workflowId: string, input: unknown) => call<WorkflowRecord>("update_workflow", { workflowId, input }),
    validate: (input: unknown) => call<ValidationResult>("validate_workflow", { input }),
    duplicate: (workflowId: string) => call<WorkflowRecord>("duplicate_workflow", { workflowId, newName: null }),
    archive: (workflowId: string) => call<WorkflowRecord>("archive_workflow", { workflowId }),
    deleteImpact: (workflowId: string) => call<WorkflowDeleteImpact>("get_workflow_delete_impact", { workflowId }),
    remove: async (workflowId: string) => {
      await call("delete_workflow", { workflowId });
    },
  });
}

export function piGroup({ source, call }: BindingContext): TessellarClient["pi"] {
  return normalise("pi", source, {
    listModels: () => call<PiModel[]>("list_pi_models"),
  });
}

export function workersGroup({ source, call }: BindingContext): TessellarClient["workers"] {
  return normalise("workers", source, {
    listAgentOperations: (includeArchived: boolean, projectId?: string | null) =>
      call<AgentOperationsSnapshot[]>("list_agent_operations", { includeArchived, projectId: projectId ?? null }),
    listRoleOperations: (includeArchived: boolean) =>
      call<RoleOperationsSnapshot[]>("list_role_operations", { includeArchived }),
    ensureAgentSession: (agentId: string, projectId?: string | null) =>
      call<unknown>("ensure_agent_session", { agentId, projectId: projectId ?? null }),
    getAgentOperations: (agentId: string, projectId: string | null) => call<AgentOperationsDetail>("get_agent_operations", { agentId, projectId }),
    getRoleOperations: (roleId: string) => call<RoleOperationsDetail>("get_role_operations", { roleId }),
    deleteAgentQueueEntry: (queueEntryId: string) => call<unknown>("delete_agent_queue_entry", { queueEntryId }),
    enqueueAgentWork: (input: AgentWorkInput) => call<AgentQueueEntry>("enqueue_agent_work", { input }),
    updateAgentMainSession: (agentId: string, mainSessionId: string | null, projectId?: string | null) =>
      call<AgentRuntimeState>("update_agent_main_session", { agentId, projectId: projectId ?? null, mainSessionId }),
    getAgentPermissions: (agentId: string) => call<ResolvedPermissions>("get_agent_permissions", { agentId }),
    getRolePermissions: (roleId: string) => call<ResolvedPermissions>("get_role_permissions", { roleId }),
    deleteRoleQueueEntry: (queueEntryId: string) => call<unknown>("delete_role_queue_entry", { queueEntryId }),
    dispatchRoleQueue: (roleId: string) => call<unknown>("dispatch_role_queue", { roleId }),
    resetRoleAssignments: (roleId: string) => call<unknown>("reset_role_assignments", { roleId }),
    releaseRoleInstance: (instanceId: string, outcome: "success" | "failure" | "canceled", errorMessage: string | null = null) =>
      call<unknown>("release_role_instance", { instanceId, outcome, errorMessage }),
    enqueueRoleWork: (input: RoleWorkInput) => call<unknown>("enqueue_role_work", { input }),
    disposeRoleInstance: (instanceId: string) => call<unknown>("dispose_role_instance", { instanceId }),
  });
}
