// A repository file with numbered lines, a comment button in each line's gutter and popovers for new comments and
// for the threads of a line. Lines are drawn as text.
import { sendHint } from "../shell/ui";
import "./review.css";
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { TaskCommentMessage } from "../tasks/TaskCommentMessage";
import { MentionTextarea } from "../mentions/MentionTextarea";
import type { MentionSearch } from "../mentions/mentionText";
import { useCommentDelete } from "../tasks/CommentDeleteDialog";
import type { CommentThread, PageCommentDraft } from "../tasks/commentModel";
import type { ConversationOps } from "../tasks/TaskConversation";
import type { TaskComment } from "../tasks/taskRecords";
import { draftPlaceOf, fileAnchorOf, fileLines, fileThreadsByLine, shortLineLabel, type DraftPlace, type RequestedFileAnchor } from "./reviewModel";
import { WindowedLines } from "./WindowedLines";

export interface ViewedFile {
  repositoryId: string;
  relativePath: string;
  absolutePath: string | null;
}

type Popover = ({ kind: "new"; place: DraftPlace } | { kind: "threads"; line: number }) & { top: number; left: number };

const popoverWidth = 360;

// Kept at least 8 px from the viewer's top and left, and inside its width.
function clampTo(viewer: HTMLElement, top: number, left: number): { top: number; left: number } {
  const width = viewer.getBoundingClientRect().width;
  return { top: Math.max(8, top), left: Math.max(8, Math.min(left, width - popoverWidth - 8)) };
}

function placeNear(button: HTMLElement, viewer: HTMLElement): { top: number; left: number } {
  const b = button.getBoundingClientRect();
  const v = viewer.getBoundingClientRect();
  return clampTo(viewer, b.top - v.top - 12, b.right - v.left + 12);
}

// A draft asked for from outside the viewer (automation, or a selection made elsewhere on the page): the anchor to
// comment on, the viewer (the default file's when none is named) and where in it the popover opens.
export const openFileCommentDraftEvent = "tessellar:open-file-comment-draft";
export const defaultFileViewerId = "default-file";
export interface FileCommentDraftRequest {
  anchor: RequestedFileAnchor;
  viewerId?: string | null;
  position?: { top?: number; left?: number } | null;
}
declare global {
  interface Window {
    __tessellarOpenFileCommentDraft?: (request: FileCommentDraftRequest) => void;
  }
}

// The window function lives while any viewer does.
let liveViewers = 0;
function useDraftHook() {
  useEffect(() => {
    liveViewers += 1;
    window.__tessellarOpenFileCommentDraft = (request) => document.dispatchEvent(new CustomEvent(openFileCommentDraftEvent, { detail: request }));
    return () => {
      liveViewers -= 1;
      if (liveViewers === 0) delete window.__tessellarOpenFileCommentDraft;
    };
  }, []);
}

