// Mention links of a transcript: "@" names of the project's tasks, agents, roles and projects (a transcript has no
// file references of its own, so "$" stays text). Opening one leaves the session for the record it names.
import { useMemo } from "react";
import { useMentionCatalog } from "../mentions/mentionCatalog";
import { mentionResolver, type MentionLinkCatalog } from "../mentions/mentionLinks";
import type { MentionLinkHost } from "../mentions/MentionMarkdown";
import { mentionAddress, openMentionTarget } from "../mentions/mentionNavigation";

export function transcriptMentionLinks(catalog: Omit<MentionLinkCatalog, "files">, projectId: string | null): MentionLinkHost {
  return {
    resolve: mentionResolver({ ...catalog, files: [] }),
    href: (target) => mentionAddress(target, projectId),
    open: (target) => openMentionTarget(target, projectId, catalog.projects),
  };
}

export function useTranscriptMentionLinks(projectId: string | null): MentionLinkHost | null {
  const catalog = useMentionCatalog(projectId);
  return useMemo(() => (catalog ? transcriptMentionLinks(catalog, projectId) : null), [catalog, projectId]);
}
