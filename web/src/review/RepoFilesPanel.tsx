// The task's tracked repository files: pick one to read it with its line comments, or track another.
import { useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { useTessellarClient } from "../client/tessellarClient";
import { buildErrorView } from "../shell/errorView";
import type { MentionSearch } from "../mentions/mentionText";
import type { CommentThread, PageCommentDraft } from "../tasks/commentModel";
import type { ConversationOps } from "../tasks/TaskConversation";
import type { TaskDetail } from "../tasks/taskRecords";
import { FileViewer } from "./FileViewer";
import type { TaskFileReference, TaskRepositoryLink } from "./reviewRecords";

const failureText = (e: unknown, fallback: string) => buildErrorView(e, fallback).message;

export function RepoFilesPanel({ task, focus = null, threads, ops, draft, onDraft, mentions, busy }: {
  task: TaskDetail;
  // A reference to show, asked for by a link elsewhere on the page; the token makes a second ask count.
  focus?: { referenceId: string; token: number } | null;
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  onDraft: (draft: PageCommentDraft) => void;
  mentions: MentionSearch;
  busy: boolean;
}) {
  const client = useTessellarClient();
  const [references, setReferences] = useState<TaskFileReference[] | null>(null);
  const [repositories, setRepositories] = useState<TaskRepositoryLink[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [content, setContent] = useState<{ id: string; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [newRepo, setNewRepo] = useState("");
  const [newPath, setNewPath] = useState("");
  const [adding, setAdding] = useState(false);

  const load = useCallback(async () => {
    try {
      const [refs, repos] = await Promise.all([client.tasks.listFileReferences(task.id), client.tasks.listRepositories(task.id)]);
      setReferences(refs);
      setRepositories(repos);
      setNewRepo((r) => r || repos[0]?.repositoryId || "");
      setSelected((s) => (s && refs.some((r) => r.id === s) ? s : refs.find((r) => r.isDefault)?.id ?? refs[0]?.id ?? null));
      setError(null);
    } catch (e) {
      setError(failureText(e, "Unable to load task files."));
    }
  }, [client, task.id]);
  useEffect(() => {
    void load();
  }, [load, task.updatedAt]);

  const reference = references?.find((r) => r.id === selected) ?? null;
  const box = useRef<HTMLDivElement>(null);
  const scrollPending = useRef(false);
  const applyFocus = useEffectEvent(() => {
    if (!focus) return;
    setSelected(focus.referenceId);
    scrollPending.current = true;
  });
  useEffect(() => applyFocus(), [focus?.token]);
  useEffect(() => {
    if (!reference?.absolutePath || !reference.exists) return setContent(null);
    let current = true;
    client.tasks.getFileContent(reference.absolutePath).then(
      (text) => current && setContent({ id: reference.id, text }),
      (e) => current && setError(failureText(e, "Unable to read the file.")),
    );
    return () => {
      current = false;
    };
  }, [client, reference?.id, reference?.absolutePath, reference?.exists, task.updatedAt]);

  // Once the asked-for file is shown (or known to be missing), its viewer comes to the middle of the view.
  const shown = reference !== null && (!reference.exists || content?.id === reference.id);
  useEffect(() => {
    if (!scrollPending.current || !shown) return;
    scrollPending.current = false;
    (box.current?.querySelector(".file-viewer") ?? box.current)?.scrollIntoView({ block: "center" });
  }, [shown, reference?.id]);

  const track = async () => {
    if (!newRepo || !newPath.trim()) return;
    // A file already tracked is shown instead of tracked twice.
    const path = newPath.trim().replace(/^\.\//, "");
    const known = references?.find((r) => r.repositoryId === newRepo && r.relativePath === path);
    if (known) {
      setNewPath("");
      setSelected(known.id);
      return;
    }
    setAdding(true);
    try {
      const added = await client.tasks.addFileReference(task.id, { repositoryId: newRepo, relativePath: path });
      setNewPath("");
      setSelected(added.id);
      await load();
    } catch (e) {
      setError(failureText(e, "Unable to track the file."));
    } finally {
      setAdding(false);
    }
  };

  return (
    <div className="stack repo-files" ref={box}>
      {error ? <div className="notice notice-danger small" role="alert">{error}</div> : null}
      {references === null ? <p className="muted">Loading task files…</p> : null}
      {references?.length ? (
        <div className="chip-row" role="group" aria-label="Tracked files">
          {references.map((r) => (
            <button type="button" key={r.id} className={`chip ${r.id === selected ? "active" : ""}`} aria-pressed={r.id === selected} onClick={() => setSelected(r.id)} title={r.absolutePath ?? undefined}>
              {r.repositorySlug}:{r.relativePath}
              {r.isDefault ? <span className="badge neutral">Default file</span> : null}
              {!r.exists ? <span className="badge warning">Missing</span> : null}
            </button>
          ))}
        </div>
      ) : references ? (
        <p className="muted">No repository files are tracked for this task yet.</p>
      ) : null}
      {repositories.length ? (
        <div className="inline-form">
          <label className="field">
            <span className="field-label">Repository</span>
            <select value={newRepo} onChange={(e) => setNewRepo(e.target.value)}>
              {repositories.map((r) => <option key={r.repositoryId} value={r.repositoryId}>{r.repositoryName}</option>)}
            </select>
          </label>
          <label className="field grow">
            <span className="field-label">Relative path</span>
            <input value={newPath} placeholder="src/main.ts" onChange={(e) => setNewPath(e.target.value)} onKeyDown={(e) => e.key === "Enter" && void track()} />
          </label>
          <button type="button" disabled={adding || !newPath.trim() || !newRepo} onClick={() => void track()}>{adding ? "Tracking…" : "Track file"}</button>
        </div>
      ) : references ? (
        <p className="muted small">Link a repository to this task to track its files.</p>
      ) : null}
      {reference && !reference.exists ? <p className="muted">This file does not exist in the task's checkout.</p> : null}
      {reference && content?.id === reference.id ? (
        <FileViewer
          file={{ repositoryId: reference.repositoryId, relativePath: reference.relativePath, absolutePath: reference.absolutePath }}
          content={content.text}
          threads={threads}
          ops={ops}
          draft={draft}
          onDraft={onDraft}
          mentions={mentions}
          busy={busy}
        />
      ) : null}
    </div>
  );
}
