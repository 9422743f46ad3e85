// The rules of the skills panel: slugs, draft checks, the derived description, the list filters and the bindings a
// draft of assignments stands for.

export interface SkillWarning {
  code: string;
  tone: string;
  title: string;
  message: string;
}
export interface SkillSummary {
  id: string;
  slug: string | null;
  name: string;
  description: string | null;
  sourceKind: string;
  sourcePath: string | null;
  contentPath: string | null;
  relativeSourcePath: string | null;
  archived: boolean;
  status: string;
  statusReason: string | null;
  shadowedBySkillId: string | null;
  runtimeWarnings: SkillWarning[];
}
export interface SkillBinding extends SkillBindingInput {
  id: string;
  projectName?: string | null;
  projectSlug?: string | null;
  roleName?: string | null;
  roleSlug?: string | null;
  agentName?: string | null;
  agentSlug?: string | null;
  workflowName?: string | null;
  workflowSlug?: string | null;
  workflowLaneName?: string | null;
  workflowLaneKey?: string | null;
}
export interface SkillDetail extends SkillSummary {
  markdownBody: string | null;
  bindingSummary: { totalCount: number; scopeCounts: { scopeKind: string; count: number }[] };
  bindings: SkillBinding[];
}
export interface SkillBindingInput {
  scopeKind: string;
  projectId: string | null;
  roleId: string | null;
  agentId: string | null;
  workflowId: string | null;
  workflowLaneId: string | null;
}
export interface SkillDraft {
  name: string;
  slug: string;
  markdownBody: string;
}
export interface LanePair {
  workflowId: string;
  workflowLaneId: string;
}
export interface AssignmentDraft {
  global: boolean;
  projectIds: string[];
  roleIds: string[];
  agentIds: string[];
  workflowIds: string[];
  workflowLaneBindings: LanePair[];
}

export const scopeOrder = ["global", "project", "role", "agent", "workflow", "workflow_lane"] as const;
export const scopeNames: Record<string, string> = {
  global: "Global",
  project: "Project",
  role: "Role",
  agent: "Agent",
  workflow: "Workflow",
  workflow_lane: "Workflow lane",
};

const slugPattern = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
export const normaliseLineEndings = (text: string) => text.replace(/\r\n?/g, "\n");

export function deriveSlug(name: string): string {
  const slug = name.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return slug || "project";
}

// The first failing check of a draft, or null when it may be saved.
export function draftProblem(draft: SkillDraft): string | null {
  if (!draft.name.trim()) return "Skill name is required.";
  const slug = draft.slug.trim();
  if (slug && !slugPattern.test(slug)) return "Use lowercase letters, numbers, and single dashes only.";
  if (!slug) {
    const derived = deriveSlug(draft.name);
    if (!slugPattern.test(derived)) return `Derived slug ${derived} is invalid. Use a different name or provide an explicit slug.`;
  }
  if (!draft.markdownBody.trim()) return "Skill markdown body must contain non-empty markdown content.";
  return null;
}

export function slugHint(draft: SkillDraft): string {
  if (draft.slug.trim()) return `Saved as ${draft.slug.trim()}`;
  if (draft.name.trim()) return `Will derive ${deriveSlug(draft.name)}`;
  return "A slug will be derived from the skill name.";
}

