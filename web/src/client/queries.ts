// The pages' server state: one query cache per window. A read is tried again on transient failures with the
// client's waits; windows refetch nothing on focus or reconnect by themselves (each page decides what those
// reload), and since the back end is this program, no read waits for the browser to report a network. A change
// notice reads again what a view shows of what it names (watchChanges below).
import { focusManager, QueryClient, queryOptions, type FetchQueryOptions, type QueryKey } from "@tanstack/react-query";
import type { TessellarClient } from "./client";
import type { NoteLocation } from "./records";
import { debouncedRefresh, type DebouncedRefresh } from "./debouncedRefresh";
import { retriesRead, retryDelayMs } from "./errors";
import { timedStartupLoad } from "../shell/startupTiming";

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

// The window's one cache: pages reach it through the provider, the stores that outlive them through this. For the
// queries that ask to be read again on a return to the window, the window taking the focus counts as well as the
// page becoming visible: a desktop window stays visible while another one has the focus.
let windowCache: QueryClient | null = null;
export function windowQueryClient(): QueryClient {
  if (!windowCache) {
    focusManager.setEventListener((focused) => {
      const changed = () => focused();
      window.addEventListener("visibilitychange", changed);
      window.addEventListener("focus", changed);
      return () => {
        window.removeEventListener("visibilitychange", changed);
        window.removeEventListener("focus", changed);
      };
    });
    windowCache = createQueryClient();
  }
  return windowCache;
}

// Everything read about the tasks of a project sits under this key, so that a task change notice reaches it all.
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

// One task as the dependency tree reads it; a change notice marks it stale with the rest.
export const taskQuery = (client: TessellarClient, taskId: string) =>
  queryOptions({
    queryKey: [...tasksKey, "task", taskId],
    queryFn: () => client.tasks.get(taskId),
  });

// A project's detail (with its repositories) and its secrets; a change in the Projects panel refetches these.
export const projectsKey = ["projects"] as const;

export const projectDetailQuery = (client: TessellarClient, projectId: string) =>
  queryOptions({
    queryKey: [...projectsKey, "detail", projectId],
    queryFn: () => client.catalog.getProject(projectId),
  });

// Everything read about sessions: the lists, records, models and statistics that the session store and the palette
// read. The reads below have no age: every one goes to the host, and only reads under way at the same time are
// shared (the palette opened while the page it covers loads the same list, two views mounting the same session).
export const sessionsKey = ["sessions"] as const;

export const sessionListQuery = (client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: [...sessionsKey, "list", projectId],
    queryFn: () => client.sessions.list(projectId),
  });

export const sessionRecordQuery = (client: TessellarClient, sessionId: string) =>
  queryOptions({
    queryKey: [...sessionsKey, "record", sessionId],
    queryFn: () => client.sessions.get(sessionId),
  });

export const sessionModelQuery = (client: TessellarClient, sessionId: string) =>
  queryOptions({
    queryKey: [...sessionsKey, "model", sessionId],
    queryFn: () => client.sessions.getModelState(sessionId),
  });

export const sessionStatsQuery = (client: TessellarClient, sessionId: string) =>
  queryOptions({
    queryKey: [...sessionsKey, "stats", sessionId],
    queryFn: () => client.sessions.getStats(sessionId),
  });

// A read that must see a change already known here (a change notice, a run that ended, an action that returned): a
// read of the same key begun before it may not answer for it, so one under way is waited out and a new read made.
// Reads asking while that one is under way share it, so a burst of notices costs at most two reads.
export async function fetchAfterChange<T, K extends QueryKey>(queries: QueryClient, options: FetchQueryOptions<T, Error, T, K>): Promise<T> {
  const defaulted = queries.defaultQueryOptions(options);
  const query = queries.getQueryCache().build(queries, defaulted);
  if (query.state.fetchStatus !== "idle") await query.fetch().catch(() => undefined);
  return query.fetch(defaulted);
}

// The start-up line times the window's first read of it.
export const projectListQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...projectsKey, "list"],
    queryFn: () => timedStartupLoad("frontend.rpc.list_projects", () => client.catalog.listProjects()),
  });

export const workflowListQuery = (client: TessellarClient, includeArchived = false) =>
  queryOptions({
    queryKey: ["workflows", "list", includeArchived],
    queryFn: () => client.catalog.listWorkflows(includeArchived),
  });

export const workflowQuery = (client: TessellarClient, workflowId: string) =>
  queryOptions({
    queryKey: ["workflows", "detail", workflowId],
    queryFn: () => client.workflows.get(workflowId),
  });

export const roleListQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: ["roles", "list"],
    queryFn: () => client.catalog.listRoles(false),
  });

export const agentsKey = ["agents"] as const;

export const agentListQuery = (client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: [...agentsKey, "list", projectId],
    queryFn: () => client.catalog.listAgents(false, projectId),
  });

export const inboxKey = ["inbox"] as const;

export const inboxListQuery = (client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: [...inboxKey, "list", projectId],
    queryFn: () => client.inbox.list(projectId, true),
  });

// A project's notes: the tree of its docs/ folders and one note's text. Nothing announces a change made elsewhere;
// the page reads the tree again after its own changes and on Refresh, and a note each time it is opened.
export const notesKey = ["notes"] as const;

export const notesTreeQuery = (client: TessellarClient, projectId: string) =>
  queryOptions({
    queryKey: [...notesKey, "tree", projectId],
    queryFn: () => client.notes.list(projectId),
  });

