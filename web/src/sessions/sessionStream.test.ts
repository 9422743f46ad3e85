import { describe, expect, it } from "vitest";
import { mergePendingRun, reconcilePendingRuns, reduceSessionStreamEvent, toolCard, toolLabel, type PendingRun, type SessionView, type StreamEnvelope, type StreamResult } from "./sessionStream";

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
    expect(tool.message).toContain("#### Output\n\n```html\n<script>alert(1)</script>\n```");
    expect(tool.message).toContain("12ms");
    expect(session.events.find((e) => e.kind === "assistant")!.message).toBe("Done.");
  });

  // Pi ends every turn with turn_end; one that ran tools is followed by another turn, and only agent_end ends the run.
  it.each([
    ["a turn that called tools", { stopReason: "toolUse" }, [], ["streaming", "streaming"]],
    ["a turn cut at its length whose tool calls were answered", { stopReason: "length" }, [{ role: "toolResult" }], ["streaming", "streaming"]],
    ["a final turn", { stopReason: "stop" }, [], ["active", "idle"]],
    ["a turn without a stop reason", {}, undefined, ["active", "idle"]],
  ])("after %s a run started elsewhere shows whether Pi goes on", (_name, ending, toolResults, expected) => {
    const { session } = play(blank(), null, [
      { type: "tool_execution_start", toolName: "bash", toolCallId: "c1", args: {} },
      { type: "turn_end", message: { ...msg("assistant", "Looking."), ...ending }, toolResults },
    ]);
    expect([session.status, session.activityState]).toEqual(expected);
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

  it("keeps a reply still streaming when a record holds its message but not the reply, and streams the rest into it", () => {
    // The page follows the session again mid-reply: the record read then has the message, not yet the reply.
    const earlier = [user("u0", "first", t(1), "run-0"), { id: "a0", kind: "assistant" as const, message: "one", timestamp: t(2), thinkingText: null, runId: "run-0" }];
    const streamed = play(record(earlier), sent("run-1", "slow", t(9)), [{ type: "message_start", message: msg("user", "slow") }, update("text_delta", "slow0 ")]);
    const confirmed = user("u1", "slow", t(9));
    const { session, pending } = reconcilePendingRuns(record([...earlier, confirmed]), [streamed.pending!]);
    expect(session.events.map((e) => [e.kind, e.message])).toEqual([["user", "first"], ["assistant", "one"], ["user", "slow"], ["assistant", "slow0 "]]);
    expect(pending.map((r) => r.runId)).toEqual(["run-1"]);
    // The next message is sent before this reply ends: the reply stays under its own message and grows there.
    const next = mergePendingRun(session, sent("run-2", "again", t(30)));
    const rest = play(next, pending[0], [update("text_delta", "slow1"), { type: "turn_end", message: msg("assistant", "slow0 slow1") }]).session;
    expect(rest.events.map((e) => [e.kind, e.message])).toEqual([["user", "first"], ["assistant", "one"], ["user", "slow"], ["assistant", "slow0 slow1"], ["user", "again"]]);
    // Once the record holds the reply, the run is done.
    const done = reconcilePendingRuns(record([...earlier, confirmed, { id: "a1", kind: "assistant", message: "slow0 slow1", timestamp: t(12), thinkingText: null, runId: null }]), pending);
    expect(done.pending).toEqual([]);
  });

  it("a record read in a turn after a tool keeps the turns before it, and the turn's reply streams after them", () => {
    const call = { type: "toolCall", id: "c1", name: "bash", arguments: {} };
    const first = play(blank(), sent("run-1", "look", t(9)), [
      { type: "message_start", message: msg("user", "look") },
      update("text_delta", "Looking."),
      { type: "tool_execution_start", toolName: "bash", toolCallId: "c1", args: {} },
      { type: "turn_end", message: { ...msg("assistant", "Looking."), content: [...msg("assistant", "Looking.").content, call], stopReason: "toolUse" } },
      { type: "message_start", message: msg("assistant") },
      update("text_delta", "Do"),
    ]);
    // The host's record has the first turn under its own ids, the run's id given to the message and what follows.
    const held = record([
      user("u1", "look", t(9), "run-1"),
      { id: "a1-tool-use-1", kind: "system", message: "Tool call: bash", timestamp: t(10), thinkingText: null, runId: "run-1" },
      { id: "a1", kind: "assistant", message: "Looking.", timestamp: t(10), thinkingText: null, runId: "run-1" },
      { id: "r1", kind: "system", message: "bash tool result:\nok", timestamp: t(11), thinkingText: null, runId: "run-1" },
    ]);
    const { session, pending } = reconcilePendingRuns(held, [first.pending!], first.session, "run-1");
    const rest = play(session, pending[0], [update("text_delta", "Done", msg("assistant", "Done"))]);
    expect([rest.pending?.inFlight, rest.session.events.map((e) => e.id === "a1" || e.kind !== "assistant" ? e.id : e.message)]).toEqual([true, ["u1", "a1-tool-use-1", "a1", "r1", "Done"]]);
  });

  it("does not take an earlier message that reads the same for the run's own", () => {
    // The record was read before the second "slow" reached the host; the page shows both.
    const first = user("u1", "slow", t(10));
    const shown = mergePendingRun(record([{ ...first, runId: "run-1" }]), sent("run-2", "slow", t(15)));
    const { session, pending } = reconcilePendingRuns(record([first]), [sent("run-2", "slow", t(15))], shown);
    expect(pending.map((r) => r.runId)).toEqual(["run-2"]);
    expect(session.events.map((e) => e.id)).toEqual(["u1", "pending-user-run-2"]);
  });

  it("puts a message sent while the reply before it streams after that reply, however late the reply is stamped", () => {
    const reply = { id: "a4", kind: "assistant" as const, message: "slow0 slow1", timestamp: t(20), thinkingText: null, runId: "run-4", pending: true };
    const note = { id: "n", kind: "system" as const, message: "Stopped.", timestamp: t(30), thinkingText: null, runId: null };
    const tool = { id: "tool-5", kind: "system" as const, message: "ls", timestamp: t(25), thinkingText: null, runId: "run-5" };
    const merged = mergePendingRun(record([user("u4", "slow", t(10), "run-4"), reply, tool, note]), sent("run-5", "slow", t(15)));
    expect(merged.events.map((e) => e.id)).toEqual(["u4", "a4", "pending-user-run-5", "tool-5", "n"]);
  });

  it("matches each confirmed message once, oldest runs first", () => {
    const { pending } = reconcilePendingRuns(record([user("u1", "again", t(12))]), [sent("run-2", "again", t(13)), sent("run-1", "again", t(11))]);
    expect(pending.map((r) => r.runId)).toEqual(["run-2"]);
  });
});