// The first paragraph outside fenced code that is neither a heading nor a rule of dashes.
export function previewDescription(markdown: string): string | null {
  let fenced = false;
  let paragraph: string[] = [];
  const take = () => {
    const text = paragraph.join(" ").replace(/\s+/g, " ").trim();
    paragraph = [];
    return text && !text.startsWith("#") && !/^-+$/.test(text) ? text : null;
  };
  for (const line of normaliseLineEndings(markdown).split("\n")) {
    if (line.trim().startsWith("```")) {
      const found = take();
      if (found) return found;
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (!line.trim()) {
      const found = take();
      if (found) return found;
      continue;
    }
    paragraph.push(line.trim());
  }
  return take();
}

export interface SkillFilters {
  search: string;
  source: "all" | "local" | "external";
  status: "all" | "active" | "archived" | "shadowed" | "missing" | "invalid";
}

export function filterSkills<T extends SkillSummary>(skills: T[], filters: SkillFilters): T[] {
  const query = filters.search.trim().toLowerCase();
  return skills.filter((skill) => {
    if (filters.source !== "all" && skill.sourceKind !== filters.source) return false;
    if (filters.status === "archived" && !skill.archived) return false;
    if (filters.status !== "all" && filters.status !== "archived") {
      if (skill.archived) return false;
      const statuses = filters.status === "invalid" ? ["invalid", "unloadable"] : [filters.status];
      if (!statuses.includes(skill.status)) return false;
    }
    if (!query) return true;
    return [skill.name, skill.slug, skill.description, skill.relativeSourcePath, skill.sourcePath].some((field) =>
      (field ?? "").toLowerCase().includes(query),
    );
  });
}

export function draftFromBindings(bindings: SkillBinding[]): AssignmentDraft {
  const of = (kind: string, key: keyof SkillBinding) =>
    bindings.filter((b) => b.scopeKind === kind && b[key]).map((b) => b[key] as string);
  return {
    global: bindings.some((b) => b.scopeKind === "global"),
    projectIds: of("project", "projectId"),
    roleIds: of("role", "roleId"),
    agentIds: of("agent", "agentId"),
    workflowIds: of("workflow", "workflowId"),
    workflowLaneBindings: bindings
      .filter((b) => b.scopeKind === "workflow_lane" && b.workflowId && b.workflowLaneId)
      .map((b) => ({ workflowId: b.workflowId!, workflowLaneId: b.workflowLaneId! })),
  };
}

const empty = { projectId: null, roleId: null, agentId: null, workflowId: null, workflowLaneId: null };
const distinctSorted = (ids: string[]) => [...new Set(ids)].sort();

// The bindings to store, in scope order and then by target ids; a half-filled lane row is an error.
export function bindingsFromDraft(draft: AssignmentDraft): { bindings: SkillBindingInput[] } | { error: string } {
  if (draft.global) return { bindings: [{ scopeKind: "global", ...empty }] };
  const lanes: LanePair[] = [];
  for (const [index, row] of draft.workflowLaneBindings.entries()) {
    if (!row.workflowId && !row.workflowLaneId) continue;
    if (!row.workflowId || !row.workflowLaneId) return { error: `Lane binding ${index + 1} must include both a workflow and lane.` };
    if (!lanes.some((l) => l.workflowId === row.workflowId && l.workflowLaneId === row.workflowLaneId)) lanes.push(row);
  }
  lanes.sort((a, b) => a.workflowId.localeCompare(b.workflowId) || a.workflowLaneId.localeCompare(b.workflowLaneId));
  return {
    bindings: [
      ...distinctSorted(draft.projectIds).map((projectId) => ({ scopeKind: "project", ...empty, projectId })),
      ...distinctSorted(draft.roleIds).map((roleId) => ({ scopeKind: "role", ...empty, roleId })),
      ...distinctSorted(draft.agentIds).map((agentId) => ({ scopeKind: "agent", ...empty, agentId })),
      ...distinctSorted(draft.workflowIds).map((workflowId) => ({ scopeKind: "workflow", ...empty, workflowId })),
      ...lanes.map((l) => ({ scopeKind: "workflow_lane", ...empty, ...l })),
    ],
  };
}

export function assignmentsChanged(draft: AssignmentDraft, stored: SkillBinding[]): boolean {
  const wanted = bindingsFromDraft(draft);
  if ("error" in wanted) return true;
  const current = bindingsFromDraft(draftFromBindings(stored));
  return JSON.stringify(wanted) !== JSON.stringify(current);
}

// What the host reports about the catalogue as a whole: external skills by status, and the slugs that ambient
// discovery and scoped bindings both claim.
export interface SkillsCatalogDiagnostics {
  externalStatusSummary?: Record<string, number>;
  scopedAmbientConflicts?: { slug: string; ambientSources?: string[]; scopedScopes?: string[] }[];
  scopedAmbientConflictCount?: number;
  migrationCallout?: { title?: string; message?: string; bullets?: string[] } | null;
}
