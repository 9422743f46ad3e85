import { afterEach, describe, expect, it, vi } from "vitest";
import type { TessellarClient } from "../client/client";
import type { ChangeEvent } from "../data/desktop";
import { createQueryClient, sessionListQuery } from "../client/queries";
import { SessionStore } from "./sessionStore";
import { TessellarClientError } from "../client/errors";
import type { SessionView } from "./sessionStream";

const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 9, 0, s)).toISOString();
const record = (id: string, fields: Partial<SessionView> = {}): SessionView => ({
  id, title: id, status: "active", createdAt: at(0), updatedAt: at(0), subscribed: true,
  events: [{ id: `${id}-ready`, kind: "system", message: "Ready.", timestamp: at(0), thinkingText: null, runId: null }], ...fields,
});

// The back end as the store sees it: calls are recorded, answers come from the test.
function storeWith(
  answers: {
    list?: SessionView[] | (() => SessionView[] | Promise<SessionView[]>);
    get?: (id: string) => Promise<SessionView>;
    stats?: (id: string) => Promise<unknown>;
    send?: () => Promise<unknown>;
    setup?: string | (() => string);
  } = {},
) {
  const calls: [string, ...unknown[]][] = [];
  let emit: (event: ChangeEvent) => void = () => {};
  const client = {
    connection: { followsPerPage: false },
    app: { reportError: async (target: string, _error: unknown, fallback: string) => (calls.push(["report", target]), fallback) },
    events: { subscribe: async (handler: (event: ChangeEvent) => void) => ((emit = handler), async () => {}) },
    hostAdmin: { harness: { getSetupState: async () => ({ status: (typeof answers.setup === "function" ? answers.setup() : answers.setup) ?? "ready" }) } },
    sessions: {
      list: async () => (calls.push(["list"]), (typeof answers.list === "function" ? answers.list() : answers.list) ?? []),
      remove: async (id: string) => void calls.push(["remove", id]),
      get: async (id: string) => (calls.push(["get", id]), answers.get ? answers.get(id) : record(id)),
      getStats: async (id: string) => (answers.stats ? answers.stats(id) : { sessionId: id, totalMessages: 1 }),
      sendMessage: (...args: unknown[]) => (calls.push(["send", ...args]), answers.send ? answers.send() : Promise.resolve({})),
    },
  } as unknown as TessellarClient;
  const queries = createQueryClient();
  const store = new SessionStore(client, queries);
  store.subscribe(() => {});
  return { store, client, queries, calls, emit: (event: ChangeEvent) => emit(event) };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => vi.useRealTimers());

