// Which REST route serves each command of the shared operation groups in a paired browser, under which operation
// name and behind which capability. The groups of the local binding name commands; the hosted binding answers each
// name from this table.
type Method = "GET" | "POST" | "PATCH" | "DELETE";

export interface RouteSpec {
  method: Method;
  path: string;
  operation: string;
  // "group.member" of the bootstrap's capabilities, or null for none.
  capability: string | null;
  // Argument names sent as query parameters.
  query?: readonly string[];
  // The body: one argument sent whole ("input"), or named arguments gathered into an object. A name with a
  // leading "?" is left out when it is empty; any other is sent, null when absent.
  body?: string | readonly string[];
  // How the answer is read; JSON when not named.
  read?: "json" | "text" | "none";
}

function route(
  line: string,
  operation: string,
  capability: string | null,
  extra: Omit<RouteSpec, "method" | "path" | "operation" | "capability"> = {},
): RouteSpec {
  const [method, path] = line.split(" ") as [Method, string];
  return { method, path, operation, capability, ...extra };
}

const lane = (path: string, operation: string, capability = "tasks.write", body: readonly string[] = ["?notes"]) =>
  route(`POST /api/v1/tasks/:task_id/${path}`, operation, capability, { body });

export const hostedRoutes: Readonly<Record<string, RouteSpec>> = {
  report_client_error: route("POST /api/v1/client-errors", "app.reportError", "app.errorReporting", { body: ["target", "message"], read: "none" }),

  list_projects: route("GET /api/v1/projects", "catalog.listProjects", "catalog.projects"),
  get_project: route("GET /api/v1/projects/:project_id", "catalog.getProject", "catalog.projects"),
  list_agents: route("GET /api/v1/agents", "catalog.listAgents", "catalog.agents", { query: ["includeArchived", "projectId"] }),
  list_roles: route("GET /api/v1/roles", "catalog.listRoles", "catalog.roles", { query: ["includeArchived"] }),
  list_workflows: route("GET /api/v1/workflows", "catalog.listWorkflows", "catalog.workflows", { query: ["includeArchived"] }),
  get_workflow: route("GET /api/v1/workflows/:workflow_id", "catalog.getWorkflow", "catalog.workflows"),

  create_project: route("POST /api/v1/projects", "projects.createProject", "admin.projects", { body: "input" }),
  update_project: route("PATCH /api/v1/projects/:project_id", "projects.updateProject", "admin.projects", { body: "input" }),
  delete_project: route("DELETE /api/v1/projects/:project_id", "projects.deleteProject", "admin.projects", { read: "none" }),
  // Without a project; with one, projectRepositoriesRoute.
  list_repositories: route("GET /api/v1/repositories", "projects.listRepositories", "admin.projects"),
  get_repository: route("GET /api/v1/repositories/:repository_id", "projects.getRepository", "admin.projects"),
  update_repository: route("PATCH /api/v1/repositories/:repository_id", "projects.updateRepository", "admin.projects", { body: "input" }),
  create_repository: route("POST /api/v1/projects/:project_id/repositories", "projects.createRepository", "admin.projects", { body: "input" }),
  delete_repository: route("DELETE /api/v1/repositories/:repository_id", "projects.deleteRepository", "admin.projects", { read: "none" }),
  attach_repository_remote: route("POST /api/v1/repositories/:repository_id/attach-remote", "projects.attachRepositoryRemote", "admin.projects", { body: "input" }),
  set_project_default_repository: route("POST /api/v1/projects/:project_id/default-repository", "projects.setProjectDefaultRepository", "admin.projects", { body: ["repositoryId"] }),

  list_pi_models: route("GET /api/v1/models", "settings.listPiModels", "admin.modelCatalog"),
  get_source_control_settings: route("GET /api/v1/settings/source-control", "settings.getSourceControlSettings", "admin.settings"),
  update_source_control_settings: route("PATCH /api/v1/settings/source-control", "settings.updateSourceControlSettings", "admin.settings", { body: ["gitUserNameTemplate", "gitEmailTemplate"] }),
  get_project_source_control_settings: route("GET /api/v1/project-settings/source-control", "settings.getProjectSourceControlSettings", "admin.settings", { query: ["projectSlug"] }),
  update_project_source_control_settings: route("PATCH /api/v1/project-settings/source-control", "settings.updateProjectSourceControlSettings", "admin.settings", { body: ["projectSlug", "gitUserNameTemplate", "gitEmailTemplate"] }),
  get_session_prompt_settings: route("GET /api/v1/project-settings/session-prompt", "settings.getSessionPromptSettings", "admin.settings", { query: ["projectSlug"] }),
  update_session_prompt_settings: route("PATCH /api/v1/project-settings/session-prompt", "settings.updateSessionPromptSettings", "admin.settings", { body: ["projectSlug", "template"] }),
  get_task_automation_settings: route("GET /api/v1/project-settings/task-automation", "settings.getTaskAutomationSettings", "admin.settings", { query: ["projectSlug"] }),
  update_task_automation_settings: route("PATCH /api/v1/project-settings/task-automation", "settings.updateTaskAutomationSettings", "admin.settings", { body: ["projectSlug", "autoDispatchOnBlockerCompletion"] }),
  get_worker_overlay: route("GET /api/v1/project-settings/worker-overlay", "settings.getWorkerOverlay", "admin.settings", { query: ["projectSlug", "workerType", "workerSlug"] }),
  update_worker_overlay: route("PATCH /api/v1/project-settings/worker-overlay", "settings.updateWorkerOverlay", "admin.settings", { body: ["projectSlug", "workerType", "workerSlug", "prompt"] }),
  get_project_secrets: route("GET /api/v1/project-settings/secrets", "settings.getProjectSecrets", "admin.settings", { query: ["projectSlug"] }),
  create_project_secret: route("POST /api/v1/project-settings/secrets", "settings.createProjectSecret", "admin.settings", { body: ["projectSlug", "...input"] }),
  update_project_secret: route("PATCH /api/v1/project-settings/secrets/:secret_key", "settings.updateProjectSecret", "admin.settings", { body: ["projectSlug", "input.description", "input.value"] }),
  delete_project_secret: route("DELETE /api/v1/project-settings/secrets/:secret_key", "settings.deleteProjectSecret", "admin.settings", { query: ["projectSlug"] }),

  validate_agent: route("POST /api/v1/agents/validate", "workers.validateAgent", "admin.workers", { body: "input" }),
  get_agent: route("GET /api/v1/agents/:agent_id", "workers.getAgent", "admin.workers", { query: ["projectId"] }),
  create_agent: route("POST /api/v1/agents", "workers.createAgent", "admin.workers", { body: "input" }),
  update_agent: route("PATCH /api/v1/agents/:agent_id", "workers.updateAgent", "admin.workers", { body: "input" }),
  archive_agent: route("POST /api/v1/agents/:agent_id/archive", "workers.archiveAgent", "admin.workers"),
  list_agent_operations: route("GET /api/v1/agent-operations", "workers.listAgentOperations", "admin.workers", { query: ["includeArchived", "projectId"] }),
  get_agent_operations: route("GET /api/v1/agents/:agent_id/operations", "workers.getAgentOperations", "admin.workers", { query: ["projectId"] }),
  ensure_agent_session: route("POST /api/v1/agents/:agent_id/sessions/ensure", "workers.ensureAgentSession", "admin.workers", { query: ["projectId"] }),
  update_agent_main_session: route("PATCH /api/v1/agents/:agent_id/main-session", "workers.updateAgentMainSession", "admin.workers", { query: ["projectId"], body: ["mainSessionId"] }),
  enqueue_agent_work: route("POST /api/v1/agent-queue", "workers.enqueueAgentWork", "admin.workers", { body: "input" }),
  get_agent_permissions: route("GET /api/v1/agents/:agent_id/permissions", "workers.getAgentPermissions", "admin.workers"),
  get_role_permissions: route("GET /api/v1/roles/:role_id/permissions", "workers.getRolePermissions", "admin.workers"),
  delete_agent_queue_entry: route("DELETE /api/v1/agent-queue/:queue_entry_id", "workers.deleteAgentQueueEntry", "admin.workers"),
  validate_role: route("POST /api/v1/roles/validate", "workers.validateRole", "admin.workers", { body: "input" }),
  get_role: route("GET /api/v1/roles/:role_id", "workers.getRole", "admin.workers"),
  create_role: route("POST /api/v1/roles", "workers.createRole", "admin.workers", { body: "input" }),
  update_role: route("PATCH /api/v1/roles/:role_id", "workers.updateRole", "admin.workers", { body: "input" }),
  archive_role: route("POST /api/v1/roles/:role_id/archive", "workers.archiveRole", "admin.workers"),
  list_role_operations: route("GET /api/v1/role-operations", "workers.listRoleOperations", "admin.workers", { query: ["includeArchived"] }),
  get_role_operations: route("GET /api/v1/roles/:role_id/operations", "workers.getRoleOperations", "admin.workers"),
  enqueue_role_work: route("POST /api/v1/role-queue", "workers.enqueueRoleWork", "admin.workers", { body: "input" }),
  dispatch_role_queue: route("POST /api/v1/roles/:role_id/dispatch", "workers.dispatchRoleQueue", "admin.workers"),
  delete_role_queue_entry: route("DELETE /api/v1/role-queue/:queue_entry_id", "workers.deleteRoleQueueEntry", "admin.workers"),
  reset_role_assignments: route("POST /api/v1/roles/:role_id/reset-assignments", "workers.resetRoleAssignments", "admin.workers"),
  release_role_instance: route("POST /api/v1/role-instances/:instance_id/release", "workers.releaseRoleInstance", "admin.workers", { body: ["outcome", "errorMessage"] }),
  dispose_role_instance: route("POST /api/v1/role-instances/:instance_id/dispose", "workers.disposeRoleInstance", "admin.workers"),

  validate_workflow: route("POST /api/v1/workflows/validate", "workflows.validateWorkflow", "admin.workflows", { body: "input" }),
  create_workflow: route("POST /api/v1/workflows", "workflows.createWorkflow", "admin.workflows", { body: "input" }),
  update_workflow: route("PATCH /api/v1/workflows/:workflow_id", "workflows.updateWorkflow", "admin.workflows", { body: "input" }),
  duplicate_workflow: route("POST /api/v1/workflows/:workflow_id/duplicate", "workflows.duplicateWorkflow", "admin.workflows", { body: ["newName"] }),
  archive_workflow: route("POST /api/v1/workflows/:workflow_id/archive", "workflows.archiveWorkflow", "admin.workflows"),
  get_workflow_delete_impact: route("GET /api/v1/workflows/:workflow_id/delete-impact", "workflows.getWorkflowDeleteImpact", "admin.workflows"),
  delete_workflow: route("DELETE /api/v1/workflows/:workflow_id", "workflows.deleteWorkflow", "admin.workflows", { read: "none" }),
  list_policies: route("GET /api/v1/policies", "policies.listPolicies", "admin.policies"),
  get_policy: route("GET /api/v1/policies/:policy_id", "policies.getPolicy", "admin.policies"),

  list_channels: route("GET /api/v1/channels", "channels.listChannels", "admin.channels"),
  get_channel: route("GET /api/v1/channels/:channel_id", "channels.getChannel", "admin.channels"),
  list_channel_activity: route("GET /api/v1/channels/:channel_id/activity", "channels.listChannelActivity", "admin.channels", { query: ["limit"] }),
  create_channel: route("POST /api/v1/channels", "channels.createChannel", "admin.channels", { body: "input" }),
  update_channel: route("PATCH /api/v1/channels/:channel_id", "channels.updateChannel", "admin.channels", { body: "input" }),
  delete_channel: route("DELETE /api/v1/channels/:channel_id", "channels.deleteChannel", "admin.channels", { read: "none" }),
  validate_telegram_bot: route("POST /api/v1/channels/telegram/validate-bot", "channels.validateTelegramBot", "admin.channels", { body: ["botToken", "apiBaseUrl"] }),
  list_telegram_chat_candidates: route("POST /api/v1/channels/telegram/chat-candidates", "channels.listTelegramChatCandidates", "admin.channels", { body: ["botToken", "apiBaseUrl"] }),

  list_skills: route("GET /api/v1/skills", "skills.listSkills", "skills.read", { query: ["includeArchived"] }),
  get_skill: route("GET /api/v1/skills/:skill_id", "skills.getSkill", "skills.read"),
  get_skills_catalog_diagnostics: route("GET /api/v1/skills/catalog-diagnostics", "skills.getCatalogDiagnostics", "skills.read"),
  create_local_skill: route("POST /api/v1/skills", "skills.createLocalSkill", "skills.create", { body: "input" }),
  update_local_skill: route("PATCH /api/v1/skills/:skill_id", "skills.updateLocalSkill", "skills.update", { body: "input" }),
  archive_local_skill: route("POST /api/v1/skills/:skill_id/archive", "skills.archiveLocalSkill", "skills.archive"),
  unarchive_local_skill: route("POST /api/v1/skills/:skill_id/unarchive", "skills.unarchiveLocalSkill", "skills.archive"),
  delete_local_skill: route("DELETE /api/v1/skills/:skill_id", "skills.deleteLocalSkill", "skills.delete", { read: "none" }),
  refresh_external_skills: route("POST /api/v1/skills/refresh-external", "skills.refreshExternalSkills", "skills.update"),
  get_role_skill_links: route("GET /api/v1/roles/:role_id/skills", "skills.getRoleSkillLinks", "skills.read"),
  get_agent_skill_links: route("GET /api/v1/agents/:agent_id/skills", "skills.getAgentSkillLinks", "skills.read"),
  get_workflow_skill_links: route("GET /api/v1/workflows/:workflow_id/skills", "skills.getWorkflowSkillLinks", "skills.read"),
  set_skill_bindings: route("POST /api/v1/skills/:skill_id/bindings", "skills.setSkillBindings", "skills.assign", { body: "bindings" }),

  list_project_notes: route("GET /api/v1/projects/:project_id/notes", "notes.list", "notes.read"),
  get_project_note: route("POST /api/v1/projects/:project_id/notes/read", "notes.get", "notes.read", { body: ["location"] }),
  update_project_note: route("POST /api/v1/projects/:project_id/notes/write", "notes.update", "notes.write", { body: ["location", "markdown"] }),
  delete_project_note: route("POST /api/v1/projects/:project_id/notes/delete", "notes.delete", "notes.write", { body: ["location"], read: "none" }),
  copy_project_note: route("POST /api/v1/projects/:project_id/notes/copy", "notes.copy", "notes.write", { body: ["source", "destination"] }),
  move_project_note: route("POST /api/v1/projects/:project_id/notes/move", "notes.move", "notes.write", { body: ["source", "destination"] }),
  create_project_notes_directory: route("POST /api/v1/projects/:project_id/notes/directories/create", "notes.createDirectory", "notes.write", { body: ["location"], read: "none" }),
  delete_project_notes_directory: route("POST /api/v1/projects/:project_id/notes/directories/delete", "notes.deleteDirectory", "notes.write", { body: ["location"], read: "none" }),
  copy_project_notes_directory: route("POST /api/v1/projects/:project_id/notes/directories/copy", "notes.copyDirectory", "notes.write", { body: ["source", "destination"], read: "none" }),
  move_project_notes_directory: route("POST /api/v1/projects/:project_id/notes/directories/move", "notes.moveDirectory", "notes.write", { body: ["source", "destination"], read: "none" }),

  list_tasks: route("GET /api/v1/tasks", "tasks.list", "tasks.read", { query: ["projectId", "includeArchived", "tags", "tagMatch", "sortBy", "sortDirection"] }),
  get_task: route("GET /api/v1/tasks/:task_id", "tasks.get", "tasks.read"),
  create_task: route("POST /api/v1/tasks", "tasks.create", "tasks.write", { query: ["projectId"], body: "input" }),
  update_task: route("PATCH /api/v1/tasks/:task_id", "tasks.update", "tasks.write", { body: "input" }),
  delete_task: route("DELETE /api/v1/tasks/:task_id", "tasks.remove", "tasks.write", { read: "none" }),
  list_task_todos: route("GET /api/v1/tasks/:task_id/todos", "tasks.listTodos", "tasks.todos"),
  list_unfinished_task_todos: route("GET /api/v1/tasks/:task_id/todos/unfinished", "tasks.listUnfinishedTodos", "tasks.todos", { query: ["laneId"] }),
  add_task_todo: route("POST /api/v1/tasks/:task_id/todos", "tasks.addTodo", "tasks.todos", { body: "input" }),
  mark_task_todo_finished: route("POST /api/v1/task-todos/:todo_id/finish", "tasks.markTodoFinished", "tasks.todos"),
  mark_task_todo_unfinished: route("POST /api/v1/task-todos/:todo_id/unfinish", "tasks.markTodoUnfinished", "tasks.todos"),
  delete_task_todo: route("DELETE /api/v1/task-todos/:todo_id", "tasks.deleteTodo", "tasks.todos", { read: "none" }),
  list_task_comments: route("GET /api/v1/tasks/:task_id/comments", "tasks.listComments", "tasks.comments"),
  comment_on_task: route("POST /api/v1/tasks/:task_id/comments", "tasks.comment", "tasks.comments", { body: "input" }),
  update_task_comment: route("PATCH /api/v1/task-comments/:comment_id", "tasks.updateComment", "tasks.comments", { body: "input" }),
  delete_task_comment: route("DELETE /api/v1/task-comments/:comment_id", "tasks.deleteComment", "tasks.commentDelete", { read: "none" }),
  get_task_comment_delete_impact: route("GET /api/v1/task-comments/:comment_id/delete-impact", "tasks.commentDeleteImpact", "tasks.commentDeleteImpact"),
  mark_task_comments_read_for_user: route("POST /api/v1/tasks/:task_id/comments/read", "tasks.markCommentsRead", "tasks.comments"),
  search_task_comment_file_mentions: route("GET /api/v1/tasks/:task_id/comment-file-mentions", "tasks.searchCommentFileMentions", "tasks.comments", { query: ["query", "limit"] }),
  list_task_messages: route("GET /api/v1/tasks/:task_id/messages", "tasks.listMessages", "inbox.read"),
  add_task_dependency: route("POST /api/v1/task-dependencies", "tasks.addDependency", "tasks.dependencies", { body: ["blockerTaskId", "blockedTaskId"] }),
  remove_task_dependency: route("DELETE /api/v1/task-dependencies/:dependency_id", "tasks.removeDependency", "tasks.dependencies", { read: "none" }),
  list_task_repositories: route("GET /api/v1/tasks/:task_id/repositories", "tasks.listRepositories", "tasks.fileReferences"),
  list_task_file_references: route("GET /api/v1/tasks/:task_id/file-references", "tasks.listFileReferences", "tasks.fileReferences"),
  add_task_file_reference: route("POST /api/v1/tasks/:task_id/file-references", "tasks.addFileReference", "tasks.fileReferences", { body: "input" }),
  set_default_task_file_reference: route("POST /api/v1/task-file-references/:reference_id/default", "tasks.setDefaultFileReference", "tasks.fileReferences"),
  remove_task_file_reference: route("DELETE /api/v1/task-file-references/:reference_id", "tasks.removeFileReference", "tasks.fileReferences", { read: "none" }),
  get_task_file_content: route("GET /api/v1/task-file-content", "tasks.getFileContent", "tasks.fileContents", { query: ["path"], read: "text" }),
  get_task_pull_request: route("GET /api/v1/tasks/:task_id/pull-request", "tasks.getPullRequest", "tasks.pullRequests"),
  add_task_attachment: route("POST /api/v1/tasks/:task_id/attachments", "tasks.addAttachment", "tasks.attachments", { body: "input" }),
  remove_task_attachment: route("DELETE /api/v1/task-attachments/:attachment_id", "tasks.removeAttachment", "tasks.attachments", { read: "none" }),
  list_task_schedules: route("GET /api/v1/task-schedules", "tasks.listSchedules", "tasks.schedules", { query: ["projectId"] }),
  get_task_schedule: route("GET /api/v1/task-schedules/:schedule_id", "tasks.getSchedule", "tasks.schedules"),
  create_task_schedule: route("POST /api/v1/task-schedules", "tasks.createSchedule", "tasks.schedules", { query: ["projectId"], body: "input" }),
  update_task_schedule: route("PATCH /api/v1/task-schedules/:schedule_id", "tasks.updateSchedule", "tasks.schedules", { body: "input" }),
  delete_task_schedule: route("DELETE /api/v1/task-schedules/:schedule_id", "tasks.deleteSchedule", "tasks.schedules", { read: "none" }),

  dispatch_task_lane: lane("dispatch", "tasks.dispatch", "tasks.write", []),
  complete_lane_as_success: lane("complete/success", "tasks.complete.success", "tasks.write", ["summary", "?notes"]),
  complete_lane_as_failure: lane("complete/failure", "tasks.complete.failure", "tasks.write", ["summary", "?notes", "actuallyFailed"]),
  request_user_intervention: lane("complete/needs-user", "tasks.complete.needs_user", "tasks.write", ["summary", "?notes", "actuallyBlocked"]),
  approve_task_review: lane("approve-review", "tasks.approveReview", "tasks.review", []),
  approve_lane_completion: lane("approve-completion", "tasks.approveCompletion", "tasks.review", []),
  mark_task_needs_work: lane("needs-work", "tasks.markNeedsWork", "tasks.review"),
  resume_task_lane: lane("resume", "tasks.resume"),
  pause_task_lane: lane("pause", "tasks.pause"),
  stop_task_activity: lane("stop-activity", "tasks.stopActivity"),
  reassign_task_to_lane: lane("reassign", "tasks.reassign", "tasks.write", ["laneId", "?notes"]),
  manual_task_whip: lane("manual-whip", "tasks.manualWhip", "tasks.write", []),
  reset_task_runtime: lane("reset-runtime", "tasks.resetRuntime", "tasks.write", []),

  list_inbox_messages: route("GET /api/v1/inbox", "inbox.list", "inbox.read", { query: ["projectId", "includeArchived"] }),
  send_mailbox_message: route("POST /api/v1/inbox/send", "inbox.send", "inbox.write", { body: "input" }),
  mark_mailbox_messages_read: route("POST /api/v1/inbox/read", "inbox.markRead", "inbox.read", { body: "input" }),
  archive_mailbox_messages: route("POST /api/v1/inbox/archive", "inbox.archive", "inbox.archive", { body: "input" }),

  list_sessions: route("GET /api/v1/sessions", "sessions.list", "sessions.read", { query: ["projectId"] }),
  get_session_record: route("GET /api/v1/sessions/:session_id", "sessions.get", "sessions.read"),
  get_session_runtime_details: route("GET /api/v1/sessions/:session_id/runtime", "sessions.getRuntimeDetails", "sessions.read"),
  get_session_stats: route("GET /api/v1/sessions/:session_id/stats", "sessions.getStats", "sessions.read"),
  create_session: route("POST /api/v1/sessions", "sessions.create", "sessions.write", { body: ["title", "projectSlug", "agentId"] }),
  create_contextual_session: route("POST /api/v1/sessions/:session_id/contextual", "sessions.createContextual", "sessions.write", { body: ["projectSlug", "agentId"] }),
  delete_session: route("DELETE /api/v1/sessions/:session_id", "sessions.remove", "sessions.write", { read: "none" }),
  resume_session: route("POST /api/v1/sessions/:session_id/resume", "sessions.resume", "sessions.write"),
  subscribe_session: route("POST /api/v1/sessions/:session_id/subscribe", "sessions.subscribe", "sessions.write"),
  unsubscribe_session: route("POST /api/v1/sessions/:session_id/unsubscribe", "sessions.unsubscribe", "sessions.write"),
  stop_session_runtime: route("POST /api/v1/sessions/:session_id/stop", "sessions.stopRuntime", "sessions.runtimeControls", { body: ["?notes"] }),
  get_session_model_state: route("GET /api/v1/sessions/:session_id/model", "sessions.getModelState", "sessions.modelSelection"),
  set_session_model: route("POST /api/v1/sessions/:session_id/model", "sessions.setModel", "sessions.modelSelection", { body: ["provider", "modelId"] }),
  compact_session: route("POST /api/v1/sessions/:session_id/compact", "sessions.compact", "sessions.runtimeControls", { body: ["customInstructions"] }),
  reload_session: route("POST /api/v1/sessions/:session_id/reload", "sessions.reload", "sessions.runtimeControls"),
  send_session_message: route("POST /api/v1/sessions/:session_id/message", "sessions.sendMessage", "sessions.write", { body: ["message", "runId", "sendMode"] }),

  get_pi_runtime_settings: route("GET /api/v1/harness/runtime-settings", "hostAdmin.harness.getRuntimeSettings", "host.harnessSettings"),
  update_pi_runtime_settings: route("PATCH /api/v1/harness/runtime-settings", "hostAdmin.harness.updateRuntimeSettings", "host.harnessSettings", { body: ["enableBundledSubagents", "enableBundledProcesses", "extraExtensions", "defaultCompactionWindow"] }),
  get_pi_setup_state: route("GET /api/v1/harness/setup-state", "hostAdmin.harness.getSetupState", "host.harnessSettings"),
  get_pi_oauth_flow_state: route("GET /api/v1/harness/oauth-flow", "hostAdmin.harness.getOAuthFlowState", "host.harnessSettings"),
  start_pi_oauth_flow: route("POST /api/v1/harness/oauth/start", "hostAdmin.harness.startOAuthFlow", "host.harnessSettings", { body: ["providerId", "methodId"] }),
  submit_pi_oauth_flow_input: route("POST /api/v1/harness/oauth/input", "hostAdmin.harness.submitOAuthFlowInput", "host.harnessSettings", { body: ["value"] }),
  cancel_pi_oauth_flow: route("POST /api/v1/harness/oauth/cancel", "hostAdmin.harness.cancelOAuthFlow", "host.harnessSettings"),
  dismiss_pi_oauth_flow: route("POST /api/v1/harness/oauth/dismiss", "hostAdmin.harness.dismissOAuthFlow", "host.harnessSettings"),
  get_pi_models_json: route("GET /api/v1/harness/models-json", "hostAdmin.harness.getModelsJson", "host.harnessSettings"),
  save_pi_models_json: route("POST /api/v1/harness/models-json", "hostAdmin.harness.saveModelsJson", "host.harnessSettings", { body: ["content"] }),
  set_pi_provider_api_key: route("POST /api/v1/harness/provider-api-key", "hostAdmin.harness.setProviderApiKey", "host.harnessSettings", { body: ["providerId", "apiKey"] }),
  remove_pi_provider_credential: route("DELETE /api/v1/harness/providers/:provider_id/credential", "hostAdmin.harness.removeProviderCredential", "host.harnessSettings"),
  import_pi_legacy_config: route("POST /api/v1/harness/legacy/import", "hostAdmin.harness.importLegacyConfig", "host.harnessSettings", { body: ["replaceExisting"] }),
  dismiss_pi_legacy_import: route("POST /api/v1/harness/legacy/dismiss", "hostAdmin.harness.dismissLegacyImport", "host.harnessSettings"),
  import_legacy_pi_configuration: route("POST /api/v1/harness/legacy-configuration/import", "hostAdmin.harness.importLegacyConfiguration", "host.harnessSettings", { body: ["importAuth", "importModels"] }),
};

