// Work waiting for the operator, per project: the navigation badges and the project switcher read these counts.
import { useEffect, useMemo, useRef } from "react";
import { useQueries } from "@tanstack/react-query";
import type { TessellarClient } from "../client/clientShape";
import { inboxListQuery, taskListQuery } from "../client/queries";
import { startupTiming } from "./startupTiming";

export interface ProjectUnread {
  inbox: number;
  comments: number;
}

interface InboxLike {
  readAt?: string | null;
  archivedAt?: string | null;
}
interface TaskLike {
  status?: string;
  dependencyBlocked?: boolean;
  unreadCommentCount?: number;
}

// Unread, unarchived messages plus tasks that wait on the operator; unread comments on tasks still open.
export function projectUnread(messages: InboxLike[], tasks: TaskLike[]): ProjectUnread {
  const waiting = tasks.filter((t) => t.status === "in_review" || t.status === "blocked" || t.dependencyBlocked).length;
  return {
    inbox: messages.filter((m) => !m.readAt && !m.archivedAt).length + waiting,
    comments: tasks.filter((t) => t.status !== "completed" && t.status !== "canceled").reduce((sum, t) => sum + (t.unreadCommentCount ?? 0), 0),
  };
}

export const badgeText = (count: number) => (count <= 0 ? "" : count > 99 ? "99+" : String(count));

export function projectInitials(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "PR";
  if (words.length >= 2) return (words[0][0] + words[1][0]).toUpperCase();
  return words[0].slice(0, 2).toUpperCase();
}

// The switcher's badge: the active project's inbox count, else a dot for work waiting elsewhere.
export function switcherBadge(counts: Record<string, ProjectUnread>, activeId: string | null, name: string | null): { text: string; dot: boolean; label: string } | null {
  const own = activeId ? (counts[activeId]?.inbox ?? 0) : 0;
  if (own > 0) return { text: badgeText(own), dot: false, label: `${own} unread ${own === 1 ? "item" : "items"} in ${name ?? "this project"}` };
  const elsewhere = Object.entries(counts).some(([id, c]) => id !== activeId && c.inbox > 0);
  return elsewhere ? { text: "", dot: true, label: "Unread activity in other projects" } : null;
}

// Read for every project once the shell is idle; the cache reads them again on every inbox or task change. A failed
// read clears the counts until the next one.
export function useProjectUnread(client: TessellarClient, projectIds: string[], ready: boolean): Record<string, ProjectUnread> {
  const { failed, loaded, answers } = useQueries({
    queries: projectIds.flatMap((id) => [
      { ...inboxListQuery(client, id), enabled: ready },
      { ...taskListQuery(client, id), enabled: ready },
    ]),
    combine: answersOf,
  });
  const counts = useMemo(() => {
    if (failed || !loaded) return noCounts;
    return Object.fromEntries(projectIds.map((id, i) => [id, projectUnread(answers[2 * i] as InboxLike[], answers[2 * i + 1] as TaskLike[])]));
  }, [failed, loaded, answers, projectIds]);
  // How long the first counts took once the shell was idle.
  const readyAt = useRef<number | null>(null);
  if (ready && readyAt.current === null) readyAt.current = performance.now();
  useEffect(() => {
    if (loaded && !failed && readyAt.current !== null) startupTiming("frontend.project_unread_counts", performance.now() - readyAt.current);
  }, [loaded, failed]);
  return counts;
}

const noCounts: Record<string, ProjectUnread> = {};
// The reads' answers as one value the cache keeps while none of them changes.
const answersOf = (reads: { data: unknown; isError: boolean }[]) => ({
  failed: reads.some((r) => r.isError),
  loaded: reads.length > 0 && reads.every((r) => r.data !== undefined),
  answers: reads.map((r) => r.data),
});