describe("session store sending", () => {
  it.each([
    ["a terminal is attached", record("s1", { terminalAttached: true }), "ready"],
    ["the session is closed history", record("s1", { status: "closed" }), "ready"],
    ["Pi is not set up", record("s1"), "needs_setup"],
  ])("sends nothing while %s", async (_name, session, setup) => {
    const { store, calls } = storeWith({ list: [session], setup });
    await settle();
    await store.loadList();
    expect(await store.send("s1", "hello")).toBe(false);
    expect(calls.filter((c) => c[0] === "send")).toEqual([]);
    // Refused visibly, never silently.
    expect(store.getState().errors.s1?.message).toBeTruthy();
  });

  it("reads a stale setup again before refusing, and sends once it is ready", async () => {
    let setup = "needs_setup";
    const { store, calls } = storeWith({ list: [record("s1")], setup: () => setup });
    await settle();
    await store.loadList();
    expect(store.getState().piSetup?.status).toBe("needs_setup");
    setup = "ready";
    expect(await store.send("s1", "hello")).toBe(true);
    expect(calls.filter((c) => c[0] === "send").map((c) => c[2])).toEqual(["hello"]);
    expect(store.getState().piSetup?.status).toBe("ready");
  });

  it("recovers a vanished chat session before sending, or says it could not", async () => {
    const { store, calls } = storeWith({ list: [] });
    await store.loadList();
    store.setDraft("gone", "draft");
    expect(await store.send("gone", "hello", "default", async () => record("fresh"))).toBe(true);
    expect(calls.filter((c) => c[0] === "send").map((c) => [c[1], c[2]])).toEqual([["fresh", "hello"]]);
    expect(await store.send("gone2", "again", "default", () => Promise.reject("agent archived"))).toBe(false);
    expect(store.getState().errors.gone2.message).toBe("agent archived");
    expect(await store.send("gone3", "again")).toBe(false);
    expect(store.getState().errors.gone3.message).toBe("This session is no longer available. Reopen the latest chat and try sending again.");
  });

  it("follows a setup change announced by the host", async () => {
    vi.stubGlobal("window", new EventTarget());
    let setup = "needs_setup";
    const { store } = storeWith({ setup: () => setup });
    await settle();
    setup = "ready";
    window.dispatchEvent(new CustomEvent("tessellar:pi-setup-change", { detail: {} }));
    await settle();
    expect(store.getState().piSetup?.status).toBe("ready");
    vi.unstubAllGlobals();
  });

  it("a failed send leaves the session failed without the unsent entry and gives the draft back", async () => {
    const { store } = storeWith({ list: [record("s1")], send: () => Promise.reject("Pi went away") });
    await store.loadList();
    store.setDraft("s1", "  ship it ");
    await store.send("s1", "  ship it ", "queue");
    const session = store.get("s1")!;
    expect([session.status, session.events.map((e) => e.id)]).toEqual(["failed", ["s1-ready"]]);
    expect(store.getState().drafts.s1).toBe("  ship it ");
    expect(store.getState().errors.s1.message).toBe("Pi went away");
    expect(store.isPending("s1")).toBe(false);
  });

  it("shows a sent message at once and lets the stream and the record confirm it once", async () => {
    const { store, calls, emit } = storeWith({ list: [record("s1")] });
    await store.loadList();
    await store.send("s1", "hello", "interrupt");
    const [, , message, runId, mode] = calls.find((c) => c[0] === "send")!;
    expect([message, mode]).toEqual(["hello", "interrupt"]);
    expect([store.get("s1")!.status, store.isPending("s1")]).toEqual(["streaming", true]);
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId: runId as string, event, receivedAt: new Date().toISOString() });
    stream({ type: "message_start", message: { role: "user", content: [{ type: "text", text: "hello" }] } });
    stream({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "Hi" }, message: { role: "assistant", content: [] } });
    expect(store.get("s1")!.events.map((e) => [e.kind, e.message])).toEqual([["system", "Ready."], ["user", "hello"], ["assistant", "Hi"]]);
    // The record from the back end holds the message without its run id: matched by text and time.
    store.applyRecord(record("s1", { events: [...record("s1").events, { id: "db-u", kind: "user", message: "hello", timestamp: new Date().toISOString(), thinkingText: null, runId: null }] }));
    expect(store.isPending("s1")).toBe(false);
    expect(store.get("s1")!.events.filter((e) => e.kind === "user").map((e) => e.id)).toEqual(["db-u"]);
  });

  // Pi ends every turn with turn_end, one that calls tools too; only agent_end ends the run.
  it("a run that calls a tool stays pending through the turn after it, with each turn's reply in its place, until the run ends", async () => {
    const asked = { id: "db-u", kind: "user" as const, message: "look", timestamp: new Date().toISOString(), thinkingText: null, runId: null };
    const ended = record("s1", { events: [...record("s1").events, asked, { id: "db-a", kind: "assistant", message: "Let me look.\n\nDone.", timestamp: new Date().toISOString(), thinkingText: null, runId: null }] });
    const { store, calls, emit } = storeWith({ list: [record("s1")], get: async () => ended });
    await store.loadList();
    await store.send("s1", "look");
    const runId = calls.find((c) => c[0] === "send")![3] as string;
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId, event, receivedAt: new Date().toISOString() });
    const assistant = (text: string, more: Record<string, unknown>[] = [], stopReason?: string) => ({ role: "assistant", content: [...(text ? [{ type: "text", text }] : []), ...more], ...(stopReason ? { stopReason } : {}) });
    const call = { type: "toolCall", id: "call-1", name: "bash", arguments: { command: "ls" } };
    const result = { role: "toolResult", toolCallId: "call-1", toolName: "bash", content: [{ type: "text", text: "README.md" }] };
    const state = () => [store.isPending("s1"), store.get("s1")!.status, store.get("s1")!.activityState];
    const shown = () => store.get("s1")!.events.slice(1).map((e) => [e.kind, e.kind === "system" ? e.id : e.message, Boolean(e.pending)]);
    const update = (type: string, message: unknown, extra: Record<string, unknown> = {}) => stream({ type: "message_update", assistantMessageEvent: { type, delta: "", contentIndex: 1, ...extra }, message });

    stream({ type: "agent_start" });
    stream({ type: "turn_start" });
    stream({ type: "message_start", message: { role: "user", content: [{ type: "text", text: "look" }] } });
    stream({ type: "message_end", message: { role: "user", content: [{ type: "text", text: "look" }] } });
    stream({ type: "message_start", message: assistant("") });
    update("text_delta", assistant("Let me look."), { contentIndex: 0, delta: "Let me look." });
    update("toolcall_start", assistant("Let me look.", [call]));
    update("toolcall_end", assistant("Let me look.", [call]), { toolCall: call });
    stream({ type: "message_end", message: assistant("Let me look.", [call], "toolUse") });
    stream({ type: "tool_execution_start", toolCallId: "call-1", toolName: "bash", args: { command: "ls" } });
    stream({ type: "tool_execution_update", toolCallId: "call-1", toolName: "bash", args: { command: "ls" }, partialResult: { content: [{ type: "text", text: "READ" }] } });
    stream({ type: "tool_execution_end", toolCallId: "call-1", toolName: "bash", result: { content: result.content }, isError: false });
    stream({ type: "message_start", message: result });
    stream({ type: "message_end", message: result });
    stream({ type: "turn_end", message: assistant("Let me look.", [call], "toolUse"), toolResults: [result] });
    expect(state()).toEqual([true, "streaming", "streaming"]);
    expect(shown()).toEqual([["user", "look", false], ["assistant", "Let me look.", false], ["system", "tool-execution-call-1", false]]);

    stream({ type: "turn_start" });
    stream({ type: "message_start", message: assistant("") });
    update("text_start", assistant(""), { contentIndex: 0 });
    update("text_delta", assistant("Do"), { contentIndex: 0, delta: "Do" });
    expect(state()).toEqual([true, "streaming", "streaming"]);
    expect(shown()).toEqual([["user", "look", false], ["assistant", "Let me look.", false], ["system", "tool-execution-call-1", false], ["assistant", "Do", true]]);
    stream({ type: "message_end", message: assistant("Done.", [], "stop") });
    stream({ type: "turn_end", message: assistant("Done.", [], "stop"), toolResults: [] });
    expect(state()).toEqual([false, "active", "idle"]);
    expect(shown().at(-1)).toEqual(["assistant", "Done.", false]);
    stream({ type: "agent_end", messages: [] });
    await settle();
    expect([store.isPending("s1"), shown()]).toEqual([false, [["user", "look", false], ["assistant", "Let me look.\n\nDone.", false]]]);
  });

  // A record read while a tool runs (a page shown again, a session opened mid-run) holds the call, and its result once
  // written, as entries of its own: the stream's card of the call takes their place, until the run's end brings the
  // record's own.
  it.each([
    ["a window that drew the card before the record", true],
    ["a window that opened the session mid-run", false],
  ])("one card per tool call in %s", async (_name, drawnFirst) => {
    const user = { id: "u1", kind: "user" as const, message: "look", timestamp: at(1), thinkingText: null, runId: "run-1" as string | null };
    const call = (n: number, runId: string | null = "run-1") => ({ id: `a${n}-tool-use-1`, kind: "system" as const, message: `Tool call: bash\n{\n  "command": "ls ${n}"\n}`, timestamp: at(2 * n), thinkingText: null, runId, toolCallId: `call-${n}` });
    const result = (n: number, runId: string | null = "run-1") => ({ id: `r${n}`, kind: "system" as const, message: `bash tool result:\nout ${n}`, timestamp: at(2 * n + 1), thinkingText: null, runId, toolCallId: `call-${n}` });
    const ready = record("s1").events;
    // What the run's end reads: the run over, its entries no longer marked.
    const ended = record("s1", { events: [...ready, { ...user, runId: null }, call(1, null), result(1, null), call(2, null), result(2, null)] });
    const { store, emit } = storeWith({ list: [record("s1")], get: async () => ended });
    await store.loadList();
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId: "run-1", event, receivedAt: new Date().toISOString() });
    const cards = () => store.get("s1")!.events.filter((e) => e.presentation === "tool_call").map((e) => [e.id, e.label]);
    const output = (id: string) => store.get("s1")!.events.find((e) => e.id === id)!.message;

    if (drawnFirst) stream({ type: "tool_execution_start", toolCallId: "call-1", toolName: "bash", args: { command: "ls 1" } });
    store.applyRecord(record("s1", { status: "streaming", updatedAt: at(3), events: [...ready, user, call(1)] }));
    expect(cards()).toEqual([[drawnFirst ? "tool-execution-call-1" : "a1-tool-use-1", "bash(ls 1)"]]);
    // Pi's end of the call carries no arguments: the card keeps those the record's entry showed.
    stream({ type: "tool_execution_end", toolCallId: "call-1", toolName: "bash", result: { content: [{ type: "text", text: "out 1" }] }, isError: false });
    expect(cards()).toEqual([["tool-execution-call-1", "bash(ls 1)"]]);
    expect(output("tool-execution-call-1")).toMatch(/Input[\s\S]*ls 1[\s\S]*Output[\s\S]*out 1/);
    stream({ type: "turn_end", message: { role: "assistant", content: [], stopReason: "toolUse" }, toolResults: [{ role: "toolResult" }] });
    stream({ type: "tool_execution_start", toolCallId: "call-2", toolName: "bash", args: { command: "ls 2" } });
    // Read in the next turn: the first call's result is written, the second call is not over.
    store.applyRecord(record("s1", { status: "streaming", updatedAt: at(5), events: [...ready, user, call(1), result(1), call(2)] }));
    expect(cards()).toEqual([["tool-execution-call-1", "bash(ls 1)"], ["tool-execution-call-2", "bash(ls 2)"]]);
    expect(store.get("s1")!.events.filter((e) => e.kind !== "assistant").map((e) => e.id)).toEqual(["s1-ready", "u1", "tool-execution-call-1", "tool-execution-call-2"]);
    stream({ type: "tool_execution_end", toolCallId: "call-2", toolName: "bash", result: { content: [{ type: "text", text: "out 2" }] }, isError: false });
    expect(cards()).toEqual([["tool-execution-call-1", "bash(ls 1)"], ["tool-execution-call-2", "bash(ls 2)"]]);
    stream({ type: "agent_end", messages: [] });
    await settle();
    expect(cards()).toEqual([["a1-tool-use-1", "bash(ls 1)"], ["a2-tool-use-1", "bash(ls 2)"]]);
    expect(output("a2-tool-use-1")).toMatch(/Output[\s\S]*out 2/);
  });

  it("a record read before a message was sent, answering after its turn ended, leaves the message on screen", async () => {
    let answer: (value: SessionView) => void = () => {};
    const { store, calls, emit } = storeWith({ list: [record("s1")], get: () => new Promise((resolve) => (answer = resolve)) });
    await store.loadList();
    const older = store.loadRecord("s1");
    await settle();
    await store.send("s1", "go ahead");
    const runId = calls.find((c) => c[0] === "send")![3] as string;
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId, event, receivedAt: new Date().toISOString() });
    stream({ type: "message_start", message: { role: "user", content: [{ type: "text", text: "go ahead" }] } });
    stream({ type: "turn_end", message: { role: "assistant", content: [{ type: "text", text: "Writing." }] } });
    answer(record("s1"));
    await older;
    expect(store.get("s1")!.events.map((e) => [e.kind, e.message])).toEqual([["system", "Ready."], ["user", "go ahead"], ["assistant", "Writing."]]);
  });

  it("a message sent while the previous reply streams stays on screen when that reply's end is read before the message reaches the host", async () => {
    const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
    const first = { id: "db-u1", kind: "user" as const, message: "slow", timestamp: ago(2000), thinkingText: null, runId: "r1" };
    // The record read at the first run's end: its exchange, not yet the message queued behind it.
    const ended = record("s1", { status: "idle", events: [...record("s1").events, { ...first, runId: null }, { id: "db-a1", kind: "assistant", message: "slow0 slow9", timestamp: ago(1900), thinkingText: null, runId: null }] });
    const { store, calls, emit } = storeWith({ list: [record("s1", { events: [...record("s1").events, first] })], get: async () => ended });
    await store.loadList();
    // The first reply streams to this page, which followed the session again: it is no run of this page's.
    const stream = (runId: string, event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId, event, receivedAt: new Date().toISOString() });
    stream("r1", { type: "message_start", message: { role: "assistant", content: [] } });
    stream("r1", { type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "slow0" }, message: { role: "assistant", content: [{ type: "text", text: "slow0" }] } });
    await store.send("s1", "slow");
    const runId = calls.find((c) => c[0] === "send")![3] as string;
    stream("r1", { type: "turn_end", message: { role: "assistant", content: [{ type: "text", text: "slow0 slow9" }] } });
    stream("r1", { type: "agent_end" });
    await settle();
    const shown = () => store.get("s1")!.events.map((e) => [e.kind, e.message, e.runId ?? null]);
    expect(shown()).toEqual([["system", "Ready.", null], ["user", "slow", null], ["assistant", "slow0 slow9", null], ["user", "slow", runId]]);
    expect(store.isPending("s1")).toBe(true);
    // Its own reply streams under it.
    stream(runId, { type: "message_start", message: { role: "user", content: [{ type: "text", text: "slow" }] } });
    stream(runId, { type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "slow0" }, message: { role: "assistant", content: [{ type: "text", text: "slow0" }] } });
    expect(shown().slice(2)).toEqual([["assistant", "slow0 slow9", null], ["user", "slow", runId], ["assistant", "slow0", runId]]);
  });

  it("a record read before a tool started leaves the tool running; the stop's record ends it", async () => {
    const { store, emit } = storeWith({ list: [record("s1")] });
    await store.loadList();
    emit({ kind: "session.stream", sessionId: "s1", runId: "r1", event: { type: "tool_execution_start", toolCallId: "t1", toolName: "bash", args: {} }, receivedAt: at(5) });
    const running = () => [store.get("s1")!.status, store.get("s1")!.activityState, store.get("s1")!.activeToolName];
    const before = running();
    expect(before.slice(1)).toEqual(["tool_running", "bash"]);
    store.applyRecord(record("s1", { status: "idle", updatedAt: at(4) }));
    expect(running()).toEqual(before);
    store.applyRecord(record("s1", { status: "paused", updatedAt: at(6) }));
    expect(running()).toEqual(["paused", "idle", null]);
  });

  it("a refreshed record without events keeps the transcript on screen", async () => {
    const { store } = storeWith({ list: [record("s1")] });
    await store.loadList();
    store.applyRecord(record("s1", { events: [], title: "Renamed" }));
    expect([store.get("s1")!.title, store.get("s1")!.events.length]).toEqual(["Renamed", 1]);
  });
});

