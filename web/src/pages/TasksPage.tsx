import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import { withReadRetry } from "../client/errors";
import type { AgentRecord, RoleRecord, WorkflowSummary } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useNarrow, type PageProps } from "../shell/AppShell";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { ErrorBlock, LoadingPlaceholder, PageHeader } from "../shell/ui";
import { assigneeLabel, readOverview, writeOverview, type OverviewState, type WorkflowLanes } from "../tasks/boardModel";
import type { LaneAction } from "../tasks/laneActions";
import { TaskBoard } from "../tasks/TaskBoard";
import { TaskDetailView } from "../tasks/TaskDetail";
import type { TaskDetail, TaskSummary, TaskUpsertInput } from "../tasks/taskRecords";
import "../styles/tasks.css";

type Route = { kind: "overview" } | { kind: "create" } | { kind: "detail"; taskId: string };

const sameJson = <T,>(next: T) => (current: T | null) => (current !== null && JSON.stringify(current) === JSON.stringify(next) ? current : next);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export default function TasksPage({ activeProjectId, selectedTaskId, onSelectTask }: PageProps) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const hostTasks = isCapabilityAvailable(bootstrap.capabilities.tasks.read);
  const narrow = useNarrow();
  const [route, setRoute] = useState<Route>(selectedTaskId ? { kind: "detail", taskId: selectedTaskId } : { kind: "overview" });
  const [tasks, setTasks] = useState<TaskSummary[] | null>(null);
  const [workflowList, setWorkflowList] = useState<WorkflowSummary[]>([]);
  const [workflows, setWorkflows] = useState<Map<string, WorkflowLanes>>(new Map());
  const [agents, setAgents] = useState<AgentRecord[]>([]);
  const [roles, setRoles] = useState<RoleRecord[]>([]);
  const [detail, setDetail] = useState<TaskDetail | null>(null);
  const [error, setError] = useState<ErrorView | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [overview, setOverviewState] = useState<OverviewState>(() => readOverview(window.localStorage, activeProjectId));
  const generation = useRef(0);
  const scrollBack = useRef(0);

  const setOverview = (next: OverviewState) => {
    setOverviewState(next);
    writeOverview(window.localStorage, activeProjectId, next);
  };

  const loadPage = useCallback(async (silent = false) => {
    if (silent) setRefreshing(true);
    try {
      const [listed, flows, agentRows, roleRows] = await Promise.all([
        withReadRetry(() => client.tasks.list({ projectId: activeProjectId, includeArchived: false })),
        withReadRetry(() => client.catalog.listWorkflows(false)),
        withReadRetry(() => client.catalog.listAgents(false, activeProjectId)),
        withReadRetry(() => client.catalog.listRoles(false)),
      ]);
      const ids = [...new Set(listed.filter((t) => t.status !== "draft" && t.workflowId).map((t) => t.workflowId as string))];
      const details = await Promise.all(ids.map((id) => client.workflows.get(id).catch(() => null)));
      const map = new Map<string, WorkflowLanes>();
      for (const w of details) if (w) map.set(w.id, { id: w.id, name: w.name, lanes: w.lanes.map((l) => ({ id: l.id, name: l.name, order: l.order })) });
      setTasks(sameJson(listed));
      setWorkflowList(sameJson(flows));
      setWorkflows((current) => (JSON.stringify([...current]) === JSON.stringify([...map]) ? current : map));
      setAgents(sameJson(agentRows));
      setRoles(sameJson(roleRows));
      setError(null);
    } catch (e) {
      setError(buildErrorView(await client.app.reportError("ui.tasks.load", e, "Unable to load tasks.").catch(() => e), "Unable to load tasks."));
    } finally {
      setRefreshing(false);
    }
  }, [client, activeProjectId]);

  const loadDetail = useCallback(async (taskId: string) => {
    const mine = ++generation.current;
    try {
      const task = await withReadRetry(() => client.tasks.get(taskId));
      if (mine === generation.current) setDetail(sameJson(task));
    } catch (e) {
      if (mine === generation.current) setError(buildErrorView(e, "Unable to load task."));
    }
  }, [client]);

  useEffect(() => {
    void loadPage();
  }, [loadPage]);
  useEffect(() => {
    onSelectTask(route.kind === "detail" ? route.taskId : null);
    if (route.kind === "detail") void loadDetail(route.taskId);
    else setDetail(null);
    if (route.kind === "overview") requestAnimationFrame(() => document.querySelector(".content")?.scrollTo({ top: scrollBack.current }));
  }, [route.kind === "detail" ? route.taskId : route.kind]);

  // Task change notices, a minute's timer and a return to the window refresh silently.
  const routeRef = useRef(route);
  routeRef.current = route;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const refresh = () => {
      if (document.visibilityState !== "visible") return;
      void loadPage(true);
      const r = routeRef.current;
      if (r.kind === "detail") void loadDetail(r.taskId);
    };
    const debounced = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(refresh, 200);
    };
    let unsubscribe: (() => Promise<void>) | null = null;
    void client.events.subscribe((event) => event.kind === "task.change" && debounced()).then((off) => (unsubscribe = off));
    const interval = setInterval(refresh, 60000);
    window.addEventListener("focus", refresh);
    return () => {
      if (timer) clearTimeout(timer);
      clearInterval(interval);
      window.removeEventListener("focus", refresh);
      void unsubscribe?.();
    };
  }, [client, loadPage, loadDetail]);

  const open = (taskId: string) => {
    scrollBack.current = document.querySelector(".content")?.scrollTop ?? 0;
    setRoute({ kind: "detail", taskId });
  };

  const runAction = async (action: LaneAction, transition?: { summary: string; notes: string }) => {
    if (!detail) return;
    const id = detail.id;
    setPending(action.id);
    setError(null);
    try {
      if (action.run === "publish") {
        await client.tasks.update(id, { ...inputOf(detail), status: "ready" });
        const fresh = await client.tasks.get(id);
        if (fresh.readyForDispatch) await client.tasks.dispatch(id);
      } else if (action.run === "dispatch") await client.tasks.dispatch(id);
      else if (action.run === "approve") await client.tasks.approveReview(id);
      else if (action.run === "resume") await client.tasks.resume(id);
      else if (action.run === "needs-work") await client.tasks.markNeedsWork(id);
      else if (action.run === "pause") await client.tasks.pause(id);
      else if (action.run === "whip") await client.tasks.manualWhip(id);
      else if (action.run === "complete-success" || action.run === "complete-failure") {
        await client.tasks.complete(id, action.run === "complete-success" ? "success" : "failure", transition?.summary ?? "", transition?.notes);
      } else if (action.run === "stop") {
        // Stopping ends the lane's live work, then waits for the task to settle as ready.
        await client.tasks.stopActivity(id);
        for (let i = 0; i < 20; i += 1) {
          const fresh = await client.tasks.get(id);
          setDetail(fresh);
          if (fresh.status === "ready" && !fresh.activeLaneAssignment) break;
          await sleep(250);
        }
      }
      await loadPage(true);
      await loadDetail(id);
    } catch (e) {
      const fallback = action.run === "stop" ? "Unable to stop task activity." : "Unable to complete the lane action.";
      setError(buildErrorView(await client.app.reportError(`ui.tasks.detail_action.${action.id}`, e, fallback).catch(() => e), fallback));
    } finally {
      setPending(null);
    }
  };

  const comment = async (message: string) => {
    if (!detail) return false;
    try {
      await client.tasks.comment(detail.id, { author: "User", message: message.trim() });
      await loadDetail(detail.id);
      return true;
    } catch (e) {
      setError(buildErrorView(e, "Unable to post comment."));
      return false;
    }
  };

  const showTag = (tag: string) => {
    setOverview({ ...overview, boardFilter: "all", tags: tag ? [tag] : [], tagMatch: "any", filtersExpanded: true });
    setRoute({ kind: "overview" });
  };
  const preview = !hostTasks ? (
    <p className="notice small">This host has no task commands yet, so this board is a preview kept in this browser. {bootstrap.capabilities.tasks.read.reason}</p>
  ) : null;
  const errorBlock = error ? <ErrorBlock view={error} onRetry={() => void (route.kind === "detail" ? loadDetail(route.taskId) : loadPage())} retryLabel="Retry tasks" /> : null;

  if (route.kind === "create") {
    return (
      <TaskCreate
        workflows={workflowList}
        onBack={() => setRoute({ kind: "overview" })}
        onCreate={async (input, publish) => {
          const created = await client.tasks.create(activeProjectId, { ...input, status: publish ? "ready" : "draft" });
          if (publish) {
            const fresh = await client.tasks.get(created.id);
            if (fresh.readyForDispatch) await client.tasks.dispatch(created.id);
          }
          await loadPage(true);
          setRoute({ kind: "detail", taskId: created.id });
        }}
      />
    );
  }
  if (route.kind === "detail") {
    if (!detail || detail.id !== route.taskId) {
      return (
        <div className="page">
          {errorBlock}
          <section className="panel">
            <p className="eyebrow">Opening task</p>
            <h2>Loading task detail</h2>
            <p className="muted">Preparing the selected task without shifting the page layout.</p>
          </section>
        </div>
      );
    }
    return (
      <>
        {error ? <div className="page page-notice">{errorBlock}</div> : null}
        <TaskDetailView
          task={detail}
          workflow={workflows.get(detail.workflowId ?? "") ?? null}
          assignee={assigneeLabel(detail, agents, roles)}
          pending={pending}
          onAction={(a, t) => void runAction(a, t)}
          onComment={comment}
          onBack={() => setRoute({ kind: "overview" })}
          onTag={showTag}
        />
      </>
    );
  }
  return (
    <div className="page tasks-page">
      <PageHeader
        eyebrow="Task board"
        title="Tasks"
        text="Plan, dispatch and review the work of this project."
        actions={<button type="button" className="primary" title="Create a new task draft in the active project." onClick={() => setRoute({ kind: "create" })}>+ New task</button>}
      />
      {preview}
      {errorBlock}
      {refreshing && tasks ? <p className="muted small" role="status">Refreshing task data…</p> : null}
      {tasks ? (
        <TaskBoard tasks={tasks} workflows={workflows} agents={agents} roles={roles} state={overview} onState={setOverview} onOpen={open} narrow={narrow} />
      ) : !error ? (
        <LoadingPlaceholder text="Loading tasks…" />
      ) : null}
    </div>
  );
}