describe("stream events beyond text", () => {
  it("keeps one tool entry per call through repeated updates, and ends it idle or in error", () => {
    const call = { toolName: "read", toolCallId: "c9", args: { path: "a.txt" } };
    const { session } = play(blank(), null, [
      { type: "tool_execution_start", ...call },
      { type: "tool_execution_update", ...call, partialResult: { content: [{ type: "text", text: "par" }] } },
      { type: "tool_execution_update", ...call, partialResult: { content: [{ type: "text", text: "partial" }] } },
    ]);
    const tools = session.events.filter((e) => e.presentation === "tool_call");
    expect(tools.map((e) => [e.id, e.pending])).toEqual([["tool-execution-c9", true]]);
    expect(tools[0].message).toContain("#### Output\n\n```text\npartial\n```");
    expect([session.activityState, session.activeToolName]).toEqual(["tool_running", "read"]);
    for (const [isError, activity] of [[false, "idle"], [true, "error"]] as const) {
      const end = play(session, null, [{ type: "tool_execution_end", ...call, result: "done", isError, durationMs: 0 }]).session;
      expect([end.activityState, end.activeToolName]).toEqual([activity, null]);
      expect(end.events.find((e) => e.id === "tool-execution-c9")!.message).not.toContain("Duration");
    }
  });

  // Pi's tool_execution_end carries no args: the card keeps the call's arguments it showed from the start, and an
  // end that does carry them is shown with those.
  it.each([
    ["a bash call", "bash", { command: "ls -la" }, undefined, "bash(ls -la)"],
    ["an input holding a fence", "bash", { command: "printf '```\\n'" }, undefined, "bash(printf '```\\n')"],
    ["an end with arguments of its own", "bash", { command: "ls" }, { command: "ls -R" }, "bash(ls -R)"],
  ])("a finished tool card keeps its label and input: %s", (_name, toolName, args, endArgs, label) => {
    const call = { toolCallId: "call_1", toolName };
    const result = { content: [{ type: "text", text: "README.md" }], details: {} };
    const { session } = play(blank(), null, [
      { type: "tool_execution_start", ...call, args },
      { type: "tool_execution_update", ...call, args, partialResult: { content: [{ type: "text", text: "READ" }], details: {} } },
      { type: "tool_execution_end", ...call, ...(endArgs ? { args: endArgs } : {}), result, isError: false, durationMs: 7 },
    ]);
    const card = session.events.find((e) => e.id === "tool-execution-call_1")!;
    expect([card.label, card.message, card.pending]).toEqual([label, toolCard(endArgs ?? args, result, 7), false]);
  });

  it("a finished subagent card keeps its request", () => {
    const call = { toolCallId: "call_2", toolName: "subagent" };
    const details = { mode: "single", results: [{ agent: "scout", exitCode: 0 }] };
    const { session } = play(blank(), null, [
      { type: "tool_execution_start", ...call, args: { task: "map the repo" } },
      { type: "tool_execution_end", ...call, result: { content: [], details }, isError: false },
    ]);
    const card = session.events.find((e) => e.id === "tool-execution-call_2")!;
    expect(card.label).toBe("subagent(map the repo)");
    expect(card.message).toContain('### Subagent completed\n\n- mode: single\n\n- request: ```json\n{\n  "task": "map the repo"\n}\n```\n\n#### Status');
  });

  it("shows a tool call while the model is still writing it, under the id its execution will use", () => {
    const content = [{ type: "text", text: "Let me look." }, { type: "toolCall", id: "c1", name: "grep", arguments: { pattern: "TODO" } }];
    const { session } = play(blank(), null, [
      { type: "message_update", assistantMessageEvent: { type: "toolcall_start", contentIndex: 1 }, message: { role: "assistant", content } },
      { type: "message_update", assistantMessageEvent: { type: "toolcall_end", contentIndex: 1 }, message: { role: "assistant", content } },
      { type: "tool_execution_start", toolName: "grep", toolCallId: "c1", args: { pattern: "TODO" } },
    ]);
    expect(session.events.filter((e) => e.kind === "system").map((e) => [e.id, e.label])).toEqual([["tool-execution-c1", "grep(TODO)"]]);
  });

  it("a text delta replaces the streamed text when the message carries it, and drops the tools placeholder", () => {
    const placeholder = play(blank(), null, [{ type: "tool_execution_start", toolName: "ls", toolCallId: "c1" }]).session;
    expect(placeholder.events.find((e) => e.kind === "assistant")!.message).toBe("Running tools…");
    const appended = play(placeholder, null, [update("text_delta", "Found")]).session;
    expect(appended.events.find((e) => e.kind === "assistant")!.message).toBe("Found");
    const replaced = play(appended, null, [update("text_delta", " it", msg("assistant", "Found them all"))]).session;
    expect(replaced.events.find((e) => e.kind === "assistant")!.message).toBe("Found them all");
    const emptied = play(replaced, null, [{ type: "turn_end", message: msg("assistant") }]).session;
    expect(emptied.events.filter((e) => e.kind === "assistant")).toEqual([]);
  });

  it.each([
    [
      "a subagent notice",
      { customType: "subagent-notify", content: "fallback", details: { agent: "scout", status: "failed", taskInfo: " map the repo ", resultPreview: "Timed out." } },
      ["Subagent notice", "subagent_notice", "### scout failed\n\n- map the repo\n\nTimed out."],
    ],
    [
      "a killed process",
      { customType: "ad-process:update", content: [{ type: "text", text: "stopped by user" }], details: { kind: "lifecycle", status: "killed", processName: "dev", processId: "p1", command: "npm run dev" } },
      ["Process alert", "process_alert", "### Process Killed\n- dev (p1)\n- command: `npm run dev`\n- note: stopped by user"],
    ],
    [
      "a process that exited cleanly",
      { customType: "ad-process:update", content: "", details: { kind: "lifecycle", status: "exited", success: true, exitCode: 0 } },
      ["Process update", "process_notice", "### Process Completed\n- Process"],
    ],
    ["an unknown custom type", { customType: "lint", content: "" }, ["Custom message", "default", "lint"]],
  ])("a custom message shows %s", (_name, message, [label, presentation, text]) => {
    const { session } = play(blank(), null, [{ type: "message_end", id: "m1", message: { role: "custom", ...message } }]);
    expect(session.events.map((e) => [e.id, e.label, e.presentation, e.message])).toEqual([["m1", label, presentation, text]]);
  });

  it("draws a subagent call as one status line per agent, results filling in over progress", () => {
    const details = {
      mode: "parallel",
      progress: [{ index: 0, agent: "scout", status: "running", currentTool: "read" }, { index: 1, agent: "critic", status: "queued" }],
      results: [{ index: 1, agent: "critic", exitCode: 2 }],
    };
    const { session } = play(blank(), null, [{ type: "tool_execution_end", toolName: "subagent", toolCallId: "s1", args: { task: "audit" }, result: { details } }]);
    const card = session.events.find((e) => e.id === "tool-execution-s1")!.message;
    expect(card).toContain("### Subagent completed\n\n- mode: parallel\n\n- request: ```json");
    expect(card).toContain("#### Status\n\n- Agent 1/2: scout · running\n  - tool: read\n\n- Agent 2/2: critic · failed");
  });

  it("tracks a compaction from start to end and asks for the record after it", () => {
    const started = play(blank(), null, [{ type: "session_control_start", control: "compact", trigger: "auto", operationId: "op1" }]);
    expect(started.session.controlOperation).toMatchObject({ kind: "compact", trigger: "auto", status: "running", message: "Auto-compacting session…" });
    expect(started.session.events.map((e) => [e.id, e.label, e.pending])).toEqual([["op1", "Auto-compaction", true]]);
    const failed = play(started.session, null, [{ type: "session_control_end", control: "compact", trigger: "auto", operationId: "op1", success: false, error: "Context too small" }]);
    expect(failed.session.controlOperation).toMatchObject({ status: "failed", message: "Context too small" });
    expect(failed.session.events.map((e) => [e.id, e.pending])).toEqual([["op1", false]]);
    expect(failed.results[0]).toMatchObject({ refreshFromBackend: true, sessionActionError: "Context too small" });
  });

  it("keeps extension statuses and widgets, removing them when emptied", () => {
    const { session } = play(blank(), null, [
      { type: "extension_ui_request", method: "setStatus", statusKey: " build ", statusText: "compiling" },
      { type: "extension_ui_request", method: "setWidget", widgetKey: "processes-session", widgetLines: ["● Processes (1 active)"] },
      { type: "extension_ui_request", method: "setStatus", statusKey: "build", statusText: "  " },
    ]);
    expect(session.runtimeUi).toEqual({ statuses: {}, widgets: { "processes-session": { lines: ["● Processes (1 active)"], placement: "aboveEditor" } } });
  });

  it("hands a model sign-in error on as it is, for the harness banner", () => {
    const normalizedError = { kind: "model_auth_required", message: "Sign in to fake." };
    const { results, session } = play(blank(), sent("run-1", "Hi", t(9)), [{ type: "error", message: "401", normalizedError }]);
    expect(results[0]!.sessionActionError).toEqual(normalizedError);
    expect(session.events.map((e) => e.label ?? e.kind)).toEqual(["user", "Request failed"]);
  });
});
