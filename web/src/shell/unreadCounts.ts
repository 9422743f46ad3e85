// Work waiting for the operator, per project: the navigation badges and the project switcher read these counts.
import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import type { TessellarClient } from "../client/clientShape";
import { taskListQuery } from "../client/queries";
import { debouncedRefresh } from "../client/debouncedRefresh";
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

// Loaded for every project once the shell is idle, again (debounced) on every inbox or task change.
export function useProjectUnread(client: TessellarClient, projectIds: string[], ready: boolean): Record<string, ProjectUnread> {
  const [counts, setCounts] = useState<Record<string, ProjectUnread>>({});
  const queries = useQueryClient();
  const key = projectIds.join(",");
  useEffect(() => {
    if (!ready || !key) return;
    let live = true;
    const ids = key.split(",");
    const load = async () => {
      try {
        const started = performance.now();
        const pairs = await Promise.all(
          ids.map(async (id) => {
            const [messages, tasks] = await Promise.all([client.inbox.list(id, true), queries.fetchQuery(taskListQuery(client, id))]);
            return [id, projectUnread(messages as InboxLike[], tasks as TaskLike[])] as const;
          }),
        );
        startupTiming("frontend.project_unread_counts", performance.now() - started);
        if (live) setCounts(Object.fromEntries(pairs));
      } catch {
        if (live) setCounts({});
      }
    };
    const refresh = debouncedRefresh(load);
    void load();
    let stop: (() => Promise<void>) | null = null;
    void client.events.subscribe((event) => {
      if (event.kind === "inbox.change" || event.kind === "task.change") refresh.trigger();
    }).then((remove) => {
      if (live) stop = remove;
      else void remove();
    });
    return () => {
      live = false;
      refresh.cancel();
      void stop?.();
    };
  }, [client, queries, key, ready]);
  return counts;
}
