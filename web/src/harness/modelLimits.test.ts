import { describe, expect, it } from "vitest";
import { mergeRows, rowMessages, saveRequests, type LimitRow, type LimitsSnapshot } from "./modelLimits";

const snapshot: LimitsSnapshot = {
  policies: [{ modelRef: { provider: "anthropic", modelId: "opus", api: null }, rules: [{ metricKey: "weekly_percent", thresholdValue: 80 }] }],
  states: [],
};
const draft = (over: Partial<LimitRow>): LimitRow => ({
  id: "draft-1", persisted: false, persistedModelRef: null, provider: "openai", modelId: "gpt", api: "", rolling5hPercent: "", weeklyPercent: "", ...over,
});

describe("model limit rows", () => {
  it.each([
    ["0", "5-hour limit must be between 1 and 100."],
    ["101", "5-hour limit must be between 1 and 100."],
    ["12.5", "5-hour limit must be a whole-number percent."],
    ["90", null],
  ])("a 5-hour limit of %s gives %j", (value, message) => {
    const messages = rowMessages(draft({ rolling5hPercent: value }), []);
    if (message) expect(messages).toContain(message);
    else expect(messages).toEqual([]);
  });

  it("asks for a model, refuses a second row of one model and needs at least one limit", () => {
    const rows = mergeRows(snapshot, []);
    expect(rowMessages(draft({ modelId: "" }), rows)).toEqual(["Choose a provider and model.", "Enter at least one limit to save this row."]);
    expect(rowMessages(draft({ provider: "anthropic", modelId: "opus", weeklyPercent: "70" }), rows)).toEqual(["This model already has a row."]);
  });

  it("lists saved policies first, drops drafts of saved models and sends an empty limit as null", () => {
    const rows = mergeRows(snapshot, [draft({ provider: "anthropic", modelId: "opus" }), draft({ id: "draft-2" })]);
    expect(rows.map((r) => r.id)).toEqual(["persisted-anthropic::opus::", "draft-2"]);
    expect(rows[0]).toMatchObject({ rolling5hPercent: "", weeklyPercent: "80" });
    expect(saveRequests(draft({ weeklyPercent: "80" }))).toEqual([
      { modelRef: { provider: "openai", modelId: "gpt", api: null }, rolling5hPercent: null, weeklyPercent: 80 },
    ]);
  });

  it("clears the old model's policy before saving a saved row moved to another model", () => {
    const moved = { ...mergeRows(snapshot, [])[0], modelId: "sonnet", rolling5hPercent: "50" };
    expect(saveRequests(moved)).toEqual([
      { modelRef: { provider: "anthropic", modelId: "opus", api: null }, rolling5hPercent: null, weeklyPercent: null },
      { modelRef: { provider: "anthropic", modelId: "sonnet", api: null }, rolling5hPercent: 50, weeklyPercent: 80 },
    ]);
  });
});
