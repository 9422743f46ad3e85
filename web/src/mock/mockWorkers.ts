// The mock's worker runtime: each agent's runtime state and queue per project, each role's queue and the instances
// that dispatching it starts. Nothing runs behind them: an instance holds its entry until it is released.
import type { AgentQueueEntry, AgentRecord, AgentRuntimeState, RoleInstance, RoleQueueEntry, RoleRecord } from "../client/records";
import type { MockStore } from "./mockCatalog";
import { createMockSession, readSessions } from "./mockSessions";
import { findOrFail, mockKeys, now, type Handler } from "./mockShared";
import { starterAgents, starterPolicies, starterRoles } from "./starterWorkspace";

type Emit = (name: string, detail: unknown) => void;
type StoredRuntime = AgentRuntimeState & { projectId: string | null };
type StoredAgentEntry = AgentQueueEntry & { projectId: string | null };

const worktreeRoot = "/mock/worktrees";
const open = (status: string) => status === "queued" || status === "dispatched" || status === "assigned";

export const readAgents = (store: MockStore) => store.read<AgentRecord[]>(mockKeys.agents, starterAgents);
export const readRoles = (store: MockStore) => store.read<RoleRecord[]>(mockKeys.roles, starterRoles);

// The agent's main session in the project, made as "{Agent} main session" when it has none (or it went away).
export function ensureAgentMainSession(store: MockStore, emit: Emit, agentId: unknown, projectId: unknown) {
  const agent = findOrFail(readAgents(store), agentId, "Agent");
  const project = (projectId as string | null) || "tessellar";
  const runtimes = store.read<StoredRuntime[]>(mockKeys.agentRuntimes, () => []);
  const runtime = runtimes.find((r) => r.agentId === agent.id && r.projectId === project);
  const sessions = readSessions(store);
  const known = runtime?.mainSessionId ? sessions.find((s) => s.id === runtime.mainSessionId && s.status !== "closed") : undefined;
  if (known) return known;
  const session = createMockSession(store, { projectId: project, title: `${agent.name} main session`, agentId: agent.id, workerType: "agent", workerName: agent.name }, ["Session is active. Send a message to begin the interaction loop."]);
  const at = now();
  const next: StoredRuntime = { agentId: agent.id, projectId: project, status: "idle", mainSessionId: session.id, terminalAttached: false, lastError: null, createdAt: runtime?.createdAt ?? at, updatedAt: at };
  store.write(mockKeys.agentRuntimes, [...runtimes.filter((r) => r !== runtime), next]);
  emit("tessellar:session-change", { sessionIds: [session.id], reason: "created" });
  return session;
}

