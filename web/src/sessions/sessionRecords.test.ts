import { describe, expect, it } from "vitest";
import { adoptInFlightRunId, compareSessionsForList, normaliseSession } from "./sessionRecords";
import type { SessionView } from "./sessionStream";

const record = (id: string, fields: Partial<SessionView> = {}): SessionView =>
  normaliseSession({ id, title: id, status: "active", createdAt: "2026-01-01T09:00:00Z", updatedAt: "2026-01-01T09:00:00Z", events: [], ...fields });

describe("session list order", () => {
  it("puts task sessions first by task number (an unreadable one by its text), a task's current session first, then by worker and title", () => {
    const list = [
      record("standalone-b", { title: "beta" }),
      record("standalone-a", { title: "Alpha" }),
      record("t10", { taskNumber: "TSL-10" }),
      record("t2-old", { taskNumber: "TSL-2", taskId: "task-2", updatedAt: "2026-01-01T10:00:00Z" }),
      record("t2-new", { taskNumber: "TSL-2", taskId: "task-2", activeTaskId: "task-2", updatedAt: "2026-01-01T08:00:00Z" }),
      record("odd", { taskNumber: "draft" }),
      record("worker", { title: "zzz", workerName: "Ada" }),
    ];
    expect(list.sort(compareSessionsForList).map((s) => s.id)).toEqual(["odd", "t2-new", "t2-old", "t10", "standalone-a", "standalone-b", "worker"]);
  });

  it("fills the defaults a closed session implies", () => {
    const closed = record("c", { status: "closed" });
    expect([closed.listVisibility, closed.messageability, closed.activityState, closed.terminalAttached]).toEqual(["closed", "closed", "idle", false]);
    expect(record("f", { status: "failed" }).activityState).toBe("error");
  });
});

describe("adopting the run id of a run in flight", () => {
  const user = { id: "u1", kind: "user" as const, message: "Go", timestamp: "2026-01-01T09:00:01Z", thinkingText: null, runId: "run-1" };
  const live = { id: "a-live", kind: "assistant" as const, message: "Work", timestamp: "2026-01-01T09:00:02Z", thinkingText: "plan", runId: "run-1", pending: true };
  const previous = record("s", { status: "streaming", events: [user, live] });

  it("gives the refreshed record's entries the run id and keeps the live assistant entry", () => {
    const fresh = record("s", { status: "active", events: [{ ...user, id: "u-db", runId: null }] });
    const adopted = adoptInFlightRunId(previous, fresh);
    expect(adopted.events.map((e) => [e.id, e.runId, Boolean(e.pending)])).toEqual([["u-db", "run-1", false], ["a-live", "run-1", true]]);
  });

  it("leaves a record alone when its last user message is another one", () => {
    const fresh = record("s", { status: "active", events: [{ ...user, message: "Other", runId: null }] });
    expect(adoptInFlightRunId(previous, fresh)).toBe(fresh);
  });
});
