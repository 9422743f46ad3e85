import { useEffect, useState } from "react";
import { isCapabilityAvailable, type CapabilityDescriptor } from "../client/capabilities";
import type { WorkflowSummary } from "../client/records";
import { Markdown } from "../markdown/Markdown";
import type { WorkflowLanes } from "./boardModel";
import { StatusBadges } from "./TaskBoard";
import { AttachmentsPanel, DependenciesPanel, TodosPanel, type Mutate, type PanelOps } from "./TaskDetailPanels";
import { TaskConversation, type ConversationOps } from "./TaskConversation";
import { commentThreads, type PageCommentDraft } from "./commentModel";
import { useMentionSearch } from "../mentions/useMentionSearch";
import { PullRequestPanel } from "../review/PullRequestPanel";
import { RepoFilesPanel } from "../review/RepoFilesPanel";
import { TaskEditor } from "./TaskEditor";
import { laneActions, type LaneAction } from "./laneActions";
import { upsertInputOf, type TaskDetail as Task, type TaskSummary, type TaskUpsertInput } from "./taskRecords";

type PanelId = "todos" | "dependencies" | "attachments" | "files" | "pr" | "history" | "browser";
const panels: { id: PanelId; label: string; title: string }[] = [
  { id: "todos", label: "Todos", title: "Lane checklist items" },
  { id: "files", label: "Repo files", title: "Tracked repository files" },
  { id: "pr", label: "PR", title: "Task changes for review" },
  { id: "dependencies", label: "Dependencies", title: "Blocked by and blocking" },
  { id: "attachments", label: "Attachments", title: "Task materials" },
  { id: "history", label: "Lane history", title: "Execution continuity" },
  { id: "browser", label: "Browser", title: "Desktop-only task browser" },
];

export interface DetailProps {
  task: Task;
  workflow: WorkflowLanes | null;
  assignee: string;
  pending: string | null;
  // Without the lane-control commands the actions show, disabled, with the reason.
  laneControl: CapabilityDescriptor;
  onAction: (action: LaneAction, summary?: { summary: string; notes: string }) => void;
  conversation: ConversationOps;
  commentDelete: CapabilityDescriptor;
  commentDeleteImpact: CapabilityDescriptor;
  browser: CapabilityDescriptor;
  onBack: () => void;
  onTag: (tag: string) => void;
  workflows: WorkflowSummary[];
  lanesOf: (workflowId: string) => WorkflowLanes | null;
  candidates: TaskSummary[];
  mutate: Mutate;
  ops: PanelOps;
  onSave: (draft: TaskUpsertInput) => Promise<boolean>;
  onCloseTask: (reason: string, draft: TaskUpsertInput) => Promise<boolean>;
  onDelete: () => Promise<boolean>;
  onOpenTask: (taskId: string) => void;
}

