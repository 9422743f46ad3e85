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

export function newLane(order: number, random?: () => number): LaneDraft {
  return {
    id: newLaneId(random),
    key: "",
    name: "",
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
