// The back end of a plain browser page: the same command names as the desktop, kept in local storage, starting
// from the starter workspace. It serves development and demonstration; nothing reaches a real back end.
import type { LogQuery } from "../client/clientShape";
import { starterProjectSeed } from "./starterWorkspace";
import { normalizeTaskPrefix, validateTaskPrefix } from "../data/taskPrefix";
import type { ProjectDetail } from "../client/records";
import { queryRuntimeLog, runtimeSource } from "../client/runtimeLog";
import { raiseWindowEvent } from "../data/desktop";
import { catalogHandlers, type MockStore } from "./mockCatalog";
import { harnessHandlers } from "./mockHarness";
import { projectHandlers } from "./mockProjects";
import { settingsHandlers } from "./mockSettings";
import { taskHandlers } from "./mockTasks";
import { sessionHandlers, terminalHandlers } from "./mockSessions";

type MockProject = ProjectDetail;

interface MockLog {
  id: string;
  level: string;
  target: string;
  message: string;
  timestamp: string;
}

const keys = {
  projects: "tessellar.mock.projects",
  logs: "tessellar.mock.logs",
  settings: "tessellar.mock.project-settings",
};
const maxLogs = 200;
const desktopOnly = "Log files and bundles are only available in the desktop host.";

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

type Handler = (args: Record<string, unknown>) => unknown;

export class MockBackend {
  constructor(
    private readonly storage: Storage,
    private readonly events: EventTarget | null = typeof window !== "undefined" ? window : null,
  ) {}

  private projects(): MockProject[] {
    return load(this.storage, keys.projects, () => {
      const now = new Date().toISOString();
      return [{ ...starterProject, createdAt: now, updatedAt: now }];
    });
  }

  private saveProjects(projects: MockProject[]): void {
    this.storage.setItem(keys.projects, JSON.stringify(projects));
  }

  private logs(): MockLog[] {
    return load<MockLog[]>(this.storage, keys.logs, () => []);
  }

  log(level: string, target: string, message: string): void {
    const entry = { id: mockId("log"), level, target, message, timestamp: new Date().toISOString() };
    this.storage.setItem(keys.logs, JSON.stringify([entry, ...this.logs()].slice(0, maxLogs)));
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

  private readonly handlers: Record<string, Handler> = {
    ...catalogHandlers(
      this.store,
      (target, text) => this.log("info", target, text),
    ),
    ...harnessHandlers(this.store),
    ...projectHandlers(this.store, { all: () => this.projects(), save: (projects) => this.saveProjects(projects) }),
    ...settingsHandlers(this.store),
    ...terminalHandlers(),
    ...sessionHandlers(this.store, (name, detail) => this.events && raiseWindowEvent(name, detail, this.events)),
    ...taskHandlers(
      this.store,
      (target, text) => this.log("info", target, text),
      (taskIds, reason) => this.events && raiseWindowEvent("tessellar:task-change", { taskIds, reason }, this.events),
    ),
    get_app_info: () => ({ name: "Tessellar", version: "0.1.0", mode: "mock" }),
    list_projects: () => [...this.projects()].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)),
    get_project: ({ projectId }) => {
      const found = this.projects().find((p) => p.id === projectId);
      if (!found) throw `Project ${String(projectId)} not found`;
      return found;
    },
    create_project: ({ input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const { name, prefix } = this.validateProject(fields, null);
      const projects = this.projects();
      let slug = slugify(name) || "project";
      for (let n = 2; projects.some((p) => p.slug === slug); n += 1) slug = `${slugify(name) || "project"}-${n}`;
      const now = new Date().toISOString();
      const project: MockProject = {
        id: mockId("project"),
        slug,
        name,
        description: (fields.description as string | null | undefined)?.trim() || null,
        taskPrefix: prefix,
        defaultRepositoryId: null,
        repositories: [],
        createdAt: now,
        updatedAt: now,
      };
      this.saveProjects([...projects, project]);
      this.log("info", "project.created", `Created project ${project.slug}`);
      return project;
    },
    update_project: ({ projectId, input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const projects = this.projects();
      const index = projects.findIndex((p) => p.id === projectId);
      if (index < 0) throw `Project ${String(projectId)} not found`;
      const { name, prefix } = this.validateProject(fields, projects[index].id);
      const updated = {
        ...projects[index],
        name,
        taskPrefix: prefix,
        description: (fields.description as string | null | undefined)?.trim() || null,
        updatedAt: new Date().toISOString(),
      };
      projects[index] = updated;
      this.saveProjects(projects);
      return updated;
    },
    delete_project: ({ projectId }) => {
      const projects = this.projects();
      if (!projects.some((p) => p.id === projectId)) throw `Project ${String(projectId)} not found`;
      this.saveProjects(projects.filter((p) => p.id !== projectId));
      return null;
    },
    get_task_automation_settings: ({ projectSlug }) => {
      const all = load<Record<string, { autoDispatchOnBlockerCompletion?: boolean; updatedAt?: string | null }>>(
        this.storage,
        keys.settings,
        () => ({}),
      );
      const slug = (projectSlug as string | null) || "tessellar";
      const stored = all[slug] ?? {};
      return {
        projectSlug: slug,
        autoDispatchOnBlockerCompletion: stored.autoDispatchOnBlockerCompletion ?? false,
        updatedAt: stored.updatedAt ?? null,
      };
    },
    update_task_automation_settings: ({ projectSlug, autoDispatchOnBlockerCompletion }) => {
      const all = load<Record<string, unknown>>(this.storage, keys.settings, () => ({}));
      const slug = (projectSlug as string | null) || "tessellar";
      const value = { autoDispatchOnBlockerCompletion: Boolean(autoDispatchOnBlockerCompletion), updatedAt: new Date().toISOString() };
      this.storage.setItem(keys.settings, JSON.stringify({ ...all, [slug]: value }));
      return { projectSlug: slug, ...value };
    },
    get_logs: () => this.logs(),
    clear_logs: () => {
      this.storage.setItem(keys.logs, "[]");
      return null;
    },
    list_log_viewer_sources: () => [runtimeSource],
    query_log_viewer_entries: (args) => {
      if (args.sourceId !== "runtime") throw `Unknown log viewer source ${String(args.sourceId)}`;
      return queryRuntimeLog(this.logs(), args as unknown as LogQuery);
    },
    open_log_viewer_source_path: () => {
      throw desktopOnly;
    },
    export_logs_bundle: () => {
      throw desktopOnly;
    },
    report_client_error: ({ target, message }) => {
      this.log("error", String(target), String(message));
      return null;
    },
  };

  // Answers like the desktop shell: the body's value, or a rejection with its text.
  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const handler = this.handlers[command];
    if (!handler) throw `Command ${command} not found`;
    const result = handler(args);
    if (command.startsWith("create_") || command.startsWith("update_") || command.startsWith("delete_")) {
      if ((command.endsWith("_project") || command.endsWith("_repository")) && this.events) raiseWindowEvent("tessellar:projects-changed", {}, this.events);
    }
    if ((command === "attach_repository_remote" || command === "set_project_default_repository") && this.events) {
      raiseWindowEvent("tessellar:projects-changed", {}, this.events);
    }
    return result;
  }
}