function useOutsidePress(ref: RefObject<HTMLElement | null>, active: boolean, close: () => void) {
  useEffect(() => {
    if (!active) return;
    const onPress = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [ref, active, close]);
}

export function FileViewer({ viewerId, file, content, label, threads, ops, draft, onDraft, mentions, busy }: {
  // Which viewer a draft request names: each place that shows a file has its own.
  viewerId: string;
  file: ViewedFile;
  content: string;
  // The viewer's accessible name, when a page shows the same file twice.
  label?: string;
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  onDraft: (draft: PageCommentDraft) => void;
  mentions: MentionSearch;
  busy: boolean;
}) {
  // Popovers sit on the whole viewer, outside the scrolling lines, so a short file does not clip them.
  const viewer = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);
  const [popover, setPopover] = useState<Popover | null>(null);
  const [wrap, setWrap] = useState(true);
  const [minimized, setMinimized] = useState(false);
  const [message, setMessage] = useState("");
  const [bottom, setBottom] = useState(0);
  const lines = useMemo(() => fileLines(content), [content]);
  const byLine = useMemo(() => fileThreadsByLine(threads, file.repositoryId, file.relativePath), [threads, file.repositoryId, file.relativePath]);
  const counts = useMemo(() => new Map([...byLine].map(([line, list]) => [line, list.length])), [byLine]);
  const close = () => setPopover(null);
  useOutsidePress(popoverRef, popover !== null, close);
  useEffect(() => {
    setPopover(null);
    setMessage("");
  }, [content, file.repositoryId, file.relativePath]);
  useDraftHook();
  useEffect(() => {
    const open = (event: Event) => {
      const request = (event as CustomEvent<FileCommentDraftRequest | null>).detail;
      if (!request?.anchor || (request.viewerId || defaultFileViewerId) !== viewerId || !viewer.current) return;
      setMessage("");
      setPopover({ kind: "new", place: draftPlaceOf(request.anchor), ...clampTo(viewer.current, request.position?.top ?? 72, request.position?.left ?? 220) });
    };
    document.addEventListener(openFileCommentDraftEvent, open);
    return () => document.removeEventListener(openFileCommentDraftEvent, open);
  }, [viewerId]);

  // Stable, so that the drawn lines are not redrawn for it.
  const openLine = useCallback((line: number, button: HTMLElement) => {
    if (!viewer.current) return;
    const at = placeNear(button, viewer.current);
    setMessage("");
    if (counts.get(line)) setPopover({ kind: "threads", line, ...at });
    else setPopover({ kind: "new", place: { repositoryId: file.repositoryId, relativePath: file.relativePath, lineStart: line, lineEnd: line, columnStart: null, columnEnd: null }, ...at });
  }, [counts, file.repositoryId, file.relativePath]);
  const add = () => {
    if (popover?.kind !== "new" || !message.trim() || busy) return;
    const { place } = popover;
    const sameFile = place.repositoryId === file.repositoryId && place.relativePath === file.relativePath;
    void ops
      .add({
        author: draft.author.trim() || "User", message: message.trim(), interruptAgent: draft.interrupt, parentCommentId: null,
        repositoryId: place.repositoryId, relativePath: place.relativePath, absolutePath: sameFile ? file.absolutePath : null,
        lineStart: place.lineStart, lineEnd: place.lineEnd, columnStart: place.columnStart, columnEnd: place.columnEnd, selectedText: null, anchor: null, diffAnchor: null,
      })
      .then((ok) => ok && close());
  };
  const popoverName = !popover ? "" : popover.kind === "new" ? `Comment on ${shortLineLabel(popover.place.lineStart, popover.place.lineEnd).toLowerCase()}` : `Comments on line ${popover.line}`;

  return (
    <section ref={viewer} className="file-viewer" aria-label={label ?? `File preview of ${file.relativePath}`}>
      <div className="file-viewer-head">
        <strong>File preview</strong>
        <span className="muted small file-viewer-path">{file.relativePath}</span>
        <span className="header-actions">
          <button type="button" className="small" onClick={() => setBottom((n) => n + 1)}>Bottom</button>
          <button type="button" className="small" aria-label={wrap ? "Disable file line wrapping" : "Enable file line wrapping"} onClick={() => setWrap(!wrap)}>
            {wrap ? "↩ Wrap" : "↔ No wrap"}
          </button>
          <button type="button" className="small" onClick={() => setMinimized(!minimized)}>{minimized ? "Expand" : "Minimize"}</button>
        </span>
      </div>
      {minimized ? null : (
        <div ref={body} className={`file-viewer-body ${wrap ? "wrap" : "nowrap"}`}>
          <WindowedLines lines={lines} counts={counts} wrap={wrap} body={body} bottom={bottom} onLine={openLine} />
        </div>
      )}
      {popover ? (
        <div ref={popoverRef} className="line-popover" role="dialog" aria-label={popoverName} style={{ top: popover.top, left: popover.left }}>
          {popover.kind === "new" ? (
            <div className="stack-tight">
              <strong>{shortLineLabel(popover.place.lineStart, popover.place.lineEnd)}</strong>
              <MentionTextarea label="Comment" rows={3} value={message} autoFocus search={mentions} onChange={setMessage} onSubmit={add} />
              <span className="muted small">{sendHint()}</span>
              <label className="checkbox">
                <input type="checkbox" checked={draft.interrupt} onChange={(e) => onDraft({ ...draft, interrupt: e.target.checked })} />
                <span>Interrupt current worker after the current turn</span>
              </label>
              <div className="header-actions">
                <button type="button" className="primary small" disabled={!message.trim() || busy} onClick={add}>Add comment</button>
                <button type="button" className="small" onClick={close}>Cancel</button>
              </div>
            </div>
          ) : (
            <LineThreads line={popover.line} threads={byLine.get(popover.line) ?? []} ops={ops} draft={draft} mentions={mentions} busy={busy} onClose={close} />
          )}
        </div>
      ) : null}
    </section>
  );
}

