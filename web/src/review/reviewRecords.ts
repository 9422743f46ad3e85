// Records of task files, comment anchors and the pull-request view, as the task commands answer them.

export interface TaskCommentFileMentionCandidate {
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  relativePath: string;
  displayText: string;
  insertText: string;
}

// The back end sends one file reference record; the task detail and the review panels read the same type.
export type { TaskFileReference } from "../tasks/taskRecords";

export interface TaskCommentFileAnchor {
  kind: "file";
  repositoryId: string;
  relativePath: string;
  lineStart: number;
  lineEnd: number;
  columnStart: number | null;
  columnEnd: number | null;
  selectedText: string | null;
  commitHash: string | null;
  hasUncommittedChanges: boolean | null;
}

export interface TaskCommentDomAnchor {
  kind: "dom";
  browserSessionId: string;
  url: string;
  pageTitle: string | null;
  domRevision: number;
  locator: { testId?: string | null; textSnippet?: string | null } & Record<string, unknown>;
  snapshot: { tagName: string; id?: string | null; textPreview?: string | null } & Record<string, unknown>;
}

export type TaskCommentAnchor = TaskCommentFileAnchor | TaskCommentDomAnchor;

export interface TaskDiffCommentAnchor {
  kind: "task_pr";
  repositoryId: string;
  oldPath: string | null;
  newPath: string | null;
  side: "old" | "new";
  oldLineStart: number | null;
  oldLineEnd: number | null;
  newLineStart: number | null;
  newLineEnd: number | null;
  baseCommitHash: string | null;
  headCommitHash: string | null;
}

// A new comment or reply; the place fields that do not apply are null.
export interface TaskCommentInput {
  author: string;
  message: string;
  interruptAgent: boolean;
  parentCommentId: string | null;
  repositoryId: string | null;
  relativePath: string | null;
  absolutePath: string | null;
  lineStart: number | null;
  lineEnd: number | null;
  columnStart: number | null;
  columnEnd: number | null;
  selectedText: string | null;
  anchor: TaskCommentAnchor | null;
  diffAnchor: TaskDiffCommentAnchor | null;
}

export interface TaskPullRequestFile {
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  changeType: string;
  oldPath: string | null;
  newPath: string | null;
  displayPath: string;
  origin: string;
  additions: number;
  deletions: number;
  isBinary: boolean;
  patch: string | null;
  /** Why `patch` is left out when the file is too large to show. */
  patchOmittedReason?: string | null;
}

export interface TaskPullRequestRepository {
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  status: string;
  reviewRootPath: string | null;
  reviewRootKind: string | null;
  unavailableReason: string | null;
  defaultBranch: string | null;
  baseCommitHash: string | null;
  headCommitHash: string | null;
  worktreeOnly: boolean;
  hasUncommittedChanges: boolean;
  committedFileCount: number;
  uncommittedFileCount: number;
  mixedFileCount: number;
  files: TaskPullRequestFile[];
  /** Settings of the repository's own git configuration that name a program; the review ran with them disabled. */
  plantedGitSettings?: TaskPullRequestGitSetting[];
}

export interface TaskPullRequestGitSetting {
  /** "config" of the project's clone, "config.worktree" of the task's worktree. */
  file: string;
  key: string;
  value: string;
}

export interface TaskPullRequestDetail {
  taskId: string;
  generatedAt: string;
  repositories: TaskPullRequestRepository[];
}

export interface TaskRepositoryLink {
  taskId: string;
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  managedRepositoryPath: string | null;
  defaultBranch: string | null;
  sourcePath: string | null;
  sourceKind: string | null;
  taskWorktreePath: string | null;
  createdAt: string;
}
