// Where comments sit: file anchors and their line counts in the file viewer, pull-request anchors and which review
// threads are still current in a diff, and the summary and file picker of the pull-request view.
import type { CommentThread } from "../tasks/commentModel";
import type { TaskComment } from "../tasks/taskRecords";
import type { DiffHunk } from "./diffHunks";
import type { TaskCommentFileAnchor, TaskDiffCommentAnchor, TaskPullRequestDetail, TaskPullRequestFile, TaskPullRequestRepository } from "./reviewRecords";

// The comment's typed file anchor, else one made of its flat columns (end line = start line when missing).
export function fileAnchorOf(c: TaskComment): TaskCommentFileAnchor | null {
  if (c.anchor?.kind === "file") return c.anchor;
  if (!c.repositoryId || !c.relativePath || c.lineStart == null) return null;
  return {
    kind: "file", repositoryId: c.repositoryId, relativePath: c.relativePath, lineStart: c.lineStart, lineEnd: c.lineEnd ?? c.lineStart,
    columnStart: c.columnStart ?? null, columnEnd: c.columnEnd ?? null, selectedText: c.selectedText ?? null, commitHash: null, hasUncommittedChanges: null,
  };
}

const lines = (a: number, b: number) => (a === b ? `line ${a}` : `lines ${a}-${b}`);
const upper = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function shortLineLabel(start: number, end: number): string {
  return upper(lines(start, end));
}

export function fileAnchorLabel(a: TaskCommentFileAnchor): string {
  return `${a.relativePath} · ${lines(a.lineStart, a.lineEnd)}`;
}

function diffSideRange(a: TaskDiffCommentAnchor): { start: number; end: number } | null {
  const start = a.side === "old" ? a.oldLineStart : a.newLineStart;
  const end = a.side === "old" ? a.oldLineEnd : a.newLineEnd;
  return start == null ? null : { start, end: end ?? start };
}

export function reviewAnchorLabel(c: TaskComment): string {
  const a = c.diffAnchor;
  if (a) {
    const side = a.side === "old" ? "Old" : "New";
    const r = diffSideRange(a);
    return r ? `${side} ${lines(r.start, r.end)}` : `${side} side`;
  }
  if (c.lineStart != null) return shortLineLabel(c.lineStart, c.lineEnd ?? c.lineStart);
  return "Comment";
}

// The place a new comment in the file viewer takes: the lines (and columns) of one file.
export type DraftPlace = Pick<TaskCommentFileAnchor, "repositoryId" | "relativePath" | "lineStart" | "lineEnd" | "columnStart" | "columnEnd">;

export type RequestedFileAnchor = Pick<TaskCommentFileAnchor, "repositoryId" | "relativePath" | "lineStart"> & Partial<TaskCommentFileAnchor>;

// The lines and columns a requested anchor stands for; one that carries selected text keeps only its lines.
export function draftPlaceOf(anchor: RequestedFileAnchor): DraftPlace {
  const selected = Boolean(anchor.selectedText);
  return {
    repositoryId: anchor.repositoryId,
    relativePath: anchor.relativePath,
    lineStart: anchor.lineStart,
    lineEnd: Math.max(anchor.lineStart, anchor.lineEnd ?? anchor.lineStart),
    columnStart: selected ? null : anchor.columnStart ?? null,
    columnEnd: selected ? null : anchor.columnEnd ?? null,
  };
}

// The file's lines, CRLF as LF, without the empty line after a final newline.
export function fileLines(content: string): string[] {
  const lines = content.replace(/\r\n/g, "\n").split("\n");
  if (lines.length > 1 && lines.at(-1) === "") lines.pop();
  return lines;
}

// Line number -> the threads of this file whose range covers it, each counted once per line.
export function fileThreadsByLine(threads: CommentThread[], repositoryId: string, relativePath: string): Map<number, CommentThread[]> {
  const byLine = new Map<number, CommentThread[]>();
  for (const thread of threads) {
    const a = fileAnchorOf(thread.comment);
    if (!a || a.repositoryId !== repositoryId || a.relativePath !== relativePath) continue;
    for (let line = a.lineStart; line <= Math.max(a.lineStart, a.lineEnd); line += 1) byLine.set(line, [...(byLine.get(line) ?? []), thread]);
  }
  return byLine;
}