export const projectRepositoriesRoute = route("GET /api/v1/projects/:project_id/repositories", "projects.listRepositories", "admin.projects");

// Operations with no route in the hosted web, and the text they fail with.
export const hostedRefusals: Readonly<Record<string, { operation: string; message: string; capability?: string }>> = {
  get_agent_memory_info: { operation: "workers.getAgentMemoryInfo", message: "Agent memory bootstrap paths are only available in the desktop host." },
  get_pi_executable_diagnostic: { operation: "settings.getPiExecutableDiagnostic", message: "Local Pi executable diagnostics are only available in the desktop host.", capability: "admin.piExecutableDiagnostic" },
  show_task_browser: { operation: "tasks.showBrowser", message: "The task browser is only available in the desktop shell.", capability: "tasks.browser" },
  get_task_browser_state: { operation: "tasks.getBrowserState", message: "The task browser is only available in the desktop shell.", capability: "tasks.browser" },
  navigate_task_browser: { operation: "tasks.navigateBrowser", message: "The task browser is only available in the desktop shell.", capability: "tasks.browser" },
  set_task_browser_inspect_mode: { operation: "tasks.setBrowserInspectMode", message: "The task browser is only available in the desktop shell.", capability: "tasks.browser" },
  reveal_task_browser_dom_anchor: { operation: "tasks.revealBrowserDomAnchor", message: "The task browser is only available in the desktop shell.", capability: "tasks.browser" },
  open_session_file: { operation: "sessions.openFile", message: "Session files can only be opened in the desktop shell." },
  bulk_update_tasks: { operation: "tasks.setStatus", message: "A task's status is set from the board only in the desktop host; open the task to edit it." },
};