describe("session store change events", () => {
  it("ignores changes of sessions it just created and reloads the list once for others", async () => {
    const { store, calls, emit } = storeWith({ list: [record("s1")] });
    await store.loadList();
    vi.useFakeTimers();
    store.markCreated("s2");
    emit({ kind: "session.change", sessionIds: ["s2"], reason: "sessions.create" });
    await vi.advanceTimersByTimeAsync(300);
    expect(calls.filter((c) => c[0] === "list").length).toBe(1);
    emit({ kind: "session.change", sessionIds: ["s1"], reason: "sessions.stop" });
    emit({ kind: "session.change", sessionIds: ["s1", "s3"], reason: "sessions.update" });
    await vi.advanceTimersByTimeAsync(300);
    expect(calls.filter((c) => c[0] === "list").length).toBe(2);
  });
});

describe("session store reads", () => {
  it("tries a record read again on a transient failure instead of showing it", async () => {
    vi.useFakeTimers();
    let failures = 1;
    const { store, calls } = storeWith({ get: async (id) => (failures-- > 0 ? Promise.reject("database is temporarily unavailable") : record(id, { title: "Read" })) });
    const loading = store.loadRecord("s1");
    await vi.advanceTimersByTimeAsync(1000);
    await loading;
    expect([calls.filter((c) => c[0] === "get").length, store.get("s1")?.title, store.getState().errors.s1]).toEqual([2, "Read", undefined]);
  });

  it("a change notice during a record read is answered by a read begun after it", async () => {
    const answers: ((title: string) => void)[] = [];
    const { store, calls, emit } = storeWith({
      list: [record("s1")],
      get: (id) => new Promise((done) => answers.push((title) => done(record(id, { title })))),
    });
    await store.loadList();
    const off = store.watch("s1");
    const mounted = store.loadRecord("s1");
    emit({ kind: "session.change", sessionIds: ["s1"], reason: "sessions.update" });
    emit({ kind: "session.change", sessionIds: ["s1"], reason: "sessions.update" });
    await settle();
    answers[0]("Before");
    await mounted;
    await settle();
    answers[1]("After");
    await settle();
    expect([calls.filter((c) => c[0] === "get").length, store.get("s1")?.title]).toEqual([2, "After"]);
    off();
  });
});