function LineThreads({ line, threads, ops, draft, mentions, busy, onClose }: {
  line: number;
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  mentions: MentionSearch;
  busy: boolean;
  onClose: () => void;
}) {
  const [replyTo, setReplyTo] = useState<string | null>(null);
  const [reply, setReply] = useState("");
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const deletion = useCommentDelete(ops);
  const sendReply = (parent: string) => {
    if (!reply.trim() || busy) return;
    void ops.add({ author: draft.author.trim() || "User", message: reply.trim(), interruptAgent: draft.interrupt, parentCommentId: parent }).then((ok) => {
      if (!ok) return;
      setReply("");
      setReplyTo(null);
    });
  };
  const save = () => {
    if (!editing?.text.trim() || busy) return;
    void ops.update(editing.id, editing.text.trim()).then((ok) => ok && setEditing(null));
  };
  const body = (c: TaskComment, isReply: boolean) =>
    editing?.id === c.id ? (
      <div className="stack-tight">
        <textarea aria-label={isReply ? "Edit reply" : "Edit comment"} rows={3} value={editing.text} onChange={(e) => setEditing({ id: c.id, text: e.target.value })} />
        <div className="header-actions">
          <button type="button" className="primary small" disabled={!editing.text.trim() || busy} onClick={save}>Save</button>
          <button type="button" className="small" onClick={() => setEditing(null)}>Cancel</button>
        </div>
      </div>
    ) : (
      <TaskCommentMessage message={c.message} />
    );
  const tools = (c: TaskComment, isReply: boolean) => (
    <span className="icon-actions">
      {!isReply ? <button type="button" className="icon-button" title="Reply" aria-label="Reply" onClick={() => { setReplyTo(replyTo === c.id ? null : c.id); setReply(""); }}>↩</button> : null}
      <button type="button" className="icon-button" title={isReply ? "Edit reply" : "Edit comment"} aria-label={isReply ? "Edit reply" : "Edit comment"} onClick={() => setEditing({ id: c.id, text: c.message })}>✏️</button>
      <button type="button" className="icon-button" title={isReply ? "Delete reply" : "Delete comment"} aria-label={isReply ? "Delete reply" : "Delete comment"} disabled={busy} onClick={() => void deletion.ask(c)}>🗑</button>
    </span>
  );
  return (
    <div className="stack-tight">
      <div className="message-head">
        <strong>Comments on line {line}</strong>
        <button type="button" className="small" onClick={onClose}>Close</button>
      </div>
      {threads.map(({ comment, replies }) => {
        const anchor = fileAnchorOf(comment);
        return (
          <div key={comment.id} className="popover-thread" aria-label={`Comment by ${comment.author}`}>
            <div className="message-head">
              <span className="badge-row">
                <strong>{comment.author}</strong>
                {anchor ? <span className="muted small">{shortLineLabel(anchor.lineStart, anchor.lineEnd)}</span> : null}
                <span className="muted small">{new Date(comment.updatedAt ?? comment.createdAt).toLocaleString()}</span>
              </span>
              {tools(comment, false)}
            </div>
            {body(comment, false)}
            {replies.map((r) => (
              <div key={r.id} className="comment-reply" aria-label={`Reply by ${r.author}`}>
                <div className="message-head">
                  <span className="badge-row">
                    <strong>{r.author}</strong>
                    <span className="muted small">{new Date(r.updatedAt ?? r.createdAt).toLocaleString()}</span>
                  </span>
                  {tools(r, true)}
                </div>
                {body(r, true)}
              </div>
            ))}
            {replyTo === comment.id ? (
              <div className="stack-tight">
                <MentionTextarea label="Reply" rows={3} value={reply} autoFocus search={mentions} onChange={setReply} onSubmit={() => sendReply(comment.id)} />
                <div className="header-actions">
                  <button type="button" className="small" disabled={!reply.trim() || busy} onClick={() => sendReply(comment.id)}>Add reply</button>
                  <button type="button" className="small" onClick={() => setReplyTo(null)}>Cancel</button>
                </div>
              </div>
            ) : null}
          </div>
        );
      })}
      {deletion.dialog}
    </div>
  );
}