export function workerHandlers(store: MockStore, emit: Emit, log: (target: string, text: string) => void): Record<string, Handler> {
  const runtimes = () => store.read<StoredRuntime[]>(mockKeys.agentRuntimes, () => []);
  const agentQueue = () => store.read<StoredAgentEntry[]>(mockKeys.agentQueue, () => []);
  const roleQueue = () => store.read<RoleQueueEntry[]>(mockKeys.roleQueue, () => []);
  const instances = () => store.read<RoleInstance[]>(mockKeys.roleInstances, () => []);
  const inProject = (projectId: unknown) => (row: { projectId: string | null }) => !projectId || row.projectId === projectId;

  const agentSnapshot = (agent: AgentRecord, projectId: unknown) => {
    const project = (projectId as string | null) || "tessellar";
    const entries = agentQueue().filter((e) => e.agentId === agent.id).filter(inProject(projectId));
    const runtime = runtimes().find((r) => r.agentId === agent.id && r.projectId === project) ?? null;
    return {
      agent,
      runtimeState: runtime ?? { agentId: agent.id, status: "idle", mainSessionId: null, terminalAttached: false, lastError: null },
      queuedCount: entries.filter((e) => e.status === "queued").length,
      dispatchedCount: entries.filter((e) => e.status === "dispatched").length,
      finishedCount: entries.filter((e) => e.dispatchedAt && e.deliveryMode === "prompt" && ["completed", "failed", "canceled"].includes(e.status)).length,
      queueEntries: entries,
    };
  };
  const roleDetail = (roleId: unknown) => {
    const role = findOrFail(readRoles(store), roleId, "Role");
    const entries = roleQueue().filter((e) => e.roleId === role.id);
    const own = instances().filter((i) => i.roleId === role.id && i.status !== "disposed");
    return {
      role,
      queuedCount: entries.filter((e) => e.status === "queued").length,
      assignedCount: entries.filter((e) => e.status === "assigned").length,
      activeInstanceCount: own.filter((i) => i.status === "active").length,
      idleInstanceCount: own.filter((i) => i.status === "idle").length,
      latestError: own.find((i) => i.lastError)?.lastError ?? null,
      queueEntries: entries,
      instances: own,
    };
  };
  const permissionsOf = (actorType: string, actorId: string, inheritedRoleId: string | null, policyIds: string[], direct: string[]) => {
    const role = inheritedRoleId ? readRoles(store).find((r) => r.id === inheritedRoleId) : undefined;
    const policies = [...policyIds, ...(role?.policyIds ?? [])];
    const granted = new Set([...direct, ...(role?.directPermissions ?? []), ...starterPolicies.filter((p) => policies.includes(p.id)).flatMap((p) => p.permissions ?? [])]);
    return { actorType, actorId, inheritedRoleId, policyIds: policies, permissions: [...granted].sort(), grantsFullAccess: granted.has("*") };
  };
  const saveInstances = (list: RoleInstance[]) => store.write(mockKeys.roleInstances, list);
  const saveRoleQueue = (list: RoleQueueEntry[]) => store.write(mockKeys.roleQueue, list);

  return {
    list_agent_operations: ({ includeArchived, projectId }) =>
      readAgents(store)
        .filter((a) => (includeArchived || !a.archived) && (a.scope !== "project" || !projectId || a.projectId === projectId))
        .map((agent) => {
          const { queueEntries: _entries, ...snapshot } = agentSnapshot(agent, projectId);
          return snapshot;
        }),
    get_agent_operations: ({ agentId, projectId }) => agentSnapshot(findOrFail(readAgents(store), agentId, "Agent"), projectId),
    ensure_agent_session: ({ agentId, projectId }) => ensureAgentMainSession(store, emit, agentId, projectId),
    update_agent_main_session: ({ agentId, projectId, mainSessionId }) => {
      const agent = findOrFail(readAgents(store), agentId, "Agent");
      if (mainSessionId && !readSessions(store).some((s) => s.id === mainSessionId)) throw `Session ${String(mainSessionId)} was not found`;
      const project = (projectId as string | null) || "tessellar";
      const at = now();
      const others = runtimes().filter((r) => !(r.agentId === agent.id && r.projectId === project));
      const next: StoredRuntime = { ...agentSnapshot(agent, project).runtimeState, agentId: agent.id, projectId: project, mainSessionId: (mainSessionId as string | null) ?? null, updatedAt: at };
      store.write(mockKeys.agentRuntimes, [...others, next]);
      return next;
    },
    enqueue_agent_work: ({ input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const agent = findOrFail(readAgents(store), fields.agentId, "Agent");
      const entry: StoredAgentEntry = {
        id: store.id("agent-queue"), agentId: agent.id, projectId: (fields.projectId as string | null) ?? "tessellar", status: "queued",
        sourceType: String(fields.sourceType ?? "manual"), sourceTaskId: (fields.sourceTaskId as string | null) ?? null, sourceWorkflowId: (fields.sourceWorkflowId as string | null) ?? null,
        sourceLaneId: (fields.sourceLaneId as string | null) ?? null, deliveryMode: String(fields.deliveryMode ?? "prompt"), title: String(fields.title ?? "").trim() || "Queued work",
        message: String(fields.message ?? ""), sessionId: null, runId: null, createdAt: now(), completedAt: null,
      };
      store.write(mockKeys.agentQueue, [...agentQueue(), entry]);
      log("agent.queue", `Queued work for agent ${agent.slug}`);
      return entry;
    },
    delete_agent_queue_entry: ({ queueEntryId }) => {
      const entry = findOrFail(agentQueue(), queueEntryId, "Agent queue entry");
      if (entry.status !== "queued") throw `Agent queue entry ${entry.id} is ${entry.status} and cannot be deleted unless it is queued`;
      store.write(mockKeys.agentQueue, agentQueue().filter((e) => e.id !== entry.id));
      return null;
    },
    get_agent_permissions: ({ agentId }) => {
      const agent = findOrFail(readAgents(store), agentId, "Agent");
      return permissionsOf("agent", agent.id, agent.roleId, agent.policyIds, agent.directPermissions);
    },
    list_role_operations: ({ includeArchived }) =>
      readRoles(store)
        .filter((r) => includeArchived || !r.archived)
        .map((role) => {
          const { queueEntries: _entries, instances: _instances, ...snapshot } = roleDetail(role.id);
          return snapshot;
        }),
    get_role_operations: ({ roleId }) => roleDetail(roleId),
    get_role_permissions: ({ roleId }) => {
      const role = findOrFail(readRoles(store), roleId, "Role");
      return permissionsOf("role", role.id, null, role.policyIds, role.directPermissions);
    },
    enqueue_role_work: ({ input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const role = findOrFail(readRoles(store), fields.roleId, "Role");
      const entry: RoleQueueEntry = {
        id: store.id("queue"), roleId: role.id, status: "queued", sourceType: String(fields.sourceType ?? "manual"), sourceTaskId: (fields.sourceTaskId as string | null) ?? null,
        sourceWorkflowId: (fields.sourceWorkflowId as string | null) ?? null, sourceLaneId: (fields.sourceLaneId as string | null) ?? null,
        title: String(fields.title ?? "").trim() || "Queued work", summary: (fields.summary as string | null) ?? null, entryPrompt: (fields.entryPrompt as string | null) ?? null,
        assignedInstanceId: null, createdAt: now(), startedAt: null, completedAt: null,
      };
      saveRoleQueue([...roleQueue(), entry]);
      log("role.queue", `Queued work for role ${role.slug}`);
      return entry;
    },
    // The oldest queued entries start while fewer instances than the role's capacity are active.
    dispatch_role_queue: ({ roleId }) => {
      const role = findOrFail(readRoles(store), roleId, "Role");
      const queue = roleQueue();
      let list = instances();
      const waiting = queue.filter((e) => e.roleId === role.id && e.status === "queued").sort((a, b) => a.createdAt.localeCompare(b.createdAt));
      for (const entry of waiting) {
        if (list.filter((i) => i.roleId === role.id && i.status === "active").length >= Math.max(1, role.capacity)) break;
        const idle = list.find((i) => i.roleId === role.id && i.status === "idle");
        const n = list.filter((i) => i.roleId === role.id).length + 1;
        const session = createMockSession(store, { projectId: "tessellar", title: `${role.name} · ${entry.title}`, taskId: entry.sourceTaskId, workerType: "role", workerName: role.name }, ["Session is active. Send a message to begin the interaction loop."]);
        const at = now();
        const instance: RoleInstance = idle
          ? { ...idle, status: "active", sessionId: session.id, currentQueueEntryId: entry.id, lastHeartbeatAt: at, updatedAt: at }
          : { id: store.id("instance"), roleId: role.id, displayName: `${role.name} ${n}`, status: "active", sessionId: session.id, worktreePath: `${worktreeRoot}/${role.slug}-${n}`, lastHeartbeatAt: at, lastError: null, currentQueueEntryId: entry.id, updatedAt: at };
        list = idle ? list.map((i) => (i.id === idle.id ? instance : i)) : [...list, instance];
        Object.assign(entry, { status: "assigned", assignedInstanceId: instance.id, startedAt: at });
        emit("tessellar:session-change", { sessionIds: [session.id], reason: "created" });
      }
      saveInstances(list);
      saveRoleQueue(queue);
      return roleDetail(role.id);
    },
    delete_role_queue_entry: ({ queueEntryId }) => {
      const entry = findOrFail(roleQueue(), queueEntryId, "Role queue entry");
      if (entry.status !== "queued") throw `Role queue entry ${entry.id} is ${entry.status} and cannot be deleted unless it is queued`;
      saveRoleQueue(roleQueue().filter((e) => e.id !== entry.id));
      return null;
    },
    // Assigned work goes back to the queue and the role's instances stand idle.
    reset_role_assignments: ({ roleId }) => {
      const role = findOrFail(readRoles(store), roleId, "Role");
      saveRoleQueue(roleQueue().map((e) => (e.roleId === role.id && e.status === "assigned" ? { ...e, status: "queued", assignedInstanceId: null, startedAt: null } : e)));
      saveInstances(instances().map((i) => (i.roleId === role.id && i.status === "active" ? { ...i, status: "idle", currentQueueEntryId: null, updatedAt: now() } : i)));
      return roleDetail(role.id);
    },
    release_role_instance: ({ instanceId, outcome, errorMessage }) => {
      const instance = findOrFail(instances(), instanceId, "Role instance");
      const status = outcome === "success" ? "completed" : outcome === "canceled" ? "canceled" : "failed";
      const at = now();
      saveRoleQueue(roleQueue().map((e) => (e.id === instance.currentQueueEntryId && open(e.status) ? { ...e, status, completedAt: at } : e)));
      saveInstances(instances().map((i) => (i.id === instance.id ? { ...i, status: "idle", currentQueueEntryId: null, lastError: outcome === "failure" ? ((errorMessage as string | null) ?? "Released as failed.") : null, updatedAt: at } : i)));
      return roleDetail(instance.roleId);
    },
    dispose_role_instance: ({ instanceId }) => {
      const instance = findOrFail(instances(), instanceId, "Role instance");
      // Work it still held waits for the next instance.
      saveRoleQueue(roleQueue().map((e) => (e.id === instance.currentQueueEntryId && e.status === "assigned" ? { ...e, status: "queued", assignedInstanceId: null, startedAt: null } : e)));
      saveInstances(instances().map((i) => (i.id === instance.id ? { ...i, status: "disposed", currentQueueEntryId: null, updatedAt: now() } : i)));
      return roleDetail(instance.roleId);
    },
  };
}
