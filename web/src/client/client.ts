// The client facade: one client shape whatever the host, built here for the desktop and mock hosts over one
// invoke function (the shell's bridge or the mock back end).
import type { SkillBindingInput, SkillDetail, SkillSummary } from "../skills/skillModel";
import { buildCapabilities, landedCommands, type Capabilities, type HostKind } from "./capabilities";
import { toClientError, type ClientErrorSource, type TessellarClientError } from "./errors";
import { TaskListCache } from "./taskListCache";
import type { LimitsSnapshot, PolicySave } from "../harness/modelLimits";
import {
  openLogsWindow,
  readActiveProjectSlug,
  subscribeWindowEvents,
  windowStateFrom,
  type ChangeEvent,
  type Invoke,
  type WindowState,
} from "../data/desktop";
import type {
  AgentInput,
  AgentMemoryInfo,
  AgentOperationsDetail,
  AgentOperationsSnapshot,
  AgentRecord,
  InboxMessage,
  LogEntry,
  LogViewerQueryResult,
  LogViewerSource,
  NoteDetail,
  NoteLocation,
  NotesTree,
  PiModel,
  PolicyRecord,
  ProjectDetail,
  ProjectInput,
  RoleInput,
  RoleOperationsDetail,
  RoleOperationsSnapshot,
  RoleRecord,
  SessionSummary,
  TaskAutomationSettings,
  ValidationResult,
  WorkflowDeleteImpact,
  WorkflowRecord,
  WorkflowSummary,
} from "./records";
import type { ChannelActivity, ChannelInput, ChannelRecord, PairingCode, RemoteAccessInput, RemoteAccessStatus, SessionPromptSettings, TelegramBot, TelegramChat } from "./settingsRecords";
import type { ProjectSourceControlSettings, SourceControlSettings } from "../data/sourceControl";
import type { TaskCommentFileMentionCandidate, TaskFileReference, TaskCommentInput, TaskPullRequestDetail, TaskRepositoryLink } from "../review/reviewRecords";
import type { TaskAttachment, TaskAttachmentContent, TaskDependency, TaskDetail, TaskSummary, TaskTodo, TaskUpsertInput } from "../tasks/taskRecords";
import type { SessionView } from "../sessions/sessionStream";
import type { SessionModelState, SessionStats } from "../sessions/panelModel";
import type { DeleteImpact } from "../tasks/TaskConversation";
import type { TaskScheduleDetail, TaskScheduleInput, TaskScheduleSummary } from "../tasks/scheduleModel";

export interface TemplatePair {
  gitUserNameTemplate: string | null;
  gitEmailTemplate: string | null;
}

export interface RuntimeSettingsInput {
  enableBundledSubagents: boolean;
  enableBundledProcesses: boolean;
  extraExtensions: string[];
  defaultCompactionWindow: string | null;
}

export const contractVersion = "2026-05-10";

export interface TessellarClientBootstrap {
  contractVersion: string;
  bootstrappedAt: string;
  hostKind: HostKind;
  authMode: "desktop_session" | "bearer_token" | "same_origin_cookie" | "none";
  urls: { apiBaseUrl: string | null; websocketUrl: string | null };
  featureFlags: Record<string, boolean>;
  capabilities: Capabilities;
  appInfo: unknown;
}

export interface ConnectionSnapshot {
  hostState: "online" | "offline";
  liveState: "connected" | "disconnected" | "reconnecting" | "unsupported";
  degraded: boolean;
  retrying: boolean;
  retryAttempt: number;
  lastTransitionAt: string;
  lastError: TessellarClientError | null;
}

export interface LogQuery {
  sourceId: string;
  minimumLevel?: string | null;
  textFilter?: string | null;
  offset?: number | null;
  limit?: number | null;
}

