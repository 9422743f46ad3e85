// The task's changes across its repositories as a review: summary, file picker, repository cards and the selected
// file's diff side by side, with review comments on deleted and added lines. Patches are drawn as text only.
import { sendHint } from "../shell/ui";
import "./review.css";
import { Fragment, useEffect, useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useTessellarClient } from "../client/tessellarClient";
import { TaskCommentMessage } from "../tasks/TaskCommentMessage";
import { Icon } from "../shell/icons";
import { MentionTextarea } from "../mentions/MentionTextarea";
import type { MentionSearch } from "../mentions/mentionText";
import { buildErrorView } from "../shell/errorView";
import { shortRuntimePath } from "../tasks/format";
import type { CommentThread, PageCommentDraft } from "../tasks/commentModel";
import { CommentAuthorFields, type ConversationOps } from "../tasks/TaskConversation";
import type { TaskComment, TaskDetail } from "../tasks/taskRecords";
import { gapBetween, parseDiffHunks, patchHeaderLines, sideBySideRows, type DiffLine } from "./diffHunks";
import type { TaskPullRequestDetail, TaskPullRequestFile, TaskPullRequestRepository } from "./reviewRecords";
import {
  changedFiles, fileKey, orderedRepositories, outdatedRepositoryThreads, pickFile, pickerText, pullRequestSummary, reviewAnchorLabel,
  reviewThreadsOfFile, sideKey, type ReviewThreads,
} from "./reviewModel";

const refreshEveryMs = 30_000;
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const localTime = (iso: string) => new Date(iso).toLocaleString();
const originTone = (origin: string) => (origin === "mixed" ? "warning" : origin === "uncommitted" ? "accent" : "success");

export function PullRequestPanel({ task, threads, ops, draft, mentions, busy }: {
  task: TaskDetail;
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  mentions: MentionSearch;
  busy: boolean;
}) {
  const client = useTessellarClient();
  // Read when the panel opens, every half minute and on a return to the window (a change notice of a task does not
  // read the branches' diff again); a refresh drops the read under way.
  const read = useQuery({
    queryKey: ["review", "pull-request", task.id],
    queryFn: (): Promise<TaskPullRequestDetail> => client.tasks.getPullRequest(task.id),
    refetchInterval: refreshEveryMs,
    refetchOnWindowFocus: true,
  });
  const detail = read.data ?? null;
  const error = read.error ? buildErrorView(read.error, "Unable to load PR details.").message : null;
  const refreshing = read.isFetching;
  const load = () => read.refetch();
  const [selectedKey, setSelectedKey] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  useEffect(() => setSelectedKey(null), [task.id]);

  const files = useMemo(() => (detail ? changedFiles(detail) : []), [detail]);
  // The first changed file at first; a chosen file stays chosen while it is still changed.
  const selected = files.find((f) => fileKey(f) === selectedKey) ?? files[0] ?? null;
  useEffect(() => {
    if (selected && fileKey(selected) !== selectedKey) setSelectedKey(fileKey(selected));
  }, [selected, selectedKey]);

  const choose = (text: string) => {
    setTyped(text);
    const hit = pickFile(files, text);
    if (hit) setSelectedKey(fileKey(hit));
  };

  if (!detail) {
    return error ? <div className="notice notice-danger small" role="alert">{error}</div> : <p className="muted">Loading PR details…</p>;
  }
  const summary = pullRequestSummary(detail);
  const repositories = orderedRepositories(detail);
  const selectedRepo = selected ? detail.repositories.find((r) => r.repositoryId === selected.repositoryId) ?? null : null;

  return (
    <div className="stack pr-panel">
      <div className="message-head">
        <div>
          <p className="eyebrow">PR</p>
          <h2>Cross-repo review</h2>
        </div>
        <button type="button" className="small" disabled={refreshing} onClick={() => void load()}>{refreshing ? "Refreshing…" : "Refresh"}</button>
      </div>
      <p className="muted small">
        This live review tab compares each task-associated repository against the best available merge-base between the task worktree HEAD and the repository default-branch refs, then overlays current workspace edits on top. If no shared base can be found, the repo falls back to a worktree-only review instead of failing the whole tab.
      </p>
      {error ? <div className="notice notice-danger small" role="alert">{error}</div> : null}
      <div className="pr-summary" aria-label="Summary">
        <strong>Summary</strong>
        <span className="badge neutral">{plural(summary.files, "file", "files")}</span>
        <span className="badge neutral">{plural(summary.changedRepos, "changed repo", "changed repos")}</span>
        <span className="badge success">{summary.committed} committed</span>
        <span className="badge accent">{summary.uncommitted} uncommitted</span>
        <span className="badge warning">{summary.mixed} mixed</span>
      </div>

      {files.length ? (
        <div className="field">
          <label className="field-label" htmlFor={`pr-picker-${task.id}`}>Review file</label>
          <input id={`pr-picker-${task.id}`} list={`pr-files-${task.id}`} value={typed} placeholder="Start typing a repository path or repo slug" onChange={(e) => choose(e.target.value)} />
          <datalist id={`pr-files-${task.id}`}>
            {files.map((f) => <option key={fileKey(f)} value={pickerText(f)}>{`${changeText(f)} · ${f.origin}`}</option>)}
          </datalist>
          <span className="muted small">Type a path or repo slug to jump directly to a changed file. Suggestions stay editable instead of forcing you through a long button list.</span>
          {selected ? (
            <span className="muted small pr-selection">
              Repo: {selected.repositorySlug} · Path: {selected.displayPath} · Change: {changeText(selected)} · Origin: {selected.origin}
            </span>
          ) : null}
        </div>
      ) : null}

      <div className="pr-repos">
        {repositories.map((r) => <RepositoryCard key={r.repositoryId} repository={r} threads={threads} />)}
      </div>
      {!detail.repositories.length ? <p className="muted">No repositories are linked to this task.</p> : null}
      {detail.repositories.length && !selected ? <p className="muted">No diffable changes are currently available across the task repositories.</p> : null}
      {selected && selectedRepo ? (
        <FileDiff key={fileKey(selected)} file={selected} repository={selectedRepo} threads={threads} ops={ops} draft={draft} mentions={mentions} busy={busy} onSaved={() => void load()} />
      ) : null}
      <p className="muted small">Generated {detail.generatedAt ? localTime(detail.generatedAt) : "just now"}.</p>
    </div>
  );
}

