// The records the pages read, as the back end writes them (camelCase JSON).
export interface RepositoryRecord {
  id: string;
  projectId: string;
  slug: string;
  name: string;
  repositoryPath: string | null;
  sourcePath: string | null;
  sourceKind: string;
  mode: string;
  defaultBranch: string;
  createdAt: string;
  updatedAt: string;
}

export interface ProjectDetail {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  taskPrefix: string;
  defaultRepositoryId: string | null;
  repositories: RepositoryRecord[];
  createdAt: string;
  updatedAt: string;
}

export interface ProjectInput {
  name: string;
  description: string | null;
  taskPrefix: string;
}

export interface RepositoryInput {
  name: string;
  mode: "existing" | "local_new";
  repositoryPath: string | null;
  defaultBranch: string;
}

export interface RepositoryRemoteInput {
  remoteUrl: string;
  remoteName: string;
}

// "available", "unsupported", "locked" or "error", with the store's own words.
export interface SecretStoreAvailability {
  status: string;
  message: string | null;
}

export interface ProjectSecretMetadata {
  id: string;
  projectId: string;
  projectSlug: string;
  secretKey: string;
  description: string | null;
  createdAt: string;
  updatedAt: string;
  lastRotatedAt: string;
  valueState: string;
  valueStateMessage: string | null;
}

export interface ProjectSecretsState {
  projectSlug: string;
  availability: SecretStoreAvailability;
  secrets: ProjectSecretMetadata[];
}

// The value travels to the store only; a null value keeps the stored one.
export interface ProjectSecretInput {
  secretKey: string;
  description: string | null;
  value: string | null;
}

export interface TaskAutomationSettings {
  projectSlug?: string;
  autoDispatchOnBlockerCompletion: boolean;
  updatedAt: string | null;
}

export interface LogEntry {
  id: string;
  level: string;
  target: string;
  message: string;
  timestamp: string;
}

export interface LogViewerSource {
  id: string;
  kind: string;
  label: string;
  description: string | null;
  path: string | null;
  updatedAt: string | null;
  supportsClear: boolean;
  supportsOpenFile: boolean;
  supportsOpenDirectory: boolean;
  availability: string;
  unavailableReason: string | null;
}

export interface LogViewerEntry {
  id: string;
  sourceId: string;
  sourceKind: string;
  timestamp: string;
  level: string;
  category: string;
  message: string;
  sessionId: string | null;
  runId: string | null;
  detailsPreview: string | null;
  detailsText: string | null;
}

export interface LogViewerQueryResult {
  source: LogViewerSource | null;
  entries: LogViewerEntry[];
  nextOffset: number | null;
  totalCount: number;
}

export interface ValidationResult {
  valid: boolean;
  errors: { code: string; path: string; message: string }[];
}

export interface AgentRecord {
  id: string;
  slug: string;
  name: string;
  description?: string | null;
  systemPrompt?: string | null;
  provider?: string | null;
  model?: string | null;
  roleId: string | null;
  scope: string;
  projectId: string | null;
  thinkingLevel: string | null;
  compactionWindow?: string | null;
  policyIds: string[];
  directPermissions: string[];
  system: boolean;
  immutable: boolean;
  archived: boolean;
  updatedAt: string;
}

export interface AgentInput {
  name: string;
  description: string | null;
  systemPrompt: string | null;
  provider: string | null;
  model: string | null;
  roleId: string | null;
  scope: string;
  projectId: string | null;
  thinkingLevel: string;
  compactionWindow: string | null;
  policyIds: string[];
  directPermissions: string[];
}

export interface RoleRecord {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  systemPrompt?: string | null;
  provider: string | null;
  model: string | null;
  thinkingLevel: string | null;
  capacity: number;
  compactionWindow?: string | null;
  policyIds: string[];
  directPermissions: string[];
  archived: boolean;
  updatedAt: string;
}

export type RoleInput = Omit<AgentInput, "roleId" | "scope" | "projectId"> & { capacity: number };

export interface PolicyRecord {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  permissions?: string[];
  system: boolean;
  immutable: boolean;
}

