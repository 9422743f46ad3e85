// The task's conversation: threads of comments with one level of replies, the composer, editing and deleting.
import { sendHint } from "../shell/ui";
import { useState, type KeyboardEvent } from "react";
import type { CapabilityDescriptor } from "../client/capabilities";
import { isCapabilityAvailable } from "../client/capabilities";
import { TaskCommentMessage } from "./TaskCommentMessage";
import { MentionTextarea } from "../mentions/MentionTextarea";
import type { MentionSearch } from "../mentions/mentionText";
import { plural, useCommentDelete } from "./CommentDeleteDialog";
import { commentThreads, type CommentDraft, type PageCommentDraft } from "./commentModel";
import type { TaskComment, TaskDetail } from "./taskRecords";

export interface DeleteImpact {
  replyCount: number;
  attachmentCount: number;
  fileReferenceCount: number;
  cascadeDeletedCount: number;
}

export interface ConversationOps {
  add(draft: CommentDraft): Promise<boolean>;
  update(commentId: string, message: string): Promise<boolean>;
  deleteImpact(commentId: string): Promise<DeleteImpact | null>;
  remove(commentId: string): Promise<boolean>;
}

const submitOnCtrlEnter = (send: () => void) => (e: KeyboardEvent<HTMLTextAreaElement>) => {
  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    send();
  }
};

// Who a comment is from and whether it interrupts the worker: the same two fields on every comment composer.
export function CommentAuthorFields({ author, interrupt, onAuthor, onInterrupt }: {
  author: string;
  interrupt: boolean;
  onAuthor: (author: string) => void;
  onInterrupt: (interrupt: boolean) => void;
}) {
  return (
    <div className="inline-form">
      <label className="field">
        <span className="field-label">Author</span>
        <input value={author} onChange={(e) => onAuthor(e.target.value)} />
      </label>
      <label className="checkbox">
        <input type="checkbox" checked={interrupt} onChange={(e) => onInterrupt(e.target.checked)} />
        <span>Interrupt current worker after the current turn</span>
      </label>
    </div>
  );
}

