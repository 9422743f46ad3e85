import landed from "./landed-commands.json";

export type Availability = "available" | "unavailable" | "unknown";
export interface CapabilityDescriptor {
  availability: Availability;
  reason?: string;
}
export type HostKind = "desktop" | "remote_api" | "mock";

// Each capability with the desktop command that must exist for it (null: the host itself provides it). Every name
// is checked against the program's own command list (landed-commands.json, itself checked against the table).
export const capabilityCommands = {
  app: { bootstrap: null, errorReporting: "report_client_error" },
  catalog: { projects: "list_projects", agents: "list_agents", roles: "list_roles", workflows: "list_workflows" },
  admin: {
    projects: "create_project",
    settings: "get_task_automation_settings",
    workers: "create_agent",
    workflows: "create_workflow",
    policies: "list_policies",
    channels: "list_channels",
    modelCatalog: "list_pi_models",
    piExecutableDiagnostic: "get_pi_executable_diagnostic",
  },
  skills: {
    read: "list_skills",
    create: "create_local_skill",
    update: "update_local_skill",
    archive: "archive_local_skill",
    delete: "delete_local_skill",
    assign: "set_skill_bindings",
  },
  notes: { read: "list_project_notes", write: "update_project_note" },
  tasks: {
    read: "list_tasks",
    write: "create_task",
    review: "approve_task_review",
    comments: "list_task_comments",
    commentDelete: "delete_task_comment",
    commentDeleteImpact: "get_task_comment_delete_impact",
    todos: "list_task_todos",
    dependencies: "add_task_dependency",
    attachments: "list_task_attachments",
    fileReferences: "list_task_file_references",
    fileContents: "get_task_file_content",
    pullRequests: "get_task_pull_request",
    schedules: "list_task_schedules",
    laneControl: "dispatch_task_lane",
    browser: "show_task_browser",
  },
  inbox: { read: "list_inbox_messages", write: "send_mailbox_message", archive: "archive_mailbox_messages" },
  sessions: {
    read: "list_sessions",
    write: "send_session_message",
    stream: null,
    runtimeControls: "stop_session_runtime",
    modelSelection: "set_session_model",
  },
  host: {
    // On this platform the logs window is a further page of the same shell, opened by the page itself.
    logsWindow: null,
    agentTerminal: "open_agent_session_terminal",
    systemNotifications: "send_system_notification",
    bridgeDiagnostics: "get_bridge_diagnostics",
    runtimeLogs: "get_logs",
    harnessSettings: "get_pi_runtime_settings",
    remoteAccess: "get_remote_access_status",
  },
} as const;

type Groups = typeof capabilityCommands;
export type Capabilities = { [G in keyof Groups]: { [M in keyof Groups[G]]: CapabilityDescriptor } };

export const landedCommands: ReadonlySet<string> = new Set(landed as string[]);

const available: CapabilityDescriptor = { availability: "available" };
const mockSkillsReason = "Managed skills are unavailable in the mock host.";
const desktopOnlyReason = "This capability is only available when the shared interface runs inside the desktop shell.";

// Desktop: everything whose command the shell has. Mock: the mock serves everything but skills and the task browser.
export function buildCapabilities(hostKind: HostKind, commands: ReadonlySet<string> = landedCommands): Capabilities {
  const result: Record<string, Record<string, CapabilityDescriptor>> = {};
  for (const [group, members] of Object.entries(capabilityCommands)) {
    const out: Record<string, CapabilityDescriptor> = {};
    for (const [member, command] of Object.entries(members as Record<string, string | null>)) {
      if (hostKind === "mock") {
        if (group === "skills") out[member] = { availability: "unavailable", reason: mockSkillsReason };
        else if (group === "tasks" && member === "browser") {
          out[member] = { availability: "unavailable", reason: desktopOnlyReason };
        } else out[member] = available;
      } else if (command === null || commands.has(command)) {
        out[member] = available;
      } else {
        out[member] = { availability: "unavailable", reason: `Command ${command} not found` };
      }
    }
    result[group] = out;
  }
  return result as Capabilities;
}

export function isCapabilityAvailable(descriptor: CapabilityDescriptor | null | undefined): boolean {
  return descriptor?.availability === "available";
}
