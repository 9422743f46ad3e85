import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { isCapabilityAvailable } from "../client/capabilities";
import { appInfoQuery } from "../client/queries";
import type { BridgeDiagnostics } from "../client/settingsRecords";
import { canOpenLogsWindow, canReadRuntimeLogs, useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { requestNavigation } from "../shell/navigation";
import { LogViewerPanel } from "../logs/LogViewerPanel";
import { useTheme } from "../shell/preferences";
import { themeById, themes } from "../shell/theme";
import { PageHeader } from "../shell/ui";
import { NotificationsSection } from "./NotificationsSection";
import { SectionTabs } from "./SectionTabs";
import "../styles/sessions.css";

export default function GeneralPanel() {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const { theme, setTheme, tooltips, setTooltips } = useTheme();
  const [tab, setTab] = useState("appearance");
  const logs = canReadRuntimeLogs(client, bootstrap) ? client.hostAdmin.logs : null;
  const bridge = client.hostAdmin && isCapabilityAvailable(bootstrap.capabilities.host.bridgeDiagnostics) ? client.hostAdmin.bridge : null;
  const info = useQuery(appInfoQuery(client));
  const versionOf = (value: unknown) => (value as { versionDisplay?: string } | null)?.versionDisplay;
  const version = info.data !== undefined ? (versionOf(info.data) ?? "Unavailable") : info.isError ? "Unavailable" : (versionOf(bootstrap.appInfo) ?? null);
  // The desktop has its native facility; a browser the Web Notification API.
  const notifies = bootstrap.hostKind === "desktop" || (typeof window !== "undefined" && "Notification" in window);
  return (
    <div className="page">
      <PageHeader
        eyebrow="General settings"
        title="Client preferences and diagnostics"
        text="Use the floating dock to move between appearance, notifications, diagnostics, and logs."
        actions={
          <div className="version-badge">
            <span className="field-label">Tessellar version</span>
            <span>{version ?? "Loading…"}</span>
          </div>
        }
      />
      <SectionTabs
        label="General"
        active={tab}
        onSelect={setTab}
        tabs={[
          { id: "appearance", label: "Appearance" },
          { id: "notifications", label: "Notifications", hidden: !notifies },
          { id: "bridge", label: "Bridge", hidden: !bridge },
          { id: "logs", label: "Logs", hidden: !logs },
        ]}
      >
        {tab === "notifications" && notifies ? (
          <NotificationsSection client={client} />
        ) : tab === "bridge" && bridge ? (
          <BridgeSection bridge={bridge} onOpenLogs={canOpenLogsWindow(client, bootstrap) ? () => void client.shell.openLogsWindow() : null} />
        ) : tab === "logs" && logs ? (
          <section className="panel">
            {canOpenLogsWindow(client, bootstrap) ? (
              <div className="panel-actions">
                <button type="button" onClick={() => void client.shell.openLogsWindow()}>
                  Open logs window
                </button>
              </div>
            ) : null}
            <LogViewerPanel logs={logs} autoRefresh={false} />
          </section>
        ) : (
          <section className="panel stack">
            <label className="field">
              <span className="field-label">Current theme</span>
              <select value={theme} onChange={(e) => setTheme(e.target.value)}>
                {themes.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.label}
                  </option>
                ))}
              </select>
              <span className="muted">Mode: {themeById(theme).kind.replace(/-/g, " ")}</span>
            </label>
            <label className="checkbox">
              <input type="checkbox" checked={tooltips} onChange={(e) => setTooltips(e.target.checked)} />
              <span>
                Show explanatory tooltips
                <span className="muted block">Hover supported controls to see brief help.</span>
              </span>
            </label>
            <div className="notice">
              <strong>Prompt settings moved</strong>
              <p className="muted small">Task session prompts now live in Settings → Prompting.</p>
              <button type="button" className="small" onClick={() => requestNavigation({ page: "settings", settingsTab: "prompting" })}>Open Prompting</button>
            </div>
          </section>
        )}
      </SectionTabs>
    </div>
  );
}

const when = (value: string | null | undefined) => (value ? new Date(value).toLocaleString() : "—");

