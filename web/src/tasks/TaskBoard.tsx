import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { AgentRecord, RoleRecord } from "../client/records";
import {
  assigneeLabel, boardFilters, buildBoard, drawnCount, filterCounts, filterRules, filterSummary, needsAttention, passesTags, sortFields, sortTasks, statusTone,
  type OverviewState, type WorkflowLanes,
} from "./boardModel";
import { laneStatusText } from "./laneActions";
import type { TaskSummary } from "./taskRecords";
import { VirtualList } from "./VirtualList";
import { EmptyState } from "../shell/ui";

const cardHeight = 128;
const rowHeight = 52;
const taskKey = (t: TaskSummary) => t.id;

export interface BoardProps {
  tasks: TaskSummary[];
  workflows: ReadonlyMap<string, WorkflowLanes>;
  agents: AgentRecord[];
  roles: RoleRecord[];
  state: OverviewState;
  onState: (next: OverviewState) => void;
  onOpen: (taskId: string) => void;
  // Mends a task whose stored status names none; without it such a task is only marked.
  onMend?: (taskId: string, mend: TaskMend) => void;
  narrow: boolean;
  // Starts the new-task flow from the empty board.
  onCreate?: () => void;
}

export function StatusBadges({ task }: { task: TaskSummary }) {
  if (task.unknownStatus !== undefined)
    return (
      <span className="badge-row">
        <span className="badge danger" title="The stored status names no task status. Set a status or delete the task.">unknown status “{task.unknownStatus}”</span>
      </span>
    );
  return (
    <span className="badge-row">
      <TaskStatusBadge status={task.status} lane={task.activeLaneAssignmentStatus} tone={statusTone(task.status)} />
    </span>
  );
}

// The task's status and, where that alone does not tell it, its lane's: a lane held for the user says so in place
// of the review it waits in.
export function TaskStatusBadge({ status, lane, tone }: { status: string; lane: string | null | undefined; tone: string }) {
  if (lane === "awaiting_user_intervention") return <span className="badge warning">{laneStatusText(lane)}</span>;
  return (
    <>
      <span className={`badge ${tone}`}>{status.replaceAll("_", " ")}</span>
      {lane === "queued" ? <span className="badge warning">{laneStatusText(lane)}</span> : null}
    </>
  );
}

function TagChips({ tags, max, onTag }: { tags: string[]; max: number; onTag: (tag: string) => void }) {
  if (!tags.length) return null;
  const all = tags.map((t) => `#${t}`).join(", ");
  // The chips shrink to fit and the "+N" of the tags left out sits beside them, never cut or wrapped away.
  return (
    <span className="tag-chips" title={`Tags: ${all}`} aria-label={`Tags: ${all}`}>
      <span className="chip-row">
        {tags.slice(0, max).map((tag) => (
          <button type="button" key={tag} className="chip tag-chip" title={`#${tag}`} aria-label={`Show tasks tagged ${tag}`} onClick={(e) => { e.stopPropagation(); onTag(tag); }}>
            #{tag}
          </button>
        ))}
      </span>
      {tags.length > max ? <span className="chip neutral tag-more">+{tags.length - max}</span> : null}
    </span>
  );
}

function Unread({ task }: { task: TaskSummary }) {
  if (!task.unreadCommentCount || task.status === "completed" || task.status === "canceled") return null;
  const n = task.unreadCommentCount;
  return <span className="badge warning" title={`${n} unread comment${n === 1 ? "" : "s"}`}>{n} unread</span>;
}

const activate = (open: () => void) => ({
  onClick: open,
  onKeyDown: (e: React.KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  },
});

// Memoised on the task's object, which a refresh keeps when the task did not change: scrolling a lane and
// refreshing the board draw only the cards that enter or change.
// What mends a task whose stored status names none: a status given, or the task deleted.
export type TaskMend = "draft" | "delete";

