// The shape of the client every host offers: its groups of operations and their inputs.
import type { SkillBindingInput, SkillDetail, SkillsCatalogDiagnostics, SkillSummary } from "../skills/skillModel";
import type { Capabilities, HostKind } from "./capabilities";
import type { TessellarClientError } from "./errors";
import type { NotificationsGroup } from "../notifications/notificationsGroup";
import type { PiOAuthFlowState, PiRuntimeDiagnostics, PiRuntimeSettings, PiSetupState } from "../harness/harnessRecords";
import type { LimitsSnapshot, PolicySave } from "../harness/modelLimits";
import type { ChangeEvent, WindowState } from "../data/desktop";
import type { LogEntry } from "./records";
import type { TaskComment } from "../tasks/taskRecords";
import type { AgentInput, AgentMemoryInfo, AgentQueueEntry, AgentRuntimeState, AgentOperationsDetail, AgentOperationsSnapshot, AgentRecord, InboxMessage, LogViewerQueryResult, LogViewerSource, NoteDetail, NoteLocation, NotesTree, PiModel, PolicyRecord, ProjectDetail, ProjectInput, ProjectSecretInput, ProjectSecretsState, RepositoryInput, RepositoryRecord, RepositoryRemoteInput, RoleInput, RoleOperationsDetail, RoleOperationsSnapshot, RoleRecord, SessionSummary, TaskAutomationSettings, ValidationResult, WorkflowDeleteImpact, WorkflowRecord, WorkflowSummary } from "./records";
import type { BridgeCleanupEvent, BridgeDiagnostics, ChannelActivity, ChannelInput, ChannelRecord, PairingCode, RemoteAccessInput, RemoteAccessStatus, SessionPromptSettings, TelegramBot, TelegramChat } from "./settingsRecords";
import type { ProjectSourceControlSettings, SourceControlSettings } from "../data/sourceControl";
import type { TaskCommentDomAnchor, TaskCommentFileMentionCandidate, TaskFileReference, TaskCommentInput, TaskPullRequestDetail, TaskRepositoryLink } from "../review/reviewRecords";
import type { AgentSkillLinks, PiRuntimeHealth, RoleSkillLinks, WorkerOverlay, WorkflowSkillLinks } from "../data/workerSettings";
import type { TaskAttachment, TaskAttachmentContent, TaskDependency, TaskDetail, TaskSummary, TaskTodo, TaskUpsertInput } from "../tasks/taskRecords";
import type { SessionView } from "../sessions/sessionStream";
import type { SessionModelState, SessionStats } from "../sessions/panelModel";
import type { DeleteImpact } from "../tasks/TaskConversation";
import type { TaskScheduleDetail, TaskScheduleInput, TaskScheduleSummary } from "../tasks/scheduleModel";
import type { TaskBrowserSession } from "../tasks/browserModel";

// A session's runtime as `get_session_runtime_details` answers it (the fields a page may read).
export interface SessionRuntimeDetails {
  sessionId: string;
  source: string;
  runtimeActive: boolean;
  subscribed: boolean;
  loadedExtensions: string[];
  notes: string[];
  [field: string]: unknown;
}

export interface TemplatePair {
  gitUserNameTemplate: string | null;
  gitEmailTemplate: string | null;
}

