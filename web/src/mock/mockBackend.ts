// The back end of a plain browser page: the same command names as the desktop, kept in local storage, starting
// from the starter workspace. It serves development and demonstration; nothing reaches a real back end. Every
// command the client facade sends has its row in the one table `handlers` (mockBackend.test.ts walks the facade
// against it); the few the browser cannot serve answer with the reason.
import type { LogQuery } from "../client/clientShape";
import { starterProjectSeed } from "./starterWorkspace";
import { normalizeTaskPrefix, suggestTaskPrefix, validateTaskPrefix } from "../data/taskPrefix";
import type { LogViewerSource, ProjectDetail } from "../client/records";
import type { PiSetupState } from "../harness/harnessRecords";
import { queryRuntimeLog, runtimeSource } from "../client/runtimeLog";
import { raiseWindowEvent } from "../data/desktop";
import { catalogHandlers, type MockStore } from "./mockCatalog";
import { harnessHandlers } from "./mockHarness";
import { noteHandlers } from "./mockNotes";
import { projectHandlers } from "./mockProjects";
import { settingsHandlers } from "./mockSettings";
import { taskHandlers } from "./mockTasks";
import { sessionHandlers, terminalHandlers } from "./mockSessions";
import { mockKeys, now, type Handler } from "./mockShared";
import { workerHandlers } from "./mockWorkers";

type MockProject = ProjectDetail;

interface MockLog {
  id: string;
  level: string;
  target: string;
  message: string;
  timestamp: string;
}

interface SessionDiagnostic {
  id: string;
  level: string;
  category: string;
  message: string;
  sessionId: string;
  details: Record<string, unknown>;
  timestamp: string;
}

const maxLogs = 200;
const levels = new Set(["debug", "info", "warn", "error"]);
const skillsUnavailable = "Managed skills are unavailable in the mock host.";
const skillCommands = [
  "list_skills", "get_skill", "get_skills_catalog_diagnostics", "create_local_skill", "update_local_skill", "archive_local_skill", "unarchive_local_skill",
  "delete_local_skill", "refresh_external_skills", "set_skill_bindings", "get_role_skill_links", "get_agent_skill_links", "get_workflow_skill_links",
];
const dispatchBlockedText = "No Pi models are configured yet. Open Settings → Harness to connect a provider or import an existing Pi setup.";

const sessionDiagnosticsSource: LogViewerSource = {
  id: "session-diagnostics", kind: "session_diagnostic", label: "Session diagnostics", description: "Diagnostic events of the sessions of this browser store.",
  path: null, updatedAt: null, supportsClear: false, supportsOpenFile: false, supportsOpenDirectory: false, availability: "available", unavailableReason: null,
};

export const starterProject: Omit<MockProject, "createdAt" | "updatedAt"> = { ...starterProjectSeed, defaultRepositoryId: null, repositories: [] };

export function mockId(prefix: string): string {
  return `${prefix}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}-${Date.now().toString(36)}`;
}

function load<T>(storage: Storage, key: string, fallback: () => T): T {
  try {
    const raw = storage.getItem(key);
    if (raw !== null) return JSON.parse(raw) as T;
  } catch {
    // An unreadable value falls back to the default.
  }
  return fallback();
}

