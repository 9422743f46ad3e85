import { describe, expect, it } from "vitest";
import { reconcilePendingRuns, reduceSessionStreamEvent, toolLabel, type PendingRun, type SessionView, type StreamEnvelope, type StreamResult } from "./sessionStream";

const t = (s: number) => new Date(Date.UTC(2026, 0, 1, 9, 0, s)).toISOString();
const blank = (): SessionView => ({ id: "s1", title: "Session", status: "active", createdAt: t(0), updatedAt: t(0), events: [] });
const sent = (runId: string, message: string, at: string): PendingRun => ({
  runId,
  userEvent: { id: `pending-user-${runId}`, kind: "user", message, timestamp: at, thinkingText: null, runId, pending: true },
});
const msg = (role: string, text = "", thinking = "") => ({ role, content: [...(thinking ? [{ type: "thinking", thinking }] : []), ...(text ? [{ type: "text", text }] : [])] });
const update = (type: string, delta: string, message = msg("assistant")) => ({ type: "message_update", assistantMessageEvent: { type, delta }, message });

// Feeds a stream through the reducer the way the store does: records and pending runs carried from step to step.
function play(session: SessionView, run: PendingRun | null, events: Record<string, unknown>[], runId: string | null = "run-1") {
  let pending = run;
  const results: (StreamResult | null)[] = [];
  events.forEach((event, i) => {
    const envelope = { sessionId: session.id, runId, event, receivedAt: t(10 + i) } as StreamEnvelope;
    const result = reduceSessionStreamEvent(session, pending, envelope);
    results.push(result);
    if (!result) return;
    if (result.session) session = result.session;
    if (result.clearPendingRun) pending = null;
    else if (result.pendingRun) pending = result.pendingRun;
  });
  return { session, pending, results };
}

describe("session stream reducer", () => {
  it("turns a sent message's stream into a confirmed exchange", () => {
    const { session, pending, results } = play(blank(), sent("run-1", "Hello", t(9)), [
      { type: "agent_start" },
      { type: "message_start", message: msg("user", "Hello") },
      { type: "message_start", message: msg("assistant") },
      update("thinking_start", ""),
      update("thinking_delta", "Consider"),
      update("thinking_delta", "ing"),
      update("thinking_end", ""),
      update("text_start", ""),
      update("text_delta", "Hi"),
      update("text_delta", " there"),
      { type: "turn_end", message: msg("assistant", "Hi there!", "Considering") },
      { type: "agent_end" },
    ]);
    expect(pending).toBeNull();
    expect(session.status).toBe("active");
    expect(session.events.map((e) => [e.kind, e.message, Boolean(e.pending)])).toEqual([
      ["user", "Hello", false],
      ["assistant", "Hi there!", false],
    ]);
    expect(session.events[1].thinkingText).toBe("Considering");
    expect(results.at(-1)).toEqual({ refreshFromBackend: true });
    // Mid-stream the assistant text grew delta by delta.
    const midway = results[9]!.session!.events.find((e) => e.kind === "assistant")!;
    expect([midway.message, midway.pending]).toEqual(["Hi there", true]);
  });

  it("streams a run started elsewhere into a new assistant entry and shows tool calls as text cards", () => {
    const { session } = play(blank(), null, [
      { type: "message_start", message: msg("assistant") },
      { type: "tool_execution_start", toolName: "bash", toolCallId: "c1", args: { command: "ls   -la\n/tmp" } },
      { type: "tool_execution_end", toolName: "bash", toolCallId: "c1", args: { command: "ls   -la\n/tmp" }, result: "<script>alert(1)</script>", durationMs: 12 },
      update("text_delta", "Done."),
    ]);
    const tool = session.events.find((e) => e.id === "tool-execution-c1")!;
    expect(tool.label).toBe("bash(ls -la /tmp)");
    expect(tool.presentation).toBe("tool_call");
    expect(tool.pending).toBe(false);
    expect(tool.message).toContain("#### Output\n\n```text\n<script>alert(1)</script>\n```");
    expect(tool.message).toContain("12ms");
    expect(session.events.find((e) => e.kind === "assistant")!.message).toBe("Done.");
  });

  it("replaces a failed delivery's entries with one error entry and reports it", () => {
    const { session, pending, results } = play(blank(), sent("run-1", "Hi", t(9)), [
      { type: "message_start", message: msg("user", "Hi") },
      { type: "delivery_error", message: "The model is unreachable." },
    ]);
    expect(pending).toBeNull();
    expect(session.status).toBe("failed");
    expect(session.events.map((e) => [e.id, e.label, e.message])).toEqual([["delivery-error-run-1", "Send failed", "The model is unreachable."]]);
    expect(results.at(-1)!.sessionActionError).toBe("The model is unreachable.");
  });

  it("labels long tool arguments cut at 48 characters", () => {
    expect(toolLabel("read", ["a".repeat(60), 3, null])).toBe(`read(${"a".repeat(45)}…, 3, null)`);
    expect(toolLabel("noop", null)).toBe("noop()");
  });
});

describe("pending run reconciliation", () => {
  const record = (events: SessionView["events"]): SessionView => ({ ...blank(), events });
  const user = (id: string, message: string, at: string, runId: string | null = null) => ({ id, kind: "user" as const, message, timestamp: at, thinkingText: null, runId });

  it.each([
    ["the same run id", user("u1", "different text", t(40), "run-1"), true],
    ["the same text within 10 s", user("u1", "Ship it", t(19)), true],
    ["the same text 11 s later", user("u1", "Ship it", t(21)), false],
    ["other text at the same time", user("u1", "Ship that", t(10)), false],
  ])("a run matched by %s is dropped", (_name, confirmed, dropped) => {
    const { session, pending } = reconcilePendingRuns(record([confirmed]), [sent("run-1", "Ship it", t(10))]);
    expect(pending.length).toBe(dropped ? 0 : 1);
    expect(session.events.length).toBe(dropped ? 1 : 2);
  });

  it("matches each confirmed message once, oldest runs first", () => {
    const { pending } = reconcilePendingRuns(record([user("u1", "again", t(12))]), [sent("run-2", "again", t(13)), sent("run-1", "again", t(11))]);
    expect(pending.map((r) => r.runId)).toEqual(["run-2"]);
  });
});
