// The mention search of a composer in a project, optionally about one task ("$" files and the task's own tags
// first). The lists behind "@" and "#" come from the shared mention catalog.
import { useCallback, useEffect, useRef } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { useTessellarClient } from "../client/tessellarClient";
import { loadMentionCatalog } from "./mentionCatalog";
import { agentRoleMentions, fileMentions, mentionLimit, projectMentions, tagMentions, taskMentions } from "./mentionSources";
import type { MentionSearch } from "./mentionText";

export function useMentionSearch(projectId: string | null, taskId: string | null): MentionSearch {
  const client = useTessellarClient();
  const queries = useQueryClient();
  // The first search after opening reads the lists afresh.
  const fresh = useRef(true);
  useEffect(() => {
    fresh.current = true;
  }, [client, projectId]);
  const catalog = useCallback(() => {
    const loaded = loadMentionCatalog(queries, client, projectId, fresh.current ? 0 : undefined);
    fresh.current = false;
    return loaded;
  }, [queries, client, projectId]);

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
