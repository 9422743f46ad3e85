// The task browser's records as the task commands answer them, and the labels the browser panel and the
// conversation give a picked page element.
import type { TaskCommentDomAnchor } from "../review/reviewRecords";

export interface TaskBrowserSession {
  id: string;
  taskId: string;
  windowLabel: string;
  currentUrl: string | null;
  pageTitle: string | null;
  inspectMode: boolean;
  domRevision: number;
  lastMutationAt: string | null;
  lastReadyState: string | null;
  lastSelectedAnchor: Omit<TaskCommentDomAnchor, "kind"> | null;
  createdAt: string;
  updatedAt: string;
}

export const taskBrowserChangeEvent = "tessellar:task-browser-change";

// "<tag#id>", "<tag[data-testid="…"]>", "tag · text", or "<tag>".
export function elementLabel(anchor: Pick<TaskCommentDomAnchor, "locator" | "snapshot">): string {
  const tag = (anchor.snapshot.tagName || "").trim().toLowerCase();
  const id = anchor.snapshot.id?.trim();
  if (id) return `<${tag}#${id}>`;
  const testId = anchor.locator.testId?.trim();
  if (testId) return `<${tag}[data-testid="${testId}"]>`;
  const text = (anchor.snapshot.textPreview ?? anchor.locator.textSnippet ?? "").trim();
  if (text) return `${tag} · ${text.slice(0, 48)}`;
  return `<${tag}>`;
}

// The page title, else its address, then the element.
export function domAnchorLabel(anchor: Pick<TaskCommentDomAnchor, "url" | "pageTitle" | "locator" | "snapshot">): string {
  const page = anchor.pageTitle?.trim() || anchor.url;
  return `${page} · ${elementLabel(anchor)}`;
}

// The comment anchor made of the selection: every field copied, tagged as a page element.
export function domAnchorOf(selection: Omit<TaskCommentDomAnchor, "kind">): TaskCommentDomAnchor {
  return {
    kind: "dom",
    browserSessionId: selection.browserSessionId,
    url: selection.url,
    pageTitle: selection.pageTitle,
    domRevision: selection.domRevision,
    locator: selection.locator,
    snapshot: selection.snapshot,
  };
}