export const noteQuery = (client: TessellarClient, projectId: string, location: NoteLocation) =>
  queryOptions({
    queryKey: [...notesKey, "note", projectId, location.scope, location.repositoryId ?? null, location.path],
    queryFn: () => client.notes.get(projectId, location),
  });

// The application's information: its version and the runtime's health, which the banners over every page show.
const appInfoKey = ["app", "info"] as const;
export const appInfoQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: appInfoKey,
    queryFn: () => timedStartupLoad("frontend.rpc.get_app_info", () => client.app.getInfo()),
  });

const piKey = ["pi"] as const;

const harnessOf = (client: TessellarClient) => {
  const harness = client.hostAdmin?.harness;
  if (!harness) throw new Error("This client cannot read the Pi setup");
  return harness;
};

// Whether Pi can run here: a Pi discovery, which a busy machine makes slow, so an editor that mounts again (a
// narrower window trades its layout) shows the last answer while it asks again.
export const piSetupStateQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...piKey, "setup"],
    queryFn: () => harnessOf(client).getSetupState(),
  });

// What the Harness panel shows beside the setup, read again with it: the runtime's diagnostics, the model limit
// policies (also on their own change) and the models file.
export const piDiagnosticsQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...piKey, "diagnostics"],
    queryFn: () => harnessOf(client).getRuntimeDiagnostics(),
  });

const modelLimitsKey = [...piKey, "model-limits"] as const;
export const piModelLimitsQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: modelLimitsKey,
    queryFn: () => harnessOf(client).getModelLimits(),
  });

export const piModelsFileQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...piKey, "models-file"],
    queryFn: () => harnessOf(client).getModelsJson(),
  });

// The runtime defaults are this program's own settings: a Pi setup change leaves them.
export const harnessSettingsQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: ["harness", "runtime-settings"],
    queryFn: () => harnessOf(client).getRuntimeSettings(),
  });

// The models Pi offers; a Pi setup change reads them again.
export const piModelsQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...piKey, "models"],
    queryFn: () => client.pi.listModels(),
  });

// The workforce: the runtime state of the agents and roles, and the detail of one of them.
export const workforceKey = ["workforce"] as const;

export const agentOperationsQuery = (client: TessellarClient, projectId: string | null) =>
  queryOptions({
    queryKey: [...workforceKey, "agents", projectId],
    queryFn: () => client.workers.listAgentOperations(false, projectId),
  });

export const roleOperationsQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...workforceKey, "roles"],
    queryFn: () => client.workers.listRoleOperations(false),
  });

export const agentDetailQuery = (client: TessellarClient, agentId: string, projectId: string | null) =>
  queryOptions({
    queryKey: [...workforceKey, "agent", agentId, projectId],
    queryFn: () => client.workers.getAgentOperations(agentId, projectId),
  });

export const roleDetailQuery = (client: TessellarClient, roleId: string) =>
  queryOptions({
    queryKey: [...workforceKey, "role", roleId],
    queryFn: () => client.workers.getRoleOperations(roleId),
  });

// What each change names: the host's notices, and the window's own events for the project and agent catalogs and the
// Pi setup.
// An agent's state follows its lanes and its session, so the workforce is read again with either.
const noticeKeys: Partial<Record<string, readonly QueryKey[]>> = {
  "task.change": [tasksKey, workforceKey],
  "session.change": [sessionsKey, workforceKey],
  "inbox.change": [inboxKey],
};
const windowEventKeys: ReadonlyArray<[string, readonly QueryKey[]]> = [
  ["tessellar:projects-changed", [projectsKey]],
  ["tessellar:agent-catalog-changed", [agentsKey, workforceKey]],
  ["tessellar:pi-setup-change", [piKey, appInfoKey]],
  ["tessellar:harness-model-limits-change", [modelLimitsKey]],
];

// The change notices: each marks stale at once what it names, so that the next read of it goes to the host, and the
// queries a view shows of it are read again once a burst of notices has passed: one read for the burst, and a
// notice during that read asks for one more after it, never a second at the same time.
export async function watchChanges(client: TessellarClient, queries: QueryClient): Promise<() => Promise<void>> {
  const gates = new Map<QueryKey, DebouncedRefresh>();
  const changed = (keys: readonly QueryKey[]) => {
    for (const queryKey of keys) {
      void queries.invalidateQueries({ queryKey, refetchType: "none" });
      let gate = gates.get(queryKey);
      // A read already under way is joined, not cancelled and sent again beside it: a board's reload starts the task
      // list's read through the shared list query, and the list query's own refetch in the same pass would otherwise
      // cancel that read (which the host still answers) and send a second one at once.
      if (!gate)
        gates.set(
          queryKey,
          (gate = debouncedRefresh(() => queries.refetchQueries({ queryKey, type: "active", stale: true }, { cancelRefetch: false }))),
        );
      gate.trigger();
    }
  };
  const stop = await client.events.subscribe((event) => {
    const keys = noticeKeys[event.kind];
    if (keys) changed(keys);
  });
  const listeners = windowEventKeys.map(([name, keys]) => [name, () => changed(keys)] as const);
  for (const [name, listener] of listeners) window.addEventListener(name, listener);
  return async () => {
    for (const [name, listener] of listeners) window.removeEventListener(name, listener);
    for (const gate of gates.values()) gate.cancel();
    await stop();
  };
}
