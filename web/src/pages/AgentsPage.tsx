// Workforce: the runtime state, queues and instances of the project's roles and agents.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { agentDetailQuery, agentOperationsQuery, roleDetailQuery, roleOperationsQuery } from "../client/queries";
import type { AgentOperationsDetail, AgentOperationsSnapshot, AgentQueueEntry, RoleOperationsDetail, RoleOperationsSnapshot, RoleQueueEntry } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { sessionStoreFor } from "../sessions/sessionStore";
import type { SessionView } from "../sessions/sessionStream";
import type { PageProps } from "../shell/pageProps";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { requestNavigation } from "../shell/navigation";
import { ResizableSidebarLayout } from "../shell/ResizableSidebarLayout";
import { EmptyState, ErrorBlock, LoadingPlaceholder, SettingsLink } from "../shell/ui";
import { visibleName } from "../shell/visibleText";
import { CapabilityPage } from "./CapabilityPage";
import { shortDateTime } from "../shell/dates";
import { shortRuntimePath } from "../tasks/format";
import { actionLabel, agentWorkActions, agentWorkFilter, roleWorkActions, roleWorkFilter, workMessagePreview, workTone, type WorkAction, type WorkFilter } from "./workforceModel";
import "../styles/tasks.css";
import "../styles/sessions.css";

type Worker = { type: "role" | "agent"; id: string };
const mailHeldText =
  "Mail from other workers waits while this agent needs attention: it is delivered once the agent is given work again, or you write to it.";
const noRoles: RoleOperationsSnapshot[] = [];
const runtimeTone = (status: string) => (status === "running" ? "success" : status === "needs_attention" || status === "failed" ? "danger" : "neutral");

const chosenWorkerKey = (projectId: string | null) => `tessellar.workforce.selected.${projectId ?? "none"}`;

function readChosenWorker(projectId: string | null): Worker | null {
  try {
    const stored: unknown = JSON.parse(window.localStorage.getItem(chosenWorkerKey(projectId)) ?? "null");
    if (!stored || typeof stored !== "object") return null;
    const { type, id } = stored as Partial<Worker>;
    return (type === "agent" || type === "role") && typeof id === "string" && id ? { type, id } : null;
  } catch {
    return null;
  }
}

function writeChosenWorker(projectId: string | null, worker: Worker): void {
  try {
    window.localStorage.setItem(chosenWorkerKey(projectId), JSON.stringify(worker));
  } catch {
    // A browser that keeps nothing starts on the first worker again.
  }
}

function Metric({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="metric-card">
      <span className="muted small">{label}</span>
      <strong>{children}</strong>
    </div>
  );
}

function FilterChips({ filter, onChange }: { filter: WorkFilter; onChange: (f: WorkFilter) => void }) {
  return (
    <div className="chip-row" role="group" aria-label="Work filter">
      {(["queued", "active", "completed"] as const).map((f) => (
        <button type="button" key={f} className={filter === f ? "chip active" : "chip neutral"} aria-pressed={filter === f} onClick={() => onChange(f)}>
          {f[0].toUpperCase() + f.slice(1)}
        </button>
      ))}
    </div>
  );
}

function WorkSection({ filter, onFilter, empty, children }: { filter: WorkFilter; onFilter: (f: WorkFilter) => void; empty: boolean; children: ReactNode }) {
  return (
    <section className="panel stack" aria-label="Work">
      <div className="message-head">
        <div>
          <p className="eyebrow">Work</p>
          <h3>Queued, active, and completed work</h3>
        </div>
        <FilterChips filter={filter} onChange={onFilter} />
      </div>
      {empty ? <p className="muted">No {filter} work right now.</p> : <ul className="plain-list">{children}</ul>}
    </section>
  );
}