// The tool bridge's listener, its clients, its recent requests and its stale-instance cleanups.
function BridgeSection({ bridge, onOpenLogs }: { bridge: { getDiagnostics(): Promise<BridgeDiagnostics>; cleanupStaleInstances(): Promise<unknown> }; onOpenLogs: (() => void) | null }) {
  const read = useQuery({ queryKey: ["bridge", "diagnostics"], queryFn: () => bridge.getDiagnostics(), refetchInterval: 5000, retry: false });
  const data = read.data ?? null;
  const [actionError, setActionError] = useState<string | null>(null);
  // A read that succeeds clears what a failed action said.
  const readAt = read.dataUpdatedAt;
  useEffect(() => setActionError(null), [readAt]);
  const error = actionError ?? (read.error ? (read.error instanceof Error ? read.error.message : String(read.error)) : null);
  const [busy, setBusy] = useState<"refresh" | "cleanup" | null>(null);
  const run = async (kind: "refresh" | "cleanup") => {
    setBusy(kind);
    setActionError(null);
    try {
      if (kind === "cleanup") await bridge.cleanupStaleInstances();
      await read.refetch();
    } catch (failure) {
      setActionError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(null);
    }
  };
  const instance = data?.instance ?? null;
  return (
    <section className="panel stack" aria-label="Bridge diagnostics">
      <div className="list-column-header">
        <h2>Bridge diagnostics</h2>
        <div className="toolbar-buttons">
          {onOpenLogs ? <button type="button" onClick={onOpenLogs}>Open logs window</button> : null}
          <button type="button" disabled={busy !== null} onClick={() => void run("refresh")}>{busy === "refresh" ? "Refreshing…" : "Refresh diagnostics"}</button>
          <button type="button" className="danger" disabled={busy !== null} onClick={() => void run("cleanup")}>Cleanup stale bridges</button>
        </div>
      </div>
      {error ? <p className="notice notice-danger" role="alert">{error}</p> : null}
      {!data && !error ? <p className="muted">Loading bridge diagnostics…</p> : null}
      {data ? (
        <>
          <div className="metric-row">
            <div className="metric-card"><span className="field-label">Bridge instance</span><strong className="mono small">{instance?.instanceId ?? "—"}</strong></div>
            <div className="metric-card"><span className="field-label">Active clients</span><strong>{instance?.activeClientCount ?? 0}</strong></div>
            <div className="metric-card"><span className="field-label">In-flight requests</span><strong>{instance?.inFlightRequestCount ?? 0}</strong></div>
            <div className="metric-card"><span className="field-label">Last heartbeat</span><strong>{when(instance?.heartbeatAt)}</strong></div>
          </div>
          <div className="stack-tight">
            <h3>Listener details</h3>
            <p className="small">URL: <span className="mono">{instance?.url ?? "—"}</span></p>
            <p className="small">Owner PID: {instance?.ownerPid ?? "—"}</p>
            <p className="small">Started: {when(instance?.startedAt)}</p>
            <p className="small">Metadata path: <span className="mono">{instance?.metadataPath ?? "—"}</span></p>
          </div>
          <BridgeTable
            title="Active bridge clients"
            empty="No active bridge clients yet."
            head={["Client", "Session", "Actor", "Last command", "In-flight", "Last seen"]}
            rows={data.clients.map((c) => [c.clientId, c.sessionId ?? "—", c.actorId ? `${c.actorType ?? ""} ${c.actorId}`.trim() : "—", c.lastCommand ?? "—", String(c.inFlightRequestCount), when(c.lastSeenAt)])}
          />
          <BridgeTable
            title="Recent bridge requests"
            empty="No bridge requests recorded yet."
            head={["Command", "Session", "Started", "Duration", "Outcome"]}
            rows={data.recentRequests.map((r) => [r.command, r.sessionId ?? "—", when(r.startedAt), r.durationMs === null ? "—" : `${r.durationMs} ms`, r.success ? "success" : (r.error ?? "error")])}
          />
          <BridgeTable
            title="Recent stale-bridge cleanup events"
            empty="No cleanup events recorded yet."
            head={["Action", "Instance", "Reason", "Outcome", "Timestamp"]}
            rows={data.recentCleanupEvents.map((e) => [e.action, e.instanceId ?? "—", e.reason ?? "—", e.success ? "success" : "failed", when(e.timestamp)])}
          />
        </>
      ) : null}
    </section>
  );
}

function BridgeTable({ title, empty, head, rows }: { title: string; empty: string; head: string[]; rows: string[][] }) {
  return (
    <div className="stack-tight">
      <h3>{title}</h3>
      {rows.length ? (
        <div className="table-scroll">
          <table className="data-table" aria-label={title}>
            <thead><tr>{head.map((h) => <th key={h}>{h}</th>)}</tr></thead>
            <tbody>{rows.map((row, i) => <tr key={i}>{row.map((cell, j) => <td key={j}>{cell}</td>)}</tr>)}</tbody>
          </table>
        </div>
      ) : (
        <p className="muted small">{empty}</p>
      )}
    </div>
  );
}