describe("session store mending", () => {
  it("keeps the transcript through failed reads, and clears their failure once a read again answers", async () => {
    vi.useFakeTimers();
    let down = false;
    const offline = () => Promise.reject(new TessellarClientError({ message: "gone", code: "offline", source: "remote_api", operation: "sessions.get" }));
    const { store } = storeWith({ list: [record("s1")], get: async (id) => (down ? offline() : record(id)), stats: async (id) => (down ? offline() : { sessionId: id, totalMessages: 1 }) });
    (store as unknown as { client: { sessions: Record<string, unknown> } }).client.sessions.getModelState = async (id: string) => (down ? offline() : { sessionId: id, currentModel: null });
    await store.loadList();
    await store.loadRecord("s1");
    down = true;
    const reading = store.loadRecord("s1");
    await vi.advanceTimersByTimeAsync(10000);
    await reading;
    expect([store.get("s1")?.events.length, store.getState().errors.s1?.code, store.failedToRead("s1")]).toEqual([1, "offline", true]);
    // Still down: the failure stays.
    const still = store.mend("s1");
    await vi.advanceTimersByTimeAsync(10000);
    await still;
    expect(store.getState().errors.s1?.code).toBe("offline");
    down = false;
    await store.mend("s1");
    expect([store.getState().errors.s1, store.failedToRead("s1"), store.getState().models.s1?.sessionId]).toEqual([undefined, false, "s1"]);
  });

  it("leaves a failed send's error to the user", async () => {
    const { store } = storeWith({ list: [record("s1")], send: () => Promise.reject(new TessellarClientError({ message: "down", code: "offline", source: "remote_api", operation: "sessions.sendMessage" })) });
    await store.loadList();
    await store.send("s1", "hello");
    expect([store.getState().errors.s1?.code, store.failedToRead("s1")]).toEqual(["offline", false]);
    await store.mend("s1");
    expect(store.getState().errors.s1?.code).toBe("offline");
  });
});