function MendActions({ task, onMend }: { task: TaskSummary; onMend?: (taskId: string, mend: TaskMend) => void }) {
  if (task.unknownStatus === undefined || !onMend) return null;
  const act = (mend: TaskMend) => (e: React.MouseEvent) => {
    e.stopPropagation();
    onMend(task.id, mend);
  };
  return (
    <span className="header-actions task-mend">
      <button type="button" className="small" onClick={act("draft")}>Set to draft</button>
      <button type="button" className="small danger" onClick={act("delete")}>Delete</button>
    </span>
  );
}

export const TaskCard = memo(function TaskCard({ task, assignee, onOpen, onTag, onMend }: { task: TaskSummary; assignee: string; onOpen: (taskId: string) => void; onTag: (tag: string) => void; onMend?: (taskId: string, mend: TaskMend) => void }) {
  return (
    <div className={`task-card priority-${task.priority.toLowerCase()}`} data-task-id={task.id} role="button" tabIndex={0} aria-label={`Open task ${task.number}: ${task.title}`} {...activate(() => onOpen(task.id))}>
      <div className="task-card-top">
        <span className="mono small muted">{task.number}</span>
        <StatusBadges task={task} />
      </div>
      <span className="task-card-title" title={task.title}>{task.title}</span>
      <div className="task-card-foot">
        {task.unknownStatus !== undefined && onMend ? (
          <MendActions task={task} onMend={onMend} />
        ) : (
          <>
            {!task.workflowId ? <span className="badge warning" title="Assign a workflow to place this task in lanes.">No workflow</span> : null}
            <TagChips tags={task.tags} max={2} onTag={onTag} />
            <span className="muted small task-assignee" title={assignee}>{assignee}</span>
            <Unread task={task} />
          </>
        )}
      </div>
    </div>
  );
});