const camel = (segment: string) => segment.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

// The path with every ":name" filled from the argument of that name (or the input's), as one encoded segment.
export function fillPath(path: string, args: Record<string, unknown>): string {
  return path.replace(/:([a-z_]+)/g, (_, name: string) => {
    const key = camel(name);
    const input = args.input && typeof args.input === "object" ? (args.input as Record<string, unknown>) : {};
    const value = args[key] ?? input[key];
    if (value === null || value === undefined || value === "") throw new Error(`${key} is required.`);
    return encodeURIComponent(String(value));
  });
}

const blank = (value: unknown) => value === null || value === undefined || (typeof value === "string" && !value.trim());

export function bodyOf(spec: RouteSpec, args: Record<string, unknown>): unknown {
  if (spec.body === undefined) return undefined;
  if (typeof spec.body === "string") return args[spec.body];
  const body: Record<string, unknown> = {};
  for (const entry of spec.body) {
    if (entry.startsWith("...")) {
      Object.assign(body, args[entry.slice(3)] as object);
    } else if (entry.startsWith("?")) {
      const value = args[entry.slice(1)];
      if (!blank(value)) body[entry.slice(1)] = typeof value === "string" ? value.trim() : value;
    } else if (entry.includes(".")) {
      const [outer, inner] = entry.split(".");
      body[inner] = (args[outer] as Record<string, unknown> | undefined)?.[inner] ?? null;
    } else body[entry] = args[entry] ?? null;
  }
  return Object.keys(body).length === 0 ? undefined : body;
}
