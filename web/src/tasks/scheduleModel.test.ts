import { describe, expect, it } from "vitest";
import { anHourFromNow, dayOfMonthFrom, describeTrigger, minutesFrom, toggleDay, triggerOfKind, triggerSummary, withTrigger, newScheduleDraft, type ScheduleTrigger } from "./scheduleModel";
import type { TaskUpsertInput } from "./taskRecords";

const task: TaskUpsertInput = {
  title: "Nightly", description: null, type: "task", tags: [], status: "draft", priority: "P2", workflowId: "w", currentLaneId: null,
  assigneeType: "unassigned", assigneeId: null, parentTaskId: null,
};

describe("schedule triggers", () => {
  it("writes the time fields in the back end's snake case", () => {
    expect(triggerOfKind("weekly")).toEqual({ type: "time", kind: "weekly", time_of_day: "09:00", timezone: "UTC", days_of_week: [1] });
    expect(triggerOfKind("everyMinutes")).toEqual({ type: "time", kind: "everyMinutes", every_minutes: 60 });
    expect(triggerOfKind("monthly")).toMatchObject({ day_of_month: 1, time_of_day: "09:00" });
  });

  it("starts a once trigger an hour ahead, cut to the minute, in UTC", () => {
    expect(anHourFromNow(new Date("2026-03-01T23:30:45.123Z"))).toBe("2026-03-02T00:30:00.000Z");
  });

  it("keeps chosen days ascending and reads typed numbers within their bounds", () => {
    expect(toggleDay([1, 5], 3)).toEqual([1, 3, 5]);
    expect(toggleDay([1, 3], 1)).toEqual([3]);
    expect(toggleDay([1], 1)).toEqual([]);
    for (const [text, minutes, day] of [["", 1, 1], ["0", 1, 1], ["15", 15, 15], ["45", 45, 31], ["-3", 1, 1], ["7.8", 7, 7]] as const) {
      expect([minutesFrom(text), dayOfMonthFrom(text)]).toEqual([minutes, day]);
    }
  });

  it("forces one-shot for a once trigger and leaves it on when switching back", () => {
    const draft = newScheduleDraft(task);
    expect(draft.task.status).toBe("ready");
    const once = withTrigger(draft, triggerOfKind("once"));
    expect(once.oneShot).toBe(true);
    expect(withTrigger(once, triggerOfKind("daily")).oneShot).toBe(true);
    expect(withTrigger(draft, triggerOfKind("daily")).oneShot).toBe(false);
  });

  it("summarises each trigger", () => {
    const cases: [ScheduleTrigger, string][] = [
      [{ type: "event", eventKey: "task.created" }, "Event · task.created"],
      [{ type: "time", kind: "everyMinutes", every_minutes: 1 }, "Every 1 minute"],
      [{ type: "time", kind: "everyMinutes", every_minutes: 5 }, "Every 5 minutes"],
      [{ type: "time", kind: "monthly", time_of_day: "08:15", timezone: "UTC", day_of_month: 3 }, "Monthly · day 3 at 08:15 UTC"],
    ];
    for (const [trigger, text] of cases) expect(describeTrigger(trigger)).toBe(text);
  });

  it.each<[ScheduleTrigger, string]>([
    [{ type: "event", eventKey: "task.completed" }, "Event · task.completed"],
    [{ type: "time", kind: "once", at: "2026-12-24T09:00:00Z", timezone: "UTC" }, "Once · 2026-12-24T09:00:00Z"],
    [{ type: "time", kind: "everyMinutes", every_minutes: 15 }, "Every 15m"],
    [{ type: "time", kind: "daily", time_of_day: "09:30", timezone: "Europe/Berlin" }, "Daily · 09:30"],
    [{ type: "time", kind: "weekly", time_of_day: "10:30", timezone: "UTC", days_of_week: [1, 3] }, "Weekly · 10:30"],
    [{ type: "time", kind: "monthly", time_of_day: "08:15", timezone: "UTC", day_of_month: 31 }, "Monthly · day 31"],
  ])("a board card names the trigger %j as %s", (trigger, text) => {
    expect(triggerSummary(trigger)).toBe(text);
  });
});
