// Notes, skills, the inbox and projects of a local binding.
import { normalise, type BindingContext } from "./binding";
import type { TessellarClient } from "./clientShape";
import type { SkillBindingInput, SkillDetail, SkillsCatalogDiagnostics, SkillSummary } from "../skills/skillModel";
import type { InboxMessage, NoteDetail, NoteLocation, NotesTree, ProjectDetail, ProjectInput, ProjectSecretInput, ProjectSecretsState, RepositoryInput, RepositoryRecord, RepositoryRemoteInput } from "./records";
import type { LocalSkillInput } from "./clientShape";
import type { AgentSkillLinks, RoleSkillLinks, WorkflowSkillLinks } from "../data/workerSettings";

export function notesGroup({ source, call }: BindingContext): TessellarClient["notes"] {
  return normalise("notes", source, {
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
  });
}

export function skillsGroup({ source, call }: BindingContext): TessellarClient["skills"] {
  return normalise("skills", source, {
    list: (includeArchived: boolean) => call<SkillSummary[]>("list_skills", { includeArchived }),
    get: (skillId: string) => call<SkillDetail>("get_skill", { skillId }),
    diagnostics: () => call<SkillsCatalogDiagnostics>("get_skills_catalog_diagnostics"),
    createLocal: (input: LocalSkillInput) => call<SkillDetail>("create_local_skill", { input }),
    updateLocal: (skillId: string, input: LocalSkillInput) => call<SkillDetail>("update_local_skill", { skillId, input }),
    archiveLocal: (skillId: string) => call<SkillDetail>("archive_local_skill", { skillId }),
    unarchiveLocal: (skillId: string) => call<SkillDetail>("unarchive_local_skill", { skillId }),
    deleteLocal: async (skillId: string) => {
      await call("delete_local_skill", { skillId });
    },
    refreshExternal: () => call<unknown>("refresh_external_skills"),
    setBindings: (skillId: string, bindings: SkillBindingInput[]) => call<SkillDetail>("set_skill_bindings", { skillId, bindings }),
    getAgentSkillLinks: (agentId: string) => call<AgentSkillLinks>("get_agent_skill_links", { agentId }),
    getRoleSkillLinks: (roleId: string) => call<RoleSkillLinks>("get_role_skill_links", { roleId }),
    getWorkflowSkillLinks: (workflowId: string) => call<WorkflowSkillLinks>("get_workflow_skill_links", { workflowId }),
  });
}

export function inboxGroup({ source, call }: BindingContext): TessellarClient["inbox"] {
  return normalise("inbox", source, {
    list: (projectId: string | null, includeArchived: boolean) =>
      call<InboxMessage[]>("list_inbox_messages", { projectId, includeArchived }),
    send: (input: Record<string, unknown>) => call<unknown>("send_mailbox_message", { input }),
    markRead: (deliveryIds: string[]) => call<InboxMessage[]>("mark_mailbox_messages_read", { input: { deliveryIds } }),
    archive: (deliveryIds: string[]) => call<InboxMessage[]>("archive_mailbox_messages", { input: { deliveryIds } }),
  });
}

export function projectsGroup({ source, call }: BindingContext): TessellarClient["projects"] {
  return normalise("projects", source, {
    createProject: (input: ProjectInput) => call<ProjectDetail>("create_project", { input }),
    updateProject: (projectId: string, input: ProjectInput) =>
      call<ProjectDetail>("update_project", { projectId, input }),
    deleteProject: async (projectId: string) => {
      await call("delete_project", { projectId });
    },
    getRepository: (repositoryId: string) => call<RepositoryRecord>("get_repository", { repositoryId }),
    createRepository: (projectId: string, input: RepositoryInput) =>
      call<RepositoryRecord>("create_repository", { projectId, input }),
    updateRepository: (repositoryId: string, input: RepositoryInput) =>
      call<RepositoryRecord>("update_repository", { repositoryId, input }),
    deleteRepository: async (repositoryId: string) => {
      await call("delete_repository", { repositoryId });
    },
    listRepositories: (projectId?: string | null) => call<RepositoryRecord[]>("list_repositories", { projectId: projectId ?? null }),
    attachRepositoryRemote: (repositoryId: string, input: RepositoryRemoteInput) =>
      call<RepositoryRecord>("attach_repository_remote", { repositoryId, input }),
    setDefaultRepository: (projectId: string, repositoryId: string | null) =>
      call<ProjectDetail>("set_project_default_repository", { projectId, repositoryId }),
    getSecrets: (projectSlug: string) => call<ProjectSecretsState>("get_project_secrets", { projectSlug }),
    createSecret: (projectSlug: string, input: ProjectSecretInput) =>
      call<ProjectSecretsState>("create_project_secret", { projectSlug, input }),
    updateSecret: (projectSlug: string, input: ProjectSecretInput) =>
      call<ProjectSecretsState>("update_project_secret", { projectSlug, input }),
    deleteSecret: (projectSlug: string, secretKey: string) =>
      call<ProjectSecretsState>("delete_project_secret", { projectSlug, secretKey }),
  });
}
