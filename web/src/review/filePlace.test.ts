import { describe, expect, it } from "vitest";
import { filePlace } from "./filePlace";
import type { TaskRepository } from "../tasks/taskRecords";

const repo: TaskRepository = {
  taskId: "t1", repositoryId: "r1", repositoryName: "app", repositorySlug: "app",
  managedRepositoryPath: "/root/.tessellar/projects/p/repos/app",
  sourcePath: "/home/u/app",
  taskWorktreePath: "/root/.tessellar/projects/p/repos/app-worktrees/t1",
};

describe("where a tracked file is read from", () => {
  it.each([
    ["/root/.tessellar/projects/p/repos/app-worktrees/t1/docs/a.md", repo, "the task's worktree"],
    // A sibling folder whose name starts like the clone's is not inside it.
    ["/root/.tessellar/projects/p/repos/app-worktrees/t10/a.md", { ...repo, taskWorktreePath: "/root/.tessellar/projects/p/repos/app-worktrees/t1/" }, "the repository"],
    ["/root/.tessellar/projects/p/repos/app/docs/a.md", repo, "Tessellar's copy of the repository"],
    ["/home/u/app/a.md", { ...repo, taskWorktreePath: null }, "the repository's own folder"],
    ["/elsewhere/a.md", undefined, "the repository"],
  ] as const)("%s", (path, repository, place) => expect(filePlace(path, repository)).toBe(place));
});