export interface TessellarClient {
  contractVersion: string;
  getBootstrap(): Promise<TessellarClientBootstrap>;
  app: {
    getInfo(): Promise<unknown>;
    reportError(target: string, error: unknown, fallback: string): Promise<string>;
  };
  catalog: {
    listProjects(): Promise<ProjectDetail[]>;
    getProject(projectId: string): Promise<ProjectDetail>;
    listAgents(includeArchived: boolean, projectId?: string | null): Promise<AgentRecord[]>;
    listRoles(includeArchived: boolean): Promise<RoleRecord[]>;
    listWorkflows(includeArchived: boolean): Promise<WorkflowSummary[]>;
  };
  agents: {
    get(agentId: string): Promise<AgentRecord>;
    create(input: AgentInput): Promise<AgentRecord>;
    update(agentId: string, input: AgentInput): Promise<AgentRecord>;
    archive(agentId: string): Promise<AgentRecord>;
    validate(input: AgentInput): Promise<ValidationResult>;
    memoryInfo(agentId: string): Promise<AgentMemoryInfo>;
  };
  roles: {
    get(roleId: string): Promise<RoleRecord>;
    create(input: RoleInput): Promise<RoleRecord>;
    update(roleId: string, input: RoleInput): Promise<RoleRecord>;
    archive(roleId: string): Promise<RoleRecord>;
    validate(input: RoleInput): Promise<ValidationResult>;
  };
  policies: {
    list(): Promise<PolicyRecord[]>;
    get(policyId: string): Promise<PolicyRecord>;
  };
  workflows: {
    get(workflowId: string): Promise<WorkflowRecord>;
    create(input: unknown): Promise<WorkflowRecord>;
    update(workflowId: string, input: unknown): Promise<WorkflowRecord>;
    validate(input: unknown): Promise<ValidationResult>;
    duplicate(workflowId: string): Promise<WorkflowRecord>;
    archive(workflowId: string): Promise<WorkflowRecord>;
    deleteImpact(workflowId: string): Promise<WorkflowDeleteImpact>;
    remove(workflowId: string): Promise<void>;
  };
  pi: {
    listModels(): Promise<PiModel[]>;
  };
  workers: {
    listAgentOperations(includeArchived: boolean, projectId?: string | null): Promise<AgentOperationsSnapshot[]>;
    listRoleOperations(includeArchived: boolean): Promise<RoleOperationsSnapshot[]>;
    ensureAgentSession(agentId: string, projectId?: string | null): Promise<unknown>;
    getAgentOperations(agentId: string, projectId: string | null): Promise<AgentOperationsDetail>;
    getRoleOperations(roleId: string): Promise<RoleOperationsDetail>;
    deleteAgentQueueEntry(queueEntryId: string): Promise<unknown>;
    deleteRoleQueueEntry(queueEntryId: string): Promise<unknown>;
    dispatchRoleQueue(roleId: string): Promise<unknown>;
    resetRoleAssignments(roleId: string): Promise<unknown>;
    releaseRoleInstance(instanceId: string, outcome: "success" | "failure" | "canceled", errorMessage?: string | null): Promise<unknown>;
    enqueueRoleWork(input: RoleWorkInput): Promise<unknown>;
    resetTaskRuntime(taskId: string): Promise<unknown>;
    disposeRoleInstance(instanceId: string): Promise<unknown>;
  };
  sessions: {
    list(projectId?: string | null): Promise<SessionSummary[]>;
    create(input: { title: string | null; projectSlug: string | null; agentId: string | null }): Promise<unknown>;
    get(sessionId: string): Promise<SessionView>;
    sendMessage(sessionId: string, message: string, runId: string, sendMode: "default" | "queue" | "interrupt"): Promise<unknown>;
    stopRuntime(sessionId: string): Promise<unknown>;
    subscribe(sessionId: string): Promise<SessionView>;
    unsubscribe(sessionId: string): Promise<SessionView>;
    createContextual(sessionId: string, projectSlug: string | null): Promise<SessionView>;
    remove(sessionId: string): Promise<unknown>;
    resume(sessionId: string): Promise<SessionView>;
    compact(sessionId: string): Promise<SessionView>;
    reload(sessionId: string): Promise<SessionView>;
    getStats(sessionId: string): Promise<SessionStats>;
    getModelState(sessionId: string): Promise<SessionModelState>;
    setModel(sessionId: string, provider: string, modelId: string): Promise<SessionModelState>;
    openFile(sessionId: string): Promise<unknown>;
  };
  notes: {
    list(projectId: string): Promise<NotesTree>;
    get(projectId: string, location: NoteLocation): Promise<NoteDetail>;
    update(projectId: string, location: NoteLocation, markdown: string): Promise<NoteDetail>;
    delete(projectId: string, location: NoteLocation): Promise<void>;
    move(projectId: string, source: NoteLocation, destination: NoteLocation): Promise<NoteDetail>;
    copy(projectId: string, source: NoteLocation, destination: NoteLocation): Promise<NoteDetail>;
    createDirectory(projectId: string, location: NoteLocation): Promise<void>;
    deleteDirectory(projectId: string, location: NoteLocation): Promise<void>;
    moveDirectory(projectId: string, source: NoteLocation, destination: NoteLocation): Promise<void>;
    copyDirectory(projectId: string, source: NoteLocation, destination: NoteLocation): Promise<void>;
  };
  skills: {
    list(includeArchived: boolean): Promise<SkillSummary[]>;
    get(skillId: string): Promise<SkillDetail>;
    diagnostics(): Promise<Record<string, unknown>>;
    createLocal(input: LocalSkillInput): Promise<SkillDetail>;
    updateLocal(skillId: string, input: LocalSkillInput): Promise<SkillDetail>;
    archiveLocal(skillId: string): Promise<SkillDetail>;
    unarchiveLocal(skillId: string): Promise<SkillDetail>;
    deleteLocal(skillId: string): Promise<void>;
    refreshExternal(): Promise<unknown>;
    setBindings(skillId: string, bindings: SkillBindingInput[]): Promise<SkillDetail>;
  };
  inbox: {
    list(projectId: string | null, includeArchived: boolean): Promise<InboxMessage[]>;
    send(input: Record<string, unknown>): Promise<unknown>;
    markRead(deliveryIds: string[]): Promise<InboxMessage[]>;
    archive(deliveryIds: string[]): Promise<InboxMessage[]>;
  };
  projects: {
    createProject(input: ProjectInput): Promise<ProjectDetail>;
    updateProject(projectId: string, input: ProjectInput): Promise<ProjectDetail>;
    deleteProject(projectId: string): Promise<void>;
  };
  settings: {
    getTaskAutomationSettings(projectSlug?: string | null): Promise<TaskAutomationSettings>;
    updateTaskAutomationSettings(on: boolean, projectSlug?: string | null): Promise<TaskAutomationSettings>;
    getSourceControlSettings(): Promise<SourceControlSettings>;
    updateSourceControlSettings(input: TemplatePair): Promise<SourceControlSettings>;
    getProjectSourceControlSettings(projectSlug: string): Promise<ProjectSourceControlSettings>;
    updateProjectSourceControlSettings(projectSlug: string, input: TemplatePair): Promise<ProjectSourceControlSettings>;
    getSessionPromptSettings(projectSlug: string): Promise<SessionPromptSettings>;
    updateSessionPromptSettings(projectSlug: string, template: string): Promise<SessionPromptSettings>;
  };
  channels: {
    list(): Promise<ChannelRecord[]>;
    get(channelId: string): Promise<ChannelRecord>;
    create(input: ChannelInput): Promise<ChannelRecord>;
    update(channelId: string, input: ChannelInput): Promise<ChannelRecord>;
    remove(channelId: string): Promise<void>;
    listActivity(channelId: string): Promise<ChannelActivity[]>;
    validateTelegramBot(botToken: string, apiBaseUrl: string): Promise<TelegramBot>;
    listTelegramChatCandidates(botToken: string, apiBaseUrl: string): Promise<TelegramChat[]>;
  };
  tasks: {
    list(options?: { projectId?: string | null; includeArchived?: boolean }): Promise<TaskSummary[]>;
    get(taskId: string): Promise<TaskDetail>;
    create(projectId: string | null, input: TaskUpsertInput): Promise<TaskDetail>;
    update(taskId: string, input: TaskUpsertInput): Promise<TaskDetail>;
    remove(taskId: string): Promise<void>;
    listMessages(taskId: string): Promise<unknown[]>;
    comment(taskId: string, input: { author: string; message: string; parentCommentId?: string | null; interruptAgent?: boolean } & Partial<TaskCommentInput>): Promise<unknown>;
    dispatch(taskId: string): Promise<TaskDetail>;
    pause(taskId: string): Promise<TaskDetail>;
    resume(taskId: string): Promise<TaskDetail>;
    stopActivity(taskId: string): Promise<TaskDetail>;
    approveReview(taskId: string): Promise<TaskDetail>;
    markNeedsWork(taskId: string): Promise<TaskDetail>;
    complete(taskId: string, outcome: "success" | "failure" | "needs_user", summary: string, notes?: string | null): Promise<TaskDetail>;
    manualWhip(taskId: string): Promise<TaskDetail>;
    reassign(taskId: string, laneId: string, notes?: string | null): Promise<TaskDetail>;
    setDefaultFileReference(referenceId: string): Promise<unknown>;
    removeFileReference(referenceId: string): Promise<void>;
    downloadAttachment(attachmentId: string): Promise<string | null>;
    updateComment(commentId: string, message: string): Promise<unknown>;
    getCommentDeleteImpact(commentId: string): Promise<DeleteImpact>;
    deleteComment(commentId: string): Promise<void>;
    markCommentsRead(taskId: string): Promise<unknown>;
    searchCommentFileMentions(taskId: string, query: string, limit: number): Promise<TaskCommentFileMentionCandidate[]>;
    listRepositories(taskId: string): Promise<TaskRepositoryLink[]>;
    listFileReferences(taskId: string): Promise<TaskFileReference[]>;
    addFileReference(taskId: string, input: { repositoryId: string; relativePath: string }): Promise<TaskFileReference>;
    getFileContent(absolutePath: string): Promise<string>;
    getPullRequest(taskId: string): Promise<TaskPullRequestDetail>;
    addTodo(taskId: string, input: { description: string; laneId: string | null }): Promise<TaskTodo>;
    markTodoFinished(todoId: string): Promise<TaskTodo>;
    markTodoUnfinished(todoId: string): Promise<TaskTodo>;
    deleteTodo(todoId: string): Promise<void>;
    addDependency(blockerTaskId: string, blockedTaskId: string): Promise<TaskDependency>;
    removeDependency(dependencyId: string): Promise<void>;
    addAttachment(taskId: string, input: { fileName: string; mediaType: string; base64Data: string; caption: string | null }): Promise<TaskAttachment>;
    getAttachmentContent(attachmentId: string): Promise<TaskAttachmentContent>;
    removeAttachment(attachmentId: string): Promise<void>;
    listSchedules(projectId: string | null): Promise<TaskScheduleSummary[]>;
    getSchedule(scheduleId: string): Promise<TaskScheduleDetail>;
    createSchedule(projectId: string | null, input: TaskScheduleInput): Promise<TaskScheduleDetail>;
    updateSchedule(scheduleId: string, input: TaskScheduleInput): Promise<TaskScheduleDetail>;
    deleteSchedule(scheduleId: string): Promise<void>;
  };
  events: { subscribe(handler: (event: ChangeEvent) => void): Promise<() => Promise<void>> };
  connection: {
    getSnapshot(): ConnectionSnapshot;
    subscribe(handler: (snapshot: ConnectionSnapshot) => void): () => void;
  };
  shell: {
    // The embedded agent terminal, or null where the host has none.
    agentTerminal: AgentTerminal | null;
    getInitialWindowState(): WindowState;
    getWindowState(): Promise<WindowState>;
    openLogsWindow(): Promise<void>;
  };
  hostAdmin: {
    harness: {
      getRuntimeSettings(): Promise<Record<string, unknown>>;
      updateRuntimeSettings(input: RuntimeSettingsInput): Promise<Record<string, unknown>>;
      getSetupState(): Promise<Record<string, unknown>>;
      getRuntimeDiagnostics(): Promise<Record<string, unknown>>;
      getModelsJson(): Promise<string>;
      saveModelsJson(content: string): Promise<unknown>;
      getModelLimits(): Promise<LimitsSnapshot>;
      saveModelLimitPolicy(request: PolicySave): Promise<LimitsSnapshot>;
      setProviderApiKey(providerId: string, apiKey: string): Promise<unknown>;
      removeProviderCredential(providerId: string): Promise<unknown>;
      importLegacySetup(): Promise<unknown>;
      dismissLegacyImport(): Promise<unknown>;
      importLegacyConfiguration(importAuth: boolean, importModels: boolean): Promise<unknown>;
    };
    remoteAccess: {
      getStatus(): Promise<RemoteAccessStatus>;
      updateSettings(input: RemoteAccessInput): Promise<RemoteAccessStatus>;
      createPairingCode(): Promise<PairingCode>;
      revokeDevice(deviceId: string): Promise<unknown>;
    };
    logs: {
      listSources(): Promise<LogViewerSource[]>;
      query(query: LogQuery): Promise<LogViewerQueryResult>;
      clear(): Promise<void>;
    };
  };
}

