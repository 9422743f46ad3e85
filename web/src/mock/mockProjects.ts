// The mock's repositories and project secrets. A browser page has no secure store, so secrets are unsupported
// here: reading answers that, and every write is refused.
import type { ProjectDetail, ProjectSecretsState, RepositoryRecord } from "../client/records";
import type { MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();
export const unsupportedSecrets = "Project secrets require a secure Tessellar host and are unavailable in the browser/mock host.";

export interface MockProjects {
  all: () => ProjectDetail[];
  save: (projects: ProjectDetail[]) => void;
}

const slugify = (name: string) => name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "repository";

export function projectHandlers(store: MockStore, projects: MockProjects): Record<string, Handler> {
  const change = (projectId: unknown, edit: (project: ProjectDetail) => ProjectDetail): ProjectDetail => {
    const all = projects.all();
    const index = all.findIndex((p) => p.id === projectId);
    if (index < 0) throw `Project ${String(projectId)} was not found`;
    all[index] = { ...edit(all[index]), updatedAt: now() };
    projects.save(all);
    return all[index];
  };
  const owner = (repositoryId: unknown) => {
    const found = projects.all().find((p) => p.repositories.some((r) => r.id === repositoryId));
    if (!found) throw `Repository ${String(repositoryId)} was not found`;
    return found;
  };
  const projectOfSlug = (slug: string) => {
    const found = projects.all().find((p) => p.slug === slug);
    if (!found) throw `Project ${slug} was not found`;
    return found;
  };
  const refuseSecrets = (): never => {
    throw unsupportedSecrets;
  };

  return {
    create_repository: ({ projectId, input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const name = String(fields.name ?? "").trim();
      if (!name) throw "Repository name is required.";
      const mode = fields.mode === "local_new" ? "local_new" : "existing";
      const path = typeof fields.repositoryPath === "string" ? fields.repositoryPath.trim() : "";
      if (mode === "existing" && !path) throw "Repository path is required for an existing repository.";
      const branch = String(fields.defaultBranch ?? "").trim() || "main";
      let created: RepositoryRecord | null = null;
      change(projectId, (project) => {
        if (project.repositories.some((r) => r.name === name)) throw `Repository ${name} already exists in this project.`;
        const at = now();
        created = {
          id: store.id("repository"), projectId: project.id, slug: slugify(name), name,
          repositoryPath: mode === "local_new" ? `/mock/projects/${project.slug}/repositories/${slugify(name)}/repository` : path,
          sourcePath: mode === "existing" ? path : null, sourceKind: mode === "existing" && /:\/\/|@/.test(path) ? "remote" : "local", mode, defaultBranch: branch, createdAt: at, updatedAt: at,
        };
        return { ...project, repositories: [...project.repositories, created], defaultRepositoryId: project.defaultRepositoryId ?? created.id };
      });
      return created;
    },
    list_repositories: ({ projectId }) =>
      projects.all().filter((p) => !projectId || p.id === projectId).flatMap((p) => p.repositories),
    get_repository: ({ repositoryId }) => owner(repositoryId).repositories.find((r) => r.id === repositoryId),
    update_repository: ({ repositoryId, input }) => {
      const fields = (input ?? {}) as Record<string, unknown>;
      const name = String(fields.name ?? "").trim();
      if (!name) throw "Repository name is required.";
      let updated: RepositoryRecord | null = null;
      change(owner(repositoryId).id, (project) => {
        if (project.repositories.some((r) => r.id !== repositoryId && r.name === name)) throw `Repository ${name} already exists in this project.`;
        return {
          ...project,
          repositories: project.repositories.map((r) =>
            r.id === repositoryId ? (updated = { ...r, name, defaultBranch: String(fields.defaultBranch ?? "").trim() || r.defaultBranch, updatedAt: now() }) : r,
          ),
        };
      });
      return updated;
    },
    delete_repository: ({ repositoryId }) => {
      change(owner(repositoryId).id, (project) => {
        const repositories = project.repositories.filter((r) => r.id !== repositoryId);
        return { ...project, repositories, defaultRepositoryId: project.defaultRepositoryId === repositoryId ? repositories[0]?.id ?? null : project.defaultRepositoryId };
      });
      return null;
    },
    attach_repository_remote: ({ repositoryId, input }) => {
      const remoteUrl = String((input as Record<string, unknown> | null)?.remoteUrl ?? "").trim();
      if (!remoteUrl) throw "Remote URL is required.";
      let updated: RepositoryRecord | null = null;
      change(owner(repositoryId).id, (project) => ({
        ...project,
        repositories: project.repositories.map((r) => (r.id === repositoryId ? (updated = { ...r, sourcePath: remoteUrl, sourceKind: "remote", updatedAt: now() }) : r)),
      }));
      return updated;
    },
    set_project_default_repository: ({ projectId, repositoryId }) =>
      change(projectId, (project) => {
        if (repositoryId !== null && !project.repositories.some((r) => r.id === repositoryId)) throw `Repository ${String(repositoryId)} was not found`;
        return { ...project, defaultRepositoryId: (repositoryId as string | null) ?? null };
      }),
    get_project_secrets: ({ projectSlug }): ProjectSecretsState => {
      const slug = String(projectSlug ?? "");
      projectOfSlug(slug);
      return { projectSlug: slug, availability: { status: "unsupported", message: unsupportedSecrets }, secrets: [] };
    },
    create_project_secret: refuseSecrets,
    update_project_secret: refuseSecrets,
    delete_project_secret: refuseSecrets,
  };
}
