// The command palette's catalogue and its matching: pure, so the ranking can be tested without a page.
import type { SettingsSectionId } from "../shell/navigation";
import type { PageId } from "../shell/navigation";

export type PaletteAction =
  | { type: "navigate-page"; page: PageId }
  | { type: "navigate-settings"; section: SettingsSectionId }
  | { type: "open-task"; taskId: string; projectId: string | null }
  | { type: "open-session"; sessionId: string }
  | { type: "open-agent"; agentId: string }
  | { type: "open-role"; roleId: string }
  | { type: "open-workflow"; workflowId: string }
  | { type: "switch-project"; projectId: string }
  | { type: "create-task" }
  | { type: "create-session" }
  | { type: "open-logs" }
  | { type: "open-supervisor-chat" }
  | { type: "launch-agent-session"; agentId: string }
  | { type: "launch-agent-session-terminal"; agentId: string };

export interface PaletteEntry {
  id: string;
  title: string;
  subtitle: string;
  group: string;
  keywords: string[];
  action: PaletteAction;
}

export interface PaletteTask { id: string; number?: string | null; title?: string | null; status?: string | null; taskType?: string | null; assigneeId?: string | null; projectId?: string | null }
export interface PaletteSession { id: string; title?: string | null; status?: string | null }
export interface PaletteAgent {
  agent: { id: string; name: string };
  runtimeState?: { status?: string | null; mainSessionId?: string | null; terminalAttached?: boolean | null } | null;
}
export interface PaletteRole { role: { id: string; name: string }; queuedCount?: number; activeInstanceCount?: number }
export interface PaletteWorkflow { id: string; name: string }
export interface PaletteProject { id: string; slug: string; name: string; description?: string | null }
export interface PaletteSection { id: SettingsSectionId; label: string; subtitle: string; keywords: readonly string[] }

export interface PaletteSources {
  tasks: PaletteTask[];
  sessions: PaletteSession[];
  agents: PaletteAgent[];
  roles: PaletteRole[];
  workflows: PaletteWorkflow[];
  projects: PaletteProject[];
}

export interface PaletteHost {
  activeProjectId: string | null;
  hasLogsWindow: boolean;
  hasAgentTerminal: boolean;
  notesReadable: boolean;
  sections: readonly PaletteSection[];
}

const spaced = (status: string | null | undefined) => (status ?? "").replace(/_/g, " ");