function inputOf(task: TaskDetail): TaskUpsertInput {
  return {
    title: task.title, description: task.description, type: task.type, tags: task.tags, status: task.status, priority: task.priority,
    workflowId: task.workflowId, currentLaneId: task.currentLaneId, assigneeType: task.assigneeType, assigneeId: task.assigneeId, parentTaskId: task.parentTaskId ?? null,
  };
}

function TaskCreate({ workflows, onBack, onCreate }: { workflows: WorkflowSummary[]; onBack: () => void; onCreate: (input: TaskUpsertInput, publish: boolean) => Promise<void> }) {
  const [draft, setDraft] = useState({ title: "", description: "", type: "task", priority: "P2", workflowId: workflows[0]?.id ?? "", tags: "" });
  const [busy, setBusy] = useState<"save" | "publish" | null>(null);
  const [error, setError] = useState<ErrorView | null>(null);
  const workflowId = draft.workflowId || workflows[0]?.id || "";
  const tags = useMemo(() => [...new Set(draft.tags.split(/[,\s]+/).map((t) => t.trim().toLowerCase()).filter(Boolean))], [draft.tags]);
  const ready = Boolean(draft.title.trim() && workflowId) && busy === null;
  const submit = async (publish: boolean) => {
    setBusy(publish ? "publish" : "save");
    setError(null);
    try {
      await onCreate({ title: draft.title.trim(), description: draft.description.trim() || null, type: draft.type, tags, status: "draft", priority: draft.priority, workflowId, currentLaneId: null, assigneeType: "unassigned", assigneeId: null, parentTaskId: null }, publish);
    } catch (e) {
      setError(buildErrorView(e, publish ? "Unable to publish task." : "Unable to create task."));
      setBusy(null);
    }
  };
  return (
    <div className="page">
      <PageHeader
        eyebrow="Task creation"
        title="New task"
        text="Select a workflow before saving or publishing. Saved tasks remain drafts until you publish them into workflow execution."
        actions={
          <div className="header-actions">
            <button type="button" onClick={onBack}>Back to tasks</button>
            <button type="button" title="Save this task and move it into workflow execution." disabled={!ready} onClick={() => void submit(true)}>{busy === "publish" ? "Publishing…" : "Publish"}</button>
            <button type="button" className="primary" title="Save this task as a draft without dispatching it yet." disabled={!ready} onClick={() => void submit(false)}>{busy === "save" ? "Saving…" : "Save changes"}</button>
          </div>
        }
      />
      {error ? <ErrorBlock view={error} /> : null}
      <section className="panel stack">
        <label className="field wide">
          <span className="field-label">Title</span>
          <input value={draft.title} onChange={(e) => setDraft((d) => ({ ...d, title: e.target.value }))} />
        </label>
        <div className="form-grid">
          <label className="field">
            <span className="field-label">Type</span>
            <select value={draft.type} onChange={(e) => setDraft((d) => ({ ...d, type: e.target.value }))}>
              {["task", "bug", "feature", "chore", "epic"].map((t) => <option key={t} value={t}>{t}</option>)}
            </select>
          </label>
          <label className="field">
            <span className="field-label">Priority</span>
            <select value={draft.priority} onChange={(e) => setDraft((d) => ({ ...d, priority: e.target.value }))}>
              {["P0", "P1", "P2", "P3", "P4"].map((p) => <option key={p} value={p}>{p}</option>)}
            </select>
          </label>
          <label className="field" title="Choose which workflow owns this task's lane transitions.">
            <span className="field-label">Workflow</span>
            <select value={workflowId} onChange={(e) => setDraft((d) => ({ ...d, workflowId: e.target.value }))}>
              <option value="" disabled>Select a workflow</option>
              {workflows.map((w) => <option key={w.id} value={w.id}>{w.name}</option>)}
            </select>
          </label>
        </div>
        <label className="field wide">
          <span className="field-label">Tags</span>
          <input value={draft.tags} placeholder="Add tags separated by commas" onChange={(e) => setDraft((d) => ({ ...d, tags: e.target.value }))} />
          <span className="muted">Lower-case tags only. Use letters, numbers, - and _. Up to 20 tags.</span>
        </label>
        <label className="field wide">
          <span className="field-label">Description</span>
          <textarea rows={8} value={draft.description} onChange={(e) => setDraft((d) => ({ ...d, description: e.target.value }))} placeholder="Markdown is supported" />
        </label>
      </section>
    </div>
  );
}
