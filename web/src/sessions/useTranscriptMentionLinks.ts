// Mention links of a transcript: "@" names of the project's tasks, agents, roles and projects (a transcript has no
// file references of its own, so "$" stays text). Opening one leaves the session for the record it names.
import { useMemo } from "react";
import { useMentionCatalog } from "../mentions/mentionCatalog";
import { mentionResolver, type MentionLinkCatalog } from "../mentions/mentionLinks";
import type { MentionLinkHost } from "../mentions/MentionMarkdown";
import { mentionAddress, openMentionTarget } from "../mentions/mentionNavigation";

export function transcriptMentionLinks(catalog: Omit<MentionLinkCatalog, "files">, projectId: string | null): MentionLinkHost {
  const numbers = new Map(catalog.tasks.map((t) => [t.id, t.number]));
  return {
    resolve: mentionResolver({ ...catalog, files: [] }),
    href: (target) => mentionAddress(target, projectId),
    open: (target) => openMentionTarget(target, projectId, catalog.projects),
    taskNumber: (id) => numbers.get(id) ?? null,
  };
}

// The project's task ids in a text, each put as its task's number; ids of other records, and of tasks the catalog
// does not hold, stay as they are.
export function withTaskNumbers(text: string, taskNumber: ((id: string) => string | null) | undefined): string {
  if (!taskNumber || !text.includes("task-")) return text;
  return text.replace(/\btask-[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?/g, (id) => taskNumber(id) ?? id);
}

export function useTranscriptMentionLinks(projectId: string | null): MentionLinkHost | null {
  const catalog = useMentionCatalog(projectId);
  return useMemo(() => (catalog ? transcriptMentionLinks(catalog, projectId) : null), [catalog, projectId]);
}
