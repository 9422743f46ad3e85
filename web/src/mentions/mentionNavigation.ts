// Where a mention leads outside its own view: a task opens on the Tasks page, a project becomes the active one, and
// an agent or a role opens as the selected worker of the Workforce page.
import { setActiveProject } from "../data/desktop";
import { requestNavigation } from "../shell/navigation";
import { openAddress, pageAddress } from "../tasks/pageAddress";
import type { MentionTarget } from "./mentionLinks";

// The address a mention stands for (a new tab or a copied link opens there).
export function mentionAddress(target: MentionTarget, projectId: string | null): string {
  if (target.kind === "task") return pageAddress({ page: "tasks", projectId, selectedTaskId: target.id });
  if (target.kind === "agent" || target.kind === "role") return pageAddress({ page: "agents", projectId });
  if (target.kind === "project") return pageAddress({ page: "tasks", projectId: target.id });
  return pageAddress({ page: "tasks", projectId });
}

export function openMentionTarget(target: MentionTarget, projectId: string | null, projects: readonly { id: string; slug: string }[]): void {
  if (target.kind === "agent" || target.kind === "role") {
    return requestNavigation({ page: "agents", worker: { type: target.kind, id: target.id } });
  }
  if (target.kind === "project") setActiveProject(target.id, projects.find((p) => p.id === target.id)?.slug ?? null);
  openAddress(mentionAddress(target, projectId));
}