export interface RoleWorkInput {
  roleId: string;
  sourceType: string;
  sourceTaskId: string | null;
  sourceWorkflowId: string | null;
  sourceLaneId: string | null;
  title: string;
  summary: string | null;
  entryPrompt: string | null;
}

export interface AgentTerminal {
  openSession(agentId: string, projectId: string | null): Promise<unknown>;
  writeInput(sessionId: string, data: string): Promise<void>;
  resize(sessionId: string, cols: number, rows: number): Promise<void>;
  getBuffer(sessionId: string): Promise<string>;
  shutdown(sessionId: string): Promise<void>;
}

export interface LocalSkillInput {
  name: string;
  slug: string | null;
  markdownBody: string;
}

export interface ClientBinding {
  client: TessellarClient;
  bootstrap: TessellarClientBootstrap;
}

const featureFlagNames = [
  "sharedCatalog",
  "sharedTasks",
  "sharedInbox",
  "sharedSessions",
  "sharedSkills",
  "sharedNotes",
  "taskSchedules",
  "sessionStreaming",
  "sessionControls",
  "taskComments",
  "taskFiles",
  "taskBrowser",
  "taskPullRequests",
  "desktopWindows",
  "agentTerminal",
] as const;

export function buildLocalBootstrap(hostKind: "desktop" | "mock", commands = landedCommands): TessellarClientBootstrap {
  const featureFlags: Record<string, boolean> = {};
  for (const flag of featureFlagNames) {
    featureFlags[flag] = hostKind === "desktop" || (flag !== "sharedSkills" && flag !== "taskBrowser");
  }
  return {
    contractVersion,
    bootstrappedAt: new Date().toISOString(),
    hostKind,
    authMode: hostKind === "desktop" ? "desktop_session" : "none",
    urls: { apiBaseUrl: null, websocketUrl: null },
    featureFlags,
    capabilities: buildCapabilities(hostKind, commands),
    appInfo: null,
  };
}

