// What "@" and "#" mentions of a project are looked up in: its projects, tasks, agents and roles. Composers search
// it and rendered text links against it; a view fetches it afresh when it opens, and otherwise shares the fetch
// for half a minute.
import { useEffect, useState } from "react";
import type { TessellarClient } from "../client/client";
import { useTessellarClient } from "../client/tessellarClient";
import type { TaskSummary } from "../tasks/taskRecords";
import type { MentionNamed, MentionProject } from "./mentionSources";

export interface MentionCatalog {
  projects: MentionProject[];
  tasks: TaskSummary[];
  agents: MentionNamed[];
  roles: MentionNamed[];
}

const catalogAgeMs = 30_000;
const orEmpty = <T,>(p: Promise<T[]>) => p.catch(() => [] as T[]);
const cache = new WeakMap<TessellarClient, Map<string, { at: number; catalog: Promise<MentionCatalog> }>>();

export function loadMentionCatalog(client: TessellarClient, projectId: string | null, maxAgeMs = catalogAgeMs): Promise<MentionCatalog> {
  let byProject = cache.get(client);
  if (!byProject) cache.set(client, (byProject = new Map()));
  const key = projectId ?? "";
  const kept = byProject.get(key);
  if (kept && Date.now() - kept.at <= maxAgeMs) return kept.catalog;
  const catalog = Promise.all([
    orEmpty(client.catalog.listProjects()),
    orEmpty(client.tasks.list({ projectId })),
    orEmpty(client.catalog.listAgents(false, projectId)),
    orEmpty(client.catalog.listRoles(false)),
  ]).then(([projects, tasks, agents, roles]) => ({ projects, tasks, agents, roles }));
  byProject.set(key, { at: Date.now(), catalog });
  return catalog;
}

// The catalog of a project once it has arrived (null before).
export function useMentionCatalog(projectId: string | null): MentionCatalog | null {
  const client = useTessellarClient();
  const [loaded, setLoaded] = useState<{ key: string; catalog: MentionCatalog } | null>(null);
  const key = projectId ?? "";
  useEffect(() => {
    let current = true;
    void loadMentionCatalog(client, projectId, 0).then((catalog) => current && setLoaded({ key, catalog }));
    return () => {
      current = false;
    };
  }, [client, projectId, key]);
  return loaded?.key === key ? loaded.catalog : null;
}
