// The way on from a set-up page to the next thing a project needs before its first task runs: a provider, a
// repository, an agent that may work its lanes, a lane it owns, a task. Each page that finishes one of these names the next one.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { agentListQuery, piSetupStateQuery, projectDetailQuery, taskListQuery } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { openPiSettings, requestNavigation } from "./navigation";
import { SettingsLink } from "./ui";

export type SetupStep = "provider" | "project" | "repository" | "agent" | "lane" | "task";

export interface SetupFacts {
  providerReady: boolean | null;
  project: boolean;
  repositories: number | null;
  agents: number | null;
  // Lanes of the project's workflows that one of those agents owns.
  agentLanes: number | null;
  tasks: number | null;
}

// The first step not yet done; unknown facts count as done, so that a slow read never points back.
export function nextSetupStep(facts: SetupFacts): SetupStep | null {
  if (facts.providerReady === false) return "provider";
  if (!facts.project) return "project";
  if (facts.repositories === 0) return "repository";
  if (facts.agents === 0) return "agent";
  if (facts.agentLanes === 0) return "lane";
  if (facts.tasks === 0) return "task";
  return null;
}

// `after` is the step the page itself covers: the note shows only once that one is done. `revision` changes when
// the page has changed what the facts are read from.
export function NextStep({ projectId, after, revision }: { projectId: string | null; after: SetupStep; revision?: unknown }) {
  const client = useTessellarClient();
  const harness = Boolean(client.hostAdmin?.harness);
  const setup = useQuery({ ...piSetupStateQuery(client), enabled: harness });
  const project = useQuery({ ...projectDetailQuery(client, projectId ?? ""), enabled: Boolean(projectId) });
  const agents = useQuery(agentListQuery(client, projectId));
  const tasks = useQuery({ ...taskListQuery(client, projectId), enabled: Boolean(projectId) });
  // Who owns each lane, over every workflow (the list names no lanes): read only once an agent of the user's exists.
  const laneAgents = agents.data?.filter((a) => !a.system) ?? null;
  // The Workflows page is that step itself: it has no need of them.
  const ownersRead = Boolean(laneAgents?.length) && after !== "lane" && after !== "task";
  const owners = useQuery({
    enabled: ownersRead,
    queryKey: ["workflows", "lane-owners"],
    queryFn: async () => {
      const flows = await Promise.all((await client.catalog.listWorkflows(false)).map((w) => client.workflows.get(w.id)));
      return flows.flatMap((w) => w.lanes).filter((l) => l.assignedEntityType === "agent" && l.assignedEntityId).map((l) => l.assignedEntityId!);
    },
  });
  const { refetch: refetchOwners } = owners;
  const { refetch: refetchSetup } = setup;
  const { refetch: refetchProject } = project;
  const { refetch: refetchAgents } = agents;
  useEffect(() => {
    if (revision === undefined) return;
    if (harness) void refetchSetup();
    if (projectId) void refetchProject();
    void refetchAgents();
    if (ownersRead) void refetchOwners();
  }, [revision, harness, projectId, refetchSetup, refetchProject, refetchAgents, refetchOwners, ownersRead]);
  const step = nextSetupStep({
    providerReady: harness && setup.data ? setup.data.status === "ready" : null,
    project: Boolean(projectId),
    repositories: projectId && project.data ? project.data.repositories.length : null,
    // The system's own agents (the supervisor) work no lanes.
    agents: laneAgents ? laneAgents.length : null,
    agentLanes: laneAgents && owners.data ? owners.data.filter((owner) => laneAgents.some((a) => a.id === owner || a.slug === owner)).length : null,
    tasks: projectId && tasks.data ? tasks.data.length : null,
  });
  const order: SetupStep[] = ["provider", "project", "repository", "agent", "lane", "task"];
  if (!step || order.indexOf(step) <= order.indexOf(after)) return null;
  return (
    <div className="notice next-step" role="status" aria-label="Next step">
      {step === "project" ? (
        <>
          <p>
            <strong>Next: a project.</strong> Create a project to hold the tasks and repositories agents work on.
          </p>
          <SettingsLink section="projects" className="small primary" />
        </>
      ) : step === "repository" ? (
        <>
          <p>
            <strong>Next: a repository.</strong> Add the git repository that this project&apos;s agents work in.
          </p>
          <SettingsLink section="projects" open={{ kind: "repositories", id: "" }} className="small primary" />
        </>
      ) : step === "agent" ? (
        <>
          <p>
            <strong>Next: an agent.</strong> Create an agent, give it the access a lane worker needs (view tasks, comment, advance lanes), and make it the owner of a lane in a workflow.
          </p>
          <div className="toolbar-buttons">
            <SettingsLink section="agents" className="small primary" />
            <SettingsLink section="workflows" className="small" />
          </div>
        </>
      ) : step === "lane" ? (
        <>
          <p>
            <strong>Next: a lane for the agent.</strong> Make the agent the owner of a lane in a workflow: tasks in that lane are dispatched to it.
          </p>
          <SettingsLink section="workflows" className="small primary" />
        </>
      ) : step === "task" ? (
        <>
          <p>
            <strong>Next: a task.</strong> Create a task on the board; its lane&apos;s agent picks it up when it is dispatched.
          </p>
          <button type="button" className="small primary" onClick={() => requestNavigation({ page: "tasks" })}>
            Go to Tasks
          </button>
        </>
      ) : (
        <>
          <p>
            <strong>Next: a provider.</strong> Connect a model provider so that agents can run.
          </p>
          <button type="button" className="small primary" onClick={openPiSettings}>
            Open Settings → Harness
          </button>
        </>
      )}
    </div>
  );
}