const levelRank: Record<string, number> = { debug: 10, info: 20, warn: 30, error: 40 };
export function rankOfLevel(level: string): number {
  return levelRank[level.toLowerCase()] ?? levelRank.info;
}

const runtimeSource: LogViewerSource = {
  id: "runtime",
  kind: "runtime",
  label: "Runtime log",
  description: "Recent application log entries of this Tessellar process.",
  path: null,
  updatedAt: null,
  supportsClear: true,
  supportsOpenFile: false,
  supportsOpenDirectory: false,
  availability: "available",
  unavailableReason: null,
};

// Where the log viewer's own commands are missing, the runtime log is read through `get_logs` (newest first) and
// filtered and paged here.
export function queryRuntimeLog(entries: LogEntry[], query: LogQuery): LogViewerQueryResult {
  const minimum = rankOfLevel(query.minimumLevel ?? "debug");
  const needle = query.textFilter?.trim().toLowerCase() ?? "";
  const matching = entries.filter(
    (entry) =>
      rankOfLevel(entry.level) >= minimum &&
      (!needle || entry.message.toLowerCase().includes(needle) || entry.target.toLowerCase().includes(needle)),
  );
  const offset = Math.max(0, query.offset ?? 0);
  const limit = Math.max(1, query.limit ?? 100);
  const page = matching.slice(offset, offset + limit);
  return {
    source: runtimeSource,
    entries: page.map((entry) => ({
      id: entry.id,
      sourceId: "runtime",
      sourceKind: "runtime",
      timestamp: entry.timestamp,
      level: entry.level,
      category: entry.target,
      message: entry.message,
      sessionId: null,
      runId: null,
      detailsPreview: null,
      detailsText: null,
    })),
    nextOffset: offset + page.length < matching.length ? offset + page.length : null,
    totalCount: matching.length,
  };
}

type Wrapped<T> = { [K in keyof T]: T[K] };

// Every operation's failure becomes a client error naming the operation and the host.
function normalise<T extends object>(group: string, source: ClientErrorSource, members: T): Wrapped<T> {
  const out: Record<string, unknown> = {};
  for (const [name, member] of Object.entries(members)) {
    if (typeof member !== "function") {
      out[name] = member;
      continue;
    }
    out[name] = async (...args: unknown[]) => {
      try {
        return await (member as (...a: unknown[]) => Promise<unknown>)(...args);
      } catch (error) {
        throw toClientError(error, {
          operation: `${group}.${name}`,
          source,
          fallbackMessage: `Unable to complete ${group}.${name}.`,
        });
      }
    };
  }
  return out as Wrapped<T>;
}

