import { describe, expect, it } from "vitest";
import type { ProjectDetail, ProjectSecretsState, RepositoryRecord } from "../client/records";
import { MockBackend } from "./mockBackend";
import { unsupportedSecrets } from "./mockProjects";
import { memoryStorage } from "../testing/memoryStorage";


describe("the browser mock's repositories and secrets", () => {
  it("adds, defaults, attaches a remote to and deletes a project's repositories", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown>) => mock.invoke(command, args) as Promise<T>;
    const first = await call<RepositoryRecord>("create_repository", { projectId: "tessellar", input: { name: "app", mode: "existing", repositoryPath: "/src/app", defaultBranch: "main" } });
    const second = await call<RepositoryRecord>("create_repository", { projectId: "tessellar", input: { name: "docs", mode: "local_new", repositoryPath: null, defaultBranch: "" } });
    await expect(call("create_repository", { projectId: "tessellar", input: { name: "bare", mode: "existing", repositoryPath: " ", defaultBranch: "main" } })).rejects.toMatch(/path is required/);
    expect(second.defaultBranch).toBe("main");
    let project = await call<ProjectDetail>("get_project", { projectId: "tessellar" });
    expect(project.defaultRepositoryId).toBe(first.id);
    project = await call<ProjectDetail>("set_project_default_repository", { projectId: "tessellar", repositoryId: second.id });
    expect(project.defaultRepositoryId).toBe(second.id);
    const remote = await call<RepositoryRecord>("attach_repository_remote", { repositoryId: first.id, input: { remoteUrl: "git@host:app.git", remoteName: "origin" } });
    expect([remote.sourceKind, remote.sourcePath]).toEqual(["remote", "git@host:app.git"]);
    await call("delete_repository", { repositoryId: second.id });
    project = await call<ProjectDetail>("get_project", { projectId: "tessellar" });
    expect([project.repositories.map((r) => r.name), project.defaultRepositoryId]).toEqual([["app"], first.id]);
  });

  it("answers that project secrets are unsupported and refuses every write", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const state = await mock.invoke("get_project_secrets", { projectSlug: "tessellar" }) as ProjectSecretsState;
    expect([state.availability.status, state.availability.message, state.secrets]).toEqual(["unsupported", unsupportedSecrets, []]);
    for (const command of ["create_project_secret", "update_project_secret", "delete_project_secret"])
      await expect(mock.invoke(command, { projectSlug: "tessellar", input: { secretKey: "API_TOKEN", description: null, value: "x" }, secretKey: "API_TOKEN" })).rejects.toBe(unsupportedSecrets);
  });
});