export interface AgentMemoryInfo {
  agentId?: string;
  slug?: string;
  rootPath?: string;
  [name: string]: unknown;
}

export interface WorkflowSummary {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  archived: boolean;
  laneCount: number;
  updatedAt: string;
}

export interface WorkflowRecord {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  archived: boolean;
  lanes: import("../data/workflowDraft").LaneDraft[];
  updatedAt: string;
}

export interface WorkflowDeleteImpact {
  canDelete: boolean;
  referenceCounts: Record<"tasks" | "taskSchedules" | "taskLaneAssignments" | "roleQueueEntries" | "agentQueueEntries", number>;
}

export interface PiModel {
  provider: string;
  id: string;
  name?: string | null;
}

export interface NoteLocation {
  scope: "project" | "repository";
  repositoryId: string | null;
  path: string;
}
export interface NoteTreeNode {
  kind: "directory" | "note";
  name: string;
  path: string;
  children?: NoteTreeNode[];
}
export interface NotesRoot {
  scope: "project" | "repository";
  repositoryId: string | null;
  label: string;
  docsExists: boolean;
  children: NoteTreeNode[];
}
export interface NotesTree {
  projectId: string;
  roots: NotesRoot[];
}
export interface NoteDetail {
  location: NoteLocation;
  markdown: string;
  exists: boolean;
}

export interface InboxMessage {
  deliveryId: string;
  senderLabel: string;
  recipientLabel: string;
  body: string;
  taskId: string | null;
  taskNumber: string | null;
  taskTitle: string | null;
  readAt: string | null;
  archivedAt: string | null;
  createdAt: string;
}

export interface AgentRuntimeState {
  agentId: string;
  status: string;
  mainSessionId: string | null;
  runtimeCwd?: string | null;
  lastDispatchAt?: string | null;
  terminalAttached?: boolean | null;
  lastError?: string | null;
  currentQueueEntryId?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
}

export interface AgentOperationsSnapshot {
  agent: AgentRecord;
  runtimeState: AgentRuntimeState | null;
  queuedCount: number;
  // The work out with the agent now; its finished work is counted apart.
  dispatchedCount: number;
  finishedCount?: number;
}

export interface RoleOperationsSnapshot {
  role: RoleRecord;
  queuedCount: number;
  assignedCount: number;
  activeInstanceCount: number;
  idleInstanceCount: number;
  latestError: string | null;
}

// The fields of a session record that the shell's lists read.
export interface SessionSummary {
  id: string;
  title: string | null;
  status: string;
  updatedAt?: string;
}

export interface AgentQueueEntry {
  id: string;
  agentId: string;
  status: string;
  sourceType: string;
  sourceTaskId: string | null;
  sourceWorkflowId?: string | null;
  sourceLaneId?: string | null;
  deliveryMode?: string;
  title: string;
  message: string;
  sessionId: string | null;
  runId?: string | null;
  dispatchedAt?: string | null;
  createdAt: string;
  completedAt: string | null;
}

export interface AgentOperationsDetail extends AgentOperationsSnapshot {
  queueEntries: AgentQueueEntry[];
}

export interface RoleQueueEntry {
  id: string;
  roleId: string;
  status: string;
  sourceType: string;
  sourceTaskId: string | null;
  sourceWorkflowId?: string | null;
  sourceLaneId?: string | null;
  title: string;
  summary: string | null;
  entryPrompt?: string | null;
  assignedInstanceId: string | null;
  createdAt: string;
  startedAt?: string | null;
  completedAt: string | null;
}

export interface RoleInstance {
  id: string;
  roleId: string;
  displayName: string;
  status: string;
  sessionId: string | null;
  worktreePath: string | null;
  lastHeartbeatAt: string | null;
  lastError: string | null;
  currentQueueEntryId?: string | null;
  updatedAt?: string | null;
}

export interface RoleOperationsDetail extends RoleOperationsSnapshot {
  queueEntries: RoleQueueEntry[];
  instances: RoleInstance[];
}
