// Deleting a comment from any place that shows one: the impact first, then a confirmation dialog.
import { useState, type ReactNode } from "react";
import type { ConversationOps, DeleteImpact } from "./TaskConversation";
import type { TaskComment } from "./taskRecords";

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function useCommentDelete(ops: ConversationOps): { ask: (comment: TaskComment) => Promise<void>; dialog: ReactNode } {
  const [deleting, setDeleting] = useState<{ comment: TaskComment; impact: DeleteImpact } | null>(null);
  const [removing, setRemoving] = useState(false);
  const ask = async (comment: TaskComment) => {
    const impact = await ops.deleteImpact(comment.id);
    if (impact) setDeleting({ comment, impact });
  };
  const dialog = deleting ? (
    <div className="dialog-backdrop" onClick={() => !removing && setDeleting(null)}>
      <div className="dialog" role="dialog" aria-label="Delete comment" onClick={(e) => e.stopPropagation()} onPointerDown={(e) => e.stopPropagation()}>
        <p className="eyebrow">Delete comment</p>
        <h2>Delete this comment?</h2>
        <p className="muted">This will permanently delete the comment and all related data. This action cannot be undone.</p>
        <div className="stack-tight">
          <span className="field-label">Impact</span>
          {deleting.impact.replyCount ? <span>{plural(deleting.impact.replyCount, "reply", "replies")} will be deleted</span> : null}
          {deleting.impact.attachmentCount ? <span>{plural(deleting.impact.attachmentCount, "attachment", "attachments")} will be deleted</span> : null}
          {deleting.impact.fileReferenceCount ? <span>{plural(deleting.impact.fileReferenceCount, "file reference", "file references")} will be deleted</span> : null}
          <span className="muted">Total records affected: {deleting.impact.cascadeDeletedCount}</span>
        </div>
        <div className="dialog-actions">
          <button type="button" disabled={removing} onClick={() => setDeleting(null)}>Cancel</button>
          <button
            type="button"
            className="danger"
            disabled={removing}
            onClick={() => {
              setRemoving(true);
              void ops.remove(deleting.comment.id).then((ok) => {
                setRemoving(false);
                if (ok) setDeleting(null);
              });
            }}
          >
            {removing ? "Deleting…" : "Delete comment"}
          </button>
        </div>
      </div>
    </div>
  ) : null;
  return { ask, dialog };
}