export function createLocalBinding(
  hostKind: "desktop" | "mock",
  invoke: Invoke,
  commands: ReadonlySet<string> = landedCommands,
  mailboxFallback: Invoke | null = null,
): ClientBinding {
  const source: ClientErrorSource = hostKind;
  const bootstrap = buildLocalBootstrap(hostKind, commands);
  const has = (command: string) => hostKind === "mock" || commands.has(command);
  const call = <T>(command: string, args: Record<string, unknown> = {}) => invoke(command, args) as Promise<T>;
  const defaultSlug = (slug?: string | null) => slug?.trim() || readActiveProjectSlug() || "tessellar";
  const taskCache = new TaskListCache<TaskSummary[]>();
  // Until the host has task commands the board runs on the browser's own store, and the capability stays off.
  const taskInvoke = mailboxFallback && !has("list_tasks") ? mailboxFallback : invoke;
  const task = <T>(command: string, args: Record<string, unknown>) => taskInvoke(command, args) as Promise<T>;
  // Sessions likewise, until the host has session commands.
  const sessionInvoke = mailboxFallback && !has("list_sessions") ? mailboxFallback : invoke;
  const session = <T>(command: string, args: Record<string, unknown>) => sessionInvoke(command, args) as Promise<T>;
  const taskWrite = <T>(command: string, args: Record<string, unknown>) =>
    task<T>(command, args).finally(() => taskCache.invalidate());
  const withNotes = (notes?: string | null) => (notes?.trim() ? { notes: notes.trim() } : {});
  // Until the host has a mailbox its inbox is served by the browser's own mock, and the capability stays off.
  const mailboxInvoke = mailboxFallback && !has("list_inbox_messages") ? mailboxFallback : invoke;
  const mailbox = <T>(command: string, args: Record<string, unknown>) => mailboxInvoke(command, args) as Promise<T>;

  const app = normalise("app", source, {
    getInfo: () => call<unknown>("get_app_info"),
    reportError: async (target: string, error: unknown, fallback: string) => {
      const message = toClientError(error, { operation: "app.reportError", source, fallbackMessage: fallback }).message;
      if (has("report_client_error")) await call("report_client_error", { target, message });
      return message;
    },
  });

  const snapshot: ConnectionSnapshot = {
    hostState: "online",
    liveState: "connected",
    degraded: false,
    retrying: false,
    retryAttempt: 0,
    lastTransitionAt: bootstrap.bootstrappedAt,
    lastError: null,
  };

  const client: TessellarClient = {
    contractVersion,
    async getBootstrap() {
      const fresh = buildLocalBootstrap(hostKind, commands);
      if (!has("get_app_info")) return fresh;
      try {
        return { ...fresh, appInfo: await app.getInfo() };
      } catch {
        return fresh;
      }
    },
    app,
    catalog: normalise("catalog", source, {
      listProjects: () => call<ProjectDetail[]>("list_projects"),
      getProject: (projectId: string) => call<ProjectDetail>("get_project", { projectId }),
      listAgents: (includeArchived: boolean, projectId?: string | null) =>
        call<AgentRecord[]>("list_agents", { includeArchived, projectId: projectId ?? null }),
      listRoles: (includeArchived: boolean) => call<RoleRecord[]>("list_roles", { includeArchived }),
      listWorkflows: (includeArchived: boolean) => call<WorkflowSummary[]>("list_workflows", { includeArchived }),
    }),
    agents: normalise("agents", source, {
      get: (agentId: string) => call<AgentRecord>("get_agent", { agentId }),
      create: (input: AgentInput) => call<AgentRecord>("create_agent", { input }),
      update: (agentId: string, input: AgentInput) => call<AgentRecord>("update_agent", { agentId, input }),
      archive: (agentId: string) => call<AgentRecord>("archive_agent", { agentId }),
      validate: (input: AgentInput) => call<ValidationResult>("validate_agent", { input }),
      memoryInfo: (agentId: string) => call<AgentMemoryInfo>("get_agent_memory_info", { agentId }),
    }),
    roles: normalise("roles", source, {
      get: (roleId: string) => call<RoleRecord>("get_role", { roleId }),
      create: (input: RoleInput) => call<RoleRecord>("create_role", { input }),
      update: (roleId: string, input: RoleInput) => call<RoleRecord>("update_role", { roleId, input }),
      archive: (roleId: string) => call<RoleRecord>("archive_role", { roleId }),
      validate: (input: RoleInput) => call<ValidationResult>("validate_role", { input }),
    }),
    policies: normalise("policies", source, {
      list: () => call<PolicyRecord[]>("list_policies"),
      get: (policyId: string) => call<PolicyRecord>("get_policy", { policyId }),
    }),
    workflows: normalise("workflows", source, {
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
    }),
    pi: normalise("pi", source, {
      listModels: () => call<PiModel[]>("list_pi_models"),
    }),
    workers: normalise("workers", source, {
      listAgentOperations: (includeArchived: boolean, projectId?: string | null) =>
        call<AgentOperationsSnapshot[]>("list_agent_operations", { includeArchived, projectId: projectId ?? null }),
      listRoleOperations: (includeArchived: boolean) =>
        call<RoleOperationsSnapshot[]>("list_role_operations", { includeArchived }),
      ensureAgentSession: (agentId: string, projectId?: string | null) =>
        call<unknown>("ensure_agent_session", { agentId, projectId: projectId ?? null }),
      getAgentOperations: (agentId: string, projectId: string | null) => call<AgentOperationsDetail>("get_agent_operations", { agentId, projectId }),
      getRoleOperations: (roleId: string) => call<RoleOperationsDetail>("get_role_operations", { roleId }),
      deleteAgentQueueEntry: (queueEntryId: string) => call<unknown>("delete_agent_queue_entry", { queueEntryId }),
      deleteRoleQueueEntry: (queueEntryId: string) => call<unknown>("delete_role_queue_entry", { queueEntryId }),
      dispatchRoleQueue: (roleId: string) => call<unknown>("dispatch_role_queue", { roleId }),
      resetRoleAssignments: (roleId: string) => call<unknown>("reset_role_assignments", { roleId }),
      releaseRoleInstance: (instanceId: string, outcome: "success" | "failure" | "canceled", errorMessage: string | null = null) =>
        call<unknown>("release_role_instance", { instanceId, outcome, errorMessage }),
      enqueueRoleWork: (input: RoleWorkInput) => call<unknown>("enqueue_role_work", { input }),
      resetTaskRuntime: (taskId: string) => task<unknown>("reset_task_runtime", { taskId }).finally(() => taskCache.invalidate()),
      disposeRoleInstance: (instanceId: string) => call<unknown>("dispose_role_instance", { instanceId }),
    }),
    sessions: normalise("sessions", source, {
      list: (projectId?: string | null) => session<SessionSummary[]>("list_sessions", { projectId: projectId ?? null }),
      create: (input: { title: string | null; projectSlug: string | null; agentId: string | null }) =>
        session<unknown>("create_session", input),
      get: (sessionId: string) => session<SessionView>("get_session_record", { sessionId }),
      sendMessage: (sessionId: string, message: string, runId: string, sendMode: "default" | "queue" | "interrupt") =>
        session<unknown>("send_session_message", { sessionId, message, runId, sendMode }),
      stopRuntime: (sessionId: string) => session<unknown>("stop_session_runtime", { sessionId }),
      subscribe: (sessionId: string) => session<SessionView>("subscribe_session", { sessionId }),
      unsubscribe: (sessionId: string) => session<SessionView>("unsubscribe_session", { sessionId }),
      createContextual: (sessionId: string, projectSlug: string | null) =>
        session<SessionView>("create_contextual_session", { sessionId, projectSlug, agentId: null }),
      remove: (sessionId: string) => session<unknown>("delete_session", { sessionId }),
      resume: (sessionId: string) => session<SessionView>("resume_session", { sessionId }),
      compact: (sessionId: string) => session<SessionView>("compact_session", { sessionId, customInstructions: null }),
      reload: (sessionId: string) => session<SessionView>("reload_session", { sessionId }),
      getStats: (sessionId: string) => session<SessionStats>("get_session_stats", { sessionId }),
      getModelState: (sessionId: string) => session<SessionModelState>("get_session_model_state", { sessionId }),
      setModel: (sessionId: string, provider: string, modelId: string) =>
        session<SessionModelState>("set_session_model", { sessionId, provider, modelId }),
      openFile: (sessionId: string) => session<unknown>("open_session_file", { sessionId }),
    }),
    notes: normalise("notes", source, {
      list: (projectId: string) => call<NotesTree>("list_project_notes", { projectId }),
      get: (projectId: string, location: NoteLocation) => call<NoteDetail>("get_project_note", { projectId, location }),
      update: (projectId: string, location: NoteLocation, markdown: string) =>
        call<NoteDetail>("update_project_note", { projectId, location, markdown }),
      delete: async (projectId: string, location: NoteLocation) => {
        await call("delete_project_note", { projectId, location });
      },
      move: (projectId: string, source: NoteLocation, destination: NoteLocation) =>
        call<NoteDetail>("move_project_note", { projectId, source, destination }),
      copy: (projectId: string, source: NoteLocation, destination: NoteLocation) =>
        call<NoteDetail>("copy_project_note", { projectId, source, destination }),
      createDirectory: async (projectId: string, location: NoteLocation) => {
        await call("create_project_notes_directory", { projectId, location });
      },
      deleteDirectory: async (projectId: string, location: NoteLocation) => {
        await call("delete_project_notes_directory", { projectId, location });
      },
      moveDirectory: async (projectId: string, source: NoteLocation, destination: NoteLocation) => {
        await call("move_project_notes_directory", { projectId, source, destination });
      },
      copyDirectory: async (projectId: string, source: NoteLocation, destination: NoteLocation) => {
        await call("copy_project_notes_directory", { projectId, source, destination });
      },
    }),
    skills: normalise("skills", source, {
      list: (includeArchived: boolean) => call<SkillSummary[]>("list_skills", { includeArchived }),
      get: (skillId: string) => call<SkillDetail>("get_skill", { skillId }),
      diagnostics: () => call<Record<string, unknown>>("get_skills_catalog_diagnostics"),
      createLocal: (input: LocalSkillInput) => call<SkillDetail>("create_local_skill", { input }),
      updateLocal: (skillId: string, input: LocalSkillInput) => call<SkillDetail>("update_local_skill", { skillId, input }),
      archiveLocal: (skillId: string) => call<SkillDetail>("archive_local_skill", { skillId }),
      unarchiveLocal: (skillId: string) => call<SkillDetail>("unarchive_local_skill", { skillId }),
      deleteLocal: async (skillId: string) => {
        await call("delete_local_skill", { skillId });
      },
      refreshExternal: () => call<unknown>("refresh_external_skills"),
      setBindings: (skillId: string, bindings: SkillBindingInput[]) => call<SkillDetail>("set_skill_bindings", { skillId, bindings }),
    }),
    inbox: normalise("inbox", source, {
      list: (projectId: string | null, includeArchived: boolean) =>
        mailbox<InboxMessage[]>("list_inbox_messages", { projectId, includeArchived }),
      send: (input: Record<string, unknown>) => mailbox<unknown>("send_mailbox_message", { input }),
      markRead: (deliveryIds: string[]) => mailbox<InboxMessage[]>("mark_mailbox_messages_read", { input: { deliveryIds } }),
      archive: (deliveryIds: string[]) => mailbox<InboxMessage[]>("archive_mailbox_messages", { input: { deliveryIds } }),
    }),
    projects: normalise("projects", source, {
      createProject: (input: ProjectInput) => call<ProjectDetail>("create_project", { input }),
      updateProject: (projectId: string, input: ProjectInput) =>
        call<ProjectDetail>("update_project", { projectId, input }),
      deleteProject: async (projectId: string) => {
        await call("delete_project", { projectId });
      },
    }),
    settings: normalise("settings", source, {
      getTaskAutomationSettings: (projectSlug?: string | null) =>
        call<TaskAutomationSettings>("get_task_automation_settings", { projectSlug: defaultSlug(projectSlug) }),
      updateTaskAutomationSettings: (on: boolean, projectSlug?: string | null) =>
        call<TaskAutomationSettings>("update_task_automation_settings", {
          projectSlug: defaultSlug(projectSlug),
          autoDispatchOnBlockerCompletion: on,
        }),
      getSourceControlSettings: () => call<SourceControlSettings>("get_source_control_settings"),
      updateSourceControlSettings: (input: TemplatePair) => call<SourceControlSettings>("update_source_control_settings", { ...input }),
      getProjectSourceControlSettings: (projectSlug: string) =>
        call<ProjectSourceControlSettings>("get_project_source_control_settings", { projectSlug }),
      updateProjectSourceControlSettings: (projectSlug: string, input: TemplatePair) =>
        call<ProjectSourceControlSettings>("update_project_source_control_settings", { projectSlug, ...input }),
      getSessionPromptSettings: (projectSlug: string) => call<SessionPromptSettings>("get_session_prompt_settings", { projectSlug }),
      updateSessionPromptSettings: (projectSlug: string, template: string) =>
        call<SessionPromptSettings>("update_session_prompt_settings", { projectSlug, template }),
    }),
    channels: normalise("channels", source, {
      list: () => call<ChannelRecord[]>("list_channels"),
      get: (channelId: string) => call<ChannelRecord>("get_channel", { channelId }),
      create: (input: ChannelInput) => call<ChannelRecord>("create_channel", { input }),
      update: (channelId: string, input: ChannelInput) => call<ChannelRecord>("update_channel", { channelId, input }),
      remove: async (channelId: string) => {
        await call("delete_channel", { channelId });
      },
      listActivity: (channelId: string) => call<ChannelActivity[]>("list_channel_activity", { channelId, limit: 25 }),
      validateTelegramBot: (botToken: string, apiBaseUrl: string) =>
        call<TelegramBot>("validate_telegram_bot", { botToken, apiBaseUrl: apiBaseUrl.trim() || null }),
      listTelegramChatCandidates: (botToken: string, apiBaseUrl: string) =>
        call<TelegramChat[]>("list_telegram_chat_candidates", { botToken, apiBaseUrl: apiBaseUrl.trim() || null }),
    }),
    tasks: normalise("tasks", source, {
      list: (options: { projectId?: string | null; includeArchived?: boolean } = {}) => {
        const args = { projectId: options.projectId ?? null, includeArchived: options.includeArchived ?? false };
        return taskCache.get(JSON.stringify(args), () => task<TaskSummary[]>("list_tasks", args));
      },
      get: (taskId: string) => task<TaskDetail>("get_task", { taskId }),
      create: (projectId: string | null, input: TaskUpsertInput) => taskWrite<TaskDetail>("create_task", { projectId, input }),
      update: (taskId: string, input: TaskUpsertInput) => taskWrite<TaskDetail>("update_task", { taskId, input }),
      remove: async (taskId: string) => {
        await taskWrite<unknown>("delete_task", { taskId });
      },
      listMessages: (taskId: string) => task<unknown[]>("list_task_messages", { taskId }),
      comment: (taskId: string, input: { author: string; message: string; parentCommentId?: string | null }) =>
        taskWrite<unknown>("comment_on_task", { taskId, input: { interruptAgent: false, ...input } }),
      dispatch: (taskId: string) => taskWrite<TaskDetail>("dispatch_task_lane", { taskId }),
      pause: (taskId: string) => taskWrite<TaskDetail>("pause_task_lane", { taskId }),
      resume: (taskId: string) => taskWrite<TaskDetail>("resume_task_lane", { taskId }),
      stopActivity: (taskId: string) => taskWrite<TaskDetail>("stop_task_activity", { taskId }),
      approveReview: (taskId: string) => taskWrite<TaskDetail>("approve_task_review", { taskId }),
      markNeedsWork: (taskId: string) => taskWrite<TaskDetail>("mark_task_needs_work", { taskId }),
      complete: (taskId: string, outcome: "success" | "failure" | "needs_user", summary: string, notes?: string | null) => {
        if (outcome === "success") return taskWrite<TaskDetail>("complete_lane_as_success", { taskId, summary, ...withNotes(notes) });
        if (outcome === "failure") return taskWrite<TaskDetail>("complete_lane_as_failure", { taskId, summary, actuallyFailed: true, ...withNotes(notes) });
        return taskWrite<TaskDetail>("request_user_intervention", { taskId, summary, actuallyBlocked: true, ...withNotes(notes) });
      },
      manualWhip: (taskId: string) => taskWrite<TaskDetail>("manual_task_whip", { taskId }),
      reassign: (taskId: string, laneId: string, notes?: string | null) =>
        taskWrite<TaskDetail>("reassign_task_to_lane", { taskId, laneId, ...withNotes(notes) }),
      setDefaultFileReference: (referenceId: string) => taskWrite<unknown>("set_default_task_file_reference", { referenceId }),
      removeFileReference: async (referenceId: string) => {
        await taskWrite<unknown>("remove_task_file_reference", { referenceId });
      },
      downloadAttachment: (attachmentId: string) => task<string | null>("download_task_attachment", { attachmentId }),
      updateComment: (commentId: string, message: string) => taskWrite<unknown>("update_task_comment", { commentId, input: { message } }),
      getCommentDeleteImpact: (commentId: string) => task<DeleteImpact>("get_task_comment_delete_impact", { commentId }),
      deleteComment: async (commentId: string) => {
        await taskWrite<unknown>("delete_task_comment", { commentId });
      },
      markCommentsRead: (taskId: string) => taskWrite<unknown>("mark_task_comments_read_for_user", { taskId }),
      searchCommentFileMentions: (taskId: string, query: string, limit: number) =>
        task<TaskCommentFileMentionCandidate[]>("search_task_comment_file_mentions", { taskId, query, limit }),
      listRepositories: (taskId: string) => task<TaskRepositoryLink[]>("list_task_repositories", { taskId }),
      listFileReferences: (taskId: string) => task<TaskFileReference[]>("list_task_file_references", { taskId }),
      addFileReference: (taskId: string, input: { repositoryId: string; relativePath: string }) =>
        taskWrite<TaskFileReference>("add_task_file_reference", { taskId, input }),
      getFileContent: (absolutePath: string) => task<string>("get_task_file_content", { path: absolutePath }),
      getPullRequest: (taskId: string) => task<TaskPullRequestDetail>("get_task_pull_request", { taskId }),
      addTodo: (taskId: string, input: { description: string; laneId: string | null }) => taskWrite<TaskTodo>("add_task_todo", { taskId, input }),
      markTodoFinished: (todoId: string) => taskWrite<TaskTodo>("mark_task_todo_finished", { todoId }),
      markTodoUnfinished: (todoId: string) => taskWrite<TaskTodo>("mark_task_todo_unfinished", { todoId }),
      deleteTodo: async (todoId: string) => {
        await taskWrite<unknown>("delete_task_todo", { todoId });
      },
      addDependency: (blockerTaskId: string, blockedTaskId: string) =>
        taskWrite<TaskDependency>("add_task_dependency", { blockerTaskId, blockedTaskId }),
      removeDependency: async (dependencyId: string) => {
        await taskWrite<unknown>("remove_task_dependency", { dependencyId });
      },
      addAttachment: (taskId: string, input: { fileName: string; mediaType: string; base64Data: string; caption: string | null }) =>
        taskWrite<TaskAttachment>("add_task_attachment", { taskId, input }),
      getAttachmentContent: (attachmentId: string) => task<TaskAttachmentContent>("get_task_attachment_content", { attachmentId }),
      removeAttachment: async (attachmentId: string) => {
        await taskWrite<unknown>("remove_task_attachment", { attachmentId });
      },
      listSchedules: (projectId: string | null) => task<TaskScheduleSummary[]>("list_task_schedules", { projectId }),
      getSchedule: (scheduleId: string) => task<TaskScheduleDetail>("get_task_schedule", { scheduleId }),
      createSchedule: (projectId: string | null, input: TaskScheduleInput) =>
        taskWrite<TaskScheduleDetail>("create_task_schedule", { projectId, input }),
      updateSchedule: (scheduleId: string, input: TaskScheduleInput) =>
        taskWrite<TaskScheduleDetail>("update_task_schedule", { scheduleId, input }),
      deleteSchedule: async (scheduleId: string) => {
        await taskWrite<unknown>("delete_task_schedule", { scheduleId });
      },
    }),
    events: {
      async subscribe(handler) {
        const remove = subscribeWindowEvents((event) => {
          if (event.kind === "task.change") taskCache.invalidate();
          handler(event);
        });
        return async () => remove();
      },
    },
    connection: {
      getSnapshot: () => snapshot,
      subscribe(handler) {
        handler(snapshot);
        return () => {};
      },
    },
    shell: {
      agentTerminal: has("get_agent_terminal_buffer")
        ? normalise("shell.agentTerminal", source, {
            openSession: (agentId: string, projectId: string | null) => call<unknown>("open_agent_session_terminal", { agentId, projectId }),
            writeInput: async (sessionId: string, data: string) => {
              await call("write_agent_terminal_input", { sessionId, data });
            },
            resize: async (sessionId: string, cols: number, rows: number) => {
              await call("resize_agent_terminal", { sessionId, cols, rows });
            },
            getBuffer: (sessionId: string) => call<string>("get_agent_terminal_buffer", { sessionId }),
            shutdown: async (sessionId: string) => {
              await call("shutdown_agent_terminal_session", { sessionId });
            },
          })
        : null,
      getInitialWindowState: () => windowStateFrom(window.location.search),
      getWindowState: async () => windowStateFrom(window.location.search),
      openLogsWindow: async () => openLogsWindow(),
    },
    hostAdmin: {
      harness: normalise("hostAdmin.harness", source, {
        getRuntimeSettings: () => call<Record<string, unknown>>("get_pi_runtime_settings"),
        updateRuntimeSettings: (input: RuntimeSettingsInput) => call<Record<string, unknown>>("update_pi_runtime_settings", { ...input }),
        getSetupState: () => call<Record<string, unknown>>("get_pi_setup_state"),
        getRuntimeDiagnostics: () => call<Record<string, unknown>>("get_pi_runtime_diagnostics"),
        getModelsJson: () => call<string>("get_pi_models_json"),
        saveModelsJson: (content: string) => call<unknown>("save_pi_models_json", { content }),
        getModelLimits: () => call<LimitsSnapshot>("get_harness_model_limits_snapshot"),
        saveModelLimitPolicy: (request: PolicySave) => call<LimitsSnapshot>("save_harness_model_limit_policy", { ...request }),
        setProviderApiKey: (providerId: string, apiKey: string) => call<unknown>("set_pi_provider_api_key", { providerId, apiKey }),
        removeProviderCredential: (providerId: string) => call<unknown>("remove_pi_provider_credential", { providerId }),
        importLegacySetup: () => call<unknown>("import_pi_legacy_config", { replaceExisting: false }),
        dismissLegacyImport: () => call<unknown>("dismiss_pi_legacy_import"),
        importLegacyConfiguration: (importAuth: boolean, importModels: boolean) =>
          call<unknown>("import_legacy_pi_configuration", { importAuth, importModels }),
      }),
      remoteAccess: normalise("hostAdmin.remoteAccess", source, {
        getStatus: () => call<RemoteAccessStatus>("get_remote_access_status"),
        updateSettings: (input: RemoteAccessInput) => call<RemoteAccessStatus>("update_remote_access_settings", { input }),
        createPairingCode: () => call<PairingCode>("create_remote_pairing_code", { input: {} }),
        revokeDevice: (deviceId: string) => call<unknown>("revoke_remote_device", { deviceId }),
      }),
      logs: normalise("hostAdmin.logs", source, {
        listSources: async () =>
          has("list_log_viewer_sources") && hostKind === "desktop"
            ? call<LogViewerSource[]>("list_log_viewer_sources")
            : [runtimeSource],
        query: async (query: LogQuery) => {
          if (hostKind === "desktop" && has("query_log_viewer_entries")) {
            return call<LogViewerQueryResult>("query_log_viewer_entries", {
              sourceId: query.sourceId,
              minimumLevel: query.minimumLevel ?? null,
              textFilter: query.textFilter ?? null,
              offset: query.offset ?? null,
              limit: query.limit ?? null,
            });
          }
          if (query.sourceId !== "runtime") throw `Unknown log source ${query.sourceId}`;
          return queryRuntimeLog(await call<LogEntry[]>("get_logs"), query);
        },
        clear: async () => {
          await call("clear_logs");
        },
      }),
    },
  };
  return { client, bootstrap };
}