export function TaskBoard({ tasks, workflows, agents, roles, state, onState, onOpen, onMend, narrow, onCreate }: BoardProps) {
  const scoped = useMemo(
    () => sortTasks(tasks.filter((t) => passesTags(t, state.tags, state.tagMatch)), state.sort.field, state.sort.direction),
    [tasks, state.tags, state.tagMatch, state.sort.field, state.sort.direction],
  );
  const counts = useMemo(() => ({ ...filterCounts(scoped), all: drawnCount(buildBoard(scoped, workflows, "all")) }), [scoped, workflows]);
  const filtered = useMemo(() => scoped.filter(filterRules[state.boardFilter]), [scoped, state.boardFilter]);
  const board = useMemo(() => buildBoard(filtered, workflows, state.boardFilter), [filtered, workflows, state.boardFilter]);
  const attention = useMemo(() => scoped.filter(needsAttention).slice(0, 6), [scoped]);
  // Done tasks leave the lanes, so a filter can count tasks and still draw no section: say where they went.
  const shown =
    board.withoutWorkflow.length > 0 || board.drafts.length > 0 || attention.length > 0 ||
    board.sections.some((s) => (state.boardFilter === "done" ? s.done.length : s.lanes.some((l) => l.tasks.length)));
  const label = (t: TaskSummary) => assigneeLabel(t, agents, roles);
  // Stable callbacks, so that the memoised cards are not redrawn for them.
  const latest = useRef({ onOpen, onMend, onState, state });
  latest.current = { onOpen, onMend, onState, state };
  const openTask = useCallback((taskId: string) => latest.current.onOpen(taskId), []);
  const mendTask = useCallback((taskId: string, mend: TaskMend) => latest.current.onMend?.(taskId, mend), []);
  const showTag = useCallback((tag: string) => {
    const clean = tag.replace(/^#/, "").replace(/\s+/g, "");
    latest.current.onState({ ...latest.current.state, boardFilter: "all", tags: clean ? [clean] : [], tagMatch: "any", filtersExpanded: true });
  }, []);
  const laneName = (t: TaskSummary) => workflows.get(t.workflowId ?? "")?.lanes.find((l) => l.id === t.currentLaneId)?.name ?? t.currentLaneId ?? "—";
  const card = (t: TaskSummary) => <TaskCard task={t} assignee={label(t)} onOpen={openTask} onTag={showTag} onMend={onMend ? mendTask : undefined} />;
  const cardsOrTable = (list: TaskSummary[], name: string) =>
    state.viewMode === "table" ? (
      <TaskTable tasks={list} label={name} laneName={laneName} assignee={label} onOpen={openTask} onTag={showTag} />
    ) : (
      <CappedGrid items={list} label={name} render={card} />
    );
  const summary = filterSummary(state);
  const allTags = [...new Set([...board.availableTags, ...state.tags])].sort((a, b) => a.localeCompare(b));
  const stale = state.tags.filter((t) => !tasks.some((task) => task.tags.includes(t)));
  const toggleTag = (tag: string) =>
    onState({ ...state, tags: (state.tags.includes(tag) ? state.tags.filter((t) => t !== tag) : [...state.tags, tag]).sort((a, b) => a.localeCompare(b)) });

  return (
    <div className="board stack">
      <div className="board-controls">
        {narrow ? (
          <label className="field board-filter-select">
            <span className="field-label">Task board filter</span>
            <select value={state.boardFilter} onChange={(e) => onState({ ...state, boardFilter: e.target.value as OverviewState["boardFilter"] })}>
              {boardFilters.map(([id, text]) => <option key={id} value={id}>{`${text} (${counts[id]})`}</option>)}
            </select>
          </label>
        ) : (
          <div className="chip-row" role="group" aria-label="Task board filter">
            {boardFilters.map(([id, text]) => (
              <button type="button" key={id} className={state.boardFilter === id ? "filter-button active" : "filter-button"} aria-pressed={state.boardFilter === id} onClick={() => onState({ ...state, boardFilter: id })}>
                {text} <span className="filter-count">{counts[id]}</span>
              </button>
            ))}
          </div>
        )}
        <div className="view-toggle" role="group" aria-label="Board view">
          {(["cards", "table"] as const).map((mode) => (
            <button type="button" key={mode} className={state.viewMode === mode ? "active" : ""} aria-pressed={state.viewMode === mode} onClick={() => onState({ ...state, viewMode: mode })}>
              {mode === "cards" ? "▥ Cards" : "☰ Table"}
            </button>
          ))}
        </div>
      </div>

      <section className="panel filters-card">
        <button type="button" className="filters-toggle" aria-expanded={state.filtersExpanded} onClick={() => onState({ ...state, filtersExpanded: !state.filtersExpanded })}>
          <span>{state.filtersExpanded ? "▾" : "▸"}</span>
          <strong>Filters</strong>
          {summary.active ? <span className="badge">{summary.active} active</span> : null}
          <span className="muted small">{summary.text}</span>
        </button>
        {state.filtersExpanded ? (
          <div className="stack filters-body">
            {allTags.length ? (
              <div className="stack-tight">
                <div className="section-title-row">
                  <div>
                    <p className="eyebrow">Exact tags</p>
                    <h3>Filter by tags</h3>
                  </div>
                  <button type="button" disabled={!state.tags.length} onClick={() => onState({ ...state, tags: [] })}>Clear tags</button>
                </div>
                {stale.length ? (
                  <p className="warning-text small">
                    Saved tag filters for {stale.map((t) => `#${t}`).join(", ")} no longer match any current task tags. Clear or deselect them to show all work.
                  </p>
                ) : null}
                <div className="chip-row">
                  {allTags.map((tag) => (
                    <button type="button" key={tag} className={state.tags.includes(tag) ? "chip active" : "chip neutral"} aria-pressed={state.tags.includes(tag)} onClick={() => toggleTag(tag)}>
                      #{tag}
                    </button>
                  ))}
                </div>
              </div>
            ) : null}
            <div className="form-grid">
              <label className="field">
                <span className="field-label">Match</span>
                <select value={state.tagMatch} disabled={state.tags.length < 2} onChange={(e) => onState({ ...state, tagMatch: e.target.value as "any" | "all" })}>
                  <option value="any">Match any</option>
                  <option value="all">Match all</option>
                </select>
              </label>
              <label className="field">
                <span className="field-label">Field</span>
                <select value={state.sort.field} onChange={(e) => onState({ ...state, sort: { ...state.sort, field: e.target.value as OverviewState["sort"]["field"] } })}>
                  {sortFields.map(([id, text]) => <option key={id} value={id}>{text}</option>)}
                </select>
              </label>
              <label className="field">
                <span className="field-label">Direction</span>
                <select value={state.sort.direction} onChange={(e) => onState({ ...state, sort: { ...state.sort, direction: e.target.value as "asc" | "desc" } })}>
                  <option value="desc">Descending</option>
                  <option value="asc">Ascending</option>
                </select>
              </label>
            </div>
          </div>
        ) : null}
      </section>

      {board.withoutWorkflow.length ? (
        <section className="board-section">
          <SectionHead eyebrow="Workflow" title="Needs workflow" count={board.withoutWorkflow.length} warning />
          <p className="muted small">These tasks are missing a workflow and will not appear in workflow lanes until one is assigned.</p>
          {cardsOrTable(board.withoutWorkflow, "Needs workflow")}
        </section>
      ) : null}
      {board.drafts.length ? (
        <section className="board-section">
          <SectionHead eyebrow="Draft work" title="Drafts" count={board.drafts.length} />
          {cardsOrTable(board.drafts, "Drafts")}
        </section>
      ) : null}
      {attention.length ? (
        <section className="board-section">
          <SectionHead eyebrow="Inbox" title="Needs attention" count={counts.attention} />
          <div className="card-grid task-grid">{attention.map((t) => <div key={t.id}>{card(t)}</div>)}</div>
          {counts.attention > attention.length && state.boardFilter !== "attention" ? (
            <div className="grid-more">
              <span className="muted small">Showing {attention.length} of {counts.attention}</span>
              <button type="button" onClick={() => onState({ ...state, boardFilter: "attention" })}>Show all {counts.attention} in lanes</button>
            </div>
          ) : null}
        </section>
      ) : null}
      {board.sections.map((section) => {
        const laneTasks = section.lanes.flatMap((l) => l.tasks);
        if (state.boardFilter === "done" ? !section.done.length : !laneTasks.length) return null;
        const count = state.boardFilter === "done" ? section.done.length : laneTasks.length;
        return (
          <section className="board-section" key={section.workflowId} aria-label={`Workflow ${section.name}`}>
            <SectionHead eyebrow="Workflow" title={section.name} count={count} />
            {state.boardFilter === "done" ? (
              cardsOrTable(section.done, section.name)
            ) : state.viewMode === "table" ? (
              cardsOrTable(laneTasks, section.name)
            ) : (
              <div className="lane-columns">
                {section.lanes.map((lane) => (
                  <div className="lane-column" key={lane.id}>
                    <div className="lane-column-head">
                      <strong>{lane.name}</strong>
                      <span className="badge neutral">{lane.tasks.length}</span>
                    </div>
                    {lane.tasks.length ? (
                      <VirtualList items={lane.tasks} itemKey={taskKey} rowHeight={cardHeight} maxHeight={cardHeight * 6} label={`Lane ${lane.name}`} memoryKey={`lane:${section.workflowId}:${lane.id}`} overscan={6} render={(t) => card(t)} />
                    ) : (
                      <p className="muted small lane-empty">No tasks in this lane.</p>
                    )}
                  </div>
                ))}
              </div>
            )}
          </section>
        );
      })}
      {!tasks.length ? (
        <EmptyState
          icon="tasks"
          title="No tasks yet"
          text="Create a task to start planning work for this project."
          actions={onCreate ? <button type="button" className="primary" title="Open the new task flow" onClick={onCreate}>Create task</button> : null}
        />
      ) : !shown ? (
        <div className="muted board-nothing-shown">
          {state.boardFilter !== "done" && filtered.length ? (
            <>
              <p>The tasks under this filter have left their lanes (done, canceled or without a lane) and are listed under Done.</p>
              {counts.done ? <button type="button" onClick={() => onState({ ...state, boardFilter: "done" })}>Show done tasks</button> : null}
            </>
          ) : (
            <p>No tasks match this filter.</p>
          )}
        </div>
      ) : null}
    </div>
  );
}

// Rows of cards in the page's own flow, a few at first and more on request: a grid that scrolled by itself would take
// the mouse wheel from the page over its whole width, and a board section can hold thousands of cards.
const firstRows = 2;
const moreRows = 6;

function CappedGrid<T extends { id: string }>({ items, label, render }: { items: readonly T[]; label: string; render: (item: T) => ReactNode }) {
  const grid = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(1);
  const [rows, setRows] = useState(firstRows);
  useLayoutEffect(() => {
    const el = grid.current;
    if (!el) return;
    const measure = () => setColumns(Math.max(1, getComputedStyle(el).gridTemplateColumns.split(" ").filter(Boolean).length));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const shown = items.slice(0, rows * columns);
  return (
    <>
      <div ref={grid} className="card-grid task-grid" role="list" aria-label={label}>
        {shown.map((t) => <div role="listitem" key={t.id}>{render(t)}</div>)}
      </div>
      {items.length > shown.length || rows > firstRows ? (
        <div className="grid-more">
          <span className="muted small">Showing {shown.length} of {items.length}</span>
          {items.length > shown.length ? <button type="button" onClick={() => setRows((n) => n + moreRows)}>Show more</button> : null}
          {rows > firstRows ? <button type="button" onClick={() => setRows(firstRows)}>Show fewer</button> : null}
        </div>
      ) : null}
    </>
  );
}

function SectionHead({ eyebrow, title, count, warning = false }: { eyebrow: string; title: string; count: number; warning?: boolean }) {
  return (
    <div className="board-section-head">
      <p className="eyebrow">{eyebrow}</p>
      <h2>
        {title} <span className={warning ? "badge warning" : "badge neutral"}>{count}</span>
      </h2>
    </div>
  );
}

function TaskTable({ tasks, label, laneName, assignee, onOpen, onTag }: {
  tasks: TaskSummary[];
  label: string;
  laneName: (t: TaskSummary) => string;
  assignee: (t: TaskSummary) => string;
  onOpen: (id: string) => void;
  onTag: (tag: string) => void;
}) {
  return (
    <div className="task-table" role="table" aria-label={label}>
      <div className="task-table-row task-table-head" role="row">
        {["Name", "Priority", "Status", "Tags", "Lane", "Assignee", "Comments"].map((h) => <span role="columnheader" key={h}>{h}</span>)}
      </div>
      <VirtualList
        items={tasks}
        itemKey={taskKey}
        rowHeight={rowHeight}
        maxHeight={rowHeight * 12}
        memoryKey={`table:${label}`}
        overscan={12}
        render={(t) => <TaskRow task={t} lane={laneName(t)} assignee={assignee(t)} onOpen={onOpen} onTag={onTag} />}
      />
    </div>
  );
}

const TaskRow = memo(function TaskRow({ task: t, lane, assignee, onOpen, onTag }: {
  task: TaskSummary;
  lane: string;
  assignee: string;
  onOpen: (id: string) => void;
  onTag: (tag: string) => void;
}) {
  return (
    <div className={`task-table-row priority-${t.priority.toLowerCase()}`} data-task-id={t.id} role="row" tabIndex={0} aria-label={`Open task ${t.number}: ${t.title}`} {...activate(() => onOpen(t.id))}>
      <span role="cell" className="task-table-name"><span className="mono small muted">{t.number}</span> {t.title}</span>
      <span role="cell">{t.priority.toUpperCase()}</span>
      <span role="cell"><StatusBadges task={t} /></span>
      <span role="cell">{t.tags.length ? <TagChips tags={t.tags} max={3} onTag={onTag} /> : "—"}</span>
      <span role="cell" className="ellipsis">{lane}</span>
      <span role="cell" className="ellipsis">{assignee}</span>
      <span role="cell">{t.commentCount} <Unread task={t} /></span>
    </div>
  );
});