describe("session store reads of a chat's own session", () => {
  const notFound = (id: string) => Promise.reject(new TessellarClientError({ message: `Session ${id} was not found.`, code: "not_found", source: "desktop", operation: "sessions.get" }));
  const reports = (calls: [string, ...unknown[]][]) => calls.filter((c) => c[0] === "report").map((c) => c[1]);

  it.each([
    ["its stats read answers not found", "listed", "stats", "ui.sessions.stats.load"],
    ["its record read answers not found", "listed", "get", "ui.sessions.record.load"],
    ["it is no longer listed and its stats read fails", "unlisted", "failing stats", "ui.sessions.stats.load"],
  ])("reports and does not show a failure when %s", async (_name, listing, failing, target) => {
    const stats = failing === "stats" ? notFound : failing === "failing stats" ? () => Promise.reject("database is locked") : undefined;
    const { store, calls } = storeWith({ list: listing === "listed" ? [record("s1")] : [], get: failing === "get" ? notFound : undefined, stats });
    await store.loadList();
    const release = store.holdQuietWhenGone("s1");
    await (failing === "get" ? store.loadRecord("s1") : store.loadStats("s1", false));
    await settle();
    expect([reports(calls), store.getState().errors.s1]).toEqual([[target], undefined]);
    release();
  });

  it("shows the same failures unreported on a view that does not reopen its session, and once the chat has let go", async () => {
    const { store, calls } = storeWith({ list: [record("s1")], stats: notFound });
    await store.loadList();
    store.holdQuietWhenGone("s1")();
    await store.loadStats("s1", false);
    await settle();
    expect([reports(calls), store.getState().errors.s1?.message]).toEqual([[], "Session s1 was not found."]);
  });
});

