// Comment threads: every comment without a parent starts one, and its replies follow in the order they were made.
import type { TaskCommentInput } from "../review/reviewRecords";
import { fileAnchorLabel, fileAnchorOf } from "../review/reviewModel";
import { domAnchorLabel } from "./browserModel";
import type { TaskComment, TaskFileReference } from "./taskRecords";

// A new comment or reply; anchored ones carry their place fields too.
export type CommentDraft = Pick<TaskCommentInput, "author" | "message" | "interruptAgent" | "parentCommentId"> & Partial<TaskCommentInput>;

export interface CommentThread {
  comment: TaskComment;
  replies: TaskComment[];
  latest: string;
}

const updated = (c: TaskComment) => c.updatedAt ?? c.createdAt;
const desc = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);

// Threads newest activity first, then the newest comment, then the id descending.
export function commentThreads(comments: TaskComment[]): CommentThread[] {
  const replies = new Map<string, TaskComment[]>();
  for (const c of comments) if (c.parentCommentId) replies.set(c.parentCommentId, [...(replies.get(c.parentCommentId) ?? []), c]);
  return comments
    .filter((c) => !c.parentCommentId)
    .map((comment) => {
      const own = (replies.get(comment.id) ?? []).sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id));
      const latest = [comment, ...own].map(updated).reduce((a, b) => (b > a ? b : a));
      return { comment, replies: own, latest };
    })
    .sort((a, b) => desc(a.latest, b.latest) || desc(a.comment.createdAt, b.comment.createdAt) || desc(a.comment.id, b.comment.id));
}

// The author and interrupt flag that every composer of one task page shares.
export interface PageCommentDraft {
  author: string;
  interrupt: boolean;
}

// Where a comment sits, as its entry names it: a file's lines or a page element; null for a plain comment.
export function commentAnchorLabel(c: TaskComment): string | null {
  if (c.anchor?.kind === "dom") return domAnchorLabel(c.anchor);
  const file = fileAnchorOf(c);
  return file ? fileAnchorLabel(file) : null;
}

// Whether the comment's file is the task's default file: the default reference, else the first one.
export function onDefaultFile(c: TaskComment, references: TaskFileReference[]): boolean {
  const file = fileAnchorOf(c);
  const reference = references.find((r) => r.isDefault) ?? references[0];
  return Boolean(file && reference && file.repositoryId === reference.repositoryId && file.relativePath === reference.relativePath);
}
