import { useEffect, useMemo, useState } from "react";
import { keepPreviousData, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { rankOfLevel, type TessellarClient } from "../client/client";
import type { LogViewerEntry, LogViewerSource } from "../client/records";

type HostLogs = TessellarClient["hostAdmin"]["logs"];

const levels = [
  { id: "debug", label: "Debug and above" },
  { id: "info", label: "Info and above" },
  { id: "warn", label: "Warn and above" },
  { id: "error", label: "Error only" },
];
const pageSize = 100;

function pad(n: number) {
  return String(n).padStart(2, "0");
}

export function formatLocalTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(
    date.getMinutes(),
  )}:${pad(date.getSeconds())}`;
}

function messageOf(failure: unknown, fallback: string): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure) return failure;
  return fallback;
}

function letter(level: string) {
  const l = level.toLowerCase();
  return l === "debug" ? "D" : l === "warn" ? "W" : l === "error" ? "E" : "I";
}

export function entryText(entry: LogViewerEntry, source: LogViewerSource | null): string {
  const lines = [
    `Source: ${source?.label ?? entry.sourceId}`,
    `Timestamp: ${entry.timestamp}`,
    `Level: ${entry.level}`,
    `Category: ${entry.category}`,
  ];
  if (entry.sessionId) lines.push(`Session: ${entry.sessionId}`);
  if (entry.runId) lines.push(`Run: ${entry.runId}`);
  lines.push(`Message: ${entry.message}`);
  if (entry.detailsText) lines.push("Details:", entry.detailsText);
  return lines.join("\n");
}

// `framed`: the logs window has its own heading, so the panel's is left out there.
export function LogViewerPanel({ logs, autoRefresh, framed = false }: { logs: HostLogs | null; autoRefresh: boolean; framed?: boolean }) {
  const [sourceId, setSourceId] = useState("runtime");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [minimumLevel, setMinimumLevel] = useState("info");
  const [typed, setTyped] = useState("");
  const [filter, setFilter] = useState("");
  const [clearing, setClearing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [opening, setOpening] = useState<"file" | "folder" | null>(null);
  const [includeRelated, setIncludeRelated] = useState(false);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A reload asked for here (Refresh, a clear, an export) marks the view busy until it answers; the automatic refresh
  // does not, so the controls are not disabled for a moment every second and a click landing then is not lost.
  const [reloading, setReloading] = useState(false);

  useEffect(() => {
    const timer = setTimeout(() => setFilter(typed.trim()), 250);
    return () => clearTimeout(timer);
  }, [typed]);

  const every = autoRefresh ? 1000 : false;
  const sourcesRead = useQuery({
    queryKey: ["logs", "sources"],
    queryFn: () => logs!.listSources(),
    enabled: logs !== null,
    refetchInterval: every,
  });
  const sources = useMemo(() => (logs ? (sourcesRead.data ?? []) : []), [logs, sourcesRead.data]);
  // The source asked for while it is listed, else the runtime log, else the first.
  const chosen = sources.find((s) => s.id === sourceId) ?? sources.find((s) => s.id === "runtime") ?? sources[0] ?? null;
  // The newest page first, then each older one asked for; a reload reads again each page shown.
  const entriesRead = useInfiniteQuery({
    queryKey: ["logs", "entries", chosen?.id ?? null, minimumLevel, filter],
    queryFn: ({ pageParam }) => logs!.query({ sourceId: chosen!.id, minimumLevel, textFilter: filter || undefined, offset: pageParam, limit: pageSize }),
    initialPageParam: 0,
    getNextPageParam: (last) => last.nextOffset ?? undefined,
    enabled: logs !== null && chosen !== null,
    placeholderData: keepPreviousData,
    refetchInterval: every,
  });
  // A failed read of the sources or the newest page leaves nothing shown; a failed older page leaves what was.
  const loadFailure = sourcesRead.error ?? (entriesRead.isFetchNextPageError ? null : entriesRead.error);
  const read = logs && !loadFailure ? entriesRead.data : undefined;
  const entries = useMemo(() => {
    const known = new Set<string>();
    return (read?.pages ?? []).flatMap((page) => page.entries).filter((e) => !known.has(e.id) && Boolean(known.add(e.id)));
  }, [read]);
  const last = read?.pages.at(-1);
  const source = last?.source ?? null;
  const total = last?.totalCount ?? 0;
  const hasOlder = entriesRead.hasNextPage && !loadFailure;
  const loadingOlder = entriesRead.isFetchingNextPage;
  const loading = reloading || (logs !== null && (sourcesRead.isPending || (chosen !== null && (entriesRead.isPending || entriesRead.isPlaceholderData))));
  const shownError =
    error ??
    (loadFailure ? messageOf(loadFailure, "Unable to load logs.") : entriesRead.isFetchNextPageError ? messageOf(entriesRead.error, "Unable to load older logs.") : null);

  const reload = async () => {
    setReloading(true);
    try {
      await sourcesRead.refetch();
      await entriesRead.refetch();
    } finally {
      setReloading(false);
    }
  };
  const loadOlder = () => {
    setError(null);
    void entriesRead.fetchNextPage();
  };

  const clear = async () => {
    if (!logs) return;
    setClearing(true);
    setSuccess(null);
    setError(null);
    try {
      await logs.clear();
      setSuccess("Runtime logs cleared.");
      void reload();
    } catch (failure) {
      setError(messageOf(failure, "Unable to clear logs."));
    } finally {
      setClearing(false);
    }
  };

  const exportBundle = async () => {
    if (!logs) return;
    setExporting(true);
    setSuccess(null);
    setError(null);
    try {
      const path = await logs.exportBundle(includeRelated);
      setSuccess(
        includeRelated
          ? `Saved log bundle with related sessions and database snapshot to ${path}`
          : `Saved log bundle to ${path}`,
      );
      void reload();
    } catch (failure) {
      setError(messageOf(failure, "Unable to export log bundle."));
    } finally {
      setExporting(false);
    }
  };

  const openPath = async (what: "file" | "folder") => {
    if (!logs || !source) return;
    setOpening(what);
    setSuccess(null);
    setError(null);
    try {
      const path = await logs.openPath(source.id, what === "folder");
      setSuccess(`${what === "folder" ? "Opened log folder: " : "Opened log file: "}${path}`);
    } catch (failure) {
      setError(messageOf(failure, what === "folder" ? "Unable to open the folder." : "Unable to open the file."));
    } finally {
      setOpening(null);
    }
  };

  const minimumRank = rankOfLevel(minimumLevel);
  const shown = useMemo(() => entries.filter((e) => rankOfLevel(e.level) >= minimumRank), [entries, minimumRank]);
  const selected = shown.find((e) => e.id === selectedId) ?? entries[0] ?? null;
  const busy = loading || clearing || exporting;
  const levelLabel = levels.find((l) => l.id === minimumLevel)?.label ?? "";

  const copy = async () => {
    if (!selected) return;
    setSuccess(null);
    setError(null);
    try {
      const text = entryText(selected, source);
      if (navigator.clipboard) await navigator.clipboard.writeText(text);
      else {
        const area = document.createElement("textarea");
        area.value = text;
        area.readOnly = true;
        area.style.position = "fixed";
        area.style.left = "-9999px";
        document.body.appendChild(area);
        area.select();
        document.execCommand("copy");
        area.remove();
      }
      setSuccess("Copied the selected log entry.");
    } catch (failure) {
      setError(messageOf(failure, "Unable to copy the selected log entry."));
    }
  };

  const emptyText = loading
    ? "Loading logs…"
    : shownError
      ? shownError
      : source && source.availability !== "available"
        ? (source.unavailableReason ?? "This log source is unavailable.")
        : entries.length > 0
          ? "No logs match the selected filters."
          : source?.kind === "session_diagnostic"
            ? filter
              ? "No session diagnostics matched the current filter."
              : "No session diagnostics found for this source yet."
            : "No logs yet.";

  return (
    <section className="log-viewer">
      {framed ? null : (
        <header className="section-header">
          <p className="eyebrow">Operator log viewer</p>
          <h2>Logs</h2>
          <p className="supporting">Inspect recent runtime and session diagnostic logs without leaving Tessellar.</p>
        </header>
      )}
      <div className="toolbar">
        <label className="field">
          <span className="field-label">Source</span>
          <select value={chosen?.id ?? sourceId} disabled={!logs || busy} onChange={(e) => (setError(null), setSourceId(e.target.value))}>
            {sources.map((s) => (
              <option key={s.id} value={s.id}>
                {s.availability === "available" ? s.label : `${s.label} — unavailable`}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Log level</span>
          <select value={minimumLevel} disabled={!logs || busy} onChange={(e) => (setError(null), setMinimumLevel(e.target.value))}>
            {levels.map((l) => (
              <option key={l.id} value={l.id}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field field-grow">
          <span className="field-label">Text filter</span>
          <input
            type="search"
            value={typed}
            disabled={!logs || busy}
            placeholder="Search message, category, session, or run"
            onChange={(e) => setTyped(e.target.value)}
          />
        </label>
        <div className="toolbar-buttons">
          <button type="button" disabled={!logs || busy} onClick={() => (setError(null), void reload())}>
            {loading && !autoRefresh ? "Refreshing…" : autoRefresh ? "Refresh now" : "Refresh"}
          </button>
          {/* Not held by the list's own refresh: the auto-refresh would otherwise swallow a click now and then. */}
          <button type="button" disabled={!logs || clearing || exporting} onClick={exportBundle}>
            {exporting ? "Exporting…" : "Export zip"}
          </button>
          {source?.supportsOpenFile ? (
            <button type="button" disabled={busy || opening !== null} onClick={() => openPath("file")}>
              {opening === "file" ? "Opening…" : "Open file"}
            </button>
          ) : null}
          {source?.supportsOpenDirectory ? (
            <button type="button" disabled={busy || opening !== null} onClick={() => openPath("folder")}>
              {opening === "folder" ? "Opening…" : "Open folder"}
            </button>
          ) : null}
          {source?.supportsClear ? (
            <button type="button" className="danger" disabled={busy} onClick={clear}>
              {clearing ? "Clearing…" : "Clear logs"}
            </button>
          ) : null}
        </div>
      </div>
      <p className="summary muted">
        {source ? `${source.kind === "session_diagnostic" ? "Session diagnostics" : "Runtime log"} · ` : ""}
        Showing {shown.length} of {total} entries · {levelLabel}.
        {autoRefresh ? " Auto-refreshing in the detached logs window." : " Refresh manually to pick up new entries."}
      </p>
      {source ? (
        <dl className="source-details">
          <div>
            <dt>Source:</dt>
            <dd>{source.label}</dd>
          </div>
          <div>
            <dt>Updated:</dt>
            <dd>{source.updatedAt ? formatLocalTime(source.updatedAt) : "Unknown"}</dd>
          </div>
          {source.path ? (
            <div>
              <dt>Path:</dt>
              <dd className="mono">{source.path}</dd>
            </div>
          ) : null}
          {source.description ? <p className="muted">{source.description}</p> : null}
        </dl>
      ) : null}
      <label className="checkbox">
        <input
          type="checkbox"
          checked={includeRelated}
          disabled={!logs || busy}
          onChange={(e) => setIncludeRelated(e.target.checked)}
        />
        <span>Include related session files and database snapshot in the zip.</span>
      </label>
      {success ? <p className="notice notice-success">{success}</p> : null}
      {shownError && shown.length > 0 ? <p className="notice notice-danger">{shownError}</p> : null}
      {!logs ? (
        <p className="muted">Log viewing is unavailable in this environment.</p>
      ) : (
        <div className="log-panes">
          <div className="log-list" aria-live="polite">
            {shown.length === 0 ? (
              <p className={shownError ? "notice notice-danger" : "muted log-empty"}>{emptyText}</p>
            ) : (
              shown.map((entry) => (
                <button
                  type="button"
                  key={entry.id}
                  className={`log-row level-${entry.level.toLowerCase()}${selected?.id === entry.id ? " selected" : ""}`}
                  aria-pressed={selected?.id === entry.id}
                  onClick={() => setSelectedId(entry.id)}
                >
                  <span className="mono log-line">
                    [{letter(entry.level)}] {formatLocalTime(entry.timestamp)} ({entry.category}):{" "}
                    {entry.message.replace(/\s+/g, " ").trim()}
                  </span>
                  {entry.sourceKind === "session_diagnostic" && (entry.sessionId || entry.runId) ? (
                    <span className="muted log-sub">
                      {entry.sessionId ? `Session ${entry.sessionId} ` : ""}
                      {entry.runId ? `Run ${entry.runId}` : ""}
                    </span>
                  ) : null}
                  {entry.detailsPreview ? <span className="muted log-sub">{entry.detailsPreview}</span> : null}
                </button>
              ))
            )}
            {hasOlder && shown.length > 0 ? (
              <button type="button" className="load-older" disabled={loading || loadingOlder} onClick={loadOlder}>
                {loadingOlder ? "Loading…" : "Load older"}
              </button>
            ) : null}
          </div>
          <aside className="log-detail">
            {selected ? (
              <>
                <p className="eyebrow">Selected entry</p>
                <h3>{selected.category}</h3>
                <p className="muted">
                  {formatLocalTime(selected.timestamp)} · {selected.level}
                </p>
                <button type="button" onClick={copy}>
                  Copy entry
                </button>
                <dl className="fields">
                  <dt>Source</dt>
                  <dd>{source?.label ?? selected.sourceId}</dd>
                  <dt>Category</dt>
                  <dd>{selected.category}</dd>
                  <dt>Timestamp</dt>
                  <dd>{selected.timestamp}</dd>
                  <dt>Level</dt>
                  <dd>{selected.level}</dd>
                  {selected.sessionId ? (
                    <>
                      <dt>Session</dt>
                      <dd>{selected.sessionId}</dd>
                    </>
                  ) : null}
                  {selected.runId ? (
                    <>
                      <dt>Run</dt>
                      <dd>{selected.runId}</dd>
                    </>
                  ) : null}
                </dl>
                <p className="field-label">Message</p>
                <pre className="log-block">{selected.message}</pre>
                {selected.detailsText ? (
                  <>
                    <p className="field-label">Details</p>
                    <pre className="log-block">{selected.detailsText}</pre>
                  </>
                ) : null}
              </>
            ) : (
              <p className="muted">Select a log entry to inspect its full details.</p>
            )}
          </aside>
        </div>
      )}
    </section>
  );
}
