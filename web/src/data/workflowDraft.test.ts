import { describe, expect, it } from "vitest";
import { baselineOf, moveLane, newLane, normaliseDraft, setOwnerType, type LaneDraft, type WorkflowDraft } from "./workflowDraft";

function lane(id: string, success: Partial<LaneDraft> = {}): LaneDraft {
  return { ...newLane(0), id, key: id, name: id, ...success };
}

// A stored board whose first lane sends success to the user and whose second skips to the fourth.
const stored: WorkflowDraft = {
  name: "Flow",
  description: "",
  lanes: [
    lane("a", { successTransitionType: "user_intervention", successTargetLaneId: null }),
    lane("b", { successTransitionType: "lane", successTargetLaneId: "d" }),
    lane("c", { successTransitionType: "lane", successTargetLaneId: "d" }),
    lane("d", { successTransitionType: "end", successTargetLaneId: null }),
  ],
};
const success = (draft: WorkflowDraft) => draft.lanes.map((l) => `${l.id}:${l.successTransitionType}:${l.successTargetLaneId ?? "-"}`);

describe("workflow draft normalisation", () => {
  it("keeps stored success targets of lanes whose follower did not change", () => {
    const renamed = { ...stored, lanes: stored.lanes.map((l) => (l.id === "c" ? { ...l, name: "Checks" } : l)) };
    expect(success(normaliseDraft(renamed, baselineOf(stored.lanes)))).toEqual([
      "a:user_intervention:-",
      "b:lane:d",
      "c:lane:d",
      "d:end:-",
    ]);
  });

  it("aligns new lanes and lanes whose follower changed to the board order", () => {
    const base = baselineOf(stored.lanes);
    const added = normaliseDraft({ ...stored, lanes: [...stored.lanes, lane("e")] }, base);
    expect(success(added).slice(3)).toEqual(["d:lane:e", "e:end:-"]);

    // The last lane moved to the front: it goes to the old first lane, the new last lane ends.
    let moved: WorkflowDraft = stored;
    for (let i = 3; i > 0; i -= 1) moved = moveLane(moved, i, -1);
    expect(success(normaliseDraft(moved, base))).toEqual(["d:lane:a", "a:user_intervention:-", "b:lane:d", "c:end:-"]);
    expect(normaliseDraft(moved, base).lanes.map((l) => l.order)).toEqual([0, 1, 2, 3]);
  });

  it("realigns a kept success whose target lane was removed", () => {
    const cut = normaliseDraft({ ...stored, lanes: stored.lanes.filter((l) => l.id !== "d") }, baselineOf(stored.lanes));
    expect(success(cut)).toEqual(["a:user_intervention:-", "b:lane:c", "c:end:-"]);
  });

  it("drops the needs-work target without approval and clears agent fields when the owner becomes the user", () => {
    const agentLane = { ...lane("a"), assignedEntityType: "agent" as const, assignedEntityId: "reviewer", useSeparateWorktree: true, requireUserApprovalOnSuccess: true, needsWorkTargetLaneId: "b" };
    const user = setOwnerType(agentLane, "user", null);
    expect([user.assignedEntityId, user.useSeparateWorktree, user.requireUserApprovalOnSuccess, user.needsWorkTargetLaneId]).toEqual([null, false, false, null]);
    expect(setOwnerType(agentLane, "agent", "other").assignedEntityId).toBe("reviewer");
    expect(setOwnerType(agentLane, "role", "role-qa").assignedEntityId).toBe("role-qa");
    const noApproval = normaliseDraft({ ...stored, lanes: [{ ...agentLane, requireUserApprovalOnSuccess: false }, lane("b")] }, new Map());
    expect(noApproval.lanes[0].needsWorkTargetLaneId).toBeNull();
  });
});
