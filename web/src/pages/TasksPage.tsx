import { useCallback, useDeferredValue, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { isCapabilityAvailable } from "../client/capabilities";
import type { AgentRecord, RepositoryRecord, RoleRecord, WorkflowSummary } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useNarrow } from "../shell/media";
import type { PageProps } from "../shell/pageProps";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { ErrorBlock, LoadingPlaceholder, PageHeader, ResourceStatus } from "../shell/ui";
import { assigneeLabel, readOverview, writeOverview, type OverviewState, type WorkflowLanes } from "../tasks/boardModel";
import { completionOutcomes, isCompletion, laneActionErrorView, type LaneAction } from "../tasks/laneActions";
import { TaskBoard, type TaskMend } from "../tasks/TaskBoard";
import { useConfirm } from "../shell/ConfirmDialog";
import { TaskDetailView } from "../tasks/TaskDetail";
import type { Mutate, PanelOps } from "../tasks/TaskDetailPanels";
import type { ConversationOps } from "../tasks/TaskConversation";
import { TaskEditor } from "../tasks/TaskEditor";
import { ScheduleDetailView, ScheduleEditor, ScheduleList } from "../tasks/ScheduleViews";
import { newScheduleDraft, type TaskScheduleInput, type TaskScheduleSummary } from "../tasks/scheduleModel";
import { upsertInputOf, type MailboxMessage, type TaskDetail, type TaskUpsertInput } from "../tasks/taskRecords";
import { boardQuery, scheduleQuery, taskDetailQuery } from "../tasks/taskQueries";
import { useReportedFailure } from "../client/useReportedFailure";
import { captureBoardScroll, restoreBoardScroll, type BoardScroll } from "../tasks/scrollRestore";
import { TaskContextBar } from "../tasks/DetailChrome";
import "../styles/tasks.css";

type Route = { kind: "overview" } | { kind: "create" } | { kind: "detail"; taskId: string } | { kind: "schedule"; scheduleId: string };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Shared empty values, so that a page without data yet hands its children the same objects at every draw.
const noWorkflows: WorkflowSummary[] = [];
const noAgents: AgentRecord[] = [];
const noRoles: RoleRecord[] = [];
const noSchedules: TaskScheduleSummary[] = [];
const noRepositories: RepositoryRecord[] = [];
const noMail: MailboxMessage[] = [];

const actionFallbacks: Record<LaneAction["run"], string> = {
  publish: "Unable to publish task.",
  dispatch: "Unable to dispatch task lane.",
  approve: "Unable to approve task lane.",
  resume: "Unable to resume task lane.",
  "needs-work": "Unable to mark task as needing work.",
  stop: "Unable to reset task runtime.",
  "complete-success": "Unable to complete task lane.",
  "complete-failure": "Unable to complete task lane.",
  "complete-needs-user": "Unable to complete task lane.",
  pause: "Unable to pause task lane.",
  whip: "Unable to send manual task whip.",
};