// A rename names what the file was.
const changeText = (f: TaskPullRequestFile) => (f.changeType === "renamed" && f.oldPath ? `renamed from ${f.oldPath}` : f.changeType);

// What the patch says when it has no lines to show.
function emptyPatchText(file: TaskPullRequestFile, header: string[]) {
  if (file.patchOmittedReason) return file.patchOmittedReason;
  if (file.isBinary) return "Binary or metadata-only change.";
  if (header.includes("similarity index 100%")) return "Renamed without a change to its content.";
  return header.length ? "Metadata-only change." : "No renderable patch is available for this file.";
}

// Where a repository's changes are read from, as the user knows it: the full path is the tooltip.
const reviewRootKinds: Record<string, string> = { task_worktree: "The task's worktree", managed_repository: "The project's repository" };

function RepositoryCard({ repository: r, threads }: { repository: TaskPullRequestRepository; threads: CommentThread[] }) {
  const outdated = outdatedRepositoryThreads(threads, r);
  const tone = r.status === "changed" ? "accent" : r.status === "clean" ? "success" : "warning";
  return (
    <article className="pr-repo-card" aria-label={`Repository ${r.repositoryName}`}>
      <div className="message-head">
        <span className="badge-row">
          <strong>{r.repositoryName}</strong>
          <span className="muted small">{r.repositorySlug}</span>
        </span>
        <span className="badge-row">
          <span className={`badge ${tone}`}>{r.status}</span>
          {r.worktreeOnly ? <span className="badge neutral">worktree-only</span> : null}
        </span>
      </div>
      <dl className="pr-facts">
        <div><dt>Review root: </dt><dd>{r.reviewRootPath ? <code title={r.reviewRootPath}>{shortRuntimePath(r.reviewRootPath)}</code> : "Unavailable"}</dd></div>
        <div><dt>Source: </dt><dd>{r.reviewRootKind ? (reviewRootKinds[r.reviewRootKind] ?? r.reviewRootKind.replaceAll("_", " ")) : "Unavailable"}</dd></div>
        <div><dt>Base: </dt><dd><code>{r.baseCommitHash?.slice(0, 12) ?? "Unavailable"}</code></dd></div>
        <div><dt>HEAD: </dt><dd><code>{r.headCommitHash?.slice(0, 12) ?? "Unavailable"}</code></dd></div>
      </dl>
      <p className="muted small">{plural(r.files.length, "reviewable file", "reviewable files")}</p>
      {r.unavailableReason ? <p className="warning-text small">{r.unavailableReason}</p> : null}
      {r.plantedGitSettings?.length ? (
        <div className="notice small warning-notice" role="note" aria-label="Git settings in this repository">
          <strong>Git settings that name programs</strong> The repository's own git configuration sets these, so they may be part of what changed. The review ran with them disabled.
          <ul className="pr-planted">
            {r.plantedGitSettings.map((p) => (
              <li key={`${p.file}:${p.key}:${p.value}`}><code>{p.key}</code> = <code>{p.value}</code> <span className="muted">in {p.file}</span></li>
            ))}
          </ul>
        </div>
      ) : null}
      {r.status === "clean" ? <p className="muted small">No changes are currently associated with this repo for the PR view.</p> : null}
      {r.status === "changed" && r.files.length ? <p className="muted small">Use the file picker above to jump directly into this repo’s changed files.</p> : null}
      {outdated.length ? (
        <div className="stack-tight">
          <strong className="small">Outdated repo comments</strong>
          {outdated.map((t) => <ReviewThread key={t.comment.id} thread={t} outdated />)}
        </div>
      ) : null}
    </article>
  );
}

