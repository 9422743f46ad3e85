// The mock's agents, roles, policies, workflows and inbox, kept in local storage beside its projects.
import type { AgentRecord, InboxMessage, RoleRecord, WorkflowRecord } from "../client/records";
import { notificationText } from "./mockNotifications";
import { mockKeys } from "./mockShared";
import { starterAgents, starterPolicies, starterRoles, starterWorkflows } from "./starterWorkspace";

type Handler = (args: Record<string, unknown>) => unknown;
export interface MockStore {
  read<T>(key: string, fallback: () => T): T;
  write(key: string, value: unknown): void;
  id(prefix: string): string;
}

const now = () => new Date().toISOString();
const slugify = (name: string) => name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "item";

const seedRoles = starterRoles;
const seedAgents = starterAgents;
export const seedWorkflows = starterWorkflows;
const policies = starterPolicies;

export function catalogHandlers(store: MockStore, log: (target: string, text: string) => void, emit: (name: string, detail: unknown) => void = () => {}): Record<string, Handler> {
  const list = <T>(key: string, seed: () => T[]) => store.read<T[]>(`tessellar.mock.${key}`, seed);
  const save = (key: string, items: unknown[]) => store.write(`tessellar.mock.${key}`, items);
  const find = <T extends { id: string }>(items: T[], id: unknown, what: string) => {
    const found = items.find((i) => i.id === id);
    if (!found) throw `${what} ${String(id)} was not found`;
    return found;
  };
  const errors = (input: Record<string, unknown>, kind: string) =>
    String(input.name ?? "").trim() ? [] : [{ code: "required", path: "name", message: `${kind} name is required.` }];
  const upsert = <T extends { id: string; slug: string; name: string; archived: boolean }>(
    key: string, seed: () => T[], kind: string, id: unknown, input: Record<string, unknown>,
  ): T => {
    const found = errors(input, kind);
    if (found.length) throw `${kind} validation failed: ${found.map((e) => `${e.path}: ${e.message}`).join("; ")}`;
    const items = list<T>(key, seed);
    const existing = id ? find(items, id, kind) : null;
    const name = String(input.name).trim();
    const record = { ...(existing ?? { id: store.id(kind.toLowerCase()), slug: slugify(name), archived: false }), ...input, name, updatedAt: now() } as unknown as T;
    save(key, existing ? items.map((i) => (i.id === existing.id ? record : i)) : [...items, record]);
    log(`${kind.toLowerCase()}.${existing ? "updated" : "created"}`, `${existing ? "Updated" : "Created"} ${kind.toLowerCase()} ${record.slug}`);
    return record;
  };
  const archive = <T extends { id: string; archived: boolean }>(key: string, seed: () => T[], kind: string, id: unknown) => {
    const items = list<T>(key, seed);
    const record = { ...find(items, id, kind), archived: true };
    save(key, items.map((i) => (i.id === record.id ? record : i)));
    return record;
  };
  const active = <T extends { archived: boolean }>(items: T[], all: unknown) => (all ? items : items.filter((i) => !i.archived));

  const inbox = () => list<InboxMessage>("inbox", () => [{
    deliveryId: "delivery-welcome", senderLabel: "Supervisor", recipientLabel: "You",
    body: "Welcome to Tessellar. Messages from your agents arrive here.", taskId: null, taskNumber: null, taskTitle: null,
    readAt: null, archivedAt: null, createdAt: now(),
  }]);
  // As the back end: no ids, or an empty list, take every delivery that is not yet read (archived).
  const stamp = (ids: unknown, field: "readAt" | "archivedAt") => {
    const given = ((ids as { deliveryIds?: string[] | null })?.deliveryIds) ?? [];
    const wanted = (m: InboxMessage) => !m[field] && (given.length === 0 || given.includes(m.deliveryId));
    const changed: InboxMessage[] = [];
    save("inbox", inbox().map((m) => (wanted(m) ? (changed.push({ ...m, [field]: now() }), changed[changed.length - 1]) : m)));
    return changed;
  };

  return {
    list_agents: ({ includeArchived, projectId }) =>
      active(list<AgentRecord>("agents", seedAgents), includeArchived).filter((a) => a.scope !== "project" || !projectId || a.projectId === projectId),
    get_agent: ({ agentId }) => find(list<AgentRecord>("agents", seedAgents), agentId, "Agent"),
    create_agent: ({ input }) => upsert("agents", seedAgents, "Agent", null, { system: false, immutable: false, ...(input as object) }),
    update_agent: ({ agentId, input }) => upsert("agents", seedAgents, "Agent", agentId, input as Record<string, unknown>),
    archive_agent: ({ agentId }) => {
      if (find(list<AgentRecord>("agents", seedAgents), agentId, "Agent").immutable) throw `Agent ${String(agentId)} is protected and cannot be archived`;
      return archive("agents", seedAgents, "Agent", agentId);
    },
    validate_agent: ({ input }) => { const e = errors(input as Record<string, unknown>, "Agent"); return { valid: !e.length, errors: e }; },
    get_agent_memory_info: ({ agentId }) => {
      const agent = find(list<AgentRecord>("agents", seedAgents), agentId, "Agent");
      const root = `~/.tessellar/agents/${agent.slug}`;
      return { agentId: agent.id, slug: agent.slug, rootDir: root, agentsPath: `${root}/AGENTS.md`, identityPath: `${root}/IDENTITY.md`, soulPath: `${root}/SOUL.md`, memoryPath: `${root}/MEMORY.md`, toolsPath: `${root}/TOOLS.md`, dailyMemoryDir: `${root}/memory` };
    },
    list_roles: ({ includeArchived }) => active(list<RoleRecord>("roles", seedRoles), includeArchived),
    get_role: ({ roleId }) => find(list<RoleRecord>("roles", seedRoles), roleId, "Role"),
    create_role: ({ input }) => upsert("roles", seedRoles, "Role", null, input as Record<string, unknown>),
    update_role: ({ roleId, input }) => upsert("roles", seedRoles, "Role", roleId, input as Record<string, unknown>),
    archive_role: ({ roleId }) => archive("roles", seedRoles, "Role", roleId),
    validate_role: ({ input }) => {
      const e = errors(input as Record<string, unknown>, "Role");
      if (Number((input as { capacity?: number }).capacity ?? 0) < 1) e.push({ code: "invalid", path: "capacity", message: "Role capacity must be at least 1." });
      return { valid: !e.length, errors: e };
    },
    list_policies: () => policies.map(({ permissions: _omit, ...summary }) => summary),
    get_policy: ({ policyId }) => find(policies, policyId, "Policy"),
    list_workflows: ({ includeArchived }) =>
      active(list<WorkflowRecord>("workflows", seedWorkflows), includeArchived).map(({ lanes, ...w }) => ({ ...w, laneCount: lanes.length })),
    get_workflow: ({ workflowId }) => find(list<WorkflowRecord>("workflows", seedWorkflows), workflowId, "Workflow"),
    validate_workflow: ({ input }) => { const e = errors(input as Record<string, unknown>, "Workflow"); return { valid: !e.length, errors: e }; },
    create_workflow: ({ input }) => upsert("workflows", seedWorkflows, "Workflow", null, input as Record<string, unknown>),
    update_workflow: ({ workflowId, input }) => upsert("workflows", seedWorkflows, "Workflow", workflowId, input as Record<string, unknown>),
    archive_workflow: ({ workflowId }) => archive("workflows", seedWorkflows, "Workflow", workflowId),
    duplicate_workflow: ({ workflowId }) => {
      const source = find(list<WorkflowRecord>("workflows", seedWorkflows), workflowId, "Workflow");
      // The copy takes a new id and slug of its own: the input's fields would spread over them.
      const { id: _id, slug: _slug, ...fields } = source;
      return upsert("workflows", seedWorkflows, "Workflow", null, { ...fields, name: `${source.name} Copy` });
    },
    get_workflow_delete_impact: ({ workflowId }) => ({
      workflowId, canDelete: true,
      referenceCounts: { tasks: 0, taskSchedules: 0, taskLaneAssignments: 0, roleQueueEntries: 0, agentQueueEntries: 0 },
    }),
    delete_workflow: ({ workflowId }) => {
      const items = list<WorkflowRecord>("workflows", seedWorkflows);
      find(items, workflowId, "Workflow");
      save("workflows", items.filter((w) => w.id !== workflowId));
      return null;
    },
    list_inbox_messages: ({ includeArchived }) => active(inbox().map((m) => ({ ...m, archived: Boolean(m.archivedAt) })), includeArchived),
    // A message to the user lands in the inbox and is announced as the back end announces a delivery.
    send_mailbox_message: ({ input }) => {
      const fields = (input ?? {}) as { body?: string; recipientType?: string; projectId?: string | null };
      const body = String(fields.body ?? "").trim();
      if (!body) throw "Message body is required.";
      log("mailbox.sent", "Sent a mailbox message");
      const message = { id: store.id("mail-message"), body };
      if (fields.recipientType === "user") {
        const delivery: InboxMessage = {
          deliveryId: store.id("mail-delivery"), senderLabel: "User", recipientLabel: "You", body, taskId: null, taskNumber: null, taskTitle: null, readAt: null, archivedAt: null, createdAt: now(),
        };
        save("inbox", [delivery, ...inbox()]);
        const project = store.read<{ id: string; name: string }[]>(mockKeys.projects, () => []).find((p) => p.id === fields.projectId);
        emit("tessellar:notification-intent", {
          id: `notification-mailbox-${delivery.deliveryId}`, eventType: "mailbox_message_received", title: "Tessellar — New message",
          body: `${project?.name ?? "Tessellar"} · ${delivery.senderLabel}\n${notificationText(body)}`, tag: `mailbox:${delivery.deliveryId}`,
          projectId: fields.projectId ?? null, taskId: null, deliveryId: delivery.deliveryId, action: { type: "open_inbox", taskId: null, sessionId: null, target: null }, occurredAt: delivery.createdAt,
        });
      }
      return message;
    },
    mark_mailbox_messages_read: ({ input }) => stamp(input, "readAt"),
    archive_mailbox_messages: ({ input }) => stamp(input, "archivedAt"),
  };
}