export function buildPaletteEntries(sources: PaletteSources, host: PaletteHost): PaletteEntry[] {
  const entries: PaletteEntry[] = [];
  const add = (group: string, id: string, title: string, subtitle: string, keywords: string[], action: PaletteAction) =>
    entries.push({ id, title, subtitle, group, keywords, action });

  add("Actions", "action-create-task", "Create task", "Open the new task flow", ["new task", "create ticket", "task"], { type: "create-task" });
  add("Actions", "action-create-session", "Create session", "Start a new general session", ["new session", "chat"], { type: "create-session" });
  if (host.hasLogsWindow) {
    add("Actions", "action-open-logs", "Open logs window", "Show runtime diagnostics", ["logs", "diagnostics", "debug"], { type: "open-logs" });
  }
  add("Actions", "action-supervisor-chat", "Open supervisor quick chat", "Persistent floating chat with the supervisor", ["supervisor", "quick chat", "assistant"], { type: "open-supervisor-chat" });

  const page = (id: PageId, title: string, subtitle: string, keywords: string[]) =>
    add("Pages", `page-${id}`, title, subtitle, keywords, { type: "navigate-page", page: id });
  page("tasks", "Go to Tasks", "Workflow command center", ["tasks", "board", "workflow", "tickets"]);
  page("agents", "Go to Agents", "Workforce operations", ["agents", "workers", "roles", "runtime"]);
  page("chat", "Go to Chat", "Focused main-session conversation", ["chat", "agents", "conversation", "main session"]);
  page("sessions", "Go to Sessions", "Live execution transcripts", ["sessions", "debug", "transcript"]);
  if (host.notesReadable) page("notes", "Go to Notes", "Project and repository markdown notes", ["notes", "docs", "markdown", "documentation"]);
  for (const section of host.sections) {
    add("Pages", `settings-${section.id.replace(/_/g, "-")}`, `Open Settings → ${section.label}`, section.subtitle, ["settings", ...section.keywords], {
      type: "navigate-settings",
      section: section.id,
    });
  }

  for (const task of sources.tasks) {
    const number = task.number ?? "";
    add("Tasks", `task-${task.id}`, `${number} · ${task.title ?? ""}`, `Task · ${spaced(task.status)}`,
      [number, task.title ?? "", task.status ?? "", task.taskType ?? "", task.assigneeId ?? ""].filter(Boolean),
      { type: "open-task", taskId: task.id, projectId: task.projectId ?? null });
  }
  for (const session of sources.sessions) {
    const title = session.title || "Untitled session";
    add("Sessions", `session-${session.id}`, title, `Session · ${session.status ?? ""}`,
      [title, session.status ?? "", session.id].filter(Boolean), { type: "open-session", sessionId: session.id });
  }
  for (const { agent, runtimeState } of sources.agents) {
    add("Agents", `agent-open-${agent.id}`, agent.name, `Agent · ${runtimeState?.status ?? "idle"}`, [agent.name], { type: "open-agent", agentId: agent.id });
    add("Actions", `agent-launch-${agent.id}`, `Launch ${agent.name} session`,
      runtimeState?.mainSessionId ? "Reopen the persistent agent session" : "Start the persistent agent session",
      [agent.name, "launch", "session"], { type: "launch-agent-session", agentId: agent.id });
    if (host.hasAgentTerminal) {
      add("Actions", `agent-terminal-${agent.id}`, `Open ${agent.name} in terminal`,
        runtimeState?.terminalAttached ? "Terminal window already attached" : "Open the idle persistent agent session in an embedded terminal window",
        [agent.name, "terminal"], { type: "launch-agent-session-terminal", agentId: agent.id });
    }
  }
  for (const item of sources.roles) {
    add("Roles", `role-${item.role.id}`, item.role.name, `Role · ${item.queuedCount ?? 0} queued · ${item.activeInstanceCount ?? 0} active`,
      [item.role.name], { type: "open-role", roleId: item.role.id });
  }
  for (const workflow of sources.workflows) {
    add("Workflows", `workflow-${workflow.id}`, workflow.name, "Workflow", [workflow.name], { type: "open-workflow", workflowId: workflow.id });
  }
  for (const project of sources.projects) {
    if (project.id === host.activeProjectId) continue;
    add("Projects", `project-switch-${project.id}`, `Switch to project ${project.name}`,
      project.description ? `Project · ${project.slug} · ${project.description}` : `Project · ${project.slug}`,
      [project.name, project.slug], { type: "switch-project", projectId: project.id });
  }
  return entries;
}

// One text's score for a lower-cased, trimmed query; null when it does not match at all.
export function scoreText(query: string, raw: string): number | null {
  const text = raw.toLowerCase();
  if (!query || !text) return 0;
  if (text === query) return 200;
  if (text.startsWith(query)) return 140 - Math.min(20, text.length - query.length);
  const afterSpace = text.indexOf(` ${query}`);
  if (afterSpace >= 0) return 110 - Math.min(30, afterSpace + 1);
  const at = text.indexOf(query);
  if (at >= 0) return 90 - Math.min(40, at);
  let first = -1;
  let last = -1;
  let from = 0;
  for (const ch of query) {
    const found = text.indexOf(ch, from);
    if (found < 0) return null;
    if (first < 0) first = found;
    last = found;
    from = found + 1;
  }
  // Scattered letters rank below any text that holds the query whole (50 and up), so that a command matching a few
  // letters never comes before a task whose title has the words typed.
  return 10 + Math.floor(((Math.max(0, 50 - (last - first)) + Math.max(0, 25 - first)) * 39) / 75);
}

export function scoreEntry(query: string, entry: PaletteEntry): number | null {
  let best: number | null = null;
  for (const text of [entry.title, ...entry.keywords]) {
    const score = scoreText(query, text);
    if (score !== null && (best === null || score > best)) best = score;
  }
  return best;
}

export const paletteLimit = 18;

export function rankPaletteEntries(rawQuery: string, entries: PaletteEntry[]): PaletteEntry[] {
  const query = rawQuery.trim().toLowerCase();
  if (!query) return entries.slice(0, paletteLimit);
  return entries
    .map((entry) => ({ entry, score: scoreEntry(query, entry) }))
    .filter((item): item is { entry: PaletteEntry; score: number } => item.score !== null)
    .sort((a, b) => b.score - a.score || a.entry.title.localeCompare(b.entry.title))
    .slice(0, paletteLimit)
    .map((item) => item.entry);
}
