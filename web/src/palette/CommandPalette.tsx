import { useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { useQueries } from "@tanstack/react-query";
import type { ProjectDetail } from "../client/records";
import { agentOperationsQuery, projectListQuery, roleOperationsQuery, sessionListQuery, taskListQuery, workflowListQuery } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import {
  buildPaletteEntries,
  rankPaletteEntries,
  type PaletteAction,
  type PaletteHost,
  type PaletteSources,
} from "./paletteModel";

const sourceNames = ["sessions", "tasks", "agents", "roles", "workflows", "projects"] as const;
const slowSourceMs = 4000;

export interface CommandPaletteProps {
  host: Omit<PaletteHost, "activeProjectId">;
  activeProjectId: string | null;
  projects: ProjectDetail[];
  onClose: () => void;
  onRun: (action: PaletteAction) => void;
  onError: (view: ErrorView) => void;
}

// Mounted while open: each opening reads its sources again, showing what the window already holds meanwhile.
export function CommandPalette({ host, activeProjectId, projects, onClose, onRun, onError }: CommandPaletteProps) {
  const client = useTessellarClient();
  const reads = useQueries({
    queries: [
      sessionListQuery(client, activeProjectId),
      taskListQuery(client, activeProjectId),
      agentOperationsQuery(client, activeProjectId),
      roleOperationsQuery(client),
      workflowListQuery(client),
      projectListQuery(client),
    ],
  });
  const [sessions, tasks, agents, roles, workflows, listedProjects] = reads;
  const sources: PaletteSources = useMemo(
    () => ({
      sessions: sessions.data ?? [],
      tasks: tasks.data ?? [],
      agents: agents.data ?? [],
      roles: roles.data ?? [],
      workflows: workflows.data ?? [],
      projects: listedProjects.data ?? projects,
    }),
    [sessions.data, tasks.data, agents.data, roles.data, workflows.data, listedProjects.data, projects],
  );
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  useEffect(() => inputRef.current?.focus(), []);

  // A source still read after a while no longer holds the list up: what has come is shown.
  const [slow, setSlow] = useState(false);
  const fetching = sourceNames.filter((_, i) => reads[i].isFetching);
  const stillFetching = useEffectEvent(() => fetching);
  useEffect(() => {
    const timer = window.setTimeout(() => {
      for (const name of stillFetching()) console.warn(`[command-palette] ${name} is still loading after ${slowSourceMs}ms; keeping partial results visible.`);
      setSlow(true);
    }, slowSourceMs);
    return () => window.clearTimeout(timer);
  }, []);
  const pending = slow ? [] : fetching;
  const failedNames = sourceNames.filter((_, i) => reads[i].isError).join(",");
  useEffect(() => {
    for (const name of failedNames ? failedNames.split(",") : []) console.warn(`[command-palette] Failed to load ${name}.`);
  }, [failedNames]);
  const allFailed = reads.every((r) => r.isError);
  const failed = useEffectEvent(() => onError(buildErrorView(reads[0].error, "Unable to load command palette items.")));
  useEffect(() => {
    if (allFailed) failed();
  }, [allFailed]);

  const entries = useMemo(() => buildPaletteEntries(sources, { ...host, activeProjectId }), [sources, host, activeProjectId]);
  const shown = useMemo(() => rankPaletteEntries(query, entries), [query, entries]);
  const loading = pending.length > 0;

  useEffect(() => setSelected(0), [query, entries]);
  useEffect(() => {
    listRef.current?.querySelector<HTMLElement>(`[data-index="${selected}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const run = (index: number) => {
    const entry = shown[index];
    if (!entry) return;
    onClose();
    onRun(entry.action);
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      setSelected((i) => Math.min(i + 1, Math.max(0, shown.length - 1)));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(selected);
    }
  };

  return (
    <div className="dialog-backdrop palette-backdrop" onClick={onClose}>
      <div className="palette" role="dialog" aria-modal="true" aria-label="Command palette" onClick={(e) => e.stopPropagation()} onKeyDown={onKeyDown}>
        <div className="palette-search">
          <input
            ref={inputRef}
            type="search"
            aria-label="Search commands"
            // A phone's field is too short for the whole sentence; the palette is drawn anew at each opening.
            placeholder={window.matchMedia("(max-width: 600px)").matches ? "Search commands…" : "Search pages, projects, workers, workflows, sessions, and actions…"}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
        <ul className="palette-list" ref={listRef} role="listbox" aria-label="Commands">
          {shown.map((entry, index) => (
            <li key={entry.id} role="presentation">
              {index === 0 || shown[index - 1].group !== entry.group ? <p className="palette-group">{entry.group}</p> : null}
              <button
                type="button"
                role="option"
                data-index={index}
                aria-selected={index === selected}
                className={index === selected ? "palette-item selected" : "palette-item"}
                onMouseMove={() => setSelected(index)}
                onClick={() => run(index)}
              >
                <span className="item-title">{entry.title}</span>
                <span className="muted small">{entry.subtitle}</span>
              </button>
            </li>
          ))}
        </ul>
        {loading ? (
          <p className="palette-status muted" role="status">
            Loading commands…
          </p>
        ) : shown.length === 0 ? (
          <p className="palette-status muted">No matches yet.</p>
        ) : null}
      </div>
    </div>
  );
}
