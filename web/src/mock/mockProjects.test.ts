import { describe, expect, it } from "vitest";
import type { ProjectDetail, ProjectSecretsState, RepositoryRecord } from "../client/records";
import { MockBackend } from "./mockBackend";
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

  it("keeps secret values out of storage and refuses reserved keys", async () => {
    const storage = memoryStorage();
    const mock = new MockBackend(storage, null);
    const call = <T>(command: string, args: Record<string, unknown>) => mock.invoke(command, args) as Promise<T>;
    const state = await call<ProjectSecretsState>("create_project_secret", { projectSlug: "tessellar", input: { secretKey: "api_token", description: " CI ", value: "s3cret-value" } });
    expect(state.secrets.map((s) => [s.secretKey, s.description, s.valueState])).toEqual([["API_TOKEN", "CI", "ready"]]);
    const stored = Array.from({ length: storage.length }, (_, i) => storage.getItem(storage.key(i)!) ?? "").join("\n");
    expect(stored).not.toContain("s3cret-value");
    await expect(call("create_project_secret", { projectSlug: "tessellar", input: { secretKey: "tessellar_token", description: null, value: "x" } })).rejects.toBe("Secret key TESSELLAR_TOKEN uses a reserved name or prefix.");
    // A page loaded afresh has the metadata but not the value.
    const reloaded = await new MockBackend(storage, null).invoke("get_project_secrets", { projectSlug: "tessellar" }) as ProjectSecretsState;
    expect(reloaded.secrets.map((s) => s.valueState)).toEqual(["missing_value"]);
    const deleted = await call<ProjectSecretsState>("delete_project_secret", { projectSlug: "tessellar", secretKey: "API_TOKEN" });
    expect(deleted.secrets).toEqual([]);
  });
});
