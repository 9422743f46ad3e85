import { useState } from "react";
import { Markdown } from "../markdown/Markdown";
import type { WorkflowLanes } from "./boardModel";
import { StatusBadges } from "./TaskBoard";
import { laneActions, type LaneAction } from "./laneActions";
import type { TaskDetail as Task } from "./taskRecords";

export interface DetailProps {
  task: Task;
  workflow: WorkflowLanes | null;
  assignee: string;
  pending: string | null;
  onAction: (action: LaneAction, summary?: { summary: string; notes: string }) => void;
  onComment: (message: string) => Promise<boolean>;
  onBack: () => void;
  onTag: (tag: string) => void;
}

export function TaskDetailView({ task, workflow, assignee, pending, onAction, onComment, onBack, onTag }: DetailProps) {
  const [dialog, setDialog] = useState<LaneAction | null>(null);
  const [summary, setSummary] = useState("");
  const [notes, setNotes] = useState("");
  const [comment, setComment] = useState("");
  const actions = laneActions(task);
  const lane = workflow?.lanes.find((l) => l.id === task.currentLaneId);
  const laneText = !task.workflowId ? "Unavailable" : lane?.name ?? task.currentLaneId ?? "No lane";
  const run = (action: LaneAction) => {
    if (action.run === "complete-success" || action.run === "complete-failure") {
      setSummary("");
      setNotes("");
      setDialog(action);
    } else onAction(action);
  };
  const facts = [
    task.number,
    `${task.comments.length} comments`,
    `${task.laneRuns.length} lane runs`,
    ...(task.children?.length ? [`${task.children.length} children`] : []),
    task.readyForDispatch ? "Dispatchable" : "Not dispatchable",
  ];
  return (
    <div className="page task-detail">
      <div>
        <button type="button" className="link-button" onClick={onBack}>← Back to tasks</button>
      </div>
      <header className="panel task-detail-header">
        <div className="detail-header">
          <div className="page-header-copy">
            <p className="eyebrow">{task.number}</p>
            <h1>{task.title}</h1>
            {task.tags.length ? (
              <div className="chip-row">
                {task.tags.map((tag) => (
                  <button type="button" key={tag} className="chip tag-chip" aria-label={`Show tasks tagged ${tag}`} onClick={() => onTag(tag)}>#{tag}</button>
                ))}
              </div>
            ) : null}
          </div>
          {actions.length ? <div className="header-actions" role="group" aria-label="Lane actions">
            {actions.map((action) => (
              <button
                type="button"
                key={action.id}
                title={action.tooltip}
                className={action.primary ? "primary" : action.run === "stop" ? "danger" : ""}
                disabled={pending !== null}
                onClick={() => run(action)}
              >
                {pending === action.id ? `${action.label}…` : action.label}
              </button>
            ))}
          </div> : null}
        </div>
        <dl className="task-meta">
          <div><dt>Assignee</dt><dd>{assignee}</dd></div>
          <div className={task.workflowId ? "" : "warning-text"}><dt>Workflow</dt><dd>{workflow?.name ?? task.workflowId ?? "No workflow"}</dd></div>
          <div className={task.workflowId ? "" : "warning-text"}><dt>Lane</dt><dd>{laneText}</dd></div>
          <div><dt>Status</dt><dd><StatusBadges task={task} /></dd></div>
        </dl>
        <p className="muted small">{facts.join(" · ")}</p>
        {!task.workflowId ? (
          <div className="notice small"><strong>No workflow configured</strong> This task will not appear in workflow lanes or be dispatchable until a workflow is assigned.</div>
        ) : null}
      </header>

      <section className="panel stack">
        <div>
          <p className="eyebrow">Overview</p>
          <h2>Task description</h2>
        </div>
        {task.description?.trim() ? <Markdown text={task.description} /> : <p className="muted">No description provided.</p>}
      </section>

      {task.laneRuns.length ? (
        <section className="panel stack">
          <h2>Lane history</h2>
          <ul className="timeline">
            {[...task.laneRuns].reverse().map((run) => (
              <li key={run.id}>
                <strong>{workflow?.lanes.find((l) => l.id === run.laneId)?.name ?? run.laneId}</strong>{" "}
                <span className={`badge ${run.result === "success" ? "success" : run.result ? "neutral" : "warning"}`}>{run.result?.replaceAll("_", " ") ?? "running"}</span>
                {run.notes ? <p className="muted small">{run.notes}</p> : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}

      <section className="panel stack" aria-label="Comments">
        <h2>Comments</h2>
        {task.comments.length ? (
          <ul className="comment-list">
            {task.comments.map((c) => (
              <li key={c.id} className="comment">
                <div className="message-head">
                  <strong>{c.author}</strong>
                  <span className="muted small">{new Date(c.createdAt).toLocaleString()}</span>
                </div>
                <Markdown text={c.message} />
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No comments yet.</p>
        )}
        <label className="field wide">
          <span className="field-label">New comment</span>
          <textarea rows={3} value={comment} onChange={(e) => setComment(e.target.value)} placeholder="Leave a note for the task's workers" />
        </label>
        <div>
          <button type="button" disabled={!comment.trim() || pending !== null} onClick={() => void onComment(comment).then((ok) => ok && setComment(""))}>
            Post comment
          </button>
        </div>
      </section>

      {dialog ? (
        <div className="dialog-backdrop" onClick={() => pending === null && setDialog(null)}>
          <div className="dialog" role="dialog" aria-label="Lane transition summary" onClick={(e) => e.stopPropagation()}>
            <p className="eyebrow">Lane transition summary</p>
            <h2>Complete {task.number} as {dialog.run === "complete-success" ? "success" : "failure"}?</h2>
            <p className="muted">Tessellar requires a concise lane summary whenever you close this lane transition.</p>
            <label className="field">
              <span className="field-label">Lane summary</span>
              <textarea rows={3} value={summary} placeholder="Summarize what happened in this lane" onChange={(e) => setSummary(e.target.value)} />
            </label>
            <label className="field">
              <span className="field-label">Notes (optional)</span>
              <textarea rows={2} value={notes} placeholder="Add any extra detail reviewers should know" onChange={(e) => setNotes(e.target.value)} />
            </label>
            <div className="dialog-actions">
              <button type="button" onClick={() => setDialog(null)}>Cancel</button>
              <button type="button" className="primary" disabled={!summary.trim() || pending !== null} onClick={() => { onAction(dialog, { summary: summary.trim(), notes: notes.trim() }); setDialog(null); }}>
                Continue
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
