// The mention search of a composer in a project, optionally about one task ("$" files and the task's own tags
// first). The lists behind "@" and "#" are fetched once and kept for half a minute.
import { useCallback, useEffect, useRef } from "react";
import { useTessellarClient } from "../client/tessellarClient";
import type { TessellarClient } from "../client/client";
import { agentRoleMentions, fileMentions, mentionLimit, projectMentions, tagMentions, taskMentions, type MentionNamed, type MentionProject } from "./mentionSources";
import type { MentionSearch } from "./mentionText";
import type { TaskSummary } from "../tasks/taskRecords";

interface MentionCatalog {
  projects: MentionProject[];
  tasks: TaskSummary[];
  agents: MentionNamed[];
  roles: MentionNamed[];
}

const catalogAgeMs = 30_000;
const orEmpty = <T,>(p: Promise<T[]>) => p.catch(() => [] as T[]);

async function loadCatalog(client: TessellarClient, projectId: string | null): Promise<MentionCatalog> {
  const [projects, tasks, agents, roles] = await Promise.all([
    orEmpty(client.catalog.listProjects()),
    orEmpty(client.tasks.list({ projectId })),
    orEmpty(client.catalog.listAgents(false, projectId)),
    orEmpty(client.catalog.listRoles(false)),
  ]);
  return { projects, tasks, agents, roles };
}

export function useMentionSearch(projectId: string | null, taskId: string | null): MentionSearch {
  const client = useTessellarClient();
  const cached = useRef<{ at: number; catalog: Promise<MentionCatalog> } | null>(null);
  useEffect(() => {
    cached.current = null;
  }, [client, projectId]);
  const catalog = useCallback(() => {
    if (!cached.current || Date.now() - cached.current.at > catalogAgeMs) {
      cached.current = { at: Date.now(), catalog: loadCatalog(client, projectId) };
    }
    return cached.current.catalog;
  }, [client, projectId]);

  return useCallback<MentionSearch>(
    async (trigger, query) => {
      if (trigger === "$") {
        if (!taskId) return [];
        return fileMentions(await client.tasks.searchCommentFileMentions(taskId, query, mentionLimit));
      }
      const { projects, tasks, agents, roles } = await catalog();
      if (trigger === "#") {
        const current = tasks.find((t) => t.id === taskId)?.tags ?? [];
        return tagMentions(current, tasks.flatMap((t) => t.tags ?? []), query);
      }
      return [...projectMentions(projects, query), ...taskMentions(tasks, query), ...agentRoleMentions(agents, roles, query)];
    },
    [client, catalog, taskId],
  );
}
