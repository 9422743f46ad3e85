import { useCallback, useEffect, useState } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import { withReadRetry } from "../client/errors";
import type { SessionSummary } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { SessionChatPanel } from "../sessions/SessionChatPanel";
import { useLiveSession } from "../sessions/useLiveSession";
import type { PageProps } from "../shell/AppShell";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { ErrorBlock } from "../shell/ui";
import "../styles/sessions.css";

export default function SessionsPage({ activeProjectId, projects, selectedSessionId, onSelectSession }: PageProps) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const hostSessions = isCapabilityAvailable(bootstrap.capabilities.sessions.read);
  const [sessions, setSessions] = useState<SessionSummary[] | null>(null);
  const [filter, setFilter] = useState<"active" | "closed">("active");
  const [error, setError] = useState<ErrorView | null>(null);
  const live = useLiveSession(selectedSessionId);
  const slug = projects.find((p) => p.id === activeProjectId)?.slug ?? null;

  const load = useCallback(async () => {
    try {
      const listed = await withReadRetry(() => client.sessions.list(activeProjectId));
      setSessions(listed);
      setError(null);
      if (!selectedSessionId && listed[0]) onSelectSession(listed[0].id);
    } catch (e) {
      setError(buildErrorView(e, "Unable to load sessions."));
    }
  }, [client, activeProjectId, selectedSessionId]);
  useEffect(() => {
    void load();
    let off: (() => Promise<void>) | null = null;
    void client.events.subscribe((event) => event.kind === "session.change" && void load()).then((remove) => (off = remove));
    return () => void off?.();
  }, [client, load]);

  const create = async () => {
    try {
      const created = (await client.sessions.create({ title: null, projectSlug: slug ?? activeProjectId, agentId: null })) as { id: string };
      await load();
      onSelectSession(created.id);
    } catch (e) {
      setError(buildErrorView(e, "Unable to create session."));
    }
  };
  const shown = (sessions ?? []).filter((s) => (filter === "closed") === (s.status === "closed"));

  return (
    <div className="split-layout sessions-layout">
      <aside className="list-column">
        <div className="list-column-header">
          <div>
            <p className="eyebrow">Agent sessions</p>
            <h1>Sessions</h1>
          </div>
          <button type="button" onClick={() => void create()}>New session</button>
        </div>
        {!hostSessions ? <p className="notice small">This host has no session commands yet, so these sessions are a preview kept in this browser.</p> : null}
        <div className="chip-row" role="group" aria-label="Session filter">
          {(["active", "closed"] as const).map((f) => (
            <button type="button" key={f} className={filter === f ? "chip active" : "chip neutral"} aria-pressed={filter === f} onClick={() => setFilter(f)}>
              {f === "active" ? "Active" : "Closed"}
            </button>
          ))}
        </div>
        {error ? <ErrorBlock view={error} onRetry={() => void load()} retryLabel="Retry sessions" /> : null}
        {shown.length ? (
          <ul className="item-list">
            {shown.map((s) => (
              <li key={s.id}>
                <button type="button" className={s.id === selectedSessionId ? "item selected" : "item"} onClick={() => onSelectSession(s.id)}>
                  <span className="item-title">{s.title ?? s.id}</span>
                  <span className="muted small">{s.status.replaceAll("_", " ")}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : sessions ? (
          <p className="muted small">{filter === "active" ? "No active sessions. Sessions appear here when an agent starts working." : "No closed sessions."}</p>
        ) : null}
      </aside>
      <div className="detail-column session-detail">
        <SessionChatPanel session={live.session} error={live.error} onSend={live.send} onStop={() => void live.stop()} readOnly={live.session?.status === "closed"} />
      </div>
    </div>
  );
}
