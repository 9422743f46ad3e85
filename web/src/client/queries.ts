// The pages' server state: one query cache per window. A read is tried again on transient failures with the
// client's waits; windows refetch nothing on focus or reconnect by themselves (each page decides what those
// reload), and since the back end is this program, no read waits for the browser to report a network.
import { QueryClient, queryOptions } from "@tanstack/react-query";
import type { TessellarClient } from "./client";
import { retriesRead, retryDelayMs } from "./errors";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: (failures, error) => retriesRead(failures + 1, error),
        retryDelay: (failures) => retryDelayMs(failures + 1),
        networkMode: "always",
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
      },
    },
  });
}

// Everything read about the tasks of a project sits under this key, so that a change notice marks it all stale.
export const tasksKey = ["tasks"] as const;

// The board, the palette, the inbox and the mention lists often ask for the same list within a moment: a read
// younger than this is shared, unless a change notice came since.
const taskListAgeMs = 1500;

export const taskListQuery = (client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: [...tasksKey, "list", projectId],
    queryFn: () => client.tasks.list({ projectId, includeArchived: false }),
    staleTime: taskListAgeMs,
  });

// A task change notice marks every task read stale; the next read of each goes to the host.
export function watchTaskChanges(client: TessellarClient, queries: QueryClient): Promise<() => Promise<void>> {
  return client.events.subscribe((event) => {
    if (event.kind === "task.change") void queries.invalidateQueries({ queryKey: tasksKey, refetchType: "none" });
  });
}

// A project's detail (with its repositories) and its secrets; a change in the Projects panel refetches these.
export const projectsKey = ["projects"] as const;

export const projectDetailQuery = (client: TessellarClient, projectId: string) =>
  queryOptions({
    queryKey: [...projectsKey, "detail", projectId],
    queryFn: () => client.catalog.getProject(projectId),
  });