describe("session store subscriptions", () => {
  // A paired browser follows each session itself; every subscribe and unsubscribe waits for the test to answer it.
  function following(fail = false, answerWith: (kind: string, id: string) => SessionView = (_kind, id) => record(id), get?: (id: string) => Promise<SessionView>) {
    const made = storeWith({ list: [record("s1", { subscribed: false })], get });
    const answers: (() => void)[] = [];
    const answer = (kind: string) => (id: string) =>
      new Promise((done, refuse) => {
        made.calls.push([kind, id]);
        answers.push(() => (fail && kind === "subscribe" ? refuse(new Error("refused")) : done(answerWith(kind, id))));
      });
    Object.assign(made.client.connection, { followsPerPage: true });
    Object.assign(made.client.sessions, { subscribe: answer("subscribe"), unsubscribe: answer("unsubscribe") });
    const follows = () => made.calls.filter((c) => c[0] === "subscribe" || c[0] === "unsubscribe").map((c) => c[0]);
    const answerNext = async () => {
      answers.shift()?.();
      await settle();
      await settle();
    };
    return { ...made, follows, answerNext };
  }

  it("a view that leaves while the next one arrives leaves the session followed", async () => {
    const { store, follows, answerNext } = following();
    await store.loadList();
    // The task detail shows the session, then Open session swaps it for the Sessions page.
    const detail = store.watch("s1");
    await answerNext();
    detail();
    const page = store.watch("s1");
    await answerNext();
    await answerNext();
    expect(follows()).toEqual(["subscribe", "unsubscribe", "subscribe"]);
    // And the page leaving while its subscribe is in flight is followed by an unsubscribe.
    page();
    await answerNext();
    store.watch("s1")();
    await answerNext();
    await answerNext();
    expect(follows()).toEqual(["subscribe", "unsubscribe", "subscribe", "unsubscribe", "subscribe", "unsubscribe"]);
  });

  it("a session whose record comes already followed and without events reads its transcript once on its first open", async () => {
    const { store, calls } = storeWith();
    await settle();
    // The quick chat's record: followed by the desktop, no transcript, and no record read of its own.
    store.applyRecord(record("s1", { subscribed: true, events: [] }));
    const off = store.watch("s1");
    await settle();
    await settle();
    expect([calls.filter((c) => c[0] === "get").length, store.get("s1")?.events.map((e) => e.id)]).toEqual([1, ["s1-ready"]]);
    // Shown again, it reads nothing more: its transcript came in.
    off();
    store.watch("s1");
    await settle();
    expect(calls.filter((c) => c[0] === "get").length).toBe(1);
  });

  it("a session shown when the project is named keeps its transcript through the new project's listing", async () => {
    const { store, calls } = storeWith({ list: [record("s1", { events: [] }), record("s2", { events: [] })] });
    await settle();
    store.applyRecord(record("s1", { subscribed: true, events: [] }));
    store.applyRecord(record("s3"));
    store.watch("s1");
    await settle();
    await settle();
    store.setProject("p1");
    await store.loadList();
    expect([store.get("s1")?.events.map((e) => e.id), store.get("s3"), calls.filter((c) => c[0] === "get").length]).toEqual([["s1-ready"], null, 1]);
  });

  // The phone lets the session go on every menu visit and follows it again: the unsubscribe's record holds no run,
  // the subscribe's marks the one in flight (its message and what follows carry the run's id).
  it("a page that follows a session again mid-reply holds the run in flight until its end", async () => {
    const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
    const asked = { id: "db-u1", kind: "user" as const, message: "slow", timestamp: ago(1000), thinkingText: null, runId: null };
    const before = record("s1").events;
    let runId = "";
    const { store, calls, emit, answerNext } = following(false, (kind, id) =>
      record(id, { events: runId ? [...before, { ...asked, runId: kind === "subscribe" ? runId : null }] : before }),
      async (id) => record(id, { status: "idle", events: [...before, asked, { id: "db-a1", kind: "assistant", message: "slow0 slow1 slow2", timestamp: ago(0), thinkingText: null, runId: null }] }),
    );
    await store.loadList();
    const off = store.watch("s1");
    await answerNext();
    await store.send("s1", "slow");
    runId = calls.find((c) => c[0] === "send")![3] as string;
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId, event, receivedAt: new Date().toISOString() });
    const delta = (text: string) => stream({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "" }, message: { role: "assistant", content: [{ type: "text", text }] } });
    stream({ type: "message_start", message: { role: "user", content: [{ type: "text", text: "slow" }] } });
    stream({ type: "message_start", message: { role: "assistant", content: [] } });
    delta("slow0");
    expect(store.isPending("s1")).toBe(true);
    // The menu visit: the page lets the session go and follows it again, reading its record each time.
    off();
    await answerNext();
    const back = store.watch("s1");
    await answerNext();
    const shown = () => store.get("s1")!.events.map((e) => [e.kind, e.message, e.runId]);
    expect([store.isPending("s1"), shown().slice(1)]).toEqual([true, [["user", "slow", runId], ["assistant", "slow0", runId]]]);
    // The stream's further chunks extend the reply under its message, and its end lets the run go.
    delta("slow0 slow1");
    expect([store.isPending("s1"), shown().slice(1)]).toEqual([true, [["user", "slow", runId], ["assistant", "slow0 slow1", runId]]]);
    stream({ type: "turn_end", message: { role: "assistant", content: [{ type: "text", text: "slow0 slow1 slow2" }] } });
    stream({ type: "agent_end" });
    await settle();
    expect([store.isPending("s1"), shown().slice(1).map((e) => e.slice(0, 2))]).toEqual([false, [["user", "slow"], ["assistant", "slow0 slow1 slow2"]]]);
    back();
  });

  // Pi streams a reply as deltas: a page that follows the session mid-reply is given the reply so far, from its
  // message's start, before the live chunks; what it shows is the whole reply once, whatever it showed before.
  it.each([
    ["a page that showed the reply's start before a menu visit", true],
    ["a page that opens the session mid-reply", false],
  ])("%s shows the whole reply once", async (_name, sentHere) => {
    const asked = { id: "db-u1", kind: "user" as const, message: "slow", timestamp: new Date(Date.now() - 1000).toISOString(), thinkingText: null, runId: null };
    let runId = sentHere ? "" : "elsewhere";
    const { store, calls, emit, answerNext } = following(false, (kind, id) => record(id, { events: [...record(id).events, ...(runId ? [{ ...asked, runId: kind === "subscribe" ? runId : null }] : [])] }));
    await store.loadList();
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId, event, receivedAt: new Date().toISOString() });
    const start = () => {
      stream({ type: "message_start", message: { role: "assistant", content: [], stopReason: "pending" } });
      stream({ type: "message_update", assistantMessageEvent: { type: "text_start", contentIndex: 0 } });
    };
    const delta = (text: string) => stream({ type: "message_update", assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta: text } });
    const reply = () => store.get("s1")!.events.filter((e) => e.kind === "assistant").map((e) => e.message);
    if (sentHere) {
      const off = store.watch("s1");
      await answerNext();
      await store.send("s1", "slow");
      runId = calls.find((c) => c[0] === "send")![3] as string;
      start();
      delta("slow0 ");
      off();
      await answerNext();
      // Missed while away.
      delta("slow1 ");
    }
    const back = store.watch("s1");
    await answerNext();
    start();
    delta("slow0 slow1 ");
    delta("slow2 ");
    expect([store.isPending("s1"), reply()]).toEqual([true, ["slow0 slow1 slow2 "]]);
    back();
  });

  it("a run sent elsewhere that a record marks in flight is held through Pi's retry, and not again by a record read at its end", async () => {
    const asked = { id: "db-u1", kind: "user" as const, message: "from the desk", timestamp: at(1), thinkingText: null, runId: "r1" };
    // The host marks the run in flight until Pi settles, a little after the agent_end the page hears.
    const marked = record("s1", { events: [...record("s1").events, asked] });
    const { store, emit, answerNext } = following(false, () => marked, async () => marked);
    await store.loadList();
    const off = store.watch("s1");
    await answerNext();
    expect(store.isPending("s1")).toBe(true);
    const stream = (event: Record<string, unknown>) => emit({ kind: "session.stream", sessionId: "s1", runId: "r1", event, receivedAt: new Date().toISOString() });
    stream({ type: "message_start", message: { role: "assistant", content: [] } });
    stream({ type: "message_update", assistantMessageEvent: { type: "error", message: "overloaded" }, message: { role: "assistant", content: [] } });
    stream({ type: "agent_end", willRetry: true });
    await settle();
    expect(store.isPending("s1")).toBe(true);
    stream({ type: "message_start", message: { role: "assistant", content: [] } });
    stream({ type: "turn_end", message: { role: "assistant", content: [{ type: "text", text: "Done." }] } });
    stream({ type: "agent_end", willRetry: false });
    await settle();
    expect([store.isPending("s1"), store.get("s1")!.events.at(-1)!.message]).toEqual([false, "from the desk"]);
    off();
  });

  it("a refused subscription is shown and not asked again until a view comes back", async () => {
    const { store, follows, answerNext } = following(true);
    await store.loadList();
    const off = store.watch("s1");
    await answerNext();
    expect([follows(), store.getState().errors.s1?.message]).toEqual([["subscribe"], "refused"]);
    off();
    store.watch("s1");
    await answerNext();
    expect(follows()).toEqual(["subscribe", "subscribe"]);
  });
});

