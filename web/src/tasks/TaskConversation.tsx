// The task's conversation: threads of comments with one level of replies, the composer, editing and deleting.
import { sendHint } from "../shell/ui";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Menu } from "../shell/Menu";
import type { CapabilityDescriptor } from "../client/capabilities";
import { isCapabilityAvailable } from "../client/capabilities";
import { TaskCommentMessage } from "./TaskCommentMessage";
import { MentionTextarea } from "../mentions/MentionTextarea";
import type { MentionSearch } from "../mentions/mentionText";
import { plural, useCommentDelete } from "./CommentDeleteDialog";
import { commentAnchorLabel, commentThreads, onDefaultFile, type CommentDraft, type PageCommentDraft } from "./commentModel";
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

// The "⋯" menu of a comment: editing, and deleting where this session may.
export function TaskCommentActionMenu({ comment, isReply, deleteOn, deleteReason, busy, onEdit, onDelete }: {
  comment: TaskComment;
  isReply: boolean;
  deleteOn: boolean;
  deleteReason: string;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  return (
    <Menu label={`More actions for ${comment.author}'s comment`} title="More actions" button="⋯" buttonClassName="link-button small comment-menu-button">
      {(close) => (
        <>
          <button type="button" role="menuitem" onClick={() => { close(); onEdit(); }}>
            {isReply ? "Edit reply" : "Edit"}
          </button>
          <button type="button" role="menuitem" className="danger-link" disabled={!deleteOn || busy} title={deleteOn ? undefined : deleteReason} onClick={() => { close(); onDelete(); }}>
            Delete
          </button>
        </>
      )}
    </Menu>
  );
}

// One reply composer under a thread: its own author and interrupt, brought to the middle of the view and focused.
export function ReplyComposer({ to, initialAuthor, busy, mentions, onSend, onCancel }: {
  to: string;
  initialAuthor: string;
  busy: boolean;
  mentions: MentionSearch;
  onSend: (author: string, message: string, interrupt: boolean) => Promise<boolean>;
  onCancel: () => void;
}) {
  const [author, setAuthor] = useState(initialAuthor);
  const [interrupt, setInterrupt] = useState(false);
  const [message, setMessage] = useState("");
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView({ block: "center" });
    // The reply's text takes the focus once the box is in view, unless the reader is already in one of its fields:
    // on a busy machine the wait can outlast a click into Author, and what was typed there went to the reply.
    const focus = setTimeout(() => {
      if (!box.current || box.current.contains(document.activeElement)) return;
      box.current.querySelector<HTMLTextAreaElement>("textarea")?.focus({ preventScroll: true });
    }, 50);
    return () => clearTimeout(focus);
  }, []);
  const send = () => {
    if (!message.trim() || busy) return;
    void onSend(author.trim() || "User", message.trim(), interrupt);
  };
  return (
    <div ref={box} className="stack-tight reply-composer">
      <CommentAuthorFields author={author} interrupt={interrupt} onAuthor={setAuthor} onInterrupt={setInterrupt} />
      <div className="field">
        <span className="field-label">Reply to {to}</span>
        <MentionTextarea label={`Reply to ${to}`} rows={3} value={message} search={mentions} onChange={setMessage} onSubmit={send} />
        <span className="muted small">{sendHint()}</span>
      </div>
      <div className="header-actions">
        <button type="button" className="small" disabled={!message.trim() || busy} onClick={send}>Add reply</button>
        <button type="button" className="small" onClick={onCancel}>Cancel</button>
      </div>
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
  // The open reply composer: the thread it answers and the entry whose Reply opened it.
  const [replyTo, setReplyTo] = useState<{ threadId: string; entryId: string; author: string } | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const deletion = useCommentDelete(ops);
  const threads = commentThreads(task.comments);
  const references = task.fileReferences ?? [];
  // A composer whose thread went away (deleted here or elsewhere) closes with it.
  const openThread = replyTo && threads.some((t) => t.comment.id === replyTo.threadId) ? replyTo : null;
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
  const sendReply = async (parent: string, replyAuthor: string, text: string, replyInterrupt: boolean) => {
    const ok = await ops.add({ author: replyAuthor, message: text, interruptAgent: replyInterrupt, parentCommentId: parent });
    if (ok) setReplyTo(null);
    return ok;
  };
  const saveEdit = () => {
    if (!editing?.text.trim() || busy) return;
    void ops.update(editing.id, editing.text.trim()).then((ok) => ok && setEditing(null));
  };

  const entry = (c: TaskComment, isReply: boolean, threadId: string) => {
    const anchor = commentAnchorLabel(c);
    return (
    <div className={`comment ${isReply ? "comment-reply" : ""}`} key={c.id} aria-label={`${isReply ? "Reply" : "Comment"} by ${c.author}`}>
      <div className="message-head">
        <span className="badge-row">
          <strong>{c.author}</strong>
          {c.interruptAgent ? <span className="badge warning">Interrupt requested</span> : null}
          {anchor ? <span className="muted small comment-anchor">{anchor}</span> : null}
          {onDefaultFile(c, references) ? <span className="badge neutral">Default file</span> : null}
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
          <button type="button" className="link-button small" aria-pressed={openThread?.entryId === c.id} onClick={() => setReplyTo(openThread?.entryId === c.id ? null : { threadId, entryId: c.id, author: c.author })}>
            Reply
          </button>
          <TaskCommentActionMenu comment={c} isReply={isReply} deleteOn={deleteOn} deleteReason={deleteReason} busy={busy} onEdit={() => setEditing({ id: c.id, text: c.message })} onDelete={() => void deletion.ask(c)} />
        </div>
      ) : null}
    </div>
    );
  };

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
              {entry(comment, false, comment.id)}
              {replies.length || openThread?.threadId === comment.id ? (
                <div className="replies">
                  {replies.map((r) => entry(r, true, comment.id))}
                  {openThread?.threadId === comment.id ? (
                    <ReplyComposer
                      key={openThread.entryId}
                      to={openThread.author}
                      initialAuthor={author}
                      busy={busy}
                      mentions={mentions}
                      onSend={(replyAuthor, text, replyInterrupt) => sendReply(comment.id, replyAuthor, text, replyInterrupt)}
                      onCancel={() => setReplyTo(null)}
                    />
                  ) : null}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">No comments yet. Add one to capture guidance, review notes, or an interrupt request.</p>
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
