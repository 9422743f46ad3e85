import { useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { isCapabilityAvailable, type CapabilityDescriptor } from "../client/capabilities";
import type { AgentRecord, ProjectDetail, RepositoryRecord, RoleRecord, WorkflowSummary } from "../client/records";
import { mentionResolver, type MentionTarget } from "../mentions/mentionLinks";
import { MentionLinksContext, type MentionLinkHost } from "../mentions/MentionMarkdown";
import type { ErrorView } from "../shell/errorView";
import { Menu } from "../shell/Menu";
import { ErrorBlock } from "../shell/ui";
import { TaskContextBar, useDetailChrome } from "./DetailChrome";
import { pageAddress } from "./pageAddress";
import { mentionAddress, openMentionTarget } from "../mentions/mentionNavigation";
import { Markdown } from "../markdown/Markdown";
import type { WorkflowLanes } from "./boardModel";
import { StatusBadges } from "./TaskBoard";
import { AttachmentsPanel, CurrentLaneTodos, DependenciesPanel, TodosPanel, type Mutate, type PanelOps } from "./TaskDetailPanels";
import { TaskConversation, type ConversationOps } from "./TaskConversation";
import { commentThreads, type PageCommentDraft } from "./commentModel";
import { useMentionSearch } from "../mentions/useMentionSearch";
import { PullRequestPanel } from "../review/PullRequestPanel";
import { DefaultRepoFile, RepoFilesPanel } from "../review/RepoFilesPanel";
import { TaskEditor } from "./TaskEditor";
import { asksForWords, completionDialog, completionOutcomes, effectiveLaneStatus, isCompletion, laneActions, laneStatusText, queuedLaneText, type LaneAction } from "./laneActions";
import { laneLabel, laneNameOf, laneRunResult, narrowMenu, reLaneTargets, reLaneText, taskFacts, taskSessionId, timelineItems } from "./detailModel";
import { localTime } from "./format";
import { TaskBrowserPanel } from "./TaskBrowserPanel";
import { HierarchyPanel, RuntimePanel, SessionLink, TaskSessionPanel, TimelineList } from "./TaskRuntimePanels";
import { upsertInputOf, type MailboxMessage, type TaskDetail as Task, type TaskSummary, type TaskUpsertInput } from "./taskRecords";

type PanelId = "runtime" | "hierarchy" | "dependencies" | "browser" | "files" | "pr" | "todos" | "attachments" | "timeline" | "history";
const panels: { id: PanelId; label: string; title: string }[] = [
  { id: "runtime", label: "Runtime", title: "Lane execution" },
  { id: "hierarchy", label: "Hierarchy", title: "Lineage and rollups" },
  { id: "dependencies", label: "Dependencies", title: "Blocked by and blocking" },
  { id: "browser", label: "Browser", title: "Desktop-only task browser" },
  { id: "pr", label: "PR", title: "Task changes for review" },
  { id: "files", label: "Repo files", title: "Tracked repo files" },
  { id: "todos", label: "Todos", title: "Lane checklist items" },
  { id: "attachments", label: "Attachments", title: "Task materials" },
  { id: "timeline", label: "Timeline", title: "Task activity" },
  { id: "history", label: "Lane history", title: "Execution continuity" },
];

const historyKey = "tessellar.taskDetail.historyLimit";
const readHistoryLimit = () => {
  const stored = Number(window.localStorage.getItem(historyKey));
  return stored === 10 || stored === 25 ? stored : 5;
};

export interface DetailProps {
  task: Task;
  workflow: WorkflowLanes | null;
  assignee: string;
  pending: string | null;
  // Without the lane-control commands the actions show, disabled, with the reason.
  laneControl: CapabilityDescriptor;
  onAction: (action: LaneAction, summary?: { summary: string; notes: string }) => void;
  // The last lane action's failure, shown where the lane actions are.
  actionError?: ErrorView | null;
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
  narrow: boolean;
  mail: MailboxMessage[];
  repositories: RepositoryRecord[];
  workerName: (type: string | null | undefined, id: string | null | undefined) => string | null;
  onSendMail: (body: string, interrupt: boolean) => Promise<boolean>;
  onReLane: (laneId: string, notes: string) => Promise<boolean>;
  onOpenSession: (sessionId: string) => void;
  onTreeError: (error: unknown) => void;
  onMarkCommentsRead: () => void;
  // What mentions in comment text resolve against, besides the task's own file references.
  projects: readonly ProjectDetail[];
  agents: readonly AgentRecord[];
  roles: readonly RoleRecord[];
}

export function TaskDetailView(props: DetailProps) {
  const { task, workflow, assignee, pending, onAction, onBack, onTag } = props;
  const [dialog, setDialog] = useState<LaneAction | null>(null);
  const [summary, setSummary] = useState("");
  const [notes, setNotes] = useState("");
  const [panel, setPanel] = useState<PanelId>("files");
  const [dependencyView, setDependencyView] = useState<"list" | "tree">("list");
  const [relane, setRelane] = useState<{ laneId: string; name: string } | null>(null);
  const [relaneNotes, setRelaneNotes] = useState("");
  const [menuTargets, setMenuTargets] = useState(false);
  const [historyLimit, setHistoryLimit] = useState(readHistoryLimit);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState<TaskUpsertInput>(() => upsertInputOf(task));
  const [taskDialog, setTaskDialog] = useState<"close" | "delete" | null>(null);
  const [reason, setReason] = useState("");
  const [commentDraft, setCommentDraft] = useState<PageCommentDraft>({ author: "User", interrupt: false });
  const mentions = useMentionSearch(task.projectId, task.id);
  const pageRef = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLElement>(null);
  const dockRef = useRef<HTMLElement>(null);
  const detailsRef = useRef<HTMLElement>(null);
  const commentsRef = useRef<HTMLDivElement>(null);
  const panelsRef = useRef<HTMLElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const chromeRefs = { page: pageRef, header: headerRef, dock: dockRef, comments: commentsRef, panels: panelsRef, bar: barRef };
  const threads = commentThreads(task.comments);
  const fileHost = { threads, ops: props.conversation, draft: commentDraft, onDraft: setCommentDraft, mentions, busy: pending !== null };
  const [fileFocus, setFileFocus] = useState<{ referenceId: string; token: number } | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const mentionLinks = useMemo<MentionLinkHost>(() => {
    const href = (target: MentionTarget) =>
      target.kind === "file" ? pageAddress({ page: "tasks", projectId: task.projectId, selectedTaskId: task.id }) : mentionAddress(target, task.projectId);
    return {
      resolve: mentionResolver({ projects: props.projects, tasks: props.candidates, agents: props.agents, roles: props.roles, files: task.fileReferences ?? [] }),
      href,
      open: (target) => {
        if (target.kind === "task") return latest.current.onOpenTask(target.id);
        if (target.kind === "file") {
          setPanel("files");
          return setFileFocus((before) => ({ referenceId: target.id, token: (before?.token ?? 0) + 1 }));
        }
        openMentionTarget(target, task.projectId, latest.current.projects);
      },
    };
  }, [props.projects, props.candidates, props.agents, props.roles, task.fileReferences, task.projectId, task.id]);
  // A new task, or a saved change while not editing, rebuilds the draft; the dialogs close when the status changes.
  useEffect(() => {
    setEditing(false);
    setPanel("files");
    setFileFocus(null);
    setDependencyView("list");
    window.scrollTo({ top: 0 });
    document.querySelector(".content")?.scrollTo({ top: 0 });
  }, [task.id]);
  useEffect(() => {
    setDialog(null);
    setRelane(null);
    setRelaneNotes("");
  }, [task.id, task.currentLaneId, workflow]);
  useEffect(() => {
    if (!editing) setDraft(upsertInputOf(task));
  }, [task, editing]);
  useEffect(() => setTaskDialog(null), [task.status]);
  const closable = task.status !== "completed" && task.status !== "canceled";
  const actions = laneActions(task);
  const laneOn = isCapabilityAvailable(props.laneControl);
  const laneOff = laneOn ? "" : ` (${props.laneControl.reason ?? "lane control is not available in this host"})`;
  const laneText = laneLabel(task, workflow);
  const run = (action: LaneAction) => {
    if (asksForWords(action.run)) {
      setSummary("");
      setNotes("");
      setDialog(action);
    } else onAction(action);
  };
  // A failure of the current lane sends the task back to the lane it leads to, when it leads to one.
  const currentLane = workflow?.lanes.find((l) => l.id === task.currentLaneId);
  const sendBackTo = currentLane?.failureTransitionType === "lane" && currentLane.failureTargetLaneId ? laneNameOf(currentLane.failureTargetLaneId, workflow) : null;
  const heldSendBackTo = currentLane?.needsWorkTargetLaneId ? laneNameOf(currentLane.needsWorkTargetLaneId, workflow) : null;
  const dialogText = !dialog ? null : isCompletion(dialog.run) ? completionDialog(completionOutcomes[dialog.run], task.number, sendBackTo) : completionDialog("needs_work", task.number, heldSendBackTo);
  const summaryAsked = dialog !== null && isCompletion(dialog.run);
  const sessionId = taskSessionId(task);
  const targets = reLaneTargets(task, workflow);
  const effective = effectiveLaneStatus(task);
  const timeline = timelineItems(task, workflow);
  const openSession = () => sessionId && props.onOpenSession(sessionId);
  const facts = taskFacts(task);
  const queued = queuedLaneText(task, assignee);
  const busy = pending !== null;
  const actionDisabled = (action: LaneAction) => busy || (!laneOn && action.run !== "publish");
  const chooseTarget = (lane: { id: string; name: string }) => {
    setRelaneNotes("");
    setRelane({ laneId: lane.id, name: lane.name });
  };
  const wideActions = (
    <>
      {sessionId ? <button type="button" onClick={openSession}>Open session</button> : null}
      {targets.length ? (
        <Menu label="Re-lane" button="Re-lane ▾">
          {(close) =>
            targets.map((lane) => (
              <button type="button" role="menuitem" key={lane.id} title="Move this task into a different workflow lane and optionally leave a note about why." disabled={busy || !laneOn} onClick={() => { close(); chooseTarget(lane); }}>
                {lane.name || lane.id}
              </button>
            ))
          }
        </Menu>
      ) : null}
      {actions.length ? (
        <div className="header-actions" role="group" aria-label="Lane actions">
          {actions.map((action) => (
            <button
              type="button"
              key={action.id}
              title={action.tooltip + laneOff}
              className={action.primary ? "primary" : action.run === "stop" ? "danger" : ""}
              disabled={actionDisabled(action)}
              onClick={() => run(action)}
            >
              {pending === action.id ? `${action.label}…` : action.label}
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
  const entries = narrowMenu(actions, targets.length > 0, Boolean(sessionId));
  const menuEntries = (close: () => void) =>
    menuTargets ? (
      <>
        <button type="button" role="menuitem" onClick={() => setMenuTargets(false)}>← Back</button>
        {targets.map((lane) => (
          <button type="button" role="menuitem" key={lane.id} disabled={busy || !laneOn} onClick={() => { close(); setMenuTargets(false); chooseTarget(lane); }}>{lane.name}</button>
        ))}
      </>
    ) : (
      entries.map((entry, i) =>
        entry.kind === "separator" ? (
          <hr key={`sep-${i}`} role="separator" />
        ) : entry.kind === "relane" ? (
          <button type="button" role="menuitem" key="relane" disabled={busy || !laneOn} onClick={() => setMenuTargets(true)}>Move to …</button>
        ) : entry.kind === "session" ? (
          <button type="button" role="menuitem" key="session" onClick={() => { close(); openSession(); }}>Open session</button>
        ) : (
          <button type="button" role="menuitem" key={entry.action.id} title={entry.action.tooltip + laneOff} disabled={actionDisabled(entry.action)} onClick={() => { close(); run(entry.action); }}>
            {pending === entry.action.id ? `${entry.action.label}…` : entry.action.label}
          </button>
        ),
      )
    );
  const chrome = useDetailChrome(chromeRefs, panel, editing, task.id, props.narrow);
  // A lane action pressed far down the page (the compact header's menu) fails where the header shows it: the page
  // brings that into view.
  const actionErrorRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (props.actionError) actionErrorRef.current?.scrollIntoView({ block: "center" });
  }, [props.actionError]);
  // A panel that loads its content after it opens (the PR view, the files) grows under the scroll that brought it up:
  // the page follows it to its place as it grows, until the reader scrolls themselves or a few seconds have passed.
  const following = useRef<(() => void) | null>(null);
  useEffect(() => () => following.current?.(), []);
  const follow = (id: string) => {
    following.current?.();
    const target = panelsRef.current;
    if (!target) return;
    const seen = new ResizeObserver(() => chrome.scrollTo(panelsRef.current, id));
    const stop = () => {
      seen.disconnect();
      clearTimeout(timer);
      for (const name of ["wheel", "touchmove", "keydown", "pointerdown"]) window.removeEventListener(name, stop, true);
      if (following.current === stop) following.current = null;
    };
    const timer = setTimeout(stop, 8000);
    for (const name of ["wheel", "touchmove", "keydown", "pointerdown"]) window.addEventListener(name, stop, { capture: true, passive: true });
    seen.observe(target);
    following.current = stop;
  };
  const openSection = (id: string) => {
    following.current?.();
    if (id === "details") return chrome.scrollTo(detailsRef.current, id);
    if (id === "comments") return chrome.scrollTo(commentsRef.current, id);
    setPanel(id as PanelId);
    requestAnimationFrame(() => {
      chrome.scrollTo(panelsRef.current, id);
      follow(id);
    });
  };
  const openCount = (id: PanelId) =>
    id === "todos" ? task.todos?.filter((t) => !t.completed).length ?? 0
    : id === "attachments" ? task.attachments?.length ?? 0
    : id === "dependencies" ? (task.blockedBy?.length ?? 0) + (task.blocking?.length ?? 0)
    : 0;
  const sections = [{ id: "details", label: "Details" }, { id: "comments", label: "Comments" }, ...panels.map((p) => ({ id: p.id as string, label: p.label }))];
  const meta = (
    <dl className="task-meta">
      <div><dt>Assignee</dt><dd>{assignee}</dd></div>
      <div className={task.workflowId ? "" : "warning-text"}><dt>Workflow</dt><dd>{workflow?.name ?? task.workflowId ?? "No workflow"}</dd></div>
      <div className={task.workflowId ? "" : "warning-text"}><dt>Lane</dt><dd>{laneText}</dd></div>
      <div><dt>Status</dt><dd><StatusBadges task={task} /></dd></div>
    </dl>
  );
  // Comments shown count as read once per task and unread count.
  const markedRead = useRef("");
  const unread = closable ? task.unreadCommentCount : 0;
  const markRead = useEffectEvent(() => props.onMarkCommentsRead());
  useEffect(() => {
    const key = `${task.id}:${unread}`;
    if (chrome.active !== "comments" || !unread || markedRead.current === key) return;
    markedRead.current = key;
    markRead();
  }, [chrome.active, unread, task.id]);
  return (
    <MentionLinksContext.Provider value={mentionLinks}>
    <div className="page task-detail" ref={pageRef}>
      {props.narrow ? (
        <div ref={barRef} className="task-context-slot">
          <TaskContextBar title={editing ? "Edit task" : draft.title.trim() || task.title} backLabel="Back to tasks" onBack={onBack} menuLabel="Task actions" menu={entries.length && !editing ? menuEntries : null} />
        </div>
      ) : null}
      {/* The narrow layout's context bar already holds the way back and the lane actions. */}
      {!props.narrow ? (
        <div>
          <button type="button" className="link-button" onClick={onBack}>← Back to tasks</button>
        </div>
      ) : null}
      <header className="panel task-detail-header" ref={headerRef}>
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
          ) : null}
          {!editing && !props.narrow ? wideActions : null}
          </div>
        </div>
        {meta}
        <p className="muted small">{facts.join(" · ")}</p>
        {queued ? <p className="notice notice-warning small" role="status">{queued}</p> : null}
        {props.actionError ? <div ref={actionErrorRef}><ErrorBlock view={props.actionError} /></div> : null}
        {!task.workflowId ? (
          <div className="notice small warning-notice">
            <strong>No workflow configured</strong>
            <span className="badge warning">Needs setup</span>
            This task is not attached to a workflow. It will not appear in workflow lanes, cannot be dispatched, and workflow-backed views stay inactive until a workflow is assigned.
          </div>
        ) : null}
      </header>

      <div className={`detail-chrome ${chrome.stuck ? "stuck" : ""} ${chrome.tucked && chrome.stuck ? "tucked" : ""} ${chrome.compact ? "with-compact" : ""}`}>
        {chrome.compact ? (
          <div className="compact-header" role="region" aria-label="Compact task header">
            <div className="compact-header-copy">
              <span className="mono small muted">{task.number}</span>
              <strong className="compact-title" title={task.title}>{task.title}</strong>
            </div>
            {meta}
            {!props.narrow && entries.length ? <Menu label="Lane actions" button="Lane actions ▾" className="compact-actions">{menuEntries}</Menu> : null}
          </div>
        ) : null}
        <nav className="section-dock" ref={dockRef} aria-label="Task sections">
          {props.narrow ? (
            <label className="field inline-field section-select">
              <span className="field-label">Section</span>
              <select value={chrome.active} onChange={(e) => openSection(e.target.value)}>
                {sections.map((s) => <option key={s.id} value={s.id}>{s.label}</option>)}
              </select>
            </label>
          ) : null}
          {/* On a phone the Section select alone chooses: a row of the same names beside it read twice. */}
          {props.narrow ? null : (
          <div className="tab-row section-tabs" role="tablist" aria-label="Task panels">
            {sections.map((s) => {
              const isPanel = s.id !== "details" && s.id !== "comments";
              const count = isPanel ? openCount(s.id as PanelId) : 0;
              return (
                <button
                  type="button"
                  role="tab"
                  key={s.id}
                  aria-selected={chrome.active === s.id}
                  title={isPanel && panel === s.id && chrome.active !== s.id ? `${s.label} (open below)` : undefined}
                  className={`tab ${chrome.active === s.id ? "active" : ""} ${isPanel && panel === s.id ? "open" : ""}`}
                  onClick={() => openSection(s.id)}
                >
                  {s.label}
                  {count ? <span className="filter-count">{count}</span> : null}
                </button>
              );
            })}
          </div>
          )}
        </nav>
      </div>

      {sessionId ? <TaskSessionPanel sessionId={sessionId} /> : null}

      {editing ? (
        <section className="panel stack" aria-label="Edit details">
          <div>
            <p className="eyebrow">Edit task</p>
            <h2>Edit details</h2>
          </div>
          <TaskEditor draft={draft} onDraft={setDraft} workflows={props.workflows} lanesOf={props.lanesOf} showStatus repositories={props.repositories} />
        </section>
      ) : (
        <section className="panel stack" ref={detailsRef} aria-label="Current context">
          <div className="section-title-row">
            <div>
              <p className="eyebrow">Overview</p>
              <h2>Current context</h2>
            </div>
            <div className="header-actions" role="group" aria-label="Overview actions">
              <button type="button" title="Edit this task's details." disabled={pending !== null} onClick={() => setEditing(true)}>Edit Task</button>
              {closable ? <button type="button" disabled={pending !== null} onClick={() => { setReason(""); setTaskDialog("close"); }}>{pending === "close" ? "Closing…" : "Close"}</button> : null}
              <button type="button" className="danger" disabled={pending !== null} onClick={() => setTaskDialog("delete")}>{pending === "delete" ? "Deleting…" : "Delete"}</button>
            </div>
          </div>
          <div className="stack-tight">
            <p className="eyebrow">Description</p>
            <h3>Task description</h3>
            {task.description?.trim() ? <Markdown text={task.description} /> : <p className="muted">No description provided.</p>}
          </div>
          <CurrentLaneTodos task={task} />
          {task.laneSummaries?.length ? (
            <div className="stack-tight">
              <p className="eyebrow">Lane summaries</p>
              <h3>Latest structured handoffs</h3>
              <ul className="plain-list stack-tight">
                {task.laneSummaries.map((ls) => (
                  <li key={`${ls.laneId}-${ls.updatedAt}`} className="card">
                    <div className="message-head">
                      <strong>{ls.laneName || workflow?.lanes.find((l) => l.id === ls.laneId)?.name || ls.laneId}</strong>
                      <span className={`badge ${ls.pending ? "warning" : ls.outcome === "success" ? "success" : ls.outcome === "failure" ? "danger" : "neutral"}`}>
                        {ls.pending ? "pending" : ls.outcome ? ls.outcome.replaceAll("_", " ") : "summary"}
                      </span>
                    </div>
                    <p className="pre-wrap">{ls.summary}</p>
                    <p className="muted small">Updated {localTime(ls.updatedAt)}</p>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          <DefaultRepoFile task={task} host={fileHost} />
          <div className="stack-tight">
            <div className="section-title-row">
              <div>
                <p className="eyebrow">Recent history</p>
                <h3>Latest activity</h3>
              </div>
              <label className="field inline-field">
                <span className="field-label">Items</span>
                <select value={historyLimit} onChange={(e) => { const n = Number(e.target.value); setHistoryLimit(n); window.localStorage.setItem(historyKey, String(n)); }}>
                  {[5, 10, 25].map((n) => <option key={n} value={n}>{n}</option>)}
                </select>
              </label>
            </div>
            {timeline.length ? <TimelineList items={timeline.slice(0, historyLimit)} onOpenSession={props.onOpenSession} /> : <p className="muted">No recent activity yet.</p>}
          </div>
        </section>
      )}

      <div ref={commentsRef} className="detail-comments">
        <TaskConversation task={task} ops={props.conversation} canDelete={props.commentDelete} canInspect={props.commentDeleteImpact} busy={pending !== null} draft={commentDraft} onDraft={setCommentDraft} mentions={mentions} />
      </div>

      <section className="panel stack" aria-label="Task panel" ref={panelsRef}>
        <div role="tabpanel" aria-label={panels.find((p) => p.id === panel)?.title} className="stack">
          <h2 className="panel-title">{panels.find((p) => p.id === panel)?.title}</h2>
          {panel === "runtime" ? (
            <RuntimePanel
              task={task}
              mail={props.mail}
              workerName={props.workerName(task.activeLaneAssignment?.workerType, task.activeLaneAssignment?.workerId)}
              laneName={task.activeLaneAssignment ? laneNameOf(task.activeLaneAssignment.laneId, workflow) : null}
              pending={pending}
              onStop={() => onAction({ id: "reset", label: "Stop current work", tooltip: "", run: "stop" })}
              onSendMail={props.onSendMail}
              onOpenSession={props.onOpenSession}
            />
          ) : null}
          {panel === "hierarchy" ? <HierarchyPanel task={task} onOpen={props.onOpenTask} /> : null}
          {panel === "timeline" ? (timeline.length ? <TimelineList items={timeline} onOpenSession={props.onOpenSession} /> : <p className="muted">No activity recorded yet.</p>) : null}
          {panel === "todos" ? <TodosPanel task={task} workflow={workflow} pending={pending} mutate={props.mutate} ops={props.ops} /> : null}
          {panel === "dependencies" ? <DependenciesPanel task={task} candidates={props.candidates} pending={pending} mutate={props.mutate} ops={props.ops} onOpen={props.onOpenTask} view={dependencyView} onView={setDependencyView} onTreeError={props.onTreeError} /> : null}
          {panel === "attachments" ? <AttachmentsPanel task={task} pending={pending} mutate={props.mutate} ops={props.ops} /> : null}
          {panel === "files" ? <RepoFilesPanel task={task} repositories={props.repositories} focus={fileFocus} mutate={props.mutate} host={fileHost} /> : null}
          {panel === "pr" ? <PullRequestPanel task={task} threads={threads} ops={props.conversation} draft={commentDraft} mentions={mentions} busy={pending !== null} /> : null}
          {panel === "browser" ? (
            isCapabilityAvailable(props.browser) ? (
              <TaskBrowserPanel key={task.id} taskId={task.id} draft={commentDraft} onDraft={setCommentDraft} onComment={props.conversation.add} />
            ) : (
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
          <ul className="timeline plain-list">
            {[...task.laneRuns].reverse().map((run) => {
              const result = laneRunResult(run, task, workflow);
              // The open run of the lane's assignment reads as its runtime does.
              const current = task.activeLaneAssignment && run.laneId === task.activeLaneAssignment.laneId && run.sessionId === task.activeLaneAssignment.sessionId;
              const open = current && effective ? laneStatusText(effective) : "running";
              return (
              <li key={run.id} className="timeline-item">
                <div className="message-head">
                  <strong>{laneNameOf(run.laneId, workflow)}</strong>
                  <span className={`badge ${result?.tone ?? "warning"}`}>{result?.text ?? open}</span>
                </div>
                {run.sessionId ? <p className="small"><SessionLink id={run.sessionId} onOpen={props.onOpenSession} /></p> : null}
                {run.summary ? <p className="small">Summary: {run.summary}</p> : null}
                {run.notes ? <p className="muted small">Notes: {run.notes}</p> : null}
              </li>
              );
            })}
          </ul>
            )
          ) : null}
        </div>
      </section>

      {dialog ? (
        <div className="dialog-backdrop" onClick={() => pending === null && setDialog(null)}>
          <div className="dialog" role="dialog" aria-label="Lane transition summary" onClick={(e) => e.stopPropagation()}>
            <p className="eyebrow">Lane transition summary</p>
            <h2>{dialogText?.heading}</h2>
            <p className="muted">{dialogText?.explanation}</p>
            {summaryAsked ? (
              <label className="field">
                <span className="field-label">{dialogText?.summaryLabel}</span>
                <textarea rows={3} value={summary} placeholder={dialogText?.summaryPlaceholder} onChange={(e) => setSummary(e.target.value)} />
              </label>
            ) : null}
            <label className="field">
              <span className="field-label">{dialogText?.notesLabel}</span>
              <textarea rows={2} value={notes} placeholder={dialogText?.notesPlaceholder} onChange={(e) => setNotes(e.target.value)} />
            </label>
            <div className="dialog-actions">
              <button type="button" onClick={() => setDialog(null)}>Cancel</button>
              <button type="button" className="primary" disabled={(summaryAsked && !summary.trim()) || pending !== null} onClick={() => { onAction(dialog, { summary: summary.trim(), notes: notes.trim() }); setDialog(null); }}>
                {dialogText?.confirm}
              </button>
            </div>
          </div>
        </div>
      ) : null}
      {relane ? (
        <div className="dialog-backdrop" onClick={() => pending === null && setRelane(null)}>
          <div className="dialog" role="dialog" aria-label="Re-lane task" onClick={(e) => e.stopPropagation()}>
            <p className="eyebrow">Re-lane task</p>
            <h2>Move {task.number} to {relane.name}?</h2>
            <p className="muted">{reLaneText(relane.name, Boolean(task.activeLaneAssignment), effective)}</p>
            <label className="field">
              <span className="field-label">Notes</span>
              <textarea rows={3} value={relaneNotes} placeholder="Explain why this task needs to move lanes" onChange={(e) => setRelaneNotes(e.target.value)} />
            </label>
            <div className="dialog-actions">
              <button type="button" disabled={pending !== null} onClick={() => setRelane(null)}>Cancel</button>
              <button type="button" className="primary" disabled={pending !== null} onClick={() => void props.onReLane(relane.laneId, relaneNotes.trim()).then((ok) => ok && setRelane(null))}>
                {pending === "relane" ? "Moving…" : "Move to lane"}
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
    </MentionLinksContext.Provider>
  );
}