export default function TasksPage({ activeProjectId, projects, selectedTaskId, onSelectTask, onSelectSession, onOpenSession, taskRequest = null, overviewToken = 0 }: PageProps) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const laneControl = bootstrap.capabilities.tasks.laneControl;
  const schedulesOn = isCapabilityAvailable(bootstrap.capabilities.tasks.schedules);
  const queries = useQueryClient();
  const narrow = useNarrow();
  const { confirm, dialog: confirmDialog } = useConfirm();
  const [route, setRoute] = useState<Route>(selectedTaskId ? { kind: "detail", taskId: selectedTaskId } : { kind: "overview" });
  const [error, setError] = useState<ErrorView | null>(null);
  // A failed lane action is shown by the lane actions of its task, where it was pressed.
  const [laneError, setLaneError] = useState<{ taskId: string; view: ErrorView } | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const [overview, setOverviewState] = useState<OverviewState>(() => readOverview(window.localStorage, activeProjectId));
  const scrollBack = useRef<BoardScroll | null>(null);
  const boardRef = useRef<HTMLDivElement>(null);
  // The board's floating "+" stands in for the header's "+ New task" once that has scrolled away; while the header's
  // button is in view the floating one would only cover the cards under it.
  const [headerCreateShown, setHeaderCreateShown] = useState(true);
  const watchHeaderCreate = useCallback((button: HTMLButtonElement | null) => {
    if (!button) return;
    const observer = new IntersectionObserver(([entry]) => setHeaderCreateShown(entry.isIntersecting));
    observer.observe(button);
    return () => observer.disconnect();
  }, []);
  const routeRef = useRef(route);
  routeRef.current = route;
  const openTaskId = route.kind === "detail" ? route.taskId : null;
  const openScheduleId = route.kind === "schedule" ? route.scheduleId : null;

  // The page's reads: a change notice reads again what is shown (the window's query cache), and so do a minute's
  // timer and a return to the window.
  const shownReads = { refetchInterval: 60_000, refetchOnWindowFocus: true } as const;
  const boardRead = useQuery({ ...boardQuery(queries, client, activeProjectId, schedulesOn), ...shownReads });
  const detailRead = useQuery({ ...taskDetailQuery(client, openTaskId ?? ""), enabled: openTaskId !== null, ...shownReads });
  const scheduleRead = useQuery({ ...scheduleQuery(client, openScheduleId ?? ""), enabled: openScheduleId !== null, ...shownReads });
  // A reload redraws the board in the background, giving way to scrolling and typing; the first one draws at once.
  const shownBoard = useDeferredValue(boardRead.data) ?? boardRead.data;
  const tasks = shownBoard?.tasks ?? null;
  const workflowList = shownBoard?.workflowList ?? noWorkflows;
  const lanes = shownBoard?.lanes;
  const workflows = useMemo(() => new Map((lanes ?? []).map((w) => [w.id, w])), [lanes]);
  const agents = shownBoard?.agents ?? noAgents;
  const roles = shownBoard?.roles ?? noRoles;
  const schedules = shownBoard?.schedules ?? noSchedules;
  const repositories = shownBoard?.project?.repositories ?? noRepositories;
  const defaultRepositoryId = shownBoard?.project?.defaultRepositoryId ?? null;
  const refreshing = boardRead.isFetching && boardRead.data !== undefined;
  const detail = openTaskId ? detailRead.data?.task ?? null : null;
  const mail = detailRead.data?.mail ?? noMail;
  const schedule = openScheduleId ? scheduleRead.data ?? null : null;

  const setOverview = (next: OverviewState) => {
    setOverviewState(next);
    writeOverview(window.localStorage, activeProjectId, next);
  };

  // A failed read of the board, or of the open task or schedule, is written to the host's log; the task's or
  // schedule's is shown while that one is open. Each board read that succeeds clears the error an action left.
  const boardFailure = useReportedFailure(boardRead.error, "ui.tasks.load", "Unable to load tasks.");
  const boardReadAt = boardRead.dataUpdatedAt;
  useEffect(() => setError(null), [boardReadAt]);
  const unreadable = openTaskId !== null && detailRead.isError ? openTaskId : null;
  const detailFailure = useReportedFailure(unreadable !== null ? detailRead.error : null, "ui.tasks.detail.load", "Unable to load task.");
  const scheduleFailure = useReportedFailure(openScheduleId !== null && scheduleRead.isError ? scheduleRead.error : null, "ui.tasks.schedule.load", "Unable to load task schedule.");
  const readError =
    unreadable !== null
      ? buildErrorView(detailFailure ?? detailRead.error, "Unable to load task.")
      : openScheduleId !== null && scheduleRead.isError
        ? buildErrorView(scheduleFailure ?? scheduleRead.error, "Unable to load task schedule.")
        : boardFailure !== null
          ? buildErrorView(boardFailure, "Unable to load tasks.")
          : null;
  const shownError = error ?? readError;
  const showDetail = (task: TaskDetail) =>
    queries.setQueryData(taskDetailQuery(client, task.id).queryKey, (held) => ({ task, mail: held?.mail ?? [] }));

  const routeKey = openTaskId ?? route.kind;
  const routeChanged = useEffectEvent(() => {
    onSelectTask(openTaskId);
    if (route.kind !== "overview" || !scrollBack.current) return;
    const memo = scrollBack.current;
    scrollBack.current = null;
    return restoreBoardScroll(memo);
  });
  useEffect(() => routeChanged(), [routeKey]);
  // The page puts the board back itself when returning from a task.
  useEffect(() => {
    const previous = history.scrollRestoration;
    history.scrollRestoration = "manual";
    return () => {
      history.scrollRestoration = previous;
    };
  }, []);

  const [editingSchedule, setEditingSchedule] = useState(false);
  // After the page's own change: a read begun after it (a read under way is dropped for it, or joined when a notice
  // of the change began it).
  const reloadBoard = () => boardRead.refetch().then(() => undefined);
  const reloadDetail = (taskId: string) => queries.refetchQueries({ queryKey: taskDetailQuery(client, taskId).queryKey });
  const reloadSchedule = (scheduleId: string) => queries.refetchQueries({ queryKey: scheduleQuery(client, scheduleId).queryKey });

  // Going from one task to another keeps the one shown in place under a loading overlay until the next one is read.
  const [held, setHeld] = useState<{ task: TaskDetail; mail: typeof mail } | null>(null);
  const open = (taskId: string) => {
    if (routeRef.current.kind === "overview") scrollBack.current = captureBoardScroll(taskId, boardRef.current);
    setHeld(routeRef.current.kind === "detail" && detail && detail.id !== taskId ? { task: detail, mail } : null);
    routeRef.current = { kind: "detail", taskId };
    setRoute(routeRef.current);
  };
  // Back from a task opened on the board is a step back in the browser's history, so its own Back does the same.
  const backToBoard = () => {
    if ((window.history.state as { tessellarTaskDetailFromOverview?: boolean } | null)?.tessellarTaskDetailFromOverview) window.history.back();
    else setRoute({ kind: "overview" });
  };
  // The address's task, when Back, Forward or another page changes it, is the page's route.
  const followAddress = useEffectEvent(() => {
    if (selectedTaskId === openTaskId) return;
    if (selectedTaskId) open(selectedTaskId);
    else if (route.kind === "detail") setRoute({ kind: "overview" });
  });
  useEffect(() => followAddress(), [selectedTaskId]);
  // A task asked for from the palette opens whatever the address said before: the board may show while the address
  // still names the task, and asking twice for one task reaches the page twice. The request the page was made
  // with is its starting route already.
  const handledRequest = useRef(taskRequest?.token ?? 0);
  const followRequest = useEffectEvent(() => {
    if (!taskRequest || taskRequest.token <= handledRequest.current) return;
    handledRequest.current = taskRequest.token;
    const r = routeRef.current;
    if (r.kind !== "detail" || r.taskId !== taskRequest.taskId) open(taskRequest.taskId);
  });
  useEffect(() => followRequest(), [taskRequest?.token]);
  // The sidebar's Tasks: the board, whatever route is open.
  const handledOverview = useRef(overviewToken);
  const followOverview = useEffectEvent(() => {
    if (overviewToken <= handledOverview.current) return;
    handledOverview.current = overviewToken;
    setHeld(null);
    setError(null);
    setRoute({ kind: "overview" });
  });
  useEffect(() => followOverview(), [overviewToken]);

  const runAction = async (action: LaneAction, transition?: { summary: string; notes: string }) => {
    if (!detail) return;
    const id = detail.id;
    setPending(action.id);
    setError(null);
    setLaneError(null);
    try {
      if (action.run === "publish") {
        await client.tasks.update(id, { ...upsertInputOf(detail), status: "ready" });
        const fresh = await client.tasks.get(id);
        if (fresh.readyForDispatch && isCapabilityAvailable(laneControl)) await client.tasks.dispatch(id);
      } else if (action.run === "dispatch") await client.tasks.dispatch(id);
      else if (action.run === "approve") await client.tasks.approveReview(id);
      else if (action.run === "resume") await client.tasks.resume(id);
      else if (action.run === "needs-work") await client.tasks.markNeedsWork(id, transition?.notes);
      else if (action.run === "pause") await client.tasks.pause(id);
      else if (action.run === "whip") showDetail(await client.tasks.manualWhip(id));
      else if (isCompletion(action.run)) {
        await client.tasks.complete(id, completionOutcomes[action.run], transition?.summary ?? "", transition?.notes);
      } else if (action.run === "stop") {
        // Stopping resets the lane's runtime (its assignment ends), then waits for the task to settle as ready.
        await client.tasks.resetRuntime(id);
        for (let i = 0; i < 20; i += 1) {
          const fresh = await client.tasks.get(id);
          showDetail(fresh);
          if (fresh.status === "ready" && !fresh.activeLaneAssignment) break;
          await sleep(250);
        }
      }
      await reloadBoard();
      await reloadDetail(id);
    } catch (e) {
      const fallback = actionFallbacks[action.run];
      const reported = await client.app.reportError(`ui.tasks.detail_action.${action.id}`, e, fallback).catch(() => e);
      setLaneError({ taskId: id, view: laneActionErrorView(reported, fallback) });
    } finally {
      setPending(null);
    }
  };

  // A detail operation: held as the pending action, reported on failure, and followed by a reload.
  const mutate: Mutate = async (actionId, fallback, op) => {
    setPending(actionId);
    setError(null);
    try {
      await op();
      await reloadBoard();
      if (routeRef.current.kind === "detail") await reloadDetail(routeRef.current.taskId);
      return true;
    } catch (e) {
      setError(buildErrorView(await client.app.reportError(`ui.tasks.detail_action.${actionId}`, e, fallback).catch(() => e), fallback));
      return false;
    } finally {
      setPending(null);
    }
  };
  const taskId = detail?.id ?? "";
  const ops: PanelOps = {
    addTodo: (description, laneId) => client.tasks.addTodo(taskId, { description, laneId }),
    setTodo: (todo, finished) => (finished ? client.tasks.markTodoFinished(todo.id) : client.tasks.markTodoUnfinished(todo.id)),
    deleteTodo: (todoId) => client.tasks.deleteTodo(todoId),
    addDependency: (blockerTaskId) => client.tasks.addDependency(blockerTaskId, taskId),
    removeDependency: (dependencyId) => client.tasks.removeDependency(dependencyId),
    addAttachment: (file) => client.tasks.addAttachment(taskId, { ...file, caption: null }),
    removeAttachment: (attachmentId) => client.tasks.removeAttachment(attachmentId),
    downloadAttachment: (attachmentId) => client.tasks.downloadAttachment(attachmentId),
    attachmentContent: (attachmentId) => client.tasks.getAttachmentContent(attachmentId),
  };
  // Task mail keeps the composer's text on failure.
  const sendMail = async (body: string, interrupt: boolean) => {
    setError(null);
    try {
      await client.inbox.send({ projectId: detail?.projectId ?? activeProjectId, taskId, recipientType: "active_assignment", body, priority: interrupt ? "interrupt" : "normal" });
      await reloadDetail(taskId);
      return true;
    } catch (e) {
      setError(buildErrorView(e, "Unable to send task mail."));
      return false;
    }
  };
  const reLane = (laneId: string, notes: string) => mutate("relane", "Unable to re-lane task.", () => client.tasks.reassign(taskId, laneId, notes || null));
  // A session opened from a task's page is asked about that task.
  const openSession = (sessionId: string) =>
    onOpenSession ? onOpenSession(sessionId, detail ? { id: detail.id, number: detail.number, title: detail.title } : undefined) : onSelectSession(sessionId);
  const workerName = (type: string | null | undefined, id: string | null | undefined) => {
    const list: readonly { id: string; slug: string; name: string }[] = type === "role" ? roles : agents;
    return list.find((w) => w.id === id || w.slug === id)?.name ?? null;
  };
  const treeError = (e: unknown) => void client.app.reportError("ui.tasks.dependency_tree.load", e, "Unable to load dependency tree.").catch(() => undefined);
  // Comment writes keep the composer's draft on failure: each answers whether it succeeded.
  const commentWrite = async (fallback: string, op: () => Promise<unknown>) => {
    setError(null);
    try {
      await op();
      await reloadDetail(taskId);
      void reloadBoard();
      return true;
    } catch (e) {
      setError(buildErrorView(e, fallback));
      return false;
    }
  };
  const conversation: ConversationOps = {
    add: (draft) => commentWrite("Unable to add comment.", () => client.tasks.comment(taskId, draft)),
    update: (commentId, message) => commentWrite("Unable to update comment.", () => client.tasks.updateComment(commentId, message)),
    deleteImpact: async (commentId) => {
      try {
        return await client.tasks.getCommentDeleteImpact(commentId);
      } catch (e) {
        setError(buildErrorView(e, "Unable to load delete impact."));
        return null;
      }
    },
    remove: (commentId) => commentWrite("Unable to delete comment.", () => client.tasks.deleteComment(commentId)),
  };
  const saveTask = (draft: TaskUpsertInput) =>
    mutate("save", "Unable to save task.", () => client.tasks.update(taskId, { ...draft, title: draft.title.trim() }));
  // Closing: the reason as a comment, the lane's live work stopped, then the task marked canceled.
  const closeTask = (reason: string, draft: TaskUpsertInput) =>
    mutate("close", "Unable to close task.", async () => {
      if (reason) await client.tasks.comment(taskId, { author: "User", message: `Task canceled: ${reason}` });
      const fresh = await client.tasks.get(taskId);
      if (fresh.activeLaneAssignment) await client.tasks.stopActivity(taskId);
      await client.tasks.update(taskId, { ...upsertInputOf(fresh), ...draft, status: "canceled" });
    });
  const deleteTask = async () => {
    const ok = await mutate("delete", "Unable to delete task.", () => client.tasks.remove(taskId));
    if (ok) setRoute({ kind: "overview" });
    return ok;
  };
  const lanesOf = (workflowId: string) => workflows.get(workflowId) ?? null;
  const scheduleAction = async (actionId: string, fallback: string, op: () => Promise<unknown>) => {
    setPending(actionId);
    setError(null);
    try {
      await op();
      return true;
    } catch (e) {
      setError(buildErrorView(await client.app.reportError(`ui.task_schedule.${actionId}`, e, fallback).catch(() => e), fallback));
      return false;
    } finally {
      setPending(null);
    }
  };

  const showTag = (tag: string) => {
    setOverview({ ...overview, boardFilter: "all", tags: tag ? [tag] : [], tagMatch: "any", filtersExpanded: true });
    setRoute({ kind: "overview" });
  };
  const shownData = route.kind === "detail" ? detail !== null : route.kind === "schedule" ? schedule !== null : tasks !== null;
  const errorBlock = shownError ? <ErrorBlock view={shownError} mend={error === null} onRetry={() => void (route.kind === "detail" ? reloadDetail(route.taskId) : openScheduleId !== null && scheduleRead.isError ? reloadSchedule(openScheduleId) : reloadBoard())} retryLabel="Retry tasks" stale={shownData} /> : null;

  if (route.kind === "schedule") {
    const bar = (title: string) => (narrow ? <div className="page-bar"><TaskContextBar title={title} backLabel="Back to tasks" onBack={() => setRoute({ kind: "overview" })} /></div> : null);
    if (!schedule || schedule.id !== route.scheduleId) return <>{bar("Task schedule")}<div className="page">{errorBlock}<LoadingPlaceholder text="Loading schedule…" /></div></>;
    const id = schedule.id;
    return (
      <>
        {bar(editingSchedule ? "Edit schedule" : schedule.title)}
        {shownError ? <div className="page page-notice">{errorBlock}</div> : null}
        {!narrow ? <button type="button" className="floating-new-task primary" title="Create a new task draft in the active project." aria-label="New task" onClick={() => setRoute({ kind: "create" })}>+</button> : null}
        <ScheduleDetailView
          schedule={schedule}
          workflows={workflowList}
          lanesOf={lanesOf}
          pending={pending}
          onBack={() => setRoute({ kind: "overview" })}
          onOpenTask={open}
          onEditing={setEditingSchedule}
          onSave={(draft) =>
            scheduleAction("save_schedule", "Unable to save task schedule.", async () => {
              await client.tasks.updateSchedule(id, draft);
              await reloadBoard();
              await reloadSchedule(id);
            })
          }
          onDelete={() =>
            void scheduleAction("delete_schedule", "Unable to delete task schedule.", async () => {
              await client.tasks.deleteSchedule(id);
              await reloadBoard();
              setRoute({ kind: "overview" });
            })
          }
        />
      </>
    );
  }
  if (route.kind === "create") {
    return (
      <TaskCreate
        narrow={narrow}
        workflows={workflowList}
        lanesOf={lanesOf}
        schedulesOn={schedulesOn}
        defaultRepositoryId={defaultRepositoryId}
        repositories={repositories}
        onCreateSchedule={async (input, enabled) => {
          const created = await client.tasks.createSchedule(activeProjectId, { ...input, enabled });
          await reloadBoard();
          setRoute({ kind: "schedule", scheduleId: created.id });
        }}
        onBack={() => setRoute({ kind: "overview" })}
        onCreate={async (input, publish) => {
          const created = await client.tasks.create(activeProjectId, { ...input, status: publish ? "ready" : "draft" });
          if (publish) {
            const fresh = await client.tasks.get(created.id);
            if (fresh.readyForDispatch && isCapabilityAvailable(laneControl)) await client.tasks.dispatch(created.id);
          }
          await reloadBoard();
          setRoute({ kind: "detail", taskId: created.id });
        }}
      />
    );
  }
  if (route.kind === "detail") {
    const current = detail && detail.id === route.taskId ? { task: detail, mail } : null;
    const failed = unreadable === route.taskId;
    const shown = current ?? (held && !failed ? held : null);
    if (!shown) {
      return (
        <div className="page">
          {errorBlock}
          {failed ? (
            <section className="panel stack">
              <p className="eyebrow">No task selected</p>
              <h2>Choose a task</h2>
              <p className="muted">Return to the board to choose a task or create a new one.</p>
              <div><button type="button" onClick={backToBoard}>Back to tasks</button></div>
            </section>
          ) : (
            <section className="panel">
              <p className="eyebrow">Opening task</p>
              <h2>Loading task detail</h2>
              <p className="muted">Preparing the selected task without shifting the page layout.</p>
            </section>
          )}
        </div>
      );
    }
    const view = (
      <>
        {shownError ? <div className="page page-notice">{errorBlock}</div> : null}
        <TaskDetailView
          task={shown.task}
          workflow={workflows.get(shown.task.workflowId ?? "") ?? null}
          assignee={assigneeLabel(shown.task, agents, roles)}
          pending={pending}
          laneControl={laneControl}
          onAction={(a, t) => void runAction(a, t)}
          actionError={laneError?.taskId === shown.task.id ? laneError.view : null}
          conversation={conversation}
          commentDelete={bootstrap.capabilities.tasks.commentDelete}
          commentDeleteImpact={bootstrap.capabilities.tasks.commentDeleteImpact}
          browser={bootstrap.capabilities.tasks.browser}
          onBack={backToBoard}
          onTag={showTag}
          workflows={workflowList}
          lanesOf={lanesOf}
          candidates={tasks ?? []}
          mutate={mutate}
          ops={ops}
          onSave={saveTask}
          onCloseTask={closeTask}
          onDelete={deleteTask}
          onOpenTask={open}
          narrow={narrow}
          mail={shown.mail}
          repositories={repositories}
          workerName={workerName}
          onSendMail={sendMail}
          onReLane={reLane}
          onOpenSession={openSession}
          onTreeError={treeError}
          onMarkCommentsRead={() => void commentWrite("Unable to mark task comments read.", () => client.tasks.markCommentsRead(taskId))}
          projects={projects}
          agents={agents}
          roles={roles}
        />
      </>
    );
    if (current) return view;
    return (
      <div className="detail-loading-host">
        <div inert>{view}</div>
        <div className="detail-loading-overlay" role="status">
          <section className="panel">
            <p className="eyebrow">Opening task</p>
            <h2>Loading exact task detail</h2>
            <p className="muted">Keeping the current detail shell stable while the selected task hydrates.</p>
          </section>
        </div>
      </div>
    );
  }
  // A task whose stored status names none is given one, or deleted once the user confirms it.
  const mend = async (id: string, how: TaskMend) => {
    const task = tasks?.find((t) => t.id === id);
    if (how === "delete" && !(await confirm({ title: "Delete task", question: `Delete task ${task?.number ?? id}?`, detail: "Its comments, todos and attachments go with it.", confirmLabel: "Delete task" }))) return;
    const fallback = how === "delete" ? "Unable to delete task." : "Unable to set the task's status.";
    setError(null);
    try {
      if (how === "delete") await client.tasks.remove(id);
      else await client.tasks.setStatus([id], "draft");
      await reloadBoard();
    } catch (e) {
      setError(buildErrorView(await client.app.reportError(`ui.tasks.mend.${how}`, e, fallback).catch(() => e), fallback));
    }
  };
  const floating = !narrow && !headerCreateShown ? (
    <button type="button" className="floating-new-task primary" title="Create a new task draft in the active project." aria-label="New task" onClick={() => setRoute({ kind: "create" })}>+</button>
  ) : null;
  return (
    <div className="page tasks-page" ref={boardRef}>
      {floating}
      {confirmDialog}
      <PageHeader
        eyebrow="Task board"
        title="Tasks"
        text="Plan, dispatch and review the work of this project."
        actions={<button type="button" ref={watchHeaderCreate} className="primary" title="Create a new task draft in the active project." onClick={() => setRoute({ kind: "create" })}>+ New task</button>}
      />
      <ResourceStatus
        error={shownError}
        mend={error === null}
        stale={tasks !== null}
        refreshing={refreshing && tasks !== null}
        refreshingText="Refreshing task data…"
        onRetry={() => void reloadBoard()}
        retryLabel="Retry tasks"
      />
      <ScheduleList schedules={schedules} onOpen={(scheduleId) => setRoute({ kind: "schedule", scheduleId })} />
      {tasks ? (
        <TaskBoard tasks={tasks} workflows={workflows} agents={agents} roles={roles} state={overview} onState={setOverview} onOpen={open} onMend={mend} narrow={narrow} onCreate={() => setRoute({ kind: "create" })} />
      ) : !shownError ? (
        <LoadingPlaceholder text="Loading tasks…" />
      ) : null}
    </div>
  );
}


