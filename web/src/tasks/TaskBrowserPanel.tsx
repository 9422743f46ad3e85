// The task's browser window from the task detail: open it, steer it, switch inspect mode, and leave a comment on the
// element picked in the page. The state is read again whenever the window reports a change for this task.
import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTessellarClient } from "../client/tessellarClient";
import type { CommentDraft, PageCommentDraft } from "./commentModel";
import { CommentAuthorFields } from "./TaskConversation";
import { domAnchorOf, elementLabel, taskBrowserChangeEvent, type TaskBrowserSession } from "./browserModel";

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;

export function TaskBrowserPanel({ taskId, draft, onDraft, onComment }: {
  taskId: string;
  draft: PageCommentDraft;
  onDraft: (draft: PageCommentDraft) => void;
  onComment: (draft: CommentDraft) => Promise<boolean>;
}) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const key = ["tasks-browser", taskId] as const;
  const read = useQuery({ queryKey: key, queryFn: () => client.tasks.getBrowserState(taskId) });
  const state = read.data ?? null;
  const [address, setAddress] = useState("");
  const [actionError, setError] = useState<string | null>(null);
  const error = actionError ?? (read.error ? messageOf(read.error, "Unable to load task browser state.") : null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  // A read that succeeds clears what a failed action said.
  const readAt = read.dataUpdatedAt;
  useEffect(() => setError(null), [readAt]);

  const { refetch } = read;
  useEffect(() => {
    setMessage("");
    const changed = (event: Event) => {
      const detail = (event as CustomEvent<{ taskId?: string }>).detail;
      if (detail?.taskId === taskId) void refetch();
    };
    window.addEventListener(taskBrowserChangeEvent, changed);
    return () => window.removeEventListener(taskBrowserChangeEvent, changed);
  }, [refetch, taskId]);

  const act = async (run: () => Promise<TaskBrowserSession>) => {
    setBusy(true);
    try {
      const next = await run();
      queries.setQueryData(key, next);
      setAddress(next.currentUrl ?? "");
      setError(null);
    } catch (e) {
      setError(messageOf(e, "Task browser action failed."));
    } finally {
      setBusy(false);
    }
  };

  const selection = state?.lastSelectedAnchor ?? null;
  const send = async () => {
    if (!selection || !message.trim()) return;
    const done = await onComment({
      author: draft.author,
      message,
      interruptAgent: draft.interrupt,
      parentCommentId: null,
      repositoryId: null,
      relativePath: null,
      absolutePath: null,
      lineStart: null,
      lineEnd: null,
      columnStart: null,
      columnEnd: null,
      selectedText: null,
      anchor: domAnchorOf(selection),
      diffAnchor: null,
    });
    if (done) setMessage("");
  };

  return (
    <div className="task-browser-panel stack" data-testid="task-browser-panel">
      <div className="message-head">
        <strong>Browser</strong>
        <span>{state?.pageTitle || "Task browser surface"}</span>
        <span className={`badge ${state?.inspectMode ? "accent" : "neutral"}`}>{state?.inspectMode ? "Inspecting" : "Interactive"}</span>
        <span className="badge neutral">DOM {state?.domRevision ?? 0}</span>
      </div>
      <div className="row wrap">
        <button type="button" className="button" disabled={busy} onClick={() => void act(() => client.tasks.showBrowser(taskId))}>Open / reveal browser</button>
        <button type="button" className="button ghost" disabled={busy} onClick={() => void refetch()}>Refresh state</button>
        <button type="button" className="button ghost" disabled={busy} onClick={() => void act(() => client.tasks.setBrowserInspectMode(taskId, !state?.inspectMode))}>
          {state?.inspectMode ? "Exit inspect mode" : "Enter inspect mode"}
        </button>
      </div>
      <form
        className="row wrap"
        onSubmit={(e) => {
          e.preventDefault();
          if (address.trim()) void act(() => client.tasks.navigateBrowser(taskId, address.trim()));
        }}
      >
        <label className="field grow">
          <span className="field-label">Navigate browser</span>
          <input value={address} placeholder="http://localhost:5173" onChange={(e) => setAddress(e.target.value)} />
        </label>
        <button type="submit" className="button" disabled={busy || !address.trim()}>Navigate</button>
      </form>
      {error ? <p className="danger small" role="alert">{error}</p> : null}
      <dl className="facts small">
        <dt>URL</dt>
        <dd>{state?.currentUrl || "about:blank"}</dd>
        <dt>Ready state</dt>
        <dd>{state?.lastReadyState || "unknown"}</dd>
        <dt>Last mutation</dt>
        <dd>{state?.lastMutationAt ? new Date(state.lastMutationAt).toLocaleString() : "No DOM mutations reported yet."}</dd>
      </dl>
      <section className="stack" aria-label="Selected element">
        <div className="message-head">
          <strong>Selected element</strong>
          <span>{selection ? elementLabel(selection) : "No DOM element selected"}</span>
          {selection ? <span className="badge success">DOM anchor</span> : null}
        </div>
        {selection ? (
          <>
            {selection.snapshot.textPreview ? <blockquote className="small selection-preview">{selection.snapshot.textPreview}</blockquote> : null}
            <p className="muted small">Click an element in inspect mode, then leave a task comment anchored to that DOM selection here.</p>
            <CommentAuthorFields
              author={draft.author}
              interrupt={draft.interrupt}
              onAuthor={(author) => onDraft({ ...draft, author })}
              onInterrupt={(interrupt) => onDraft({ ...draft, interrupt })}
            />
            <label className="field">
              <span className="field-label">Comment on selected element</span>
              <textarea rows={3} value={message} onChange={(e) => setMessage(e.target.value)} />
            </label>
            <div className="row">
              <button type="button" className="button" disabled={busy || !message.trim()} onClick={() => void send()}>Add element comment</button>
            </div>
          </>
        ) : (
          <p className="muted small">Open the browser surface, turn on inspect mode, hover to highlight, and click an element to capture a DOM anchor for task comments.</p>
        )}
      </section>
    </div>
  );
}