export default function AgentsPage({ activeProjectId, onSelectTask, workerRequest = null }: PageProps) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const [selected, setSelected] = useState<Worker | null>(() => (workerRequest ? { type: workerRequest.type, id: workerRequest.id } : readChosenWorker(activeProjectId)));
  // The worker chosen last in this project is the one a new start of the page (a reload, a restart) shows again.
  useEffect(() => {
    if (selected) writeChosenWorker(activeProjectId, selected);
  }, [activeProjectId, selected]);
  const store = sessionStoreFor(client);
  const [filter, setFilter] = useState<WorkFilter>("active");
  const [busy, setBusy] = useState(false);
  const [actionError, setError] = useState<ErrorView | null>(null);
  const [form, setForm] = useState({ title: "", summary: "", prompt: "" });
  const terminal = client.shell.agentTerminal && isCapabilityAvailable(bootstrap.capabilities.host.agentTerminal) ? client.shell.agentTerminal : null;

  // The lists show once both have come; the detail of the worker chosen before shows until the next one's comes.
  const agentsRead = useQuery(agentOperationsQuery(client, activeProjectId));
  const rolesRead = useQuery(roleOperationsQuery(client));
  const listed = agentsRead.data && rolesRead.data ? { agents: agentsRead.data, roles: rolesRead.data } : null;
  const agents: AgentOperationsSnapshot[] | null = listed?.agents ?? null;
  const roles: RoleOperationsSnapshot[] = listed?.roles ?? noRoles;
  const loading = agentsRead.isFetching || rolesRead.isFetching;
  const roleRead = useQuery({ ...roleDetailQuery(client, selected?.id ?? ""), enabled: selected?.type === "role", placeholderData: keepPreviousData });
  const agentRead = useQuery({ ...agentDetailQuery(client, selected?.id ?? "", activeProjectId), enabled: selected?.type === "agent", placeholderData: keepPreviousData });
  const roleDetail: RoleOperationsDetail | null = selected?.type === "role" ? (roleRead.data ?? null) : null;
  const agentDetail: AgentOperationsDetail | null = selected?.type === "agent" ? (agentRead.data ?? null) : null;
  const readFailure = agentsRead.error ?? rolesRead.error;
  const detailFailure = selected?.type === "role" ? roleRead.error : selected?.type === "agent" ? agentRead.error : null;
  const listError = readFailure ? buildErrorView(readFailure, "Unable to load workforce operations.") : null;
  const detailError = detailFailure ? buildErrorView(detailFailure, selected?.type === "role" ? "Unable to load role operations." : "Unable to load agent operations.") : null;
  const { refetch: refetchAgents } = agentsRead;
  const { refetch: refetchRoles } = rolesRead;
  const loadLists = useCallback(() => Promise.all([refetchAgents(), refetchRoles()]), [refetchAgents, refetchRoles]);

  // Each answer keeps the worker chosen while it is listed, else takes the first role, else the first agent.
  useEffect(() => {
    if (!listed) return;
    const { agents: agentRows, roles: roleRows } = listed;
    setSelected((current) => {
      const still = current && (current.type === "role" ? roleRows.some((r) => r.role.id === current.id) : agentRows.some((a) => a.agent.id === current.id));
      // The worker a link or the palette asked for stays chosen until the user chooses another.
      const asked = current && workerRequest && current.type === workerRequest.type && current.id === workerRequest.id;
      if (still || asked) return current;
      return roleRows[0] ? { type: "role", id: roleRows[0].role.id } : agentRows[0] ? { type: "agent", id: agentRows[0].agent.id } : null;
    });
    // The pair is new whenever either list is.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agentsRead.data, rolesRead.data]);
  // A worker asked for by a link or the palette is selected once per request.
  useEffect(() => {
    if (workerRequest) setSelected({ type: workerRequest.type, id: workerRequest.id });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workerRequest?.token]);
  useEffect(() => {
    setForm({ title: "", summary: "", prompt: "" });
  }, [selected?.type, selected?.id]);
  // A role's own prompt fills an untouched work form.
  const rolePrompt = roleRead.isPlaceholderData ? undefined : roleDetail?.role.systemPrompt;
  useEffect(() => {
    if (rolePrompt !== undefined) setForm((f) => (f.prompt || f.title ? f : { ...f, prompt: rolePrompt ?? "" }));
  }, [rolePrompt]);

  // Every action: buttons off while it runs, then the lists and the detail read again.
  const act = async (op: () => Promise<unknown>) => {
    if (!selected) return;
    setBusy(true);
    setError(null);
    try {
      await op();
    } catch (e) {
      setError(buildErrorView(e, "Workforce action failed."));
    } finally {
      await Promise.all([loadLists(), selected.type === "role" ? roleRead.refetch() : agentRead.refetch()]);
      setBusy(false);
    }
  };

  if (!isCapabilityAvailable(bootstrap.capabilities.catalog.agents)) {
    return <CapabilityPage icon="agents" eyebrow="Workforce" title="Agents" text="The agents and roles that work on this project." capability={bootstrap.capabilities.catalog.agents} emptyTitle="" emptyText="" />;
  }

  const openSession = (record: SessionView) => {
    const applied = store.applyRecord(record);
    requestNavigation({ page: "sessions", selectedSessionId: applied.id });
  };
  const launch = (agentId: string) =>
    act(async () => openSession((await client.workers.ensureAgentSession(agentId, activeProjectId)) as SessionView));
  const openTerminal = (agentId: string) =>
    act(async () => openSession((await terminal!.openSession(agentId, activeProjectId)) as SessionView));

  const agentAction = (entry: AgentQueueEntry, action: WorkAction) =>
    act(async () => {
      if (action === "delete-entry") return client.workers.deleteAgentQueueEntry(entry.id);
      if (!entry.sourceTaskId) throw new Error("Active workflow work is missing a task id.");
      if (action !== "reset-task") {
        const sessionId = entry.sessionId ?? agentDetail?.runtimeState?.mainSessionId ?? null;
        if (sessionId) await client.sessions.stopRuntime(sessionId);
      }
      await client.tasks.resetRuntime(entry.sourceTaskId);
      if (action === "cancel-requeue") await client.tasks.dispatch(entry.sourceTaskId);
    });

  const roleAction = (entry: RoleQueueEntry, action: WorkAction) =>
    act(async () => {
      if (action === "delete-entry") return client.workers.deleteRoleQueueEntry(entry.id);
      if (action === "reset-task") return client.tasks.resetRuntime(entry.sourceTaskId!);
      const instance = roleDetail?.instances.find((i) => i.id === entry.assignedInstanceId) ?? null;
      if (entry.sourceType === "workflow_lane" && entry.sourceTaskId) {
        if (instance?.sessionId) await client.sessions.stopRuntime(instance.sessionId);
        await client.tasks.resetRuntime(entry.sourceTaskId);
        if (action === "cancel-requeue") await client.tasks.dispatch(entry.sourceTaskId);
        return;
      }
      if (!entry.assignedInstanceId) throw new Error("Active role work is missing an assigned instance.");
      await client.workers.releaseRoleInstance(entry.assignedInstanceId, "canceled");
      if (action === "cancel-requeue") {
        await client.workers.enqueueRoleWork({
          roleId: entry.roleId,
          sourceType: entry.sourceType,
          sourceTaskId: entry.sourceTaskId,
          sourceWorkflowId: entry.sourceWorkflowId ?? null,
          sourceLaneId: entry.sourceLaneId ?? null,
          title: entry.title,
          summary: entry.summary,
          entryPrompt: entry.entryPrompt ?? null,
        });
      }
    });

  const enqueue = () =>
    act(async () => {
      if (!roleDetail) return;
      const title = form.title.trim();
      if (!title) throw new Error("Role work title is required.");
      await client.workers.enqueueRoleWork({
          roleId: roleDetail.role.id,
          sourceType: "manual",
          sourceTaskId: null,
          sourceWorkflowId: null,
          sourceLaneId: null,
          title,
          summary: form.summary.trim() || null,
          entryPrompt: form.prompt.trim() || null,
        });
      setForm((f) => ({ ...f, title: "", summary: "" }));
    });

  const row = (worker: Worker, name: string, status: string, queued: number, global = false) => {
    const active = selected?.type === worker.type && selected.id === worker.id;
    return (
      <li key={`${worker.type}-${worker.id}`}>
        <button type="button" className={active ? "item selected" : "item"} aria-current={active ? "true" : undefined} onClick={() => setSelected(worker)}>
          <span className={global ? "item-title global" : "item-title"}>{visibleName(name)}</span>
          <span className="muted small">
            <span className={`badge ${runtimeTone(status)}`}>{status.replaceAll("_", " ")}</span> {queued} queued
          </span>
        </button>
      </li>
    );
  };
  const globalAgents = (agents ?? []).filter((a) => a.agent.scope === "global");
  const projectAgents = (agents ?? []).filter((a) => a.agent.scope !== "global");

  const sidebar = (
    <>
      <div className="list-column-header">
        <div>
          <p className="eyebrow">Workforce</p>
          <h1>Roles in operation</h1>
        </div>
        <button type="button" className="small" disabled={loading || busy} onClick={() => void loadLists()}>Refresh</button>
      </div>
      <AgentConfinementNotice />
      {actionError ? <ErrorBlock view={actionError} /> : null}
      {listError ? <ErrorBlock view={listError} stale={agents !== null} onRetry={() => void loadLists()} /> : null}
      {loading && agents === null ? <LoadingPlaceholder text="Loading workforce…" /> : null}
      <ul className="item-list" aria-label="Roles">
        {roles.map((r) => row({ type: "role", id: r.role.id }, r.role.name, r.activeInstanceCount ? "running" : "idle", r.queuedCount))}
      </ul>
      {agents !== null ? (
        <div>
          <p className="eyebrow">Named agents</p>
          <h2 className="list-subtitle">Persistent collaborators</h2>
        </div>
      ) : null}
      {agents && agents.length === 0 ? (
        <>
          <p className="muted small">No agents yet.</p>
          <SettingsLink section="agents" className="small" />
        </>
      ) : null}
      {globalAgents.length ? (
        <>
          <p className="field-label">Global agents</p>
          <ul className="item-list" aria-label="Global agents">
            {globalAgents.map((a) => row({ type: "agent", id: a.agent.id }, a.agent.name, a.runtimeState?.status ?? "idle", a.queuedCount, true))}
          </ul>
        </>
      ) : null}
      {projectAgents.length ? (
        <>
          <p className="field-label">This project</p>
          <ul className="item-list" aria-label="Project agents">
            {projectAgents.map((a) => row({ type: "agent", id: a.agent.id }, a.agent.name, a.runtimeState?.status ?? "idle", a.queuedCount))}
          </ul>
        </>
      ) : null}
    </>
  );

  const agentWork = (agentDetail?.queueEntries ?? []).filter((e) => agentWorkFilter(e.status) === filter);
  const roleWork = (roleDetail?.queueEntries ?? []).filter((e) => roleWorkFilter(e.status) === filter);
  const instanceName = (id: string | null) => roleDetail?.instances.find((i) => i.id === id)?.displayName ?? id ?? "—";
  const sessionLink = (id: string | null | undefined) =>
    id ? <button type="button" className="link-button small" title={id} onClick={() => requestNavigation({ page: "sessions", selectedSessionId: id })}>Open session</button> : "—";

  const retryDetail = () => void (selected?.type === "role" ? roleRead.refetch() : agentRead.refetch());
  const shownDetail = selected?.type === "role" ? roleDetail : agentDetail;
  let detail: ReactNode;
  if (!selected) {
    // A list that could not be read says so beside it, with its retry: no spinner waits for it here.
    detail = agents === null ? (listError ? null : <LoadingPlaceholder text="Loading workforce…" />) : (
      <>
        <p className="eyebrow">No worker selected</p>
        <EmptyState
          icon="agents"
          title="Choose a worker"
          text="Select a role or agent to inspect project-scoped runtime state, queue pressure, sessions, and execution details."
          actions={!roles.length && !agents.length ? <><SettingsLink section="roles" /><SettingsLink section="agents" /></> : null}
        />
      </>
    );
  } else if (agentDetail && selected.type === "agent") {
    const state = agentDetail.runtimeState;
    const running = state?.status === "running";
    // Mail from other workers waits while the agent needs attention: it goes once the agent is given work again.
    const heldMail = state?.status === "needs_attention" ? agentDetail.queueEntries.filter((e) => e.sourceType === "mail" && e.status === "queued") : [];
    // Why Open in terminal is held back: a terminal takes the session over, which a running agent still uses.
    const terminalHeld = state?.terminalAttached
      ? "A terminal is already attached to this agent's session."
      : running
        ? "Open in terminal is available once the agent stops running: the terminal would take over the session it is working in."
        : null;
    detail = (
      <>
        <header className="detail-header">
          <div className="page-header-copy">
            <p className="eyebrow">Agent runtime</p>
            <h2>{visibleName(agentDetail.agent.name)}</h2>
            <p className="supporting">{agentDetail.agent.description || "No description yet."}</p>
            <div className="badge-row">
              <span className={`badge ${runtimeTone(state?.status ?? "idle")}`}>{(state?.status ?? "idle").replaceAll("_", " ")}</span>
              {state?.terminalAttached ? <span className="badge warning">Terminal attached</span> : null}
            </div>
          </div>
          <div className="header-actions" role="group" aria-label="Agent actions">
            <button type="button" className="primary" disabled={busy} onClick={() => void launch(agentDetail.agent.id)}>{state?.mainSessionId ? "Open session" : "Launch session"}</button>
            {terminal ? (
              <button
                type="button"
                disabled={busy || running || Boolean(state?.terminalAttached)}
                aria-describedby={terminalHeld ? "terminal-held" : undefined}
                title={terminalHeld ?? undefined}
                onClick={() => void openTerminal(agentDetail.agent.id)}
              >
                Open in terminal
              </button>
            ) : null}
          </div>
        </header>
        {terminal && terminalHeld ? <p className="muted small" id="terminal-held">{terminalHeld}</p> : null}
        {heldMail.length ? <p className="notice notice-warning small" role="status">{mailHeldText}</p> : null}
        <div className="metric-row">
          <Metric label="Queued">{agentDetail.queuedCount}</Metric>
          <Metric label="Dispatched">{agentDetail.dispatchedCount}</Metric>
          <Metric label="Finished">{agentDetail.finishedCount ?? 0}</Metric>
          <Metric label="Session">{sessionLink(state?.mainSessionId)}</Metric>
          <Metric label="Runtime cwd">{state?.runtimeCwd ? <span className="mono small" title={state.runtimeCwd}>{shortRuntimePath(state.runtimeCwd)}</span> : "—"}</Metric>
        </div>
        <section className="panel stack" aria-label="Runtime state">
          <div>
            <p className="eyebrow">Runtime state</p>
            <h3>Project-scoped execution</h3>
          </div>
          <p className="small">Last dispatch: {shortDateTime(state?.lastDispatchAt)}</p>
          <p className="small">Current queue entry: {state?.currentQueueEntryId ? (agentDetail.queueEntries.find((e) => e.id === state.currentQueueEntryId)?.title ?? state.currentQueueEntryId) : "—"}</p>
          <p className="small">Updated: {shortDateTime(state?.updatedAt)}</p>
          <p className="small">Created: {shortDateTime(state?.createdAt)}</p>
          {state?.lastError ? <p className="field-error small">{state.lastError}</p> : null}
        </section>
        <WorkSection filter={filter} onFilter={setFilter} empty={agentWork.length === 0}>
              {agentWork.map((e) => (
                <li key={e.id} className="card workforce-row">
                  <WorkRowTitle title={e.title} status={e.status} />
                  {heldMail.includes(e) ? <span className="small warning-text">{mailHeldText}</span> : null}
                  {e.message ? <WorkMessage message={e.message} /> : null}
                  <span className="muted small">Source: {e.sourceType.replaceAll("_", " ")} · Delivery: {e.deliveryMode ?? "—"} · Run: {e.runId ?? "—"} · Created: {shortDateTime(e.createdAt)}</span>
                  <span className="muted small">
                    Task: {e.sourceTaskId ? <button type="button" className="link-button small" onClick={() => onSelectTask(e.sourceTaskId)}>Open task</button> : "—"} · Session: {sessionLink(e.sessionId)}
                  </span>
                  <WorkRowActions actions={agentWorkActions(e)} busy={busy} onAction={(action) => void agentAction(e, action)} />
                </li>
              ))}
        </WorkSection>
      </>
    );
  } else if (roleDetail && selected.type === "role") {
    const role = roleDetail.role;
    detail = (
      <>
        <header className="detail-header">
          <div className="page-header-copy">
            <p className="eyebrow">Role operations</p>
            <h2>{role.name}</h2>
            <p className="supporting">{role.description || "No description yet."}</p>
            <div className="badge-row"><span className="badge neutral">Capacity {roleDetail.activeInstanceCount}/{role.capacity}</span></div>
          </div>
          <div className="header-actions" role="group" aria-label="Role actions">
            <button type="button" className="primary" disabled={busy || roleDetail.queuedCount === 0} onClick={() => void act(() => client.workers.dispatchRoleQueue(role.id))}>{busy ? "Dispatching…" : "Dispatch queue"}</button>
            <button type="button" disabled={busy || (roleDetail.assignedCount === 0 && roleDetail.activeInstanceCount === 0)} onClick={() => void act(() => client.workers.resetRoleAssignments(role.id))}>Reset assignments</button>
          </div>
        </header>
        {roleDetail.latestError ? <p className="notice notice-danger small">{roleDetail.latestError}</p> : null}
        <div className="metric-row">
          <Metric label="Queued">{roleDetail.queuedCount}</Metric>
          <Metric label="Assigned">{roleDetail.assignedCount}</Metric>
          <Metric label="Active instances">{roleDetail.activeInstanceCount}</Metric>
          <Metric label="Idle instances">{roleDetail.idleInstanceCount}</Metric>
        </div>
        <section className="panel stack" aria-label="Enqueue role work">
          <div>
            <p className="eyebrow">Manual runtime work</p>
            <h3>Enqueue role work</h3>
          </div>
          <label className="field"><span className="field-label">Title</span><input value={form.title} onChange={(e) => setForm({ ...form, title: e.target.value })} /></label>
          <label className="field"><span className="field-label">Role</span><input value={role.name} readOnly /></label>
          <label className="field"><span className="field-label">Summary</span><textarea rows={3} value={form.summary} onChange={(e) => setForm({ ...form, summary: e.target.value })} /></label>
          <label className="field"><span className="field-label">Entry prompt</span><textarea rows={5} value={form.prompt} onChange={(e) => setForm({ ...form, prompt: e.target.value })} /></label>
          <div className="header-actions">
            <button type="button" className="primary" disabled={busy || !form.title.trim()} onClick={() => void enqueue()}>{busy ? "Queueing…" : "Enqueue work"}</button>
          </div>
        </section>
        <WorkSection filter={filter} onFilter={setFilter} empty={roleWork.length === 0}>
              {roleWork.map((e) => (
                <li key={e.id} className="card workforce-row">
                  <WorkRowTitle title={e.title} status={e.status} />
                  <span className="small work-message">{e.summary || "No summary provided."}</span>
                  <span className="muted small">Source: {e.sourceType.replaceAll("_", " ")} · Assigned instance: {instanceName(e.assignedInstanceId)} · Created: {shortDateTime(e.createdAt)} · Started: {shortDateTime(e.startedAt)}</span>
                  <WorkRowActions actions={roleWorkActions(e)} busy={busy} onAction={(action) => void roleAction(e, action)} />
                </li>
              ))}
        </WorkSection>
        <section className="panel stack" aria-label="Instances">
          <div>
            <p className="eyebrow">Instances</p>
            <h3>Runtime workers</h3>
          </div>
          {roleDetail.instances.length ? (
            <ul className="plain-list">
              {roleDetail.instances.map((i) => (
                <li key={i.id} className="card workforce-row">
                  <span className="badge-row"><strong>{i.displayName}</strong><span className={`badge ${i.status === "running" ? "success" : i.status === "failed" ? "danger" : "neutral"}`}>{i.status}</span></span>
                  <span className="muted small mono">{i.id}</span>
                  <span className="muted small">Session: {sessionLink(i.sessionId)} · Current work: {i.currentQueueEntryId ?? "—"} · Updated: {shortDateTime(i.updatedAt)}</span>
                  <span className="muted small mono" title={i.worktreePath ?? undefined}>Worktree: {i.worktreePath ? shortRuntimePath(i.worktreePath) : "—"}</span>
                  {i.lastError ? <span className="field-error small">{i.lastError}</span> : null}
                  <div className="header-actions">
                    {i.currentQueueEntryId ? (
                      <>
                        <button type="button" className="small" disabled={busy} onClick={() => void act(() => client.workers.releaseRoleInstance(i.id, "success"))}>Mark success</button>
                        <button type="button" className="small" disabled={busy} onClick={() => void act(() => client.workers.releaseRoleInstance(i.id, "failure", "Marked failed by operator."))}>Mark failed</button>
                        <button type="button" className="small danger" disabled={busy} onClick={() => void act(() => client.workers.releaseRoleInstance(i.id, "canceled"))}>Cancel work</button>
                      </>
                    ) : (
                      <button type="button" className="small danger" disabled={busy} onClick={() => void act(() => client.workers.disposeRoleInstance(i.id))}>Dispose instance</button>
                    )}
                  </div>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">Dispatch work to create the first instance.</p>
          )}
        </section>
      </>
    );
  } else {
    detail = detailError ? null : <LoadingPlaceholder text="Loading worker operations…" />;
  }

  return (
    <ResizableSidebarLayout storageKey="tessellar.layout.workforce.secondary-nav-width" className="workforce" label="Workers" sidebar={sidebar}>
      <div className="detail-column workforce-detail">
        {detailError ? <ErrorBlock view={detailError} stale={shownDetail !== null} onRetry={retryDetail} /> : null}
        {detail}
      </div>
    </ResizableSidebarLayout>
  );
}

function WorkMessage({ message }: { message: string }) {
  const { preview, folded } = workMessagePreview(message);
  if (!folded) return <span className="small work-message">{message}</span>;
  return (
    <details className="small work-message-fold">
      <summary><span className="work-message">{preview}</span> <span className="muted">Whole message</span></summary>
      <span className="work-message">{message}</span>
    </details>
  );
}

// A queue entry's title and status badge, and its actions; agent and role queues draw their rows alike.
function WorkRowTitle({ title, status }: { title: string; status: string }) {
  return (
    <span className="badge-row"><strong>{title}</strong><span className={`badge ${workTone(status)}`}>{status.replaceAll("_", " ")}</span></span>
  );
}

function WorkRowActions({ actions, busy, onAction }: { actions: WorkAction[]; busy: boolean; onAction: (action: WorkAction) => void }) {
  return (
    <div className="header-actions">
      {actions.map((action) => (
        <button type="button" key={action} className={action === "cancel-requeue" ? "small" : "small danger"} disabled={busy} onClick={() => onAction(action)}>{actionLabel[action]}</button>
      ))}
    </div>
  );
}

// A notice while the agents' own tools are not confined to their workspace (the system cannot, or the switch is off).
function AgentConfinementNotice() {
  const client = useTessellarClient();
  const read = useQuery({
    queryKey: ["harness", "runtime-settings", "confinement"],
    queryFn: () => client.hostAdmin.harness.getRuntimeSettings(),
    retry: false,
  });
  const state = read.data?.agentConfinement;
  if (!state || state === "confined") return null;
  const text = read.data?.agentConfinementDetail || (state === "off" ? "Agents run unconfined." : "Agents are not confined.");
  return <p className="notice notice-warning small" role="status" aria-label="Agent confinement">{text}</p>;
}