function ReviewThread({ thread: { comment, replies }, outdated }: { thread: CommentThread; outdated?: boolean }) {
  const entry = (c: TaskComment, label: string | null) => (
    <div className={label ? "review-comment" : "review-comment comment-reply"} aria-label={`Review comment by ${c.author}`}>
      <div className="badge-row">
        <strong>{c.author}</strong>
        {label ? <span className="muted small">{label}</span> : null}
        {outdated && label ? <span className="badge warning">Outdated</span> : null}
        <span className="muted small">{localTime(c.updatedAt ?? c.createdAt)}</span>
      </div>
      <TaskCommentMessage message={c.message} />
      {label && c.selectedText ? <blockquote className="quoted"><code className="diff-text">{c.selectedText}</code></blockquote> : null}
    </div>
  );
  return (
    <div className="review-thread">
      {entry(comment, reviewAnchorLabel(comment))}
      {replies.map((r) => <Fragment key={r.id}>{entry(r, null)}</Fragment>)}
    </div>
  );
}

interface ReviewDraft {
  side: "old" | "new";
  line: number;
  text: string;
}

const sideName = (side: "old" | "new") => (side === "old" ? "old" : "new");

function FileDiff({ file, repository, threads, ops, draft, mentions, busy, onSaved }: {
  file: TaskPullRequestFile;
  repository: TaskPullRequestRepository;
  threads: CommentThread[];
  ops: ConversationOps;
  draft: PageCommentDraft;
  mentions: MentionSearch;
  busy: boolean;
  onSaved: () => void;
}) {
  const hunks = useMemo(() => parseDiffHunks(file.patch), [file.patch]);
  const header = useMemo(() => patchHeaderLines(file.patch), [file.patch]);
  const review: ReviewThreads = useMemo(() => reviewThreadsOfFile(threads, file, hunks), [threads, file, hunks]);
  const [open, setOpen] = useState<ReviewDraft | null>(null);
  const [author, setAuthor] = useState(draft.author);
  const [interrupt, setInterrupt] = useState(false);

  const toggle = (side: "old" | "new", line: number) => {
    setAuthor(draft.author);
    setInterrupt(false);
    setOpen(open && open.side === side && open.line === line ? null : { side, line, text: "" });
  };
  const send = (line: DiffLine) => {
    if (!open || !open.text.trim() || busy) return;
    const n = open.line;
    const onOld = open.side === "old";
    void ops
      .add({
        author: author.trim() || "User", message: open.text.trim(), interruptAgent: interrupt, parentCommentId: null,
        repositoryId: file.repositoryId, relativePath: file.newPath ?? file.oldPath ?? file.displayPath, absolutePath: null,
        lineStart: n, lineEnd: n, columnStart: null, columnEnd: null, selectedText: line.text, anchor: null,
        diffAnchor: {
          kind: "task_pr", repositoryId: file.repositoryId, oldPath: file.oldPath, newPath: file.newPath, side: open.side,
          oldLineStart: onOld ? n : null, oldLineEnd: onOld ? n : null, newLineStart: onOld ? null : n, newLineEnd: onOld ? null : n,
          baseCommitHash: repository.baseCommitHash, headCommitHash: repository.headCommitHash,
        },
      })
      .then((ok) => {
        if (!ok) return;
        setOpen(null);
        onSaved();
      });
  };

  const cell = (side: "old" | "new", line: DiffLine | null) => {
    const n = line ? (side === "old" ? line.oldLine : line.newLine) : null;
    const commentable = line !== null && n !== null && line.kind === (side === "old" ? "del" : "add");
    const count = n !== null ? review.byLine.get(sideKey(side, n))?.length ?? 0 : 0;
    const kind = line ? line.kind : "empty";
    return (
      <>
        <td className={`diff-gutter ${kind}`}>
          {commentable ? (
            <button type="button" className="line-comment" aria-label={`Add review comment on ${sideName(side)} line ${n}`} aria-expanded={open?.side === side && open.line === n} onClick={() => toggle(side, n!)}>
              <Icon name="chat" />{count ? <span className="line-comment-count">{count}</span> : null}
            </button>
          ) : null}
        </td>
        <td className={`diff-num ${kind}`}>{n ?? ""}</td>
        <td className={`diff-code ${kind}`}>{line ? <code className="diff-text">{line.text || "\u00a0"}</code> : null}</td>
      </>
    );
  };

  const threadRows = (old: DiffLine | null, current: DiffLine | null, key: string) => {
    const parts: { side: "old" | "new"; line: number; threads: CommentThread[] }[] = [];
    if (old?.oldLine != null) parts.push({ side: "old", line: old.oldLine, threads: review.byLine.get(sideKey("old", old.oldLine)) ?? [] });
    if (current?.newLine != null) parts.push({ side: "new", line: current.newLine, threads: review.byLine.get(sideKey("new", current.newLine)) ?? [] });
    return parts
      .filter((p) => p.threads.length)
      .map((p) => (
        <tr key={`${key}-threads-${p.side}`} className="diff-threads">
          <td colSpan={6}>
            <div className="stack-tight">
              <span className="muted small">{p.side === "old" ? "Base" : "Current"} · Line {p.line}</span>
              {p.threads.map((t) => <ReviewThread key={t.comment.id} thread={t} />)}
            </div>
          </td>
        </tr>
      ));
  };

  const draftRow = (old: DiffLine | null, current: DiffLine | null, key: string) => {
    if (!open) return null;
    const line = open.side === "old" ? (old?.kind === "del" && old.oldLine === open.line ? old : null) : current?.kind === "add" && current.newLine === open.line ? current : null;
    if (!line) return null;
    const label = `Comment on ${sideName(open.side)} line ${open.line}`;
    return (
      <tr key={`${key}-draft`} className="diff-draft">
        <td colSpan={6}>
          <div className="stack-tight review-draft">
            <CommentAuthorFields author={author} interrupt={interrupt} onAuthor={setAuthor} onInterrupt={setInterrupt} />
            <MentionTextarea label={label} placeholder={label} rows={3} value={open.text} autoFocus search={mentions} onChange={(text) => setOpen({ ...open, text })} onSubmit={() => send(line)} />
            <span className="muted small">{sendHint()}</span>
            <div className="header-actions">
              <button type="button" className="primary small" disabled={!open.text.trim() || busy} onClick={() => send(line)}>Add review comment</button>
              <button type="button" className="small" onClick={() => setOpen(null)}>Cancel</button>
            </div>
          </div>
        </td>
      </tr>
    );
  };

  return (
    <section className="pr-diff" aria-label={`Diff of ${file.displayPath}`}>
      <div className="pr-diff-head">
        <strong className="pr-diff-path">{file.displayPath}</strong>
        <span className="muted small">{`${file.repositoryName} · ${changeText(file)} · ${file.origin} · +${file.additions} / -${file.deletions}`}</span>
        <span className="badge-row">
          <span className={`badge ${originTone(file.origin)}`}>{file.origin}</span>
          <span className="badge neutral">{file.changeType}</span>
        </span>
      </div>
      {header.length ? (
        <pre className="diff-file-header" aria-label="Change header"><code className="diff-text">{header.join("\n")}</code></pre>
      ) : null}
      {hunks.length ? (
        <div className="diff-scroll">
          <table className="diff-table">
            <colgroup>
              <col className="diff-col-gutter" /><col className="diff-col-num" /><col />
              <col className="diff-col-gutter" /><col className="diff-col-num" /><col />
            </colgroup>
            <thead>
              <tr><th colSpan={3}>Base</th><th colSpan={3}>Current</th></tr>
            </thead>
            <tbody>
              {hunks.map((hunk, h) => {
                const gap = h > 0 ? gapBetween(hunks[h - 1], hunk) : null;
                return (
                  <Fragment key={h}>
                    {gap ? <tr className="diff-gap"><td colSpan={6}>{gap}</td></tr> : null}
                    <tr className="diff-hunk"><td colSpan={6}><code className="diff-text">{hunk.header}</code></td></tr>
                    {sideBySideRows(hunk).map((row, i) => {
                      const key = `${h}-${i}`;
                      if (row.kind === "meta") return <tr key={key} className="diff-meta"><td colSpan={6}><code className="diff-text">{row.line.text}</code></td></tr>;
                      return (
                        <Fragment key={key}>
                          <tr className="diff-row">{cell("old", row.old)}{cell("new", row.new)}</tr>
                          {draftRow(row.old, row.new, key)}
                          {threadRows(row.old, row.new, key)}
                        </Fragment>
                      );
                    })}
                  </Fragment>
                );
              })}
            </tbody>
          </table>
        </div>
      ) : (
        <p className="muted pr-diff-note">{emptyPatchText(file, header)}</p>
      )}
      {review.outdated.length ? (
        <div className="stack-tight">
          <strong>Outdated comments</strong>
          {review.outdated.map((t) => <ReviewThread key={t.comment.id} thread={t} outdated />)}
        </div>
      ) : null}
    </section>
  );
}