export function TaskDetailView(props: DetailProps) {
  const { task, workflow, assignee, pending, onAction, onBack, onTag } = props;
  const [dialog, setDialog] = useState<LaneAction | null>(null);
  const [summary, setSummary] = useState("");
  const [notes, setNotes] = useState("");
  const [panel, setPanel] = useState<PanelId>("todos");
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState<TaskUpsertInput>(() => upsertInputOf(task));
  const [taskDialog, setTaskDialog] = useState<"close" | "delete" | null>(null);
  const [reason, setReason] = useState("");
  const [commentDraft, setCommentDraft] = useState<PageCommentDraft>({ author: "User", interrupt: false });
  const mentions = useMentionSearch(task.projectId, task.id);
  const threads = commentThreads(task.comments);
  // A new task, or a saved change while not editing, rebuilds the draft; the dialogs close when the status changes.
  useEffect(() => {
    setEditing(false);
    setPanel("todos");
  }, [task.id]);
  useEffect(() => {
    if (!editing) setDraft(upsertInputOf(task));
  }, [task, editing]);
  useEffect(() => setTaskDialog(null), [task.status]);
  const closable = task.status !== "completed" && task.status !== "canceled";
  const actions = laneActions(task);
  const laneOn = isCapabilityAvailable(props.laneControl);
  const laneOff = laneOn ? "" : ` (${props.laneControl.reason ?? "lane control is not available in this host"})`;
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
          <div className="detail-actions">
          {editing ? (
            <div className="header-actions" role="group" aria-label="Edit actions">
              <button type="button" disabled={pending !== null} onClick={() => { setDraft(upsertInputOf(task)); setEditing(false); }}>Done editing</button>
              <button type="button" className="primary" disabled={!draft.title.trim() || pending !== null} onClick={() => void props.onSave(draft).then((ok) => ok && setEditing(false))}>
                {pending === "save" ? "Saving…" : "Save changes"}
              </button>
              {closable ? <button type="button" disabled={pending !== null} onClick={() => { setReason(""); setTaskDialog("close"); }}>{pending === "close" ? "Closing…" : "Close"}</button> : null}
              <button type="button" className="danger" disabled={pending !== null} onClick={() => setTaskDialog("delete")}>{pending === "delete" ? "Deleting…" : "Delete"}</button>
            </div>
          ) : (
            <div className="header-actions" role="group" aria-label="Task actions">
              <button type="button" title="Edit this task's details." disabled={pending !== null} onClick={() => setEditing(true)}>Edit</button>
            </div>
          )}
          {actions.length && !editing ? <div className="header-actions" role="group" aria-label="Lane actions">
            {actions.map((action) => (
              <button
                type="button"
                key={action.id}
                title={action.tooltip + laneOff}
                className={action.primary ? "primary" : action.run === "stop" ? "danger" : ""}
                disabled={pending !== null || (!laneOn && action.run !== "publish")}
                onClick={() => run(action)}
              >
                {pending === action.id ? `${action.label}…` : action.label}
              </button>
            ))}
          </div> : null}
          </div>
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

      {editing ? (
        <section className="panel stack" aria-label="Edit details">
          <div>
            <p className="eyebrow">Edit task</p>
            <h2>Edit details</h2>
          </div>
          <TaskEditor draft={draft} onDraft={setDraft} workflows={props.workflows} lanesOf={props.lanesOf} showStatus />
        </section>
      ) : (
        <section className="panel stack">
          <div>
            <p className="eyebrow">Overview</p>
            <h2>Task description</h2>
          </div>
          {task.description?.trim() ? <Markdown text={task.description} /> : <p className="muted">No description provided.</p>}
        </section>
      )}

      <section className="panel stack" aria-label="Task panels">
        <div className="tab-row" role="tablist" aria-label="Task panels">
          {panels.map((p) => (
            <button type="button" role="tab" key={p.id} aria-selected={panel === p.id} className={`tab ${panel === p.id ? "active" : ""}`} onClick={() => setPanel(p.id)}>
              {p.label}
              {p.id === "todos" && task.todos?.some((t) => !t.completed) ? <span className="filter-count">{task.todos.filter((t) => !t.completed).length}</span> : null}
              {p.id === "attachments" && task.attachments?.length ? <span className="filter-count">{task.attachments.length}</span> : null}
              {p.id === "dependencies" && (task.blockedBy?.length || task.blocking?.length) ? <span className="filter-count">{(task.blockedBy?.length ?? 0) + (task.blocking?.length ?? 0)}</span> : null}
            </button>
          ))}
        </div>
        <div role="tabpanel" aria-label={panels.find((p) => p.id === panel)?.title} className="stack">
          <h2 className="panel-title">{panels.find((p) => p.id === panel)?.title}</h2>
          {panel === "todos" ? <TodosPanel task={task} workflow={workflow} pending={pending} mutate={props.mutate} ops={props.ops} /> : null}
          {panel === "dependencies" ? <DependenciesPanel task={task} candidates={props.candidates} pending={pending} mutate={props.mutate} ops={props.ops} onOpen={props.onOpenTask} /> : null}
          {panel === "attachments" ? <AttachmentsPanel task={task} pending={pending} mutate={props.mutate} ops={props.ops} /> : null}
          {panel === "files" ? <RepoFilesPanel task={task} threads={threads} ops={props.conversation} draft={commentDraft} onDraft={setCommentDraft} mentions={mentions} busy={pending !== null} /> : null}
          {panel === "pr" ? <PullRequestPanel task={task} threads={threads} ops={props.conversation} draft={commentDraft} mentions={mentions} busy={pending !== null} /> : null}
          {panel === "browser" ? (
            isCapabilityAvailable(props.browser) ? null : (
              <div className="notice small">
                <span className="badge warning">Unavailable</span>
                The task browser surface exists only in the desktop application, and this host does not offer it yet.{props.browser.reason ? ` ${props.browser.reason}.` : ""}
              </div>
            )
          ) : null}
          {panel === "history" ? (
            !task.workflowId ? (
              <div className="notice small"><strong>Lane history inactive</strong> This task has no workflow configured, so Tessellar cannot record new lane runs until a workflow is assigned.</div>
            ) : !task.laneRuns.length ? (
              <p className="muted">No lane runs recorded yet.</p>
            ) : (
          <ul className="timeline">
            {[...task.laneRuns].reverse().map((run) => (
              <li key={run.id}>
                <strong>{workflow?.lanes.find((l) => l.id === run.laneId)?.name ?? run.laneId}</strong>{" "}
                <span className={`badge ${run.result === "success" ? "success" : run.result ? "neutral" : "warning"}`}>{run.result?.replaceAll("_", " ") ?? "running"}</span>
                {run.notes ? <p className="muted small">{run.notes}</p> : null}
              </li>
            ))}
          </ul>
            )
          ) : null}
        </div>
      </section>

      <TaskConversation task={task} ops={props.conversation} canDelete={props.commentDelete} canInspect={props.commentDeleteImpact} busy={pending !== null} draft={commentDraft} onDraft={setCommentDraft} mentions={mentions} />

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
      {taskDialog ? (
        <div className="dialog-backdrop" onClick={() => pending === null && setTaskDialog(null)}>
          <div className="dialog" role="dialog" aria-label={taskDialog === "close" ? "Close task" : "Delete task"} onClick={(e) => e.stopPropagation()}>
            <p className="eyebrow">{taskDialog === "close" ? "Close task" : "Delete task"}</p>
            <h2>{taskDialog === "close" ? "Close" : "Delete"} {task.number}?</h2>
            {taskDialog === "close" ? (
              <>
                <p className="muted">This keeps the task and its history, but marks it as canceled so it is closed immediately.</p>
                <label className="field">
                  <span className="field-label">Reason (optional)</span>
                  <textarea rows={3} value={reason} placeholder="Why are you canceling this task?" onChange={(e) => setReason(e.target.value)} />
                </label>
              </>
            ) : (
              <p className="muted">This permanently deletes the task, its comments, attachments, dependencies, and lane history.</p>
            )}
            <div className="dialog-actions">
              <button type="button" disabled={pending !== null} onClick={() => setTaskDialog(null)}>Cancel</button>
              {taskDialog === "close" ? (
                <button type="button" className="primary" disabled={pending !== null} onClick={() => void props.onCloseTask(reason.trim(), draft).then((ok) => ok && setEditing(false))}>
                  {pending === "close" ? "Closing…" : "Close task"}
                </button>
              ) : (
                <button type="button" className="danger" disabled={pending !== null} onClick={() => void props.onDelete()}>
                  {pending === "delete" ? "Deleting…" : "Delete task"}
                </button>
              )}
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
