import { describe, expect, it } from "vitest";
import { aboutTask, collapsedPreview, messageAbout, sessionHeading, contentKind, contextBadge, formatCost, formatCount, headerBadges, messageDestination, processSummary, sessionTask, shownMessage, subagentSummary, type SessionStats } from "./panelModel";
import type { SessionEvent, SessionView } from "./sessionStream";

const session = (fields: Partial<SessionView> = {}): SessionView => ({
  id: "s1", title: "S", status: "active", createdAt: "", updatedAt: "", events: [], runtimeUi: { statuses: {}, widgets: {} }, ...fields,
});
const entry = (fields: Partial<SessionEvent>): SessionEvent => ({ id: "e", kind: "system", message: "", timestamp: "", thinkingText: null, runId: null, ...fields });
const stats = (fields: Partial<SessionStats>): SessionStats => ({ sessionId: "s1", totalMessages: 4, ...fields });

describe("session panel numbers", () => {
  it.each([
    [950, "950"], [1234, "1.2k"], [12345, "12k"], [2_500_000, "2.5M"], [12_000_000, "12M"], [null, "—"],
  ])("a count of %s shows as %s", (value, shown) => expect(formatCount(value)).toBe(shown));

  it.each([[0.004, "<$0.01"], [0, "$0.00"], [null, "$0.00"], [1.235, "$1.24"]])("a cost of %s shows as %s", (cost, shown) => expect(formatCost(cost)).toBe(shown));

  it.each([
    ["86 % is a warning", stats({ contextUsage: { percent: 86, contextWindow: 1000, tokens: 860 } }), "86% context", "warning"],
    ["60 % is an accent", stats({ contextUsage: { percent: null, contextWindow: 1000, tokens: 600 } }), "60% context", "accent"],
    ["no messages and no usage", stats({ totalMessages: 0 }), "No context yet", "neutral"],
    ["usage that cannot be read", stats({ contextResolution: { status: "unavailable" } }), "Context unknown", "warning"],
  ])("context: %s", (_name, value, text, tone) => expect(contextBadge(value, false)).toEqual({ text, tone }));
});

describe("session header badges", () => {
  it.each([
    ["active and idle", "active", undefined, ["Active"]],
    ["streaming and idle", "streaming", "idle", ["Streaming"]],
    ["streaming and streaming", "streaming", "streaming", ["Streaming"]],
    ["active and thinking", "active", "thinking", ["Active", "Thinking"]],
    ["idle and idle", "idle", "idle", ["Idle"]],
    ["paused and idle", "paused", "idle", ["Paused", "Idle"]],
    ["failed and in error, one state in one word", "failed", "error", ["Failed"]],
    ["active while a tool failed", "active", "error", ["Active", "Tool failed"]],
  ])("%s", (_name, status, activityState, shown) =>
    expect(headerBadges(status, session({ status, activityState: activityState as SessionView["activityState"] })).map((b) => b.text)).toEqual(shown));

  it("calls a closed session that still takes messages stopped, and a historical one closed", () => {
    expect(headerBadges("closed", session({ status: "closed", messageability: "messageable" }))[0].text).toBe("Stopped");
    expect(headerBadges("closed", session({ status: "closed", messageability: "closed" }))[0].text).toBe("Closed");
  });

  it("pairs a task's number with that task's own title", () => {
    const moved = session({ taskNumber: "WS-2", taskTitle: "Add a loyalty discount", activeTaskNumber: "WS-6", activeTaskTitle: "Lab Builder" });
    expect(sessionTask(moved)).toEqual({ number: "WS-6", title: "Lab Builder" });
    expect(sessionTask(session({ taskNumber: "WS-2", taskTitle: "Add a loyalty discount" }))).toEqual({ number: "WS-2", title: "Add a loyalty discount" });
    expect(sessionTask(session())).toEqual({ number: null, title: null });
  });

  it("shows an agent's session by the task it works now alone, never by its newest one", () => {
    const agent = { workerType: "agent", workerName: "Lab Builder", taskNumber: "WS-5", taskTitle: "Newest" };
    expect(sessionTask(session(agent))).toEqual({ number: null, title: null });
    expect(sessionTask(session({ ...agent, activeTaskId: "t4", activeTaskNumber: "WS-4", activeTaskTitle: "Now" }))).toEqual({ number: "WS-4", title: "Now" });
  });

  it.each([
    ["an agent working a task", { workerType: "agent", workerName: "Lab Builder", activeTaskId: "t5", activeTaskNumber: "WS-5", activeTaskTitle: "Pave" }, "Lab Builder works WS-5 · Pave now: a message goes into that task's lane."],
    ["an agent between tasks", { workerType: "agent", workerName: "Lab Builder", taskNumber: "WS-4" }, "Lab Builder works no task now: a message goes to the agent alone, into no task's lane."],
    ["a role's session", { workerType: "role", workerName: "Reviewer", activeTaskId: "t5" }, null],
  ] as const)("says where a message goes: %s", (_name, fields, said) => expect(messageDestination(session(fields))).toBe(said));
  it("says a message to an agent in a turn waits for it", () =>
    expect(messageDestination(session({ workerType: "agent", workerName: "Lab Builder", activeTaskId: "t5", activeTaskNumber: "WS-5" }), true)).toBe(
      "Lab Builder is in a turn of WS-5: a message goes to the agent when that turn ends, in that task's lane while it is open.",
    ));
});

