// The task's repositories and tracked repository files: pick one to read it with its line comments, make it the
// default, remove it, or track another. The overview shows the default file the same way.
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useTessellarClient } from "../client/tessellarClient";
import type { RepositoryRecord } from "../client/records";
import { buildErrorView } from "../shell/errorView";
import type { MentionSearch } from "../mentions/mentionText";
import type { CommentThread, PageCommentDraft } from "../tasks/commentModel";
import type { ConversationOps } from "../tasks/TaskConversation";
import type { Mutate } from "../tasks/TaskDetailPanels";
import type { TaskDetail } from "../tasks/taskRecords";
import { CopyPath } from "../shell/CopyPath";
import { defaultFileViewerId, FileViewer } from "./FileViewer";
import { filePlace } from "./filePlace";
import type { TaskFileReference } from "./reviewRecords";

export interface FileViewerHost {
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  onDraft: (draft: PageCommentDraft) => void;
  mentions: MentionSearch;
  busy: boolean;
}

// The text of an existing reference's file, read when a view of it opens: undefined while it loads, the read's
// error when it failed (a binary file is not text).
function useFileContent(reference: TaskFileReference | null): string | { error: string } | undefined {
  const client = useTessellarClient();
  const path = reference?.exists ? reference.absolutePath : null;
  const read = useQuery({ queryKey: ["files", "content", path], queryFn: () => client.tasks.getFileContent(path!), enabled: path !== null });
  if (path === null) return undefined;
  return read.isError ? { error: buildErrorView(read.error, "Unable to read file.").message } : read.data;
}

function Unreadable({ error }: { error: string }) {
  return <div className="notice small warning-notice" role="alert"><strong>File cannot be shown</strong> {error}</div>;
}

function ReferenceViewer({ viewerId, reference, text, host, label }: { viewerId: string; reference: TaskFileReference; text: string; host: FileViewerHost; label?: string }) {
  return (
    <FileViewer
      viewerId={viewerId}
      file={{ repositoryId: reference.repositoryId, relativePath: reference.relativePath, absolutePath: reference.absolutePath }}
      content={text}
      label={label}
      {...host}
    />
  );
}

const referenceTitle = (r: TaskFileReference) => `${r.repositoryName} · ${r.relativePath}`;
const referencePlace = (task: TaskDetail, r: TaskFileReference) => filePlace(r.absolutePath, task.taskRepositories?.find((linked) => linked.repositoryId === r.repositoryId));

// The overview's "Default repo file": the default reference, else the first.
export function DefaultRepoFile({ task, host }: { task: TaskDetail; host: FileViewerHost }) {
  const references = task.fileReferences ?? [];
  const reference = references.find((r) => r.isDefault) ?? references[0] ?? null;
  const content = useFileContent(reference);
  const place = reference ? referencePlace(task, reference) : "";
  return (
    <div className="stack-tight" aria-label="Default repo file" role="region">
      <p className="eyebrow">Default repo file</p>
      {reference ? (
        <>
          <h3 className="default-file-title">
            {referenceTitle(reference)} {reference.isDefault ? <span className="badge neutral">Default</span> : null}
          </h3>
          {reference.exists ? (
            <p className="muted small path-text">Read from {place}: <CopyPath path={reference.absolutePath} shown={reference.relativePath} what={reference.relativePath} /></p>
          ) : (
            <p className="notice small warning-notice">File is currently missing: {reference.relativePath} is not in {place}. <CopyPath path={reference.absolutePath} shown="" what={reference.relativePath} /></p>
          )}
          {reference.exists ? (
            typeof content === "string" ? (
              <ReferenceViewer viewerId={defaultFileViewerId} reference={reference} text={content} host={host} label={`Default repo file: ${reference.relativePath}`} />
            ) : content === undefined ? (
              <p className="muted">Loading file preview…</p>
            ) : <Unreadable error={content.error} />
          ) : null}
        </>
      ) : (
        <>
          <h3>No default repo file</h3>
          <p className="muted">Set a default repo file from the Repo files tab to keep the most important file visible here.</p>
        </>
      )}
    </div>
  );
}