export function TaskConversation({ task, ops, canDelete, canInspect, busy, draft, onDraft, mentions }: {
  task: TaskDetail;
  ops: ConversationOps;
  canDelete: CapabilityDescriptor;
  canInspect: CapabilityDescriptor;
  busy: boolean;
  draft: PageCommentDraft;
  onDraft: (draft: PageCommentDraft) => void;
  mentions: MentionSearch;
}) {
  const { author, interrupt } = draft;
  const setAuthor = (value: string) => onDraft({ ...draft, author: value });
  const setInterrupt = (value: boolean) => onDraft({ ...draft, interrupt: value });
  const [message, setMessage] = useState("");
  const [replyTo, setReplyTo] = useState<string | null>(null);
  const [reply, setReply] = useState("");
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const deletion = useCommentDelete(ops);
  const threads = commentThreads(task.comments);
  const unread = task.status !== "completed" && task.status !== "canceled" ? task.unreadCommentCount : 0;
  const deleteOn = isCapabilityAvailable(canDelete) && isCapabilityAvailable(canInspect);
  const deleteReason = !isCapabilityAvailable(canDelete)
    ? canDelete.reason ?? "Deleting task comments is unavailable in this session."
    : canInspect.reason ?? "Comment delete impact inspection is unavailable in this session.";

  const send = () => {
    if (!message.trim() || busy) return;
    void ops.add({ author: author.trim() || "User", message: message.trim(), interruptAgent: interrupt, parentCommentId: null }).then((ok) => {
      if (!ok) return;
      setMessage("");
      onDraft({ author: "User", interrupt: false });
    });
  };
  const sendReply = (parent: string) => {
    if (!reply.trim() || busy) return;
    void ops.add({ author: author.trim() || "User", message: reply.trim(), interruptAgent: false, parentCommentId: parent }).then((ok) => {
      if (!ok) return;
      setReply("");
      setReplyTo(null);
    });
  };
  const saveEdit = () => {
    if (!editing?.text.trim() || busy) return;
    void ops.update(editing.id, editing.text.trim()).then((ok) => ok && setEditing(null));
  };

  const entry = (c: TaskComment, isReply: boolean) => (
    <div className={`comment ${isReply ? "comment-reply" : ""}`} key={c.id} aria-label={`${isReply ? "Reply" : "Comment"} by ${c.author}`}>
      <div className="message-head">
        <span className="badge-row">
          <strong>{c.author}</strong>
          {c.interruptAgent ? <span className="badge warning">Interrupt requested</span> : null}
          {c.originType === "user" && c.activeAssignmentReadAt ? <span className="badge success">Read</span> : null}
        </span>
        <span className="muted small">{new Date(c.updatedAt ?? c.createdAt).toLocaleString()}</span>
      </div>
      {editing?.id === c.id ? (
        <div className="stack-tight">
          <label className="field">
            <span className="field-label">{isReply ? "Edit reply" : "Edit comment"}</span>
            <textarea rows={3} value={editing.text} onChange={(e) => setEditing({ id: c.id, text: e.target.value })} onKeyDown={submitOnCtrlEnter(saveEdit)} />
          </label>
          <div className="header-actions">
            <button type="button" className="primary small" disabled={!editing.text.trim() || busy} onClick={saveEdit}>Save</button>
            <button type="button" className="small" onClick={() => setEditing(null)}>Cancel</button>
          </div>
        </div>
      ) : (
        <TaskCommentMessage message={c.message} />
      )}
      {c.selectedText ? <blockquote className="quoted">{c.selectedText}</blockquote> : null}
      {editing?.id !== c.id ? (
        <div className="comment-actions">
          {!isReply ? <button type="button" className="link-button small" onClick={() => { setReplyTo(replyTo === c.id ? null : c.id); setReply(""); }}>Reply</button> : null}
          <button type="button" className="link-button small" onClick={() => setEditing({ id: c.id, text: c.message })}>Edit</button>
          <button type="button" className="link-button small danger-link" disabled={!deleteOn || busy} title={deleteOn ? (isReply ? "Delete reply" : "Delete comment") : deleteReason} onClick={() => void deletion.ask(c)}>
            Delete
          </button>
        </div>
      ) : null}
    </div>
  );

  return (
    <section className="panel stack" aria-label="Task conversation">
      <div className="message-head">
        <div>
          <p className="eyebrow">Discussion</p>
          <h2>Task conversation</h2>
        </div>
        <span className="badge-row">
          <span className="badge neutral">{plural(task.comments.length, "comment", "comments")}</span>
          {unread ? <span className="badge warning">{unread} unread</span> : null}
        </span>
      </div>
      {threads.length ? (
        <ul className="comment-list">
          {threads.map(({ comment, replies }) => (
            <li key={comment.id} className="thread">
              {entry(comment, false)}
              {replies.length || replyTo === comment.id ? (
                <div className="replies">
                  {replies.map((r) => entry(r, true))}
                  {replyTo === comment.id ? (
                    <div className="stack-tight">
                      <div className="field">
                        <span className="field-label">Reply to {comment.author}</span>
                        <MentionTextarea label={`Reply to ${comment.author}`} rows={3} value={reply} autoFocus search={mentions} onChange={setReply} onSubmit={() => sendReply(comment.id)} />
                      </div>
                      <div className="header-actions">
                        <button type="button" className="small" disabled={!reply.trim() || busy} onClick={() => sendReply(comment.id)}>Add reply</button>
                        <button type="button" className="small" onClick={() => setReplyTo(null)}>Cancel</button>
                      </div>
                    </div>
                  ) : null}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">No comments yet.</p>
      )}
      <div className="composer-card stack-tight">
        <CommentAuthorFields author={author} interrupt={interrupt} onAuthor={setAuthor} onInterrupt={setInterrupt} />
        <div className="field">
          <span className="field-label">Add comment</span>
          <MentionTextarea label="Add comment" rows={4} value={message} search={mentions} onChange={setMessage} onSubmit={send} placeholder="Leave a note for the task's workers" />
          <span className="muted small">{sendHint()}</span>
        </div>
        <div>
          <button type="button" className="primary" disabled={!message.trim() || busy} onClick={send}>Add comment</button>
        </div>
      </div>
      {deletion.dialog}
    </section>
  );
}
