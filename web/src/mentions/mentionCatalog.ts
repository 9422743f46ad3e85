// What "@" and "#" mentions of a project are looked up in: its projects, tasks, agents and roles. Composers search
// it and rendered text links against it; a view fetches it afresh when it opens, and otherwise shares the fetch
// for half a minute.
import { queryOptions, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { TessellarClient } from "../client/client";
import { projectListQuery, taskListQuery } from "../client/queries";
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

const mentionCatalogQuery = (queries: QueryClient, client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: ["mentions", projectId],
    queryFn: async (): Promise<MentionCatalog> => {
      const [projects, tasks, agents, roles] = await Promise.all([
        orEmpty(queries.fetchQuery(projectListQuery(client))),
        orEmpty(queries.fetchQuery(taskListQuery(client, projectId))),
        orEmpty(client.catalog.listAgents(false, projectId)),
        orEmpty(client.catalog.listRoles(false)),
      ]);
      return { projects, tasks, agents, roles };
    },
    staleTime: catalogAgeMs,
  });

export function loadMentionCatalog(queries: QueryClient, client: TessellarClient, projectId: string | null, maxAgeMs = catalogAgeMs): Promise<MentionCatalog> {
  return queries.fetchQuery({ ...mentionCatalogQuery(queries, client, projectId), staleTime: maxAgeMs });
}

// The catalog of a project, read afresh when the view opens (null before anything arrived).
export function useMentionCatalog(projectId: string | null): MentionCatalog | null {
  const client = useTessellarClient();
  const queries = useQueryClient();
  return useQuery({ ...mentionCatalogQuery(queries, client, projectId), refetchOnMount: "always" }).data ?? null;
}
