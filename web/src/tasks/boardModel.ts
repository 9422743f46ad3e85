// The task board's pure rules: the stored overview state, tag filtering and sorting, board filters and the
// sections that the overview shows.
import type { TaskSummary } from "./taskRecords";
import { normalizeTaskTags } from "../data/taskTags";
import { visibleName } from "../shell/visibleText";

export const boardFilters = [
  ["all", "All"],
  ["attention", "Attention"],
  ["review", "Needs review"],
  ["blocked", "Blocked"],
  ["active", "Active"],
  ["done", "Done"],
  ["epics", "Epics"],
] as const;
export type BoardFilter = (typeof boardFilters)[number][0];
export const sortFields = [
  ["updatedAt", "Updated"],
  ["createdAt", "Created"],
  ["priority", "Priority"],
  ["title", "Title"],
  ["status", "Status"],
  ["tags", "Tags"],
] as const;
export type SortField = (typeof sortFields)[number][0];

export interface OverviewState {
  boardFilter: BoardFilter;
  viewMode: "cards" | "table";
  sort: { field: SortField; direction: "desc" | "asc" };
  tags: string[];
  tagMatch: "any" | "all";
  filtersExpanded: boolean;
}

export const defaultOverview: OverviewState = {
  boardFilter: "all",
  viewMode: "cards",
  sort: { field: "updatedAt", direction: "desc" },
  tags: [],
  tagMatch: "any",
  filtersExpanded: false,
};

const overviewKey = (projectId: string | null) => `tessellar.preferences.task-overview.v1.${projectId ?? "default"}`;
const viewModeKey = "tessellar.preferences.task-board-view-mode";
const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;

export function cleanTags(tags: unknown): string[] {
  if (!Array.isArray(tags)) return [];
  const kept = tags.filter((t): t is string => typeof t === "string").map((t) => t.trim()).filter(Boolean);
  return [...new Set(kept)].sort((a, b) => a.localeCompare(b));
}

export function readOverview(storage: Storage, projectId: string | null): OverviewState {
  const storedMode = storage.getItem(viewModeKey);
  const fallbackMode = storedMode === "cards" || storedMode === "table" ? storedMode : defaultOverview.viewMode;
  const raw = storage.getItem(overviewKey(projectId));
  if (raw === null) return { ...defaultOverview, viewMode: fallbackMode };
  let value: Record<string, unknown>;
  try {
    const parsed = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object") return { ...defaultOverview };
    value = parsed;
  } catch {
    return { ...defaultOverview };
  }
  const sort = (value.sort ?? {}) as Record<string, unknown>;
  return {
    boardFilter: oneOf(value.boardFilter, boardFilters.map((f) => f[0]), "all"),
    viewMode: oneOf(value.viewMode, ["cards", "table"] as const, "cards"),
    sort: {
      field: oneOf(sort.field, sortFields.map((f) => f[0]), "updatedAt"),
      direction: oneOf(sort.direction, ["desc", "asc"] as const, "desc"),
    },
    tags: cleanTags(value.tags),
    tagMatch: oneOf(value.tagMatch, ["any", "all"] as const, "any"),
    filtersExpanded: typeof value.filtersExpanded === "boolean" ? value.filtersExpanded : false,
  };
}

export function writeOverview(storage: Storage, projectId: string | null, state: OverviewState): void {
  try {
    storage.setItem(overviewKey(projectId), JSON.stringify(state));
    storage.setItem(viewModeKey, state.viewMode);
  } catch {
    // A full or refused storage only loses the preference.
  }
}


export function passesTags(task: TaskSummary, tags: readonly string[], match: "any" | "all"): boolean {
  const wanted = normalizeTaskTags(tags);
  if (!wanted.length) return true;
  const own = new Set(normalizeTaskTags(task.tags));
  return match === "all" ? wanted.every((t) => own.has(t)) : wanted.some((t) => own.has(t));
}

