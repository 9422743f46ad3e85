import { describe, expect, it } from "vitest";
import { baselineOf, moveLane, newLane, normaliseDraft, renameLane, setOwnerType, validationPlace, type LaneDraft, type WorkflowDraft } from "./workflowDraft";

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

describe("new lanes, their keys and the places of validation errors", () => {
  it("names a new lane as the board does and makes a key from the name that no other lane has", () => {
    expect([newLane(0).name, newLane(0).key]).toEqual(["Lane 1", "lane-1"]);
    expect(newLane(1, undefined, ["lane-2", "lane-2-2"]).key).toBe("lane-2-3");
  });

  it("keeps the key following the name until the operator types one, and never rekeys a stored lane", () => {
    const lanes = [{ ...newLane(0), key: "review" }, newLane(1)];
    const renamed = renameLane(lanes, 1, "Code Review!", false);
    expect(renamed[1].key).toBe("code-review");
    // The first lane holds "review": a second one called Review gets the next free key.
    expect(renameLane(renamed, 1, "Review", false)[1].key).toBe("review-2");
    const typed = [lanes[0], { ...lanes[1], key: "qa" }];
    expect(renameLane(typed, 1, "Checks", false)[1].key).toBe("qa");
    expect(renameLane(lanes, 1, "Checks", true)[1].key).toBe("lane-2");
    expect(renameLane([{ ...newLane(0), key: "" }], 0, "   ", false)[0].key).toBe("lane");
  });

  it.each([
    ["name", null, "Workflow name"],
    ["lanes", null, "Lanes"],
    ["lanes[0].name", 0, "Lane 1 · Lane name"],
    ["lanes[1].key", 1, "Lane 2 (Build) · Lane key"],
    ["lanes[1].failureTargetLaneId", 1, "Lane 2 (Build) · Failure target lane"],
    ["lanes[7].key", null, "Lane 8 · Lane key"],
  ])("places %s", (path, laneIndex, text) => {
    const lanes = [{ ...newLane(0), name: "", key: "" }, { ...newLane(1), name: "Build" }];
    expect(validationPlace(path, lanes)).toEqual({ laneIndex, text });
  });
});
