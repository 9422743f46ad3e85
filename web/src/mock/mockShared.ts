// What the mock's stores share: their storage keys, the clock, and the domain event log every change appends to.
import type { MockStore } from "./mockCatalog";

export type Handler = (args: Record<string, unknown>) => unknown;

export const now = () => new Date().toISOString();

export const mockKeys = {
  projects: "tessellar.mock.projects",
  tasks: "tessellar.mock.tasks",
  dependencies: "tessellar.mock.task-dependencies",
  userReceipts: "tessellar.mock.task-comment-user-receipts",
  attachmentBytes: "tessellar.mock.task-attachment-bytes",
  fileContents: "tessellar.mock.file-contents",
  schedules: "tessellar.mock.task-schedules",
  domainEvents: "tessellar.mock.domain-events",
  inbox: "tessellar.mock.inbox",
  sessions: "tessellar.mock.sessions",
  sessionModels: "tessellar.mock.session-models",
  agents: "tessellar.mock.agents",
  agentRuntimes: "tessellar.mock.agent-runtimes",
  agentQueue: "tessellar.mock.agent-queue",
  roles: "tessellar.mock.roles",
  roleQueue: "tessellar.mock.role-queue",
  roleInstances: "tessellar.mock.role-instances",
  workflows: "tessellar.mock.workflows",
  channels: "tessellar.mock.channels",
  channelActivity: "tessellar.mock.channel-activity",
  projectSettings: "tessellar.mock.project-settings",
  logs: "tessellar.mock.logs",
  sessionDiagnostics: "tessellar.mock.session-diagnostic-logs",
  bridgeDiagnostics: "tessellar.mock.bridge-diagnostics",
} as const;

export interface MockDomainEvent {
  sequence: number;
  id: string;
  projectId: string | null;
  topic: string;
  entityType: string;
  entityId: string;
  payload: Record<string, unknown>;
  createdAt: string;
}

export const domainEvents = (store: MockStore) => store.read<MockDomainEvent[]>(mockKeys.domainEvents, () => []);

// Appended with the next sequence number; the log keeps its newest 500.
export function appendDomainEvent(store: MockStore, event: Omit<MockDomainEvent, "sequence" | "id" | "createdAt">): MockDomainEvent {
  const events = domainEvents(store);
  const added = { ...event, sequence: (events.at(-1)?.sequence ?? 0) + 1, id: store.id("event"), createdAt: now() };
  store.write(mockKeys.domainEvents, [...events, added].slice(-500));
  return added;
}

// "{Kind} {id} was not found", the mock's one text for an unknown record.
export function findOrFail<T extends { id: string }>(items: T[], id: unknown, kind: string): T {
  const found = items.find((item) => item.id === id);
  if (!found) throw `${kind} ${String(id)} was not found`;
  return found;
}