const statusOrder = ["draft", "ready", "in_progress", "blocked", "in_review", "completed", "canceled"];
const rank = (list: readonly string[], value: string) => {
  const index = list.indexOf(value);
  return index < 0 ? list.length : index;
};
const priorityRank = (p: string) => rank(["P0", "P1", "P2", "P3", "P4"], p);
const time = (value: string) => Date.parse(value) || 0;
// One collator for every comparison: building one per comparison made sorting ten thousand tasks take seconds.
const collator = new Intl.Collator(undefined, { sensitivity: "base" });
const text = (a: string, b: string) => collator.compare(a, b);

// What a sort compares, read once per task rather than once per comparison.
interface SortKeys {
  task: TaskSummary;
  updated: number;
  created: number;
  tags: string[];
}

function tieBreak(a: SortKeys, b: SortKeys): number {
  return b.updated - a.updated || b.created - a.created || text(a.task.number, b.task.number) || (a.task.id < b.task.id ? -1 : a.task.id > b.task.id ? 1 : 0);
}

// The direction reverses the field's order only, never the tie-breaks.
export function sortTasks(tasks: readonly TaskSummary[], field: SortField, direction: "desc" | "asc"): TaskSummary[] {
  const sign = direction === "desc" ? -1 : 1;
  const compare = (a: SortKeys, b: SortKeys): number => {
    switch (field) {
      case "updatedAt":
        return sign * (a.updated - b.updated);
      case "createdAt":
        return sign * (a.created - b.created);
      case "priority":
        return sign * (priorityRank(a.task.priority) - priorityRank(b.task.priority));
      case "title":
        return sign * text(a.task.title, b.task.title);
      case "status":
        return sign * (rank(statusOrder, a.task.status) - rank(statusOrder, b.task.status));
      case "tags": {
        // Untagged tasks come last in either direction.
        if (!a.tags.length || !b.tags.length) return (a.tags.length ? 0 : 1) - (b.tags.length ? 0 : 1);
        return sign * text(a.tags.join("\u0000"), b.tags.join("\u0000"));
      }
    }
  };
  const keyed = tasks.map((task) => ({ task, updated: time(task.updatedAt), created: time(task.createdAt), tags: field === "tags" ? normalizeTaskTags(task.tags) : [] }));
  return keyed.sort((a, b) => compare(a, b) || tieBreak(a, b)).map((k) => k.task);
}

const isDone = (t: TaskSummary) => t.status === "completed" || t.status === "canceled";
export const needsAttention = (t: TaskSummary) => t.status === "in_review" || t.status === "blocked" || t.dependencyBlocked;

export const filterRules: Record<BoardFilter, (t: TaskSummary) => boolean> = {
  all: () => true,
  attention: needsAttention,
  review: (t) => t.status === "in_review",
  blocked: (t) => t.status === "blocked" || t.dependencyBlocked,
  active: (t) => t.status === "in_progress" || t.readyForDispatch,
  done: isDone,
  epics: (t) => t.type === "epic",
};

export function filterCounts(tasks: readonly TaskSummary[]): Record<BoardFilter, number> {
  const counts = {} as Record<BoardFilter, number>;
  for (const [id] of boardFilters) counts[id] = tasks.filter(filterRules[id]).length;
  return counts;
}

export interface WorkflowLanes {
  id: string;
  name: string;
  // Where a lane's failure leads, for the words of a send-back.
  lanes: { id: string; name: string; order: number; failureTransitionType?: string; failureTargetLaneId?: string | null; needsWorkTargetLaneId?: string | null }[];
}
export interface WorkflowSection {
  workflowId: string;
  name: string;
  lanes: { id: string; name: string; tasks: TaskSummary[] }[];
  done: TaskSummary[];
}
export interface Board {
  drafts: TaskSummary[];
  withoutWorkflow: TaskSummary[];
  sections: WorkflowSection[];
  availableTags: string[];
}

