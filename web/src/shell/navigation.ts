// The shell's navigation state, mirrored in the address bar so that a reload or a shared address opens the same view.
export const pages = [
  { id: "tasks", label: "Tasks" },
  { id: "inbox", label: "Inbox" },
  { id: "agents", label: "Agents" },
  { id: "chat", label: "Chat" },
  { id: "sessions", label: "Sessions" },
  { id: "notes", label: "Notes" },
  { id: "settings", label: "Settings" },
] as const;
export type PageId = (typeof pages)[number]["id"];

export const settingsSections = [
  { id: "projects", label: "Projects", subtitle: "Project and repository management", keywords: ["projects", "repositories"] },
  { id: "agents", label: "Agents", subtitle: "Persistent agent definitions", keywords: ["agents", "definitions"] },
  { id: "roles", label: "Roles", subtitle: "Role definitions", keywords: ["roles"] },
  { id: "workflows", label: "Workflows", subtitle: "Workflow definitions", keywords: ["workflows", "lanes"] },
  { id: "skills", label: "Skills", subtitle: "Managed local and external skills catalog", keywords: ["skills", "catalog", "managed skills", "skill editor"] },
  { id: "channels", label: "Channels", subtitle: "Channel integrations and delivery configuration", keywords: ["channels", "integrations", "delivery", "telegram"] },
  { id: "remote", label: "Remote", subtitle: "Remote access and hosted connection settings", keywords: ["remote", "hosted", "connection", "access"] },
  { id: "source_control", label: "Source Control", subtitle: "Global git identity defaults and previews", keywords: ["source control", "git", "identity", "commits"] },
  { id: "prompting", label: "Prompting", subtitle: "Project prompt templates and prompt tokens", keywords: ["prompting", "prompt", "template", "worker context"] },
  { id: "harness", label: "Harness", subtitle: "Harness auth, model, runtime, and legacy import setup", keywords: ["harness", "pi", "models", "auth", "providers", "runtime", "extensions", "compaction"] },
  { id: "general", label: "General", subtitle: "Appearance, diagnostics, notifications, and runtime logs", keywords: ["general", "appearance", "theme", "notifications", "bridge", "diagnostics", "logs"] },
] as const;
export type SettingsSectionId = (typeof settingsSections)[number]["id"];

export interface NavigationState {
  page: PageId;
  projectId: string | null;
  settingsTab: SettingsSectionId | null;
  selectedTaskId: string | null;
  selectedSessionId: string | null;
}

const pageIds = new Set<string>(pages.map((p) => p.id));
const sectionIds = new Set<string>(settingsSections.map((s) => s.id));

export interface ParseOptions {
  notesReadable: boolean;
  storedProjectId: string | null;
  // The page shown last, which an address without one (the window after a restart) opens again.
  storedPage?: string | null;
}

export const lastPageKey = "tessellar.navigation.last-page";

export function readLastPage(): string | null {
  try {
    return window.localStorage.getItem(lastPageKey);
  } catch {
    return null;
  }
}

export function parseNavigation(search: string, options: ParseOptions): NavigationState {
  const params = new URLSearchParams(search);
  const value = (name: string) => params.get(name)?.trim() || null;
  const selectedTaskId = value("selectedTaskId");
  const asked = value("page");
  const stored = options.storedPage && pageIds.has(options.storedPage) ? (options.storedPage as PageId) : null;
  let page: PageId = asked && pageIds.has(asked) ? (asked as PageId) : selectedTaskId ? "tasks" : stored ?? "sessions";
  if (page === "notes" && !options.notesReadable) page = "tasks";
  const tab = value("settingsTab");
  return {
    page,
    projectId: value("projectId") ?? options.storedProjectId,
    settingsTab: tab && sectionIds.has(tab) ? (tab as SettingsSectionId) : null,
    selectedTaskId,
    selectedSessionId: value("selectedSessionId"),
  };
}

// The query for a state: page and project always, the rest only on the page it belongs to. Other parameters the
// shell itself reads (the window label) are kept.
export function navigationSearch(state: NavigationState, current: string): string {
  const params = new URLSearchParams(current);
  for (const name of ["page", "projectId", "settingsTab", "selectedTaskId", "selectedSessionId"]) params.delete(name);
  params.set("page", state.page);
  if (state.projectId) params.set("projectId", state.projectId);
  if (state.page === "settings" && state.settingsTab) params.set("settingsTab", state.settingsTab);
  if (state.page === "tasks" && state.selectedTaskId) params.set("selectedTaskId", state.selectedTaskId);
  if (state.page === "sessions" && state.selectedSessionId) params.set("selectedSessionId", state.selectedSessionId);
  const text = params.toString();
  return text ? `?${text}` : "";
}

// Sorted by label with General last; sections whose host facility is missing are hidden.
export function visibleSettingsSections(hidden: ReadonlySet<SettingsSectionId>) {
  return settingsSections
    .filter((s) => !hidden.has(s.id))
    .sort((a, b) => (a.id === "general" ? 1 : b.id === "general" ? -1 : a.label.localeCompare(b.label)));
}


// A request to show one record on its page; the token makes a second request for the same record count. A
// `repositories` request shows a project's repositories (an empty id: the active project's), a `harness` request
// the Harness section's tab of that id.
export interface OpenRequest {
  kind: "role" | "workflow" | "agent" | "repositories" | "harness";
  id: string;
  token: number;
}

// A page asking the shell to show another page (the Sessions page with a session, Settings → Harness, …).
export interface NavigationRequest {
  page: PageId;
  settingsTab?: SettingsSectionId;
  selectedSessionId?: string | null;
  chatAgentId?: string | null;
  // A worker to select on the Workforce page.
  worker?: WorkerRef;
  // A record to show on the settings section asked for.
  open?: Omit<OpenRequest, "token">;
}

export interface WorkerRef {
  type: "agent" | "role";
  id: string;
}
export const navigationRequestEvent = "tessellar:navigate";
export function requestNavigation(request: NavigationRequest): void {
  window.dispatchEvent(new CustomEvent(navigationRequestEvent, { detail: request }));
}

export const openHarness = (tab: "runtime" | "setup" | "models") => requestNavigation({ page: "settings", settingsTab: "harness", open: { kind: "harness", id: tab } });
// What a session's set-up notice leads to: where providers are signed in.
export const openPiSettings = () => openHarness("setup");