describe("session store dismissal", () => {
  it("a record fetched before the dismissal does not bring the session back, a later listing does", async () => {
    let listed = [record("s1"), record("s2")];
    const { store } = storeWith({ list: () => listed });
    await store.loadList();
    listed = [record("s2")];
    expect(await store.dismiss("s1")).toBe(true);
    await settle();
    // The stale answer of a read begun before the dismissal.
    store.applyRecord(record("s1"));
    const visible = () => store.getState().list.filter((s) => s.listVisibility !== "hidden").map((s) => s.id);
    expect(visible()).toEqual(["s2"]);
    listed = [record("s1"), record("s2")];
    await store.loadList();
    expect(visible().sort()).toEqual(["s1", "s2"]);
  });

  it("a listing begun before the dismissal does not answer a load asked after it", async () => {
    let next: () => SessionView[] | Promise<SessionView[]> = () => [record("s1"), record("s2")];
    let answer: (sessions: SessionView[]) => void = () => {};
    const { store, client, queries } = storeWith({ list: () => next() });
    await store.loadList();
    // Another view's listing, still under way when the session is dismissed.
    next = () => new Promise((done) => (answer = done));
    const early = queries.fetchQuery(sessionListQuery(client, null));
    await settle();
    next = () => [record("s2")];
    expect(await store.dismiss("s1")).toBe(true);
    const load = store.loadList();
    answer([record("s1"), record("s2")]);
    await Promise.all([early, load]);
    expect(store.getState().list.filter((s) => s.listVisibility !== "hidden").map((s) => s.id)).toEqual(["s2"]);
  });

});
