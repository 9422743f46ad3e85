import { useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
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
type SourceName = (typeof sourceNames)[number];
const slowSourceMs = 4000;

export interface CommandPaletteProps {
  host: Omit<PaletteHost, "activeProjectId">;
  activeProjectId: string | null;
  projects: ProjectDetail[];
  onClose: () => void;
  onRun: (action: PaletteAction) => void;
  onError: (view: ErrorView) => void;
}

// Mounted while open: every opening is a new load generation, so answers of an earlier opening are dropped.
export function CommandPalette({ host, activeProjectId, projects, onClose, onRun, onError }: CommandPaletteProps) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const [sources, setSources] = useState<PaletteSources>(() => ({
    sessions: [], tasks: [], agents: [], roles: [], workflows: [], projects,
  }));
  const [pending, setPending] = useState<Set<SourceName>>(() => new Set(sourceNames));
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  const failed = useEffectEvent((view: ErrorView) => onError(view));
  useEffect(() => {
    let current = true;
    const loaders: Record<SourceName, () => Promise<unknown[]>> = {
      sessions: () => queries.fetchQuery(sessionListQuery(client, activeProjectId)),
      tasks: () => queries.fetchQuery(taskListQuery(client, activeProjectId)),
      agents: () => queries.fetchQuery(agentOperationsQuery(client, activeProjectId)),
      roles: () => queries.fetchQuery(roleOperationsQuery(client)),
      workflows: () => queries.fetchQuery(workflowListQuery(client)),
      projects: () => queries.fetchQuery(projectListQuery(client)),
    };
    const settled = (name: SourceName) =>
      setPending((before) => {
        const next = new Set(before);
        next.delete(name);
        return next;
      });
    const failures: unknown[] = [];
    const runs = sourceNames.map((name) => {
      const timer = window.setTimeout(() => {
        if (!current) return;
        console.warn(`[command-palette] ${name} is still loading after ${slowSourceMs}ms; keeping partial results visible.`);
        settled(name);
      }, slowSourceMs);
      return loaders[name]().then(
        (items) => {
          window.clearTimeout(timer);
          if (!current) return;
          setSources((before) => ({ ...before, [name]: items }));
          settled(name);
        },
        (error: unknown) => {
          window.clearTimeout(timer);
          if (!current) return;
          console.warn(`[command-palette] Failed to load ${name}.`);
          failures.push(error);
          settled(name);
        },
      );
    });
    void Promise.all(runs).then(() => {
      if (current && failures.length === sourceNames.length) {
        failed(buildErrorView(failures[0], "Unable to load command palette items."));
      }
    });
    inputRef.current?.focus();
    return () => {
      current = false;
    };
  }, [queries, client, activeProjectId]);

  const entries = useMemo(() => buildPaletteEntries(sources, { ...host, activeProjectId }), [sources, host, activeProjectId]);
  const shown = useMemo(() => rankPaletteEntries(query, entries), [query, entries]);
  const loading = pending.size > 0;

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