describe("transcript entries", () => {
  it("shows placeholders for empty entries and folds a system entry to its last three lines", () => {
    expect(shownMessage(entry({ kind: "assistant" }))).toBe("…");
    expect(shownMessage(entry({ kind: "user" }))).toBe("Queued…");
    expect(shownMessage(entry({ kind: "assistant", thinking: true }))).toBe("");
    expect(collapsedPreview(entry({ message: "one\ntwo\nthree\nfour\n```\n\n" }))).toBe("…\ntwo\nthree\nfour");
    expect(collapsedPreview(entry({ message: "#### Input", presentation: "tool_call", label: "bash(ls)" }))).toBe("bash(ls)");
    const failed = 'The model request failed unexpectedly. The turn had already started, so Tessellar stopped instead of replaying it automatically. Last error: 500: {"message":"fake overload"}.';
    expect(collapsedPreview(entry({ message: failed }))).toBe("The model request failed unexpectedly. The turn had already started, so Tessellar stopped instead of replaying it automatically.");
  });

  it.each([
    ["", { kind: "plain" }],
    ["```ts\nconst a = 1\n```", { kind: "markdown" }],
    ["- one\n- two", { kind: "markdown" }],
    ["<div>hi</div>", { kind: "code", language: "xml" }],
    ["git status\nclean", { kind: "code", language: "bash" }],
    ["select * from tasks", { kind: "code", language: "sql" }],
    ["name: web\nport: 80", { kind: "code", language: "yaml" }],
    ["interface A { b: string }", { kind: "code", language: "typescript" }],
    ['{"a": [1, 2]}', { kind: "code", language: "json" }],
    ["first\nsecond", { kind: "code", language: null }],
    ["Session run stopped by operator.", { kind: "plain" }],
  ])("%j is drawn as %j", (text, kind) => expect(contentKind(text)).toEqual(kind));
});

describe("background summaries", () => {
  it("reads a process tree line into an item with its kill action", () => {
    const widget = { lines: ["\u001b[1m● Processes (1 active)\u001b[0m", "└─ dev (p1) · terminate_timeout · pid 42 · npm run dev", "   cwd: /repo", ""], placement: "aboveEditor" };
    const summary = processSummary(session({ subscribed: true, runtimeUi: { statuses: {}, widgets: { "processes-session": widget } } }), []);
    expect(summary.badge).toEqual({ text: "Processes active", tone: "accent" });
    expect(summary.summary).toBe("1 active process");
    expect(summary.items).toEqual([{ label: "dev", status: "Terminate timeout", tone: "warning", details: ["ID p1 · PID 42 · npm run dev", "cwd: /repo"], id: "p1", action: "Force kill" }]);
    expect(processSummary(session({ runtimeUi: { statuses: {}, widgets: { "processes-session": widget } } }), []).items[0].action).toBeNull();
  });

  it("reads subagent widget lines, dropping group rows and generic names", () => {
    const widget = { lines: ["Subagents (3)", "├─ Agent 1/3: scout · running", "├─ ● worker · queued", "├─ parallel · 2 running", "└─ +1 more · pending"], placement: "aboveEditor" };
    const summary = subagentSummary(session({ runtimeUi: { statuses: {}, widgets: { "subagent-async": widget } } }), []);
    expect(summary.badge).toEqual({ text: "Background subagents active", tone: "accent" });
    expect(summary.summary).toBe("3 active subagents");
    expect(summary.items.map((i) => [i.label, i.status, i.tone])).toEqual([["Agent 1/3 · scout", "Running", "accent"], ["Subagent 2", "Queued", "warning"]]);
  });

  it("falls back to the latest subagent entry, and waits while the tool runs", () => {
    const notice = entry({ presentation: "subagent_attention", message: "### scout\n\n- scout · awaiting approval" });
    const summary = subagentSummary(session(), [notice]);
    expect([summary.badge?.text, summary.summary, summary.items.map((i) => i.label)]).toEqual(["Subagent needs attention", "Subagent needs attention", ["scout"]]);
    const running = subagentSummary(session({ activeToolName: "subagent" }), []);
    expect([running.summary, running.items.map((i) => i.status)]).toEqual(["Subagent running", ["Waiting for subagent status…"]]);
  });
});

describe("an agent's session opened from a task", () => {
  const agent = { workerType: "agent", workerName: "Lab Builder", title: "WS-1 · Old lane" };
  const from = { id: "t2", number: "WS-2", title: "Pave" };
  it.each([
    ["working another task", { ...agent, activeTaskId: "t1", activeTaskNumber: "WS-1", activeTaskTitle: "Old lane" }, { title: "Lab Builder", works: "Works WS-1 · Old lane" }],
    ["between tasks", agent, { title: "Lab Builder", works: "Works no task now" }],
    ["a role's session keeps its title", { workerType: "role", workerName: "Reviewer", title: "WS-1 · Review" }, { title: "WS-1 · Review", works: null }],
  ] as const)("heads the session by its agent and the task it works: %s", (_name, fields, heading) => expect(sessionHeading(session(fields))).toEqual(heading));
  it("keeps the name a page gives the agent's session", () => expect(sessionHeading(session(agent), "Lab Builder chat")).toEqual({ title: "Lab Builder chat", works: "Works no task now" }));

  it("names the task a message came from unless the agent works that task, and never a command to Pi", () => {
    const elsewhere = session({ ...agent, activeTaskId: "t1" });
    const about = aboutTask(elsewhere, from);
    expect(about).toEqual(from);
    expect(messageAbout("How far along is it?", about)).toBe("About task WS-2 (Pave):\n\nHow far along is it?");
    expect(messageAbout("/compact", about)).toBe("/compact");
    expect(aboutTask(session({ ...agent, activeTaskId: "t2" }), from)).toBeNull();
    expect(aboutTask(session({ workerType: "role", activeTaskId: "t1" }), from)).toBeNull();
    expect(messageAbout("Hi", null)).toBe("Hi");
  });
});