export interface ReviewThreads {
  // "old:<n>" or "new:<n>" -> the current threads covering that line.
  byLine: Map<string, CommentThread[]>;
  outdated: CommentThread[];
}

export const sideKey = (side: "old" | "new", line: number) => `${side}:${line}`;

const isReview = (c: TaskComment) => c.diffAnchor?.kind === "task_pr";
const anchorPaths = (c: TaskComment) => [c.diffAnchor?.oldPath, c.diffAnchor?.newPath, c.relativePath].filter((p): p is string => Boolean(p));

export function reviewThreadsOfFile(threads: CommentThread[], file: TaskPullRequestFile, hunks: DiffHunk[]): ReviewThreads {
  const filePaths = new Set([file.oldPath, file.newPath, file.displayPath].filter(Boolean));
  const present = new Set<string>();
  for (const hunk of hunks) {
    for (const l of hunk.lines) {
      if (l.oldLine !== null) present.add(sideKey("old", l.oldLine));
      if (l.newLine !== null) present.add(sideKey("new", l.newLine));
    }
  }
  const byLine = new Map<string, CommentThread[]>();
  const outdated: CommentThread[] = [];
  for (const thread of threads) {
    const c = thread.comment;
    if (!isReview(c) || c.diffAnchor!.repositoryId !== file.repositoryId || !anchorPaths(c).some((p) => filePaths.has(p))) continue;
    const side = c.diffAnchor!.side;
    const r = diffSideRange(c.diffAnchor!);
    const keys = r ? Array.from({ length: Math.max(0, r.end - r.start) + 1 }, (_, i) => sideKey(side, r.start + i)).filter((k) => present.has(k)) : [];
    if (!keys.length) outdated.push(thread);
    for (const k of keys) byLine.set(k, [...(byLine.get(k) ?? []), thread]);
  }
  return { byLine, outdated };
}

// Review threads of a repository none of whose paths is among its current files.
export function outdatedRepositoryThreads(threads: CommentThread[], repository: TaskPullRequestRepository): CommentThread[] {
  const current = new Set(repository.files.flatMap((f) => [f.oldPath, f.newPath, f.displayPath]).filter(Boolean));
  return threads.filter(({ comment: c }) => isReview(c) && c.diffAnchor!.repositoryId === repository.repositoryId && !anchorPaths(c).some((p) => current.has(p)));
}

const statusOrder = (r: TaskPullRequestRepository) => (r.status === "changed" ? 0 : r.status === "clean" ? 1 : 2);

export function orderedRepositories(detail: TaskPullRequestDetail): TaskPullRequestRepository[] {
  return [...detail.repositories].sort((a, b) => statusOrder(a) - statusOrder(b));
}

export function pullRequestSummary(detail: TaskPullRequestDetail) {
  const changed = detail.repositories.filter((r) => r.status === "changed");
  const sum = (pick: (r: TaskPullRequestRepository) => number) => detail.repositories.reduce((n, r) => n + pick(r), 0);
  return {
    files: changed.reduce((n, r) => n + r.files.length, 0),
    changedRepos: changed.length,
    committed: sum((r) => r.committedFileCount),
    uncommitted: sum((r) => r.uncommittedFileCount),
    mixed: sum((r) => r.mixedFileCount),
  };
}

export const fileKey = (f: TaskPullRequestFile) => `${f.repositoryId}\u0000${f.oldPath ?? ""}\u0000${f.newPath ?? ""}\u0000${f.displayPath}`;

export function changedFiles(detail: TaskPullRequestDetail): TaskPullRequestFile[] {
  return orderedRepositories(detail).filter((r) => r.status === "changed").flatMap((r) => r.files);
}

export const pickerText = (f: TaskPullRequestFile) => `${f.displayPath} (${f.repositorySlug})`;

// What the picker's text names: a suggestion, a display path or "<slug>/<display path>", in any case.
export function pickFile(files: TaskPullRequestFile[], typed: string): TaskPullRequestFile | null {
  const t = typed.trim().toLowerCase();
  if (!t) return null;
  return (
    files.find((f) => pickerText(f).toLowerCase() === t) ??
    files.find((f) => `${f.repositorySlug}/${f.displayPath}`.toLowerCase() === t) ??
    files.find((f) => f.displayPath.toLowerCase() === t) ??
    null
  );
}
