// The task page's reads: the board (the task list with everything drawn beside it), an open task with its mail, and
// an open schedule. The page's refresh decides when each is read again.
import { queryOptions, type QueryClient } from "@tanstack/react-query";
import type { TessellarClient } from "../client/client";
import { taskListQuery, tasksKey } from "../client/queries";
import type { AgentRecord, RepositoryRecord, RoleRecord, WorkflowSummary } from "../client/records";
import type { WorkflowLanes } from "./boardModel";
import type { TaskScheduleSummary } from "./scheduleModel";
import type { MailboxMessage } from "./taskRecords";
import { keepIfSame, keepSameRows } from "./sameRows";

export interface BoardData {
  tasks: Awaited<ReturnType<TessellarClient["tasks"]["list"]>>;
  workflowList: WorkflowSummary[];
  // The lanes of every workflow a listed task sits on, archived ones included.
  lanes: WorkflowLanes[];
  agents: AgentRecord[];
  roles: RoleRecord[];
  schedules: TaskScheduleSummary[];
  project: { repositories: RepositoryRecord[]; defaultRepositoryId: string | null } | null;
}

async function loadBoard(queries: QueryClient, client: TessellarClient, projectId: string | null, schedulesOn: boolean): Promise<BoardData> {
  // The workflows' lanes load beside the task list rather than after it: the board needs both to paint.
  const getWorkflow = (id: string) => client.workflows.get(id).catch(() => null);
  const flowsWithLanes = client.catalog.listWorkflows(false).then(async (flows) => ({
    flows,
    details: await Promise.all(flows.map((w) => getWorkflow(w.id))),
  }));
  const [tasks, { flows, details: listedDetails }, agents, roles, schedules, project] = await Promise.all([
    // Through the shared list query, so that a read the unread counts started for the same notice is joined.
    queries.fetchQuery({ ...taskListQuery(client, projectId), staleTime: 0 }),
    flowsWithLanes,
    client.catalog.listAgents(false, projectId),
    client.catalog.listRoles(false),
    schedulesOn ? client.tasks.listSchedules(projectId) : Promise.resolve([]),
    projectId ? client.catalog.getProject(projectId).catch(() => null) : Promise.resolve(null),
  ]);
  // Tasks may sit on an archived workflow, which the list leaves out.
  const listedIds = new Set(flows.map((w) => w.id));
  const missing = [...new Set(tasks.filter((t) => t.workflowId && !listedIds.has(t.workflowId)).map((t) => t.workflowId as string))];
  const details = [...listedDetails, ...(await Promise.all(missing.map(getWorkflow)))];
  const lanes: WorkflowLanes[] = [];
  for (const w of details) if (w) lanes.push({ id: w.id, name: w.name, lanes: w.lanes.map((l) => ({ id: l.id, name: l.name, order: l.order, failureTransitionType: l.failureTransitionType, failureTargetLaneId: l.failureTargetLaneId, needsWorkTargetLaneId: l.needsWorkTargetLaneId })) });
  return {
    tasks,
    workflowList: flows,
    lanes,
    agents,
    roles,
    schedules,
    project: project
      ? { repositories: project.repositories ?? [], defaultRepositoryId: project.defaultRepositoryId ?? project.repositories?.[0]?.id ?? null }
      : null,
  };
}

// Unchanged rows and lists keep their objects, so a reload redraws only the cards that changed; a project that could
// not be read keeps the repositories read before.
export function shareBoard(held: BoardData | undefined, next: BoardData): BoardData {
  if (!held) return next;
  const shared: BoardData = {
    tasks: keepSameRows(held.tasks, next.tasks),
    workflowList: keepIfSame(next.workflowList)(held.workflowList),
    lanes: keepIfSame(next.lanes)(held.lanes),
    agents: keepIfSame(next.agents)(held.agents),
    roles: keepIfSame(next.roles)(held.roles),
    schedules: keepIfSame(next.schedules)(held.schedules),
    project: next.project ? keepIfSame(next.project)(held.project) : held.project,
  };
  return (Object.keys(shared) as (keyof BoardData)[]).every((k) => shared[k] === held[k]) ? held : shared;
}

export const boardQuery = (queries: QueryClient, client: TessellarClient, projectId: string | null, schedulesOn: boolean) =>
  queryOptions({
    queryKey: [...tasksKey, "board", projectId, schedulesOn],
    queryFn: () => loadBoard(queries, client, projectId, schedulesOn),
    structuralSharing: (held, next) => shareBoard(held as BoardData | undefined, next as BoardData),
  });

export const taskDetailQuery = (client: TessellarClient, taskId: string) =>
  queryOptions({
    queryKey: [...tasksKey, "detail", taskId],
    queryFn: async () => {
      const [task, mail] = await Promise.all([client.tasks.get(taskId), client.tasks.listMessages(taskId).catch(() => [])]);
      return { task, mail: mail as MailboxMessage[] };
    },
  });

export const scheduleQuery = (client: TessellarClient, scheduleId: string) =>
  queryOptions({
    queryKey: [...tasksKey, "schedule", scheduleId],
    queryFn: () => client.tasks.getSchedule(scheduleId),
  });
