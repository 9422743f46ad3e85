import { describe, expect, it } from "vitest";
import type { NotesTree, ProjectDetail, RepositoryRecord } from "../client/records";
import { memoryStorage } from "../testing/memoryStorage";
import { MockBackend } from "./mockBackend";

const fresh = () => {
  const mock = new MockBackend(memoryStorage(), null);
  const call = <T,>(command: string, args: Record<string, unknown> = {}) => mock.invoke(command, args) as Promise<T>;
  const failure = (command: string, args: Record<string, unknown>) => call(command, args).then(() => "no failure", (e: unknown) => String(e));
  return { call, failure };
};
const at = (path: string) => ({ scope: "project", repositoryId: null, path });

describe("the browser mock's notes", () => {
  it("refuses paths outside docs/, files that are not markdown and repositories of other projects", async () => {
    const { call, failure } = fresh();
    const other = await call<ProjectDetail>("create_project", { input: { name: "Other", taskPrefix: "OT", description: null } });
    const repo = await call<RepositoryRecord>("create_repository", { projectId: other.id, input: { name: "app", mode: "local_new", repositoryPath: null, defaultBranch: "main" } });
    const refusals: [string, Record<string, unknown>, string][] = [
      ["update_project_note", { location: at("  "), markdown: "" }, "path: Path is required."],
      ["update_project_note", { location: at("/etc/x.md"), markdown: "" }, "path: Note paths must stay relative to docs/."],
      ["update_project_note", { location: at("guides/../../x.md"), markdown: "" }, "path: Note paths must stay inside docs/."],
      ["update_project_note", { location: at("guides/readme.txt"), markdown: "" }, "path: Note files must end with .md."],
      ["update_project_note", { location: { scope: "repository", repositoryId: null, path: "a.md" }, markdown: "" }, "repositoryId: Repository note locations require repositoryId."],
      ["update_project_note", { location: { scope: "repository", repositoryId: repo.id, path: "a.md" }, markdown: "" }, `Repository ${repo.id} does not belong to project tessellar.`],
      ["create_project_notes_directory", { location: at("../up") }, "path: Note paths must stay inside docs/."],
    ];
    for (const [command, args, text] of refusals) expect(await failure(command, { projectId: "tessellar", ...args })).toBe(text);
  });

  it("keeps each project's notes apart, lists directories first and will not move a directory into itself", async () => {
    const { call, failure } = fresh();
    await call("update_project_note", { projectId: "tessellar", location: at("zeta.md"), markdown: "# Z" });
    await call("update_project_note", { projectId: "tessellar", location: at("guides/b.md"), markdown: "# B" });
    await call("create_project_notes_directory", { projectId: "tessellar", location: at("archive") });
    const tree = await call<NotesTree>("list_project_notes", { projectId: "tessellar" });
    expect(tree.roots[0].children.map((n) => [n.kind, n.name])).toEqual([["directory", "archive"], ["directory", "guides"], ["note", "welcome.md"], ["note", "zeta.md"]]);
    expect(await failure("move_project_notes_directory", { projectId: "tessellar", source: at("guides"), destination: at("guides/inner") }))
      .toBe("Destination directory cannot be the same directory or a descendant of the source directory.");
    await call("move_project_notes_directory", { projectId: "tessellar", source: at("guides"), destination: at("archive/guides") });
    expect((await call<{ markdown: string; exists: boolean }>("get_project_note", { projectId: "tessellar", location: at("archive/guides/b.md") })).markdown).toBe("# B");
    const other = await call<ProjectDetail>("create_project", { input: { name: "Other", taskPrefix: "OT", description: null } });
    expect((await call<NotesTree>("list_project_notes", { projectId: other.id })).roots[0].children).toEqual([]);
  });
});
