// The workflow editor's draft: lanes in board order, normalised after every change.
export type OwnerType = "user" | "agent" | "role";
export type TransitionType = "lane" | "end" | "user_intervention";

export interface LaneDraft {
  id: string;
  key: string;
  name: string;
  description: string | null;
  order: number;
  assignedEntityType: OwnerType;
  assignedEntityId: string | null;
  entryPromptTemplate: string | null;
  useSeparateWorktree: boolean;
  requireUserApprovalOnSuccess: boolean;
  needsWorkTargetLaneId: string | null;
  successTransitionType: TransitionType;
  successTargetLaneId: string | null;
  failureTransitionType: TransitionType;
  failureTargetLaneId: string | null;
}

export interface WorkflowDraft {
  name: string;
  description: string;
  lanes: LaneDraft[];
}

// What a stored lane's success pointed at and which lane followed it when the workflow was loaded. A stored success
// target stays as it was while the lane keeps the same follower: only a lane that is new, or whose follower changed
// because the board was reordered, added to or shortened, is aligned to the next lane.
export type LaneBaseline = ReadonlyMap<string, { next: string | null }>;

export function baselineOf(lanes: readonly LaneDraft[]): LaneBaseline {
  return new Map(lanes.map((lane, i) => [lane.id, { next: lanes[i + 1]?.id ?? null }]));
}

export function newLaneId(random: () => number = Math.random): string {
  let id = "";
  for (let i = 0; i < 6; i += 1) id += Math.floor(random() * 36).toString(36);
  return `lane-${id}`;
}

// A lane's key as its name gives it: lower case words joined by hyphens, made unique among the workflow's other keys.
export function laneKeyFor(name: string, takenKeys: Iterable<string>): string {
  const base = name.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "lane";
  const taken = new Set([...takenKeys].map((k) => k.trim()));
  let key = base;
  for (let n = 2; taken.has(key); n += 1) key = `${base}-${n}`;
  return key;
}

// A new lane is called what the board calls it at its position, with the key made from that name.
export function newLane(order: number, random?: () => number, takenKeys: Iterable<string> = []): LaneDraft {
  const name = `Lane ${order + 1}`;
  return {
    id: newLaneId(random),
    key: laneKeyFor(name, takenKeys),
    name,
    description: null,
    order,
    assignedEntityType: "user",
    assignedEntityId: null,
    entryPromptTemplate: null,
    useSeparateWorktree: false,
    requireUserApprovalOnSuccess: false,
    needsWorkTargetLaneId: null,
    successTransitionType: "end",
    successTargetLaneId: null,
    failureTransitionType: "end",
    failureTargetLaneId: null,
  };
}

export function newWorkflowDraft(random?: () => number): WorkflowDraft {
  return { name: "", description: "", lanes: [newLane(0, random)] };
}

export function normaliseDraft(draft: WorkflowDraft, baseline: LaneBaseline): WorkflowDraft {
  const ids = new Set(draft.lanes.map((l) => l.id));
  const lanes = draft.lanes.map((lane, i): LaneDraft => {
    const next = draft.lanes[i + 1]?.id ?? null;
    const stored = baseline.get(lane.id);
    const storedTargetGone = lane.successTransitionType === "lane" && !ids.has(lane.successTargetLaneId ?? "");
    const keep = stored !== undefined && stored.next === next && !storedTargetGone;
    const success = keep
      ? { successTransitionType: lane.successTransitionType, successTargetLaneId: lane.successTargetLaneId }
      : next
        ? { successTransitionType: "lane" as const, successTargetLaneId: next }
        : { successTransitionType: "end" as const, successTargetLaneId: null };
    return {
      ...lane,
      ...success,
      order: i,
      needsWorkTargetLaneId: lane.requireUserApprovalOnSuccess ? lane.needsWorkTargetLaneId : null,
    };
  });
  return { ...draft, lanes };
}

// Renaming a lane whose key still follows its name (a lane not yet stored) makes the key again from the new name;
// a key the operator typed, or one already stored, stays.
export function renameLane(lanes: readonly LaneDraft[], index: number, name: string, stored: boolean): LaneDraft[] {
  const lane = lanes[index];
  const others = lanes.filter((_, i) => i !== index).map((l) => l.key);
  const follows = !stored && (!lane.key.trim() || lane.key === laneKeyFor(lane.name, others));
  return lanes.map((l, i) => (i === index ? { ...l, name, key: follows ? laneKeyFor(name, others) : l.key } : l));
}

export function laneLabel(lane: LaneDraft, position: number): string {
  return lane.name.trim() || lane.key.trim() || `Lane ${position}`;
}

export function moveLane(draft: WorkflowDraft, index: number, delta: -1 | 1): WorkflowDraft {
  const target = index + delta;
  if (target < 0 || target >= draft.lanes.length) return draft;
  const lanes = [...draft.lanes];
  [lanes[index], lanes[target]] = [lanes[target], lanes[index]];
  return { ...draft, lanes };
}

// Switching to the user clears what only agent and role lanes have; switching between agent and role takes the first
// option unless the owner already had that type.
export function setOwnerType(lane: LaneDraft, type: OwnerType, firstOption: string | null): LaneDraft {
  if (type === "user") {
    return {
      ...lane,
      assignedEntityType: "user",
      assignedEntityId: null,
      useSeparateWorktree: false,
      requireUserApprovalOnSuccess: false,
      needsWorkTargetLaneId: null,
    };
  }
  if (lane.assignedEntityType === type) return lane;
  return { ...lane, assignedEntityType: type, assignedEntityId: firstOption };
}

// The upsert input the commands take.
export function workflowInput(draft: WorkflowDraft) {
  return {
    name: draft.name.trim(),
    description: draft.description.trim() || null,
    lanes: draft.lanes.map((lane) => ({
      ...lane,
      key: lane.key.trim(),
      name: lane.name.trim(),
      entryPromptTemplate: lane.entryPromptTemplate?.trim() ? lane.entryPromptTemplate : null,
      failureTargetLaneId: lane.failureTransitionType === "lane" ? lane.failureTargetLaneId : null,
    })),
  };
}

const workflowFields: Record<string, string> = { name: "Workflow name", description: "Description", lanes: "Lanes" };
const laneFields: Record<string, string> = {
  id: "Lane id",
  key: "Lane key",
  name: "Lane name",
  order: "Lane order",
  assignedEntityType: "Owner type",
  assignedEntityId: "Owner reference",
  requireUserApprovalOnSuccess: "Success review",
  needsWorkTargetLaneId: "Needs Work target lane",
  successTargetLaneId: "On success",
  failureTransitionType: "On failure",
  failureTargetLaneId: "Failure target lane",
};

// Where a validation error of the program stands, in the editor's words: a field of the workflow, or a lane (by
// its position and label) and its field.
export function validationPlace(path: string, lanes: readonly LaneDraft[]): { laneIndex: number | null; text: string } {
  const at = /^lanes\[(\d+)\]\.(\w+)$/.exec(path);
  if (!at) return { laneIndex: null, text: workflowFields[path] ?? path };
  const index = Number(at[1]);
  const lane = lanes[index];
  const name = lane?.name.trim() || lane?.key.trim();
  const where = name ? `Lane ${index + 1} (${name})` : `Lane ${index + 1}`;
  return { laneIndex: lane ? index : null, text: `${where} · ${laneFields[at[2]] ?? at[2]}` };
}