// `tasks` are already tag-scoped, board-filtered and sorted; their order is kept within every group.
export function buildBoard(tasks: readonly TaskSummary[], workflows: ReadonlyMap<string, WorkflowLanes>, filter: BoardFilter): Board {
  const drafts = tasks.filter((t) => t.status === "draft");
  const withoutWorkflow = tasks.filter((t) => t.status !== "draft" && !t.workflowId);
  const sections: WorkflowSection[] = [];
  const ids = [...new Set(tasks.filter((t) => t.status !== "draft" && t.workflowId).map((t) => t.workflowId as string))];
  for (const id of ids) {
    const workflow = workflows.get(id);
    if (!workflow) continue;
    const own = tasks.filter((t) => t.status !== "draft" && t.workflowId === id);
    const lanes = [...workflow.lanes]
      .sort((a, b) => a.order - b.order)
      .map((lane) => ({ id: lane.id, name: lane.name, tasks: own.filter((t) => t.currentLaneId === lane.id && !isDone(t)) }));
    const laneIds = new Set(lanes.map((l) => l.id));
    const done = own.filter((t) => isDone(t) || !t.currentLaneId || !laneIds.has(t.currentLaneId));
    sections.push({ workflowId: id, name: workflow.name, lanes, done });
  }
  sections.sort((a, b) => a.name.localeCompare(b.name));
  const shown = filter === "done" ? sections.flatMap((s) => s.done) : [...withoutWorkflow, ...drafts, ...sections.flatMap((s) => s.lanes.flatMap((l) => l.tasks))];
  const availableTags = [...new Set(shown.flatMap((t) => t.tags.map((tag) => tag.trim()).filter(Boolean)))].sort((a, b) => a.localeCompare(b));
  return { drafts, withoutWorkflow, sections, availableTags };
}

// The tasks a board draws outside the Done view: without workflow, drafts and lane cards. The All filter counts these,
// so that its count never promises tasks that only the Done view shows.
export function drawnCount(board: Board): number {
  return board.withoutWorkflow.length + board.drafts.length + board.sections.reduce((n, s) => n + s.lanes.reduce((m, l) => m + l.tasks.length, 0), 0);
}

export function assigneeLabel(task: Pick<TaskSummary, "assigneeType" | "assigneeId">, agents: readonly { id: string; slug: string; name: string }[], roles: readonly { id: string; slug: string; name: string }[]): string {
  const find = (list: readonly {
    id: string;
    slug: string;
    name: string
  }[]) => {
    const found = list.find((w) => w.slug === task.assigneeId || w.id === task.assigneeId);
    return found ? visibleName(found.name) : undefined;
  };
  if (task.assigneeType === "agent") return find(agents) ?? task.assigneeId ?? "Agent";
  if (task.assigneeType === "role") return find(roles) ?? task.assigneeId ?? "Role";
  if (task.assigneeType === "user") return "User";
  return "Unassigned";
}

export function statusTone(status: string): "success" | "danger" | "warning" | "accent" | "neutral" {
  if (status === "completed") return "success";
  if (status === "blocked") return "danger";
  if (status === "in_review") return "warning";
  if (status === "in_progress") return "accent";
  return "neutral";
}

// "Tags: #a, #b +2 · match all" and "Sort: Priority · Ascending", or "No active filters".
export function filterSummary(state: OverviewState): { active: number; text: string } {
  const parts: string[] = [];
  if (state.tags.length) {
    const shown = state.tags.slice(0, 2).map((t) => `#${t}`).join(", ");
    const more = state.tags.length > 2 ? ` +${state.tags.length - 2}` : "";
    parts.push(`Tags: ${shown}${more}${state.tags.length > 1 ? ` · match ${state.tagMatch}` : ""}`);
  }
  if (state.sort.field !== "updatedAt" || state.sort.direction !== "desc") {
    const label = sortFields.find((f) => f[0] === state.sort.field)?.[1] ?? state.sort.field;
    parts.push(`Sort: ${label} · ${state.sort.direction === "desc" ? "Descending" : "Ascending"}`);
  }
  return { active: parts.length, text: parts.join(" · ") || "No active filters" };
}