export function RepoFilesPanel({ task, repositories, focus = null, mutate, host }: {
  task: TaskDetail;
  // The project's repositories, any of which can hold a tracked file.
  repositories: RepositoryRecord[];
  // A reference to show, asked for by a link elsewhere on the page; the token makes a second ask count.
  focus?: { referenceId: string; token: number } | null;
  mutate: Mutate;
  host: FileViewerHost;
}) {
  const client = useTessellarClient();
  const references = task.fileReferences ?? [];
  const linked = task.taskRepositories ?? [];
  const [chosen, setChosen] = useState<string | null>(null);
  const [newRepo, setNewRepo] = useState(() => task.repositoryId ?? linked[0]?.repositoryId ?? "");
  const [newPath, setNewPath] = useState("");
  const reference = references.find((r) => r.id === chosen) ?? references.find((r) => r.isDefault) ?? references[0] ?? null;
  const content = useFileContent(reference);
  const box = useRef<HTMLDivElement>(null);
  const scrollPending = useRef(false);
  const applyFocus = useEffectEvent(() => {
    if (!focus) return;
    setChosen(focus.referenceId);
    scrollPending.current = true;
  });
  useEffect(() => applyFocus(), [focus?.token]);

  // Once the asked-for file is shown (or known to be missing), its card comes to the middle of the view.
  const shown = reference !== null && (!reference.exists || content !== undefined);
  useEffect(() => {
    if (!scrollPending.current || !shown) return;
    scrollPending.current = false;
    (box.current?.querySelector(".file-card") ?? box.current)?.scrollIntoView({ block: "center" });
  }, [shown, reference?.id]);

  const path = newPath.trim().replace(/^\.\//, "");
  const track = () => {
    if (!newRepo || !path) return;
    // A file already tracked is shown instead of tracked twice.
    const known = references.find((r) => r.repositoryId === newRepo && r.relativePath === path);
    if (known) {
      setNewPath("");
      setChosen(known.id);
      return;
    }
    void mutate("add-file-reference", "Unable to add file reference.", async () => {
      const added = await client.tasks.addFileReference(task.id, { repositoryId: newRepo, relativePath: path });
      setChosen(added.id);
    }).then((ok) => ok && setNewPath(""));
  };

  return (
    <div className="stack repo-files" ref={box}>
      <p className="muted small">Track important non-source files here when they should stay visible on the task.</p>
      <section className="stack-tight" aria-label="Linked repositories">
        {linked.length ? (
          <ul className="plain-list repo-cards">
            {linked.map((r) => (
              <li key={r.repositoryId} className="card stack-tight">
                <div className="message-head">
                  <strong>{r.repositoryName}</strong>
                  <span className="badge neutral">{r.sourceKind || "managed"}</span>
                </div>
                <dl className="path-facts small">
                  <div><dt>Repository slug: </dt><dd><code>{r.repositorySlug}</code></dd></div>
                  <div><dt>Managed copy: </dt><dd>{r.managedRepositoryPath ? <CopyPath path={r.managedRepositoryPath} shown="Ready" what={`Tessellar's copy of ${r.repositoryName}`} /> : "Unavailable"}</dd></div>
                  <div><dt>Source path: </dt><dd>{r.sourcePath ? <code>{r.sourcePath}</code> : "Unavailable"}</dd></div>
                  <div><dt>Task worktree: </dt><dd>{r.taskWorktreePath ? <CopyPath path={r.taskWorktreePath} shown="Ready" what={`the task's worktree of ${r.repositoryName}`} /> : "Not materialized yet"}</dd></div>
                </dl>
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No repositories linked to this task.</p>
        )}
      </section>
      <form className="inline-form" onSubmit={(e) => { e.preventDefault(); track(); }}>
        <label className="field">
          <span className="field-label">Repository</span>
          <select value={newRepo} onChange={(e) => setNewRepo(e.target.value)}>
            <option value="">Select repository…</option>
            {repositories.map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
          </select>
        </label>
        <label className="field field-grow">
          <span className="field-label">Relative path</span>
          <input value={newPath} placeholder="docs/design.md" onChange={(e) => setNewPath(e.target.value)} />
        </label>
        <button type="submit" disabled={host.busy || !path || !newRepo}>Add file reference</button>
      </form>
      {reference ? (
        <>
          <label className="field">
            <span className="field-label">View file</span>
            <select value={reference.id} onChange={(e) => setChosen(e.target.value)}>
              {references.map((r) => <option key={r.id} value={r.id}>{referenceTitle(r)}{r.isDefault ? " (default)" : ""}</option>)}
            </select>
          </label>
          <div className="file-card stack-tight" role="region" aria-label={`Tracked file ${reference.relativePath}`}>
            <div className="message-head">
              <span className="badge-row">
                {reference.isDefault ? <span className="badge neutral">Default</span> : null}
                {reference.exists ? <span className="badge success">Available</span> : <span className="badge warning">Missing</span>}
              </span>
              <span className="header-actions">
                {!reference.isDefault ? (
                  <button type="button" className="small" disabled={host.busy} onClick={() => void mutate(`default-file-reference-${reference.id}`, "Unable to set default file reference.", () => client.tasks.setDefaultFileReference(reference.id))}>
                    Set as default
                  </button>
                ) : null}
                <button type="button" className="small danger" disabled={host.busy} onClick={() => void mutate(`remove-file-reference-${reference.id}`, "Unable to remove file reference.", () => client.tasks.removeFileReference(reference.id)).then((ok) => ok && setChosen(null))}>
                  Remove
                </button>
              </span>
            </div>
            <dl className="path-facts small">
              <div><dt>Repository slug: </dt><dd><code>{reference.repositorySlug}</code></dd></div>
              <div><dt>{reference.exists ? "Read from: " : "Looked for in: "}</dt><dd>{referencePlace(task, reference)}, <CopyPath path={reference.absolutePath} shown={reference.relativePath} what={reference.relativePath} /></dd></div>
            </dl>
            {!reference.exists ? (
              <div className="notice small warning-notice">
                <strong>File not available</strong> This file is missing from the resolved repository or task worktree. It may have moved, been deleted, or the worktree may not be materialized yet.
              </div>
            ) : typeof content === "string" ? (
              <ReferenceViewer viewerId="repo-files" reference={reference} text={content} host={host} />
            ) : content === undefined ? (
              <p className="muted">Loading file preview…</p>
            ) : <Unreadable error={content.error} />}
          </div>
        </>
      ) : (
        <p className="muted">No tracked repo files yet.</p>
      )}
    </div>
  );
}