export interface RuntimeSettingsInput {
  enableBundledSubagents: boolean;
  enableBundledProcesses: boolean;
  extraExtensions: string[];
  defaultCompactionWindow: string | null;
  // Folders of the user's home that confined lanes read beside the toolchains; left out, the stored ones stay.
  laneReadableFolders?: string[];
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
    enqueueAgentWork(input: AgentWorkInput): Promise<AgentQueueEntry>;
    updateAgentMainSession(agentId: string, mainSessionId: string | null, projectId?: string | null): Promise<AgentRuntimeState>;
    getAgentPermissions(agentId: string): Promise<ResolvedPermissions>;
    getRolePermissions(roleId: string): Promise<ResolvedPermissions>;
    deleteRoleQueueEntry(queueEntryId: string): Promise<unknown>;
    dispatchRoleQueue(roleId: string): Promise<unknown>;
    resetRoleAssignments(roleId: string): Promise<unknown>;
    releaseRoleInstance(instanceId: string, outcome: "success" | "failure" | "canceled", errorMessage?: string | null): Promise<unknown>;
    enqueueRoleWork(input: RoleWorkInput): Promise<unknown>;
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
    // Which runtime and extensions the session runs with (or would run with, when it is not live).
    getRuntimeDetails(sessionId: string): Promise<SessionRuntimeDetails>;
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
    diagnostics(): Promise<SkillsCatalogDiagnostics>;
    createLocal(input: LocalSkillInput): Promise<SkillDetail>;
    updateLocal(skillId: string, input: LocalSkillInput): Promise<SkillDetail>;
    archiveLocal(skillId: string): Promise<SkillDetail>;
    unarchiveLocal(skillId: string): Promise<SkillDetail>;
    deleteLocal(skillId: string): Promise<void>;
    refreshExternal(): Promise<unknown>;
    setBindings(skillId: string, bindings: SkillBindingInput[]): Promise<SkillDetail>;
    getAgentSkillLinks(agentId: string): Promise<AgentSkillLinks>;
    getRoleSkillLinks(roleId: string): Promise<RoleSkillLinks>;
    getWorkflowSkillLinks(workflowId: string): Promise<WorkflowSkillLinks>;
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
    getRepository(repositoryId: string): Promise<RepositoryRecord>;
    createRepository(projectId: string, input: RepositoryInput): Promise<RepositoryRecord>;
    updateRepository(repositoryId: string, input: RepositoryInput): Promise<RepositoryRecord>;
    deleteRepository(repositoryId: string): Promise<void>;
    // The project's repositories, or with no project every repository.
    listRepositories(projectId?: string | null): Promise<RepositoryRecord[]>;
    attachRepositoryRemote(repositoryId: string, input: RepositoryRemoteInput): Promise<RepositoryRecord>;
    setDefaultRepository(projectId: string, repositoryId: string | null): Promise<ProjectDetail>;
    getSecrets(projectSlug: string): Promise<ProjectSecretsState>;
    createSecret(projectSlug: string, input: ProjectSecretInput): Promise<ProjectSecretsState>;
    updateSecret(projectSlug: string, input: ProjectSecretInput): Promise<ProjectSecretsState>;
    deleteSecret(projectSlug: string, secretKey: string): Promise<ProjectSecretsState>;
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
    getPiExecutableDiagnostic(): Promise<PiRuntimeHealth>;
    getWorkerOverlay(workerType: "agent" | "role", workerSlug: string, projectSlug?: string | null): Promise<WorkerOverlay>;
    updateWorkerOverlay(workerType: "agent" | "role", workerSlug: string, prompt: string | null, projectSlug?: string | null): Promise<WorkerOverlay>;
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
    setStatus(taskIds: string[], status: string): Promise<void>;
    listMessages(taskId: string): Promise<unknown[]>;
    comment(taskId: string, input: { author: string; message: string; parentCommentId?: string | null; interruptAgent?: boolean } & Partial<TaskCommentInput>): Promise<unknown>;
    dispatch(taskId: string): Promise<TaskDetail>;
    pause(taskId: string): Promise<TaskDetail>;
    resume(taskId: string): Promise<TaskDetail>;
    stopActivity(taskId: string): Promise<TaskDetail>;
    resetRuntime(taskId: string): Promise<TaskDetail>;
    approveReview(taskId: string): Promise<TaskDetail>;
    markNeedsWork(taskId: string, notes?: string | null): Promise<TaskDetail>;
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
    getBrowserState(taskId: string): Promise<TaskBrowserSession>;
    showBrowser(taskId: string): Promise<TaskBrowserSession>;
    navigateBrowser(taskId: string, url: string): Promise<TaskBrowserSession>;
    setBrowserInspectMode(taskId: string, enabled: boolean): Promise<TaskBrowserSession>;
    revealBrowserDomAnchor(taskId: string, anchor: TaskCommentDomAnchor): Promise<TaskBrowserSession>;
    addTodo(taskId: string, input: { description: string; laneId: string | null }): Promise<TaskTodo>;
    listUnfinishedTodos(taskId: string, laneId?: string | null): Promise<TaskTodo[]>;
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
    listTodos(taskId: string): Promise<TaskTodo[]>;
    listComments(taskId: string): Promise<TaskComment[]>;
    // The user's approval of a lane parked awaiting it.
    approveCompletion(taskId: string): Promise<TaskDetail>;
  };
  events: { subscribe(handler: (event: ChangeEvent) => void): Promise<() => Promise<void>> };
  connection: {
    getSnapshot(): ConnectionSnapshot;
    subscribe(handler: (snapshot: ConnectionSnapshot) => void): () => void;
    // Where live updates can drop (a paired browser): try the live channel again at once.
    reconnect?(): void;
    // True where the live channel follows a session only for the page that subscribed it (a paired browser), so a
    // record's `subscribed`, which speaks of the desktop window, does not cover this page.
    followsPerPage?: boolean;
  };
  notifications: NotificationsGroup;
  shell: {
    // The embedded agent terminal, or null where the host has none.
    agentTerminal: AgentTerminal | null;
    getInitialWindowState(): WindowState;
    getWindowState(): Promise<WindowState>;
    openLogsWindow(): Promise<void>;
  };
  hostAdmin: {
    harness: {
      getRuntimeSettings(): Promise<PiRuntimeSettings>;
      updateRuntimeSettings(input: RuntimeSettingsInput): Promise<PiRuntimeSettings>;
      getSetupState(): Promise<PiSetupState>;
      getRuntimeDiagnostics(): Promise<PiRuntimeDiagnostics>;
      getModelsJson(): Promise<string>;
      saveModelsJson(content: string): Promise<unknown>;
      getModelLimits(): Promise<LimitsSnapshot>;
      saveModelLimitPolicy(request: PolicySave): Promise<LimitsSnapshot>;
      setProviderApiKey(providerId: string, apiKey: string): Promise<unknown>;
      removeProviderCredential(providerId: string): Promise<unknown>;
      importLegacySetup(): Promise<unknown>;
      dismissLegacyImport(): Promise<unknown>;
      importLegacyConfiguration(importAuth: boolean, importModels: boolean): Promise<unknown>;
      getOAuthFlowState(): Promise<PiOAuthFlowState | null>;
      startOAuthFlow(providerId: string, methodId?: string | null): Promise<PiOAuthFlowState>;
      submitOAuthFlowInput(value: string): Promise<PiOAuthFlowState>;
      cancelOAuthFlow(): Promise<PiOAuthFlowState | null>;
      dismissOAuthFlow(): Promise<unknown>;
    };
    remoteAccess: {
      getStatus(): Promise<RemoteAccessStatus>;
      updateSettings(input: RemoteAccessInput): Promise<RemoteAccessStatus>;
      createPairingCode(): Promise<PairingCode>;
      revokeDevice(deviceId: string): Promise<unknown>;
    };
    bridge: {
      getDiagnostics(): Promise<BridgeDiagnostics>;
      cleanupStaleInstances(): Promise<BridgeCleanupEvent[]>;
    };
    // The same group as `notifications`, for the host's administration pages.
    notifications: NotificationsGroup;
    logs: {
      // The in-memory runtime log, newest first.
      list(): Promise<LogEntry[]>;
      listSources(): Promise<LogViewerSource[]>;
      query(query: LogQuery): Promise<LogViewerQueryResult>;
      // The path opened: the source's file, or with `openDirectory` its folder.
      openPath(sourceId: string, openDirectory: boolean): Promise<string>;
      clear(): Promise<void>;
      // The path of the written bundle.
      exportBundle(includeRelatedSessionSnapshot: boolean): Promise<string>;
    };
  };
}

export interface AgentWorkInput {
  agentId: string;
  sourceType: string;
  deliveryMode: "prompt" | "follow_up" | "steer";
  title: string;
  message: string;
  sourceTaskId?: string | null;
  sourceWorkflowId?: string | null;
  sourceLaneId?: string | null;
}

// An actor's effective permissions as the back end resolves them.
export interface ResolvedPermissions {
  actorType: string;
  actorId: string;
  inheritedRoleId: string | null;
  policyIds: string[];
  permissions: string[];
  grantsFullAccess: boolean;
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