function slugify(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export class MockBackend {
  constructor(
    private readonly storage: Storage,
    private readonly events: EventTarget | null = typeof window !== "undefined" ? window : null,
  ) {}

  // An invalid or duplicate stored prefix is replaced by one proposed from the name, and stored.
  private projects(): MockProject[] {
    const stored = load(this.storage, mockKeys.projects, () => {
      const at = now();
      const seeded = [{ ...starterProject, createdAt: at, updatedAt: at }];
      this.storage.setItem(mockKeys.projects, JSON.stringify(seeded));
      return seeded;
    });
    const taken: string[] = [];
    let mended = false;
    const projects = stored.map((project) => {
      const prefix = normalizeTaskPrefix(String(project.taskPrefix ?? ""));
      if (!validateTaskPrefix(prefix) && !taken.includes(prefix)) {
        taken.push(prefix);
        return prefix === project.taskPrefix ? project : ((mended = true), { ...project, taskPrefix: prefix });
      }
      const others = [...taken, ...stored.slice(stored.indexOf(project) + 1).map((p) => normalizeTaskPrefix(String(p.taskPrefix ?? "")))];
      const repaired = suggestTaskPrefix(project.id === starterProject.id ? "Tessellar" : project.name, others);
      taken.push(repaired);
      mended = true;
      return { ...project, taskPrefix: repaired };
    });
    if (mended) this.saveProjects(projects);
    return projects;
  }

  private saveProjects(projects: MockProject[]): void {
    this.storage.setItem(mockKeys.projects, JSON.stringify(projects));
  }

  // Newest first; a stored level the viewer does not know reads as debug for RPC events, else as info.
  private logs(): MockLog[] {
    const entries = load<MockLog[]>(this.storage, mockKeys.logs, () => [
      { id: mockId("log"), level: "info", target: "session.mock", message: "Using the browser-backed session fallback until the desktop back end runs.", timestamp: now() },
      { id: mockId("log"), level: "info", target: "app.bootstrap", message: "Frontend scaffold initialized", timestamp: now() },
    ]);
    let mended = false;
    const read = entries.map((e) => {
      if (levels.has(e.level)) return e;
      mended = true;
      return { ...e, level: e.target === "sessions.rpc.event" ? "debug" : "info" };
    });
    if (mended) this.storage.setItem(mockKeys.logs, JSON.stringify(read));
    return read;
  }

  log(level: string, target: string, message: string): void {
    const entry = { id: mockId("log"), level, target, message, timestamp: now() };
    this.storage.setItem(mockKeys.logs, JSON.stringify([entry, ...this.logs()].slice(0, maxLogs)));
  }

  private emit(name: string, detail: unknown): void {
    if (this.events) raiseWindowEvent(name, detail, this.events);
  }

  private validateProject(input: Record<string, unknown>, exceptId: string | null): { name: string; prefix: string } {
    const name = String(input.name ?? "").trim();
    const prefix = normalizeTaskPrefix(String(input.taskPrefix ?? ""));
    if (!name) throw "Project name is required.";
    const invalid = validateTaskPrefix(prefix);
    if (invalid) throw invalid;
    if (this.projects().some((p) => p.id !== exceptId && p.taskPrefix === prefix)) {
      throw `Task prefix ${prefix} is already used by another project.`;
    }
    return { name, prefix };
  }

  private readonly store: MockStore = {
    read: (key, fallback) => load(this.storage, key, fallback),
    write: (key, value) => this.storage.setItem(key, JSON.stringify(value)),
    id: mockId,
  };

  private sessionDiagnostics(): SessionDiagnostic[] {
    return this.store.read<SessionDiagnostic[]>(mockKeys.sessionDiagnostics, () => [
      { id: "session-diagnostic-1", level: "error", category: "session.rpc.error", message: "Mock session failed to resolve a project working directory.", sessionId: "session-1", details: { cwd: null, reason: "missing_project_root" }, timestamp: now() },
      { id: "session-diagnostic-2", level: "warn", category: "session.context.degraded", message: "Mock session continued with a reduced context snapshot.", sessionId: "session-2", details: { mode: "fallback", filesSkipped: 3 }, timestamp: now() },
    ]);
  }

  private bridgeDiagnostics() {
    return this.store.read(mockKeys.bridgeDiagnostics, () => ({
      instance: { instanceId: "bridge-instance-browser", url: "http://127.0.0.1:0", ownerPid: 0, startedAt: now(), heartbeatAt: now(), metadataPath: null, activeClientCount: 0, inFlightRequestCount: 0 },
      clients: [], recentRequests: [], recentCleanupEvents: [],
    }));
  }

  private appInfo() {
    const setup = this.handlers.get_pi_setup_state({}) as PiSetupState;
    const blocked = setup.status !== "ready";
    return {
      appName: "Tessellar", environment: "browser", backendStatus: "mock", versionDisplay: "0.1.0-mock0000",
      dispatchBlocked: blocked, dispatchBlockedReason: blocked ? dispatchBlockedText : null, piRuntimeDiagnostics: this.handlers.get_pi_runtime_diagnostics({}),
    };
  }

  // Every command of the mock, one row each.
  readonly handlers: Record<string, Handler> = {
    ...catalogHandlers(this.store, (target, text) => this.log("info", target, text), (name, detail) => this.emit(name, detail)),
    ...harnessHandlers(this.store, (name, detail) => this.emit(name, detail)),
    ...projectHandlers(this.store, { all: () => this.projects(), save: (projects) => this.saveProjects(projects) }),
    ...settingsHandlers(this.store),
    ...noteHandlers(this.store, () => this.projects()),
    ...terminalHandlers(),
    ...sessionHandlers(this.store, (name, detail) => this.emit(name, detail)),
    ...workerHandlers(this.store, (name, detail) => this.emit(name, detail), (target, text) => this.log("info", target, text)),
    ...taskHandlers(
      this.store,
      (target, text) => this.log("info", target, text),
      (taskIds, reason) => this.emit("tessellar:task-change", { taskIds, reason }),
      (name, detail) => this.emit(name, detail),
    ),
    ...Object.fromEntries(skillCommands.map((name) => [name, () => {
      throw skillsUnavailable;
    }])),
    get_app_info: () => this.appInfo(),
    list_projects: () => [...this.projects()].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)),
    get_project: ({ projectId }) => {
      const found = this.projects().find((p) => p.id === projectId);
      if (!found) throw `Project ${String(projectId)} was not found`;
      return found;
    },
    // A new project goes first and becomes the active one.
    create_project: ({ input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const { name, prefix } = this.validateProject(fields, null);
      const projects = this.projects();
      let slug = slugify(name) || "project";
      for (let n = 2; projects.some((p) => p.slug === slug); n += 1) slug = `${slugify(name) || "project"}-${n}`;
      const at = now();
      const project: MockProject = {
        id: mockId("project"), slug, name, description: (fields.description as string | null | undefined)?.trim() || null, taskPrefix: prefix,
        defaultRepositoryId: null, repositories: [], createdAt: at, updatedAt: at,
      };
      this.saveProjects([project, ...projects]);
      this.storage.setItem("tessellar.mock.active-project-id", project.id);
      this.log("info", "project.created", `Created project ${project.slug}`);
      return project;
    },
    update_project: ({ projectId, input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const projects = this.projects();
      const index = projects.findIndex((p) => p.id === projectId);
      if (index < 0) throw `Project ${String(projectId)} was not found`;
      const { name, prefix } = this.validateProject(fields, projects[index].id);
      const updated = { ...projects[index], name, taskPrefix: prefix, description: (fields.description as string | null | undefined)?.trim() || null, updatedAt: now() };
      projects[index] = updated;
      this.saveProjects(projects);
      return updated;
    },
    // The project goes with everything of it.
    delete_project: ({ projectId }) => {
      const projects = this.projects();
      if (!projects.some((p) => p.id === projectId)) throw `Project ${String(projectId)} was not found`;
      const left = projects.filter((p) => p.id !== projectId);
      this.saveProjects(left);
      const keep = <T extends Record<string, unknown>>(key: string, stays: (row: T) => boolean) => this.store.write(key, this.store.read<T[]>(key, () => []).filter(stays));
      const taskIds = new Set(this.store.read<{ id: string; projectId: string }[]>(mockKeys.tasks, () => []).filter((t) => t.projectId === projectId).map((t) => t.id));
      keep<{ projectId: string }>(mockKeys.tasks, (t) => t.projectId !== projectId);
      keep<{ blockerTaskId: string; blockedTaskId: string }>(mockKeys.dependencies, (d) => !taskIds.has(d.blockerTaskId) && !taskIds.has(d.blockedTaskId));
      keep<{ taskId: string }>(mockKeys.userReceipts, (r) => !taskIds.has(r.taskId));
      keep<{ projectId: string }>(mockKeys.schedules, (s) => s.projectId !== projectId);
      keep<{ projectId: string | null; entityId: string }>(mockKeys.domainEvents, (e) => e.projectId !== projectId && !taskIds.has(e.entityId));
      keep<{ projectId: string | null; sourceTaskId: string | null }>(mockKeys.agentQueue, (e) => e.projectId !== projectId && !taskIds.has(e.sourceTaskId ?? ""));
      keep<{ projectId: string | null }>(mockKeys.agentRuntimes, (r) => r.projectId !== projectId);
      keep<{ projectId: string }>(mockKeys.sessions, (s) => s.projectId !== projectId);
      if (this.storage.getItem("tessellar.mock.active-project-id") === projectId) {
        if (left[0]) this.storage.setItem("tessellar.mock.active-project-id", left[0].id);
        else this.storage.removeItem("tessellar.mock.active-project-id");
      }
      return null;
    },
    get_task_automation_settings: ({ projectSlug }) => {
      const all = load<Record<string, { autoDispatchOnBlockerCompletion?: boolean; updatedAt?: string | null }>>(this.storage, mockKeys.projectSettings, () => ({}));
      const slug = (projectSlug as string | null) || "tessellar";
      const stored = all[slug] ?? {};
      return { projectSlug: slug, autoDispatchOnBlockerCompletion: stored.autoDispatchOnBlockerCompletion ?? true, updatedAt: stored.updatedAt ?? null };
    },
    update_task_automation_settings: ({ projectSlug, autoDispatchOnBlockerCompletion }) => {
      const all = load<Record<string, unknown>>(this.storage, mockKeys.projectSettings, () => ({}));
      const slug = (projectSlug as string | null) || "tessellar";
      const value = { autoDispatchOnBlockerCompletion: Boolean(autoDispatchOnBlockerCompletion), updatedAt: now() };
      this.storage.setItem(mockKeys.projectSettings, JSON.stringify({ ...all, [slug]: value }));
      return { projectSlug: slug, ...value };
    },
    get_logs: () => this.logs(),
    clear_logs: () => {
      this.storage.setItem(mockKeys.logs, "[]");
      return null;
    },
    list_log_viewer_sources: () => [runtimeSource, sessionDiagnosticsSource],
    query_log_viewer_entries: (args) => {
      const query = args as unknown as LogQuery;
      if (query.sourceId === "runtime") return queryRuntimeLog(this.logs(), query);
      if (query.sourceId !== sessionDiagnosticsSource.id) throw `Unknown log viewer source ${String(query.sourceId)}`;
      const entries = this.sessionDiagnostics().map((d) => ({ id: d.id, level: d.level, target: d.category, message: d.message, timestamp: d.timestamp }));
      const page = queryRuntimeLog(entries, query);
      const byId = new Map(this.sessionDiagnostics().map((d) => [d.id, d]));
      return {
        ...page, source: sessionDiagnosticsSource,
        entries: page.entries.map((e) => ({
          ...e, sourceId: sessionDiagnosticsSource.id, sourceKind: "session_diagnostic", sessionId: byId.get(e.id)?.sessionId ?? null,
          detailsPreview: JSON.stringify(byId.get(e.id)?.details ?? {}), detailsText: JSON.stringify(byId.get(e.id)?.details ?? {}, null, 2),
        })),
      };
    },
    open_log_viewer_source_path: ({ sourceId }) => {
      if (sourceId !== "runtime" && sourceId !== sessionDiagnosticsSource.id) throw `Unknown log viewer source ${String(sourceId)}`;
      throw `No path is available for ${String(sourceId)}`;
    },
    export_logs_bundle: () => {
      throw "Log bundle export is only available in the desktop app.";
    },
    report_client_error: ({ target, message }) => {
      this.log("error", String(target), String(message));
      return null;
    },
    get_bridge_diagnostics: () => this.bridgeDiagnostics(),
    // The browser's one bridge instance is never stale: a cleanup finds nothing to end.
    cleanup_stale_bridge_instances: () => [],
  };

  // The names of every command the mock answers.
  commands(): ReadonlySet<string> {
    return new Set(Object.keys(this.handlers));
  }

  // Answers like the desktop shell: the body's value, or a rejection with its text.
  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const handler = Object.hasOwn(this.handlers, command) ? this.handlers[command] : undefined;
    if (!handler) throw `Command ${command} not found`;
    const result = handler(args);
    if (command.startsWith("create_") || command.startsWith("update_") || command.startsWith("delete_")) {
      if (command.endsWith("_project") || command.endsWith("_repository")) this.emit("tessellar:projects-changed", {});
    }
    if (command === "attach_repository_remote" || command === "set_project_default_repository") this.emit("tessellar:projects-changed", {});
    return result;
  }
}