interface CreateProps {
  narrow: boolean;
  workflows: WorkflowSummary[];
  lanesOf: (id: string) => WorkflowLanes | null;
  schedulesOn: boolean;
  defaultRepositoryId: string | null;
  repositories: readonly { id: string; name: string }[];
  onBack: () => void;
  onCreate: (input: TaskUpsertInput, publish: boolean) => Promise<void>;
  onCreateSchedule: (input: TaskScheduleInput, enabled: boolean) => Promise<void>;
}

function TaskCreate({ narrow, workflows, lanesOf, schedulesOn, defaultRepositoryId, repositories, onBack, onCreate, onCreateSchedule }: CreateProps) {
  const client = useTessellarClient();
  const firstWorkflow = workflows[0]?.id ?? null;
  const [draft, setDraft] = useState<TaskUpsertInput>(() => ({
    title: "", description: null, type: "task", tags: [], status: "draft", priority: "P2", workflowId: firstWorkflow,
    currentLaneId: firstWorkflow ? lanesOf(firstWorkflow)?.lanes[0]?.id ?? null : null, assigneeType: "unassigned", assigneeId: null,
    parentTaskId: null, repositoryId: defaultRepositoryId, repositoryIds: defaultRepositoryId ? [defaultRepositoryId] : [], whipMaxAttempts: 10, archived: false,
  }));
  // The form can open before the board has loaded (New task tapped at once): the workflow, its first lane and the
  // default repository it could not take then are taken when they come, or Save would stay disabled.
  const takeLateDefaults = useEffectEvent((workflowId: string) =>
    setDraft((current) =>
      current.workflowId
        ? current
        : {
            ...current,
            workflowId,
            currentLaneId: lanesOf(workflowId)?.lanes[0]?.id ?? null,
            ...(!current.repositoryIds?.length && defaultRepositoryId ? { repositoryId: defaultRepositoryId, repositoryIds: [defaultRepositoryId] } : {}),
          },
    ),
  );
  useEffect(() => {
    if (firstWorkflow) takeLateDefaults(firstWorkflow);
  }, [firstWorkflow]);
  // While the schedule switch is on, the task draft is the schedule's blueprint.
  const [scheduled, setScheduled] = useState<TaskScheduleInput | null>(null);
  const [busy, setBusy] = useState<"save" | "publish" | null>(null);
  const [error, setError] = useState<ErrorView | null>(null);
  const blueprint = scheduled?.task ?? draft;
  const ready = Boolean(blueprint.title.trim() && blueprint.workflowId) && busy === null;
  const submit = async (publish: boolean) => {
    setBusy(publish ? "publish" : "save");
    setError(null);
    try {
      if (scheduled) {
        await onCreateSchedule({ ...scheduled, task: { ...scheduled.task, title: scheduled.task.title.trim() } }, publish);
      } else {
        await onCreate({ ...draft, title: draft.title.trim(), description: draft.description?.trim() || null }, publish);
      }
    } catch (e) {
      const fallback = scheduled ? (publish ? "Unable to create task schedule." : "Unable to save task schedule.") : publish ? "Unable to publish task." : "Unable to create task.";
      const target = `ui.${scheduled ? "task_schedule" : "task"}.create.${publish ? "publish" : "save"}.failed`;
      setError(buildErrorView(await client.app.reportError(target, e, fallback).catch(() => e), fallback));
      setBusy(null);
    }
  };
  return (
    <div className="page">
      {narrow ? (
        <TaskContextBar
          title={scheduled ? "New scheduled task" : "New task"}
          backLabel="Back to tasks"
          onBack={onBack}
          menuLabel={scheduled ? "Create schedule" : "Create task"}
          menu={(close) => (
            <>
              <button type="button" role="menuitem" disabled={!ready} onClick={() => { close(); void submit(true); }}>
                {scheduled ? (busy === "publish" ? "Creating…" : "Create schedule") : busy === "publish" ? "Publishing…" : "Publish"}
              </button>
              <button type="button" role="menuitem" disabled={!ready} onClick={() => { close(); void submit(false); }}>
                {busy === "save" ? "Saving…" : scheduled ? "Save schedule" : "Save changes"}
              </button>
            </>
          )}
        />
      ) : null}
      <PageHeader
        eyebrow="Task creation"
        title={scheduled ? "New scheduled task" : "New task"}
        text={
          scheduled
            ? "Select a workflow and define a reusable schedule that materializes ready tasks whenever its trigger fires."
            : "Select a workflow before saving or publishing. Saved tasks remain drafts until you publish them into workflow execution."
        }
        // On a phone the context bar above holds the way back and the two saves.
        actions={
          narrow ? null : (
          <div className="header-actions">
            <button type="button" onClick={onBack}>Back to tasks</button>
            {scheduled ? (
              <>
                <button type="button" title="Save this schedule without enabling a new trigger right away." disabled={!ready} onClick={() => void submit(false)}>{busy === "save" ? "Saving…" : "Save schedule"}</button>
                <button type="button" className="primary" title="Create this saved schedule and start using it for future triggers." disabled={!ready} onClick={() => void submit(true)}>{busy === "publish" ? "Creating…" : "Create schedule"}</button>
              </>
            ) : (
              <>
                <button type="button" title="Save this task and move it into workflow execution." disabled={!ready} onClick={() => void submit(true)}>{busy === "publish" ? "Publishing…" : "Publish"}</button>
                <button type="button" className="primary" title="Save this task as a draft without dispatching it yet." disabled={!ready} onClick={() => void submit(false)}>{busy === "save" ? "Saving…" : "Save changes"}</button>
              </>
            )}
          </div>
          )
        }
      />
      {error ? <ErrorBlock view={error} /> : null}
      <section className="panel stack">
        {schedulesOn ? (
          <label className="checkbox" title="Turn this on to create a reusable schedule instead of a one-off task.">
            <input
              type="checkbox"
              checked={scheduled !== null}
              onChange={(e) => {
                if (e.target.checked) setScheduled(newScheduleDraft(draft));
                else if (scheduled) {
                  setDraft({ ...scheduled.task, status: "draft" });
                  setScheduled(null);
                }
              }}
            />
            <span>Create as a scheduled task definition instead of a one-off task</span>
          </label>
        ) : null}
        {scheduled ? (
          <ScheduleEditor draft={scheduled} onDraft={setScheduled} workflows={workflows} lanesOf={lanesOf} />
        ) : (
          <TaskEditor draft={draft} onDraft={setDraft} workflows={workflows} lanesOf={lanesOf} showStatus={false} repositories={repositories} />
        )}
      </section>
    </div>
  );
}
