// The mock's repositories and project secrets. A browser page has no secure store: secret values live in this
// page's memory only (never in local storage), so after a reload a secret reads as missing its value.
import type { ProjectDetail, ProjectSecretMetadata, ProjectSecretsState, RepositoryRecord } from "../client/records";
import type { MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();
const secretsKey = "tessellar.mock.project-secrets";
const reserved = ["PATH", "HOME", "SHELL", "TERM"];
const reservedPrefixes = ["TESSELLAR_", "PI_", "NPM_"];

export interface MockProjects {
  all: () => ProjectDetail[];
  save: (projects: ProjectDetail[]) => void;
}

const slugify = (name: string) => name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "repository";

export function projectHandlers(store: MockStore, projects: MockProjects): Record<string, Handler> {
  const values = new Map<string, string>();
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
  const metadata = () => store.read<ProjectSecretMetadata[]>(secretsKey, () => []);
  const secretsOf = (slug: string): ProjectSecretsState => ({
    projectSlug: slug,
    availability: { status: "available", message: "The browser mock holds secret values in this page's memory only." },
    secrets: metadata()
      .filter((s) => s.projectSlug === slug)
      .map((s) => {
        const held = values.has(`${slug}/${s.secretKey}`);
        return { ...s, valueState: held ? "ready" : "missing_value", valueStateMessage: held ? null : "The value was not kept after the page reloaded." };
      })
      .sort((a, b) => a.secretKey.localeCompare(b.secretKey)),
  });
  const checkedKey = (raw: unknown) => {
    const secretKey = String(raw ?? "").trim().toUpperCase();
    if (!secretKey) throw "Secret key is required.";
    if (!/^[A-Z][A-Z0-9_]*$/.test(secretKey)) throw "Secret keys must start with a letter and use only A-Z, 0-9, and _.";
    if (reserved.includes(secretKey) || reservedPrefixes.some((p) => secretKey.startsWith(p))) throw `Secret key ${secretKey} uses a reserved name or prefix.`;
    return secretKey;
  };
  const projectOfSlug = (slug: string) => {
    const found = projects.all().find((p) => p.slug === slug);
    if (!found) throw `Project ${slug} was not found`;
    return found;
  };
  const putSecret = (args: Record<string, unknown>, creating: boolean): ProjectSecretsState => {
    const slug = String(args.projectSlug ?? "");
    const project = projectOfSlug(slug);
    const input = (args.input ?? {}) as Record<string, unknown>;
    const secretKey = checkedKey(input.secretKey);
    const value = typeof input.value === "string" && input.value !== "" ? input.value : null;
    const list = metadata();
    const existing = list.find((s) => s.projectSlug === slug && s.secretKey === secretKey);
    if (creating && existing) throw `Project secret ${secretKey} already exists.`;
    if (!creating && !existing) throw `Project secret ${secretKey} was not found`;
    if (creating && value === null) throw "Secret value is required.";
    const at = now();
    const entry: ProjectSecretMetadata = {
      id: existing?.id ?? store.id("secret"), projectId: project.id, projectSlug: slug, secretKey,
      description: typeof input.description === "string" && input.description.trim() ? input.description.trim() : null,
      createdAt: existing?.createdAt ?? at, updatedAt: at, lastRotatedAt: value !== null ? at : existing?.lastRotatedAt ?? at,
      valueState: "ready", valueStateMessage: null,
    };
    if (value !== null) values.set(`${slug}/${secretKey}`, value);
    store.write(secretsKey, [...list.filter((s) => s !== existing), entry]);
    return secretsOf(slug);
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
    get_project_secrets: ({ projectSlug }) => secretsOf(String(projectSlug ?? "")),
    create_project_secret: (args) => putSecret(args, true),
    update_project_secret: (args) => putSecret(args, false),
    delete_project_secret: ({ projectSlug, secretKey }) => {
      const slug = String(projectSlug ?? "");
      values.delete(`${slug}/${String(secretKey)}`);
      store.write(secretsKey, metadata().filter((s) => !(s.projectSlug === slug && s.secretKey === secretKey)));
      return secretsOf(slug);
    },
  };
}
