// Workforce: the runtime state, queues and instances of the project's roles and agents.
import { useCallback, useEffect, useState } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import { withReadRetry } from "../client/errors";
import type { AgentOperationsDetail, AgentOperationsSnapshot, RoleOperationsDetail, RoleOperationsSnapshot } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import type { PageProps } from "../shell/AppShell";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { EmptyState, ErrorBlock, LoadingPlaceholder, PageHeader } from "../shell/ui";
import { CapabilityPage } from "./CapabilityPage";
import "../styles/tasks.css";

type Worker = { type: "role" | "agent"; id: string };
type WorkFilter = "queued" | "active" | "completed";
const filterOf: Record<string, WorkFilter> = {
  queued: "queued", assigned: "active", dispatched: "active", paused_by_user: "active", completed: "completed", failed: "completed", canceled: "completed",
};
const tone = (status: string) =>
  status === "running" || status === "dispatched" || status === "assigned" ? "success" : status === "failed" ? "danger" : status === "waiting" || status === "queued" ? "warning" : "neutral";

export default function AgentsPage({ activeProjectId, onSelectTask }: PageProps) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const [agents, setAgents] = useState<AgentOperationsSnapshot[] | null>(null);
  const [roles, setRoles] = useState<RoleOperationsSnapshot[]>([]);
  const [selected, setSelected] = useState<Worker | null>(null);
  const [agentDetail, setAgentDetail] = useState<AgentOperationsDetail | null>(null);
  const [roleDetail, setRoleDetail] = useState<RoleOperationsDetail | null>(null);
  const [filter, setFilter] = useState<WorkFilter>("active");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorView | null>(null);

  const loadLists = useCallback(async () => {
    try {
      const [agentRows, roleRows] = await Promise.all([
        withReadRetry(() => client.workers.listAgentOperations(false, activeProjectId)),
        withReadRetry(() => client.workers.listRoleOperations(false)),
      ]);
      setAgents(agentRows);
      setRoles(roleRows);
      setSelected((current) => current ?? (roleRows[0] ? { type: "role", id: roleRows[0].role.id } : agentRows[0] ? { type: "agent", id: agentRows[0].agent.id } : null));
      setError(null);
    } catch (e) {
      setError(buildErrorView(e, "Unable to load the workforce."));
    }
  }, [client, activeProjectId]);

  const loadDetail = useCallback(async (worker: Worker) => {
    try {
      if (worker.type === "role") {
        setRoleDetail(await withReadRetry(() => client.workers.getRoleOperations(worker.id)));
        setAgentDetail(null);
      } else {
        setAgentDetail(await withReadRetry(() => client.workers.getAgentOperations(worker.id, activeProjectId)));
        setRoleDetail(null);
      }
    } catch (e) {
      setError(buildErrorView(e, "Unable to load worker operations."));
    }
  }, [client, activeProjectId]);

  useEffect(() => {
    void loadLists();
  }, [loadLists]);
  useEffect(() => {
    if (selected) void loadDetail(selected);
  }, [selected?.type, selected?.id, loadDetail]);

  const act = async (fallback: string, op: () => Promise<unknown>) => {
    if (!selected) return;
    setBusy(true);
    setError(null);
    try {
      await op();
      await Promise.all([loadLists(), loadDetail(selected)]);
    } catch (e) {
      setError(buildErrorView(e, fallback));
    } finally {
      setBusy(false);
    }
  };

  if (!isCapabilityAvailable(bootstrap.capabilities.catalog.agents)) {
    return (
      <CapabilityPage icon="agents" eyebrow="Workforce" title="Agents" text="The agents and roles that work on this project." capability={bootstrap.capabilities.catalog.agents} emptyTitle="" emptyText="" />
    );
  }
  const row = (worker: Worker, name: string, meta: string, badge: string | null) => {
    const active = selected?.type === worker.type && selected.id === worker.id;
    return (
      <li key={`${worker.type}-${worker.id}`}>
        <button type="button" className={`item ${active ? "active" : ""}`} aria-pressed={active} onClick={() => setSelected(worker)}>
          <span className="item-title">{name}</span>
          <span className="muted small">{meta}</span>
          {badge ? <span className={`badge ${tone(badge)}`}>{badge}</span> : null}
        </button>
      </li>
    );
  };
  const entries = roleDetail?.queueEntries ?? agentDetail?.queueEntries ?? [];
  const shown = entries.filter((e) => (filterOf[e.status] ?? "active") === filter);
  const counts = (f: WorkFilter) => entries.filter((e) => (filterOf[e.status] ?? "active") === f).length;

  return (
    <div className="split-layout workforce">
      <aside className="list-column" aria-label="Workers">
        <PageHeader eyebrow="Workforce" title="Agents" />
        {agents === null && !error ? <LoadingPlaceholder text="Loading workers…" /> : null}
        {roles.length ? (
          <>
            <p className="eyebrow">Roles</p>
            <ul className="item-list">
              {roles.map((r) => row({ type: "role", id: r.role.id }, r.role.name, `${r.queuedCount} queued · ${r.activeInstanceCount} active · ${r.idleInstanceCount} idle`, r.latestError ? "failed" : null))}
            </ul>
          </>
        ) : null}
        {agents?.length ? (
          <>
            <p className="eyebrow">Agents</p>
            <ul className="item-list">
              {agents.map((a) => row({ type: "agent", id: a.agent.id }, a.agent.name, `${a.queuedCount} queued · ${a.dispatchedCount} dispatched`, a.runtimeState?.status ?? "idle"))}
            </ul>
          </>
        ) : null}
      </aside>
      <main className="detail-column">
        {error ? <ErrorBlock view={error} onRetry={() => void loadLists()} retryLabel="Retry workforce" /> : null}
        {!selected ? (
          agents !== null ? <EmptyState icon="agents" title="No workers yet" text="Create an agent or a role in Settings to give it work." /> : null
        ) : roleDetail || agentDetail ? (
          <>
            <header className="detail-header">
              <div className="page-header-copy">
                <p className="eyebrow">{roleDetail ? "Role" : "Agent"}</p>
                <h1>{roleDetail?.role.name ?? agentDetail?.agent.name}</h1>
                <div className="badge-row">
                  {roleDetail ? (
                    <>
                      <span className="badge neutral">{roleDetail.queuedCount} queued</span>
                      <span className="badge neutral">{roleDetail.assignedCount} assigned</span>
                      <span className="badge success">{roleDetail.activeInstanceCount} active</span>
                      <span className="badge neutral">{roleDetail.idleInstanceCount} idle</span>
                    </>
                  ) : (
                    <>
                      <span className={`badge ${tone(agentDetail?.runtimeState?.status ?? "idle")}`}>{agentDetail?.runtimeState?.status ?? "idle"}</span>
                      {agentDetail?.runtimeState?.terminalAttached ? <span className="badge warning">Terminal attached</span> : null}
                    </>
                  )}
                </div>
              </div>
              {roleDetail ? (
                <div className="header-actions" role="group" aria-label="Role actions">
                  <button type="button" className="primary" disabled={busy} title="Hand queued work to free instances of this role." onClick={() => void act("Unable to dispatch the role queue.", () => client.workers.dispatchRoleQueue(roleDetail.role.id))}>Dispatch queue</button>
                  <button type="button" disabled={busy} title="Return this role's assigned work to the queue." onClick={() => void act("Unable to reset role assignments.", () => client.workers.resetRoleAssignments(roleDetail.role.id))}>Reset assignments</button>
                </div>
              ) : null}
            </header>
            {roleDetail?.latestError ? <p className="notice notice-danger small">{roleDetail.latestError}</p> : null}
            {agentDetail?.runtimeState ? (
              <section className="panel">
                <dl className="task-meta">
                  <div><dt>Main session</dt><dd className="mono small">{agentDetail.runtimeState.mainSessionId ?? "—"}</dd></div>
                  <div><dt>Runtime cwd</dt><dd className="mono small">{agentDetail.runtimeState.runtimeCwd ?? "—"}</dd></div>
                  <div><dt>Last dispatch</dt><dd>{agentDetail.runtimeState.lastDispatchAt ? new Date(agentDetail.runtimeState.lastDispatchAt).toLocaleString() : "—"}</dd></div>
                  {agentDetail.runtimeState.lastError ? <div><dt>Last error</dt><dd className="field-error">{agentDetail.runtimeState.lastError}</dd></div> : null}
                </dl>
              </section>
            ) : null}
            {roleDetail ? (
              <section className="panel stack" aria-label="Instances">
                <h2>Instances</h2>
                {roleDetail.instances.length ? (
                  <ul className="plain-list">
                    {roleDetail.instances.map((i) => (
                      <li key={i.id} className="card workforce-row">
                        <span className="badge-row"><strong>{i.displayName}</strong><span className={`badge ${tone(i.status)}`}>{i.status}</span></span>
                        <span className="muted small mono">{i.worktreePath ?? i.sessionId ?? i.id}</span>
                        {i.lastError ? <span className="field-error small">{i.lastError}</span> : null}
                        <div className="header-actions">
                          <button type="button" className="small" disabled={busy} onClick={() => void act("Unable to release the role instance.", () => client.workers.releaseRoleInstance(i.id, "canceled"))}>Release</button>
                          <button type="button" className="small danger" disabled={busy} onClick={() => void act("Unable to dispose the role instance.", () => client.workers.disposeRoleInstance(i.id))}>Dispose</button>
                        </div>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="muted">No instances of this role are running.</p>
                )}
              </section>
            ) : null}
            <section className="panel stack" aria-label="Work">
              <div className="message-head">
                <h2>Work</h2>
                <div className="chip-row" role="group" aria-label="Work filter">
                  {(["queued", "active", "completed"] as const).map((f) => (
                    <button type="button" key={f} className={`filter-button ${filter === f ? "active" : ""}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
                      {f[0].toUpperCase() + f.slice(1)} <span className="filter-count">{counts(f)}</span>
                    </button>
                  ))}
                </div>
              </div>
              {shown.length ? (
                <ul className="plain-list">
                  {shown.map((e) => (
                    <li key={e.id} className="card workforce-row">
                      <span className="badge-row"><strong>{e.title}</strong><span className={`badge ${tone(e.status)}`}>{e.status.replaceAll("_", " ")}</span></span>
                      <span className="muted small">{e.sourceType === "workflow_lane" ? "Workflow lane" : "Manual"} · {new Date(e.createdAt).toLocaleString()}</span>
                      <div className="header-actions">
                        {e.sourceTaskId ? <button type="button" className="link-button small" onClick={() => onSelectTask(e.sourceTaskId)}>Open task</button> : null}
                        {e.status === "queued" ? (
                          <button
                            type="button"
                            className="small danger"
                            disabled={busy}
                            onClick={() => void act("Unable to delete the queue entry.", () => (roleDetail ? client.workers.deleteRoleQueueEntry(e.id) : client.workers.deleteAgentQueueEntry(e.id)))}
                          >
                            Remove from queue
                          </button>
                        ) : null}
                      </div>
                    </li>
                  ))}
                </ul>
              ) : (
                <p className="muted">No {filter} work.</p>
              )}
            </section>
          </>
        ) : (
          <LoadingPlaceholder text="Loading worker operations…" />
        )}
      </main>
    </div>
  );
}
