import { describe, expect, it } from "vitest";
import { adoptInFlightRunId, compareSessionsForList, normaliseSession } from "./sessionRecords";
import { toolCard, type SessionEvent, type SessionView } from "./sessionStream";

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

  it("leaves a record alone that was read before the run's message reached it, though its last message reads the same", () => {
    const earlier = [{ ...user, id: "u0", runId: "run-0" }, { ...live, id: "a0", message: "Done", runId: "run-0", pending: false }];
    const stale = record("s", { status: "active", events: [{ ...user, id: "u0-db", runId: null }, { ...live, id: "a0-db", message: "Done", runId: null, pending: false }] });
    expect(adoptInFlightRunId(record("s", { status: "streaming", events: [...earlier, user, live] }), stale)).toBe(stale);
  });

  it("keeps the live reply under the run's own message when the record already holds the next, which reads the same", () => {
    const next = { ...user, id: "u-next-db", timestamp: "2026-01-01T09:00:05Z", runId: null };
    const fresh = record("s", { status: "active", events: [{ ...user, id: "u-db", runId: null }, next] });
    const adopted = adoptInFlightRunId(record("s", { status: "streaming", events: [user, live, { ...next, id: "pending-next", runId: "run-2", pending: true }] }), fresh);
    expect(adopted.events.map((e) => [e.id, e.runId])).toEqual([["u-db", "run-1"], ["a-live", "run-1"], ["u-next-db", null]]);
  });

  it("leaves a record alone when its last user message is another one", () => {
    const fresh = record("s", { status: "active", events: [{ ...user, message: "Other", runId: null }] });
    expect(adoptInFlightRunId(previous, fresh)).toBe(fresh);
  });
});

describe("tool entries of a record", () => {
  const entry = (id: string, message: string, fields: Partial<SessionEvent> = {}): SessionEvent => ({ id, kind: "system", message, timestamp: "2026-01-01T09:00:01Z", thinkingText: null, runId: null, ...fields });

  it("shows each call with its result as one card, as the live stream draws it; a call cut off keeps none, and a result without its call stands alone", () => {
    const merged = record("s", {
      events: [
        entry("r0", "bash tool result:\nearlier"),
        entry("a0-tool-use-0", 'Tool call: bash\n{\n  "command": "sleep 60"\n}'),
        entry("n0", "Session run stopped by operator."),
        { ...entry("u1", "go on"), kind: "user" },
        entry("a1-tool-use-0", 'Tool call: bash\n{\n  "command": "ls"\n}'),
        entry("a1-tool-use-1", "Tool call: read"),
        { ...entry("a1", "Looking."), kind: "assistant" },
        entry("r1", "read tool result:\nfile text"),
        entry("r2", "bash tool result:\na.txt"),
        entry("n1", "A note that names no tool."),
      ],
    });
    expect(merged.events.map((e) => [e.id, e.label ?? null, e.message])).toEqual([
      ["r0", "bash()", toolCard(null, "earlier")],
      ["a0-tool-use-0", "bash(sleep 60)", toolCard({ command: "sleep 60" })],
      ["n0", null, "Session run stopped by operator."],
      ["u1", null, "go on"],
      ["a1-tool-use-0", "bash(ls)", toolCard({ command: "ls" }, "a.txt")],
      ["a1-tool-use-1", "read()", toolCard(null, "file text")],
      ["a1", null, "Looking."],
      ["n1", null, "A note that names no tool."],
    ]);
    expect(merged.events.filter((e) => e.presentation === "tool_call")).toHaveLength(4);
    // A record that already holds cards reads the same again.
    expect(normaliseSession(merged).events).toEqual(merged.events);
  });

  it("joins each result to its own call by the call's id, whichever of two calls of one tool ends first", () => {
    const call = (n: number, id?: string) => entry(`a1-tool-use-${n}`, `Tool call: bash\n{\n  "command": "ls ${n}"\n}`, id ? { toolCallId: id } : {});
    const result = (n: number, id?: string) => entry(`r${n}`, `bash tool result:\nout ${n}`, id ? { toolCallId: id } : {});
    const cases = [
      { what: "ids on both, the second call ended first", events: [call(0, "c0"), call(1, "c1"), result(1, "c1"), result(0, "c0")], outputs: ["out 0", "out 1"] },
      { what: "no ids (an older record): by the tool, in order", events: [call(0), call(1), result(0), result(1)], outputs: ["out 0", "out 1"] },
    ];
    for (const c of cases) {
      const merged = record("s", { events: c.events });
      expect(merged.events.map((e) => e.message), c.what).toEqual([toolCard({ command: "ls 0" }, c.outputs[0]), toolCard({ command: "ls 1" }, c.outputs[1])]);
    }
  });
});
