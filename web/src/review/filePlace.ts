// Where a tracked file is read from, in words: the folder of the task's worktree, of the application's copy of the
// repository or of the user's own; the machine's full path stays one copy away.
import type { TaskRepository } from "../tasks/taskRecords";

const inside = (path: string, folder: string | null | undefined) => Boolean(folder) && (path === folder || path.startsWith(`${folder!.replace(/\/+$/, "")}/`));

export function filePlace(absolutePath: string, repository: TaskRepository | undefined): string {
  if (repository) {
    if (inside(absolutePath, repository.taskWorktreePath)) return "the task's worktree";
    if (inside(absolutePath, repository.managedRepositoryPath)) return "Tessellar's copy of the repository";
    if (inside(absolutePath, repository.sourcePath)) return "the repository's own folder";
  }
  return "the repository";
}
