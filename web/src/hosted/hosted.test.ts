import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectionSnapshot } from "../client/clientShape";
import type { TessellarClientError } from "../client/errors";
import type { ChangeEvent } from "../data/desktop";
import { ConnectionController } from "./connectionController";
import { createHostedWebClient } from "./hostedClient";
import { fakePage, remoteBootstrap, socketFactory } from "./hostedTesting";
import { changeEventOf, reconnectDelayMs, RemoteEventSocket } from "./remoteEventSocket";
import { fileNameFromDisposition, queryText, RemoteTransport, type HostedClientOptions } from "./remoteTransport";

const initial = (): ConnectionSnapshot => ({
  hostState: "online",
  liveState: "connected",
  degraded: false,
  retrying: false,
  retryAttempt: 0,
  lastTransitionAt: "2026-05-10T10:00:00.000Z",
  lastError: null,
});

function scriptedFetch(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fetchImpl = (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return answer(url, init);
  }) as unknown as typeof fetch;
  return { calls, fetchImpl };
}

async function failureOf(promise: Promise<unknown>): Promise<TessellarClientError> {
  try {
    await promise;
  } catch (error) {
    return error as TessellarClientError;
  }
  throw new Error("expected a failure");
}

describe("remote requests", () => {
  it.each([
    [409, JSON.stringify({ error: "Task prefix TSL already exists" }), "conflict", "Task prefix TSL already exists", false],
    [409, "", "conflict", "The Tessellar host turned the request down (409).", false],
    [500, "the engine fell over", "unknown", "the engine fell over", false],
    [404, "request timed out upstream", "timeout", "request timed out upstream", true],
    [403, JSON.stringify({ message: "Device may not do that" }), "forbidden", "Device may not do that", false],
    [503, JSON.stringify({ other: 1 }), "unavailable", "The Tessellar host could not answer (503).", true],
    [400, JSON.stringify("title must be set"), "validation", "title must be set", false],
  ])("a %i answer %j is %s", async (status, body, code, message, retryable) => {
    const { fetchImpl } = scriptedFetch(() => new Response(body, { status }));
    const transport = new RemoteTransport(remoteBootstrap(), { fetchImpl }, new ConnectionController(initial()));
    const error = await failureOf(transport.requestJson("tasks.create", { path: "/api/v1/tasks", method: "POST", body: {} }));
    expect([error.code, error.message, error.retryable, error.status, error.source, error.operation]).toEqual([code, message, retryable, status, "remote_api", "tasks.create"]);
    expect(error.details).toMatchObject({ hostKind: "remote_api", authMode: "same_origin_cookie", details: { method: "POST", url: "http://127.0.0.1:4900/api/v1/tasks" } });
  });

  it("tells the page once when the host refuses the device's own token, and not for other refusals", async () => {
    const answers = [
      new Response(JSON.stringify({ error: "Task t-9 was not found" }), { status: 404 }),
      new Response(JSON.stringify({ error: "Remote authentication is required for tasks.list." }), { status: 401 }),
      new Response(JSON.stringify({ error: "Invalid remote device token" }), { status: 401 }),
      new Response(JSON.stringify({ error: "Invalid remote device token" }), { status: 401 }),
    ];
    const { fetchImpl } = scriptedFetch(() => answers.shift()!);
    const refused = vi.fn();
    const transport = new RemoteTransport(remoteBootstrap(), { fetchImpl, onDeviceRefused: refused }, new ConnectionController(initial()));
    const codes: string[] = [];
    for (let i = 0; i < 4; i += 1) {
      codes.push((await failureOf(transport.requestJson("tasks.list", { path: "/api/v1/tasks" }))).code);
      if (i === 1) expect(refused).not.toHaveBeenCalled();
    }
    expect(codes[0]).toBe("not_found");
    expect(refused).toHaveBeenCalledTimes(1);
    expect(transport.refused).toBe(true);
  });

  it("sends cookies, JSON bodies and query lists, and reads JSON, text and files", async () => {
    const { calls, fetchImpl } = scriptedFetch((url) =>
      url.includes("content")
        ? new Response("bytes", { headers: { "Content-Disposition": "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=\"plain.pdf\"", "Content-Type": "application/pdf" } })
        : new Response(JSON.stringify([{ id: "t-1" }])),
    );
    const transport = new RemoteTransport(remoteBootstrap(), { fetchImpl }, new ConnectionController(initial()));
    expect(await transport.requestJson("tasks.list", { path: "/api/v1/tasks", query: { projectId: "p 1", tags: ["ui", "perf"], none: null, empty: [], includeArchived: false } })).toEqual([{ id: "t-1" }]);
    expect(calls[0].url).toBe("http://127.0.0.1:4900/api/v1/tasks?projectId=p+1&tags=ui%2Cperf&includeArchived=false");
    expect(calls[0].init.credentials).toBe("same-origin");
    await transport.requestVoid("tasks.comment", { path: "/api/v1/tasks/t-1/comments", method: "POST", body: { message: "hi" } });
    expect(calls[1].init).toMatchObject({ method: "POST", body: '{"message":"hi"}', headers: { "Content-Type": "application/json", Accept: "application/json" } });
    const file = await transport.requestBlob("tasks.getAttachmentContent", { path: "/api/v1/task-attachments/a/content" });
    expect([file.fileName, file.mediaType, await file.blob.text()]).toEqual(["résumé.pdf", "application/pdf", "bytes"]);
  });

  it.each([
    ['attachment; filename="my report (final).txt"', "my report (final).txt"],
    ["attachment; filename=notes.md; size=3", "notes.md"],
    ["attachment; FILENAME*=utf-8''%E2%9C%93.txt", "✓.txt"],
    ["attachment; filename*=UTF-8''%E0%A4%A.txt", "%E0%A4%A.txt"],
    ["inline", null],
  ])("the file name of %j is %j", (header, name) => {
    expect(fileNameFromDisposition(header)).toBe(name);
  });

  it("refuses before sending: no pairing, an unavailable capability, two bodies, a foreign bootstrap", async () => {
    const { calls, fetchImpl } = scriptedFetch(() => new Response("{}"));
    const anonymous = new RemoteTransport(remoteBootstrap({ authMode: "none" }), { fetchImpl }, new ConnectionController(initial()));
    const unpaired = await failureOf(anonymous.requestJson("tasks.list", { path: "/api/v1/tasks" }));
    expect([unpaired.code, unpaired.message, unpaired.source]).toEqual(["unauthorized", "Remote authentication is required for tasks.list.", "remote_api"]);
    expect(await anonymous.requestJson("app.getInfo", { path: "/api/v1/app-info", allowAnonymous: true })).toEqual({});

    const boot = remoteBootstrap({ authMode: "none" }, { "tasks.read": "Authentication required." });
    const { client } = createHostedWebClient(boot, { fetchImpl });
    const gated = await failureOf(client.tasks.list({}));
    expect([gated.code, gated.message, gated.source, gated.retryable]).toEqual(["unsupported", "Authentication required.", "adapter", false]);

    const both = await failureOf(anonymous.requestJson("x.y", { path: "/p", allowAnonymous: true, body: {}, rawBody: "raw" }));
    expect([both.code, both.message]).toEqual(["transport", "Remote request for x.y cannot send both JSON and raw request bodies."]);
    expect(calls).toHaveLength(1);
    expect(() => createHostedWebClient(remoteBootstrap({ hostKind: "desktop" }))).toThrow('Hosted-web remote adapter requires hostKind "remote_api", but received "desktop".');
    expect(() => createHostedWebClient(remoteBootstrap({ contractVersion: "2025-01-01" }))).toThrow("Remote TessellarClient contract mismatch. Expected 2026-05-10 but received 2025-01-01.");
  });

  it("marks the host offline when the server cannot be reached and online when it answers again", async () => {
    let up = false;
    const { fetchImpl } = scriptedFetch(() => {
      if (!up) throw new TypeError("Failed to fetch");
      return new Response("[]");
    });
    const connection = new ConnectionController(initial());
    const transport = new RemoteTransport(remoteBootstrap(), { fetchImpl }, connection);
    const error = await failureOf(transport.requestJson("sessions.list", { path: "/api/v1/sessions" }));
    expect([error.code, error.retryable, error.message]).toEqual(["offline", true, "Failed to fetch"]);
    expect(connection.getSnapshot()).toMatchObject({ hostState: "offline", liveState: "disconnected", degraded: true, lastError: error });
    up = true;
    await transport.requestJson("sessions.list", { path: "/api/v1/sessions" });
    expect(connection.getSnapshot()).toMatchObject({ hostState: "online", degraded: true });

    const aborted = new RemoteTransport(remoteBootstrap(), { fetchImpl: (() => Promise.reject(new DOMException("stop", "AbortError"))) as unknown as typeof fetch }, connection);
    const cancelled = await failureOf(aborted.requestJson("sessions.list", { path: "/api/v1/sessions" }));
    expect([cancelled.code, cancelled.retryable, cancelled.message]).toEqual(["cancelled", false, "The request was cancelled."]);
  });

  it("routes operations to their paths, bodies and queries", async () => {
    const { calls, fetchImpl } = scriptedFetch(() => new Response("{}"));
    const { client } = createHostedWebClient(remoteBootstrap(), { fetchImpl });
    await client.tasks.pause("t/1");
    await client.tasks.reassign("t-1", "lane-2", "  take it  ");
    await client.tasks.complete("t-1", "failure", "broke");
    await client.tasks.create("p-1", { title: "A" } as never);
    await client.projects.updateSecret("tessellar", { secretKey: "API KEY", description: null, value: "v" } as never);
    await client.projects.listRepositories("p-1");
    await client.projects.listRepositories();
    await client.tasks.approveCompletion("t-1");
    await client.sessions.getRuntimeDetails("s-1");
    expect(calls.map(({ url, init }) => [init.method, url.replace("http://127.0.0.1:4900", ""), init.body ?? null])).toEqual([
      ["POST", "/api/v1/tasks/t%2F1/pause", null],
      ["POST", "/api/v1/tasks/t-1/reassign", '{"laneId":"lane-2","notes":"take it"}'],
      ["POST", "/api/v1/tasks/t-1/complete/failure", '{"summary":"broke","actuallyFailed":true}'],
      ["POST", "/api/v1/tasks?projectId=p-1", '{"title":"A"}'],
      ["PATCH", "/api/v1/project-settings/secrets/API%20KEY", '{"projectSlug":"tessellar","description":null,"value":"v"}'],
      ["GET", "/api/v1/projects/p-1/repositories", null],
      ["GET", "/api/v1/repositories", null],
      ["POST", "/api/v1/tasks/t-1/approve-completion", null],
      ["GET", "/api/v1/sessions/s-1/runtime", null],
    ]);
    const refused = await failureOf(client.tasks.showBrowser("t-1"));
    expect([refused.code, refused.operation]).toEqual(["unsupported", "tasks.showBrowser"]);
    const logs = await failureOf(client.hostAdmin.logs.list());
    expect([logs.code, logs.operation, logs.message]).toEqual(["unsupported", "hostAdmin.logs.list", "Runtime logs is only available in the desktop shell."]);
    expect(client.hostAdmin.notifications).toBe(client.notifications);
  });

  it("offers lane control as the right to change tasks, and nothing the host does not name", () => {
    const served = remoteBootstrap({}, { "tasks.write": "Authentication required." });
    const tasks = served.capabilities.tasks as unknown as Record<string, unknown>;
    delete tasks.laneControl;
    delete tasks.pullRequests;
    delete (served.capabilities.host as unknown as Record<string, unknown>).remoteAccess;
    const { bootstrap } = createHostedWebClient(served);
    expect(bootstrap.capabilities.tasks.laneControl).toEqual({ availability: "unavailable", reason: "Authentication required." });
    expect(bootstrap.capabilities.tasks.pullRequests).toEqual({ availability: "available" });
    expect(bootstrap.capabilities.host.remoteAccess.availability).toBe("unavailable");
  });

  it("joins query lists with commas and leaves empty ones out", () => {
    expect(queryText({ tags: ["a", "b"], other: [], missing: undefined, n: 3 })).toBe("?tags=a%2Cb&n=3");
    expect(queryText({})).toBe("");
  });
});

describe("the live channel", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // The bootstrap check after a failed reconnect is answered as the host answers a device it still knows.
  const stillPaired = scriptedFetch(() => new Response(JSON.stringify({ authMode: "same_origin_cookie" }))).fetchImpl;
  function live(boot = remoteBootstrap(), options: HostedClientOptions = { fetchImpl: stillPaired }) {
    const connection = new ConnectionController(initial());
    const transport = new RemoteTransport(boot, options, connection);
    const sockets = socketFactory();
    const page = fakePage();
    const socket = new RemoteEventSocket(transport, connection, sockets.factory, page.env);
    const events: ChangeEvent[] = [];
    const snapshots: ConnectionSnapshot[] = [];
    connection.subscribe((snapshot) => snapshots.push(snapshot));
    return { connection, sockets, page, socket, events, snapshots, handler: (event: ChangeEvent) => events.push(event) };
  }

  async function connected(setup: ReturnType<typeof live>) {
    const subscribed = setup.socket.subscribe(setup.handler);
    setup.sockets.last().accept();
    return subscribed;
  }

  it("waits 250 ms doubling to 5 s between reconnects, without limit, and starts again after a connection", async () => {
    const setup = live();
    await connected(setup);
    const waits: number[] = [];
    for (let attempt = 1; attempt <= 8; attempt += 1) {
      const before = setup.sockets.sockets.length;
      setup.sockets.last().drop();
      await vi.advanceTimersByTimeAsync(0);
      expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "reconnecting", retrying: true, retryAttempt: attempt, degraded: true });
      let waited = 0;
      while (setup.sockets.sockets.length === before) {
        await vi.advanceTimersByTimeAsync(50);
        waited += 50;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000, 5000]);
    expect([1, 2, 3, 6, 40].map(reconnectDelayMs)).toEqual([250, 500, 1000, 5000, 5000]);
    setup.sockets.last().accept();
    expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "connected", retrying: false, retryAttempt: 0, degraded: false });
  });

  it("stops reconnecting once the host no longer knows the device, and says so once", async () => {
    const { calls, fetchImpl } = scriptedFetch(() => new Response(JSON.stringify({ authMode: "none" })));
    const refused = vi.fn();
    const setup = live(remoteBootstrap(), { fetchImpl, onDeviceRefused: refused });
    await connected(setup);
    setup.sockets.last().drop();
    await vi.advanceTimersByTimeAsync(250);
    // The upgrade is refused: the socket fails before it is accepted.
    setup.sockets.last().drop();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.url, c.init.credentials])).toEqual([["http://127.0.0.1:4900/api/v1/frontend/bootstrap", "same-origin"]]);
    expect(refused).toHaveBeenCalledTimes(1);
    const sockets = setup.sockets.sockets.length;
    await vi.advanceTimersByTimeAsync(20000);
    expect(setup.sockets.sockets.length).toBe(sockets);
    expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "disconnected", retrying: false });
  });

  it("after a reconnect follows the same sessions again and tells the pages to catch up", async () => {
    const setup = live();
    await connected(setup);
    const following = setup.socket.confirmSessionSubscription("s-1", true);
    await vi.advanceTimersByTimeAsync(0);
    setup.sockets.last().frame({ type: "subscription.confirmed", subscriptionType: "session", sessionId: "s-1", subscribed: true });
    await following;
    setup.sockets.last().drop();
    await vi.advanceTimersByTimeAsync(250);
    const second = setup.sockets.last();
    second.accept();
    expect(second.sentOfType("session.subscribe")).toEqual([{ type: "session.subscribe", sessionId: "s-1" }]);
    expect(setup.events.map((event) => [event.kind, (event as { reason?: string }).reason])).toEqual([
      ["task.change", "reconnected"],
      ["session.change", "reconnected"],
      ["inbox.change", "reconnected"],
    ]);
  });

  it("sends the presence on connecting, once per change of visibility or focus, and every 20 seconds", async () => {
    const setup = live();
    await connected(setup);
    const socket = setup.sockets.last();
    const presence = () => socket.sentOfType("client.presence").map((frame) => frame.foregrounded);
    expect(presence()).toEqual([true]);
    setup.page.fire("focus");
    expect(presence()).toEqual([true]);
    setup.page.state.visible = false;
    setup.page.fire("visibilitychange");
    setup.page.fire("blur");
    expect(presence()).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(20000);
    expect(presence()).toEqual([true, false, false]);
    setup.page.fire("pageshow");
    setup.page.state.visible = true;
    setup.page.fire("visibilitychange");
    setup.page.fire("pagehide");
    expect(presence()).toEqual([true, false, false, false, true, false]);
    await vi.advanceTimersByTimeAsync(40000);
    expect(presence()).toHaveLength(8);
  });

  it('matches confirmations to waiters in order and times them out after 5 s', async () => {
    const setup = live();
    await connected(setup);
    const socket = setup.sockets.last();
    const first = setup.socket.confirmSessionSubscription("s-1", true);
    const second = setup.socket.confirmSessionSubscription("s-1", true);
    await vi.advanceTimersByTimeAsync(0);
    const confirm = { type: "subscription.confirmed", subscriptionType: "session", sessionId: "s-1", subscribed: true };
    socket.frame({ ...confirm, subscribed: "yes" });
    socket.frame(confirm);
    await first;
    const lost = failureOf(second);
    await vi.advanceTimersByTimeAsync(5000);
    const error = await lost;
    expect([error.code, error.message, error.retryable]).toEqual(["timeout", "Timed out while waiting for remote subscribe confirmation for session s-1.", true]);
    socket.frame(confirm);
    expect(setup.socket.activeSessionSubscriptions).toEqual(new Set(["s-1"]));
  });

  it('fails only the refused subscription of a session that does not exist; the channel and the others stay',
     async () => {
       const setup = live();
       await connected(setup);
       const socket = setup.sockets.last();
       const refused = failureOf(setup.socket.confirmSessionSubscription('s-gone', true));
       const kept = setup.socket.confirmSessionSubscription('s-1', true);
       await vi.advanceTimersByTimeAsync(0);
       socket.frame(
           {type: 'error', error: 'Session s-gone was not found.', subscriptionType: 'session', sessionId: 's-gone'});
       const error = await refused;
       expect([error.operation, error.message]).toEqual(['sessions.subscribe', 'Session s-gone was not found.']);
       expect(setup.connection.getSnapshot()).toMatchObject({liveState: 'connected'});
       socket.frame({type: 'subscription.confirmed', subscriptionType: 'session', sessionId: 's-1', subscribed: true});
       await kept;
       expect(setup.socket.activeSessionSubscriptions).toEqual(new Set(['s-1']));
     });

  it("delivers a session's stream only once the page's subscription was confirmed", async () => {
    const setup = live();
    await connected(setup);
    const socket = setup.sockets.last();
    const stream = (sessionId: string) => ({ type: "event", event: { id: "e", sequence: 1, topic: "session.stream", payload: { sessionId, runId: "r", event: { type: "text" }, receivedAt: "now" } } });
    socket.frame(stream("s-2"));
    const follow = setup.socket.confirmSessionSubscription("s-2", true);
    await vi.advanceTimersByTimeAsync(0);
    socket.frame({ type: "subscription.confirmed", subscriptionType: "session", sessionId: "s-2", subscribed: true });
    await follow;
    socket.frame(stream("s-2"));
    socket.frame(stream("s-3"));
    expect(setup.events).toEqual([{ kind: "session.stream", sessionId: "s-2", runId: "r", event: { type: "text" }, receivedAt: "now" }]);
  });

  it.each([
    ["task.updated", { taskIds: ["t"], reason: "r" }, { kind: "task.change", taskIds: ["t"], reason: "r" }],
    ["task.change", { taskIds: ["t"], reason: "r" }, { kind: "task.change", taskIds: ["t"], reason: "r" }],
    ["session.updated", { sessionIds: ["s"], reason: "r" }, { kind: "session.change", sessionIds: ["s"], reason: "r" }],
    ["inbox.change", { deliveryIds: ["d"], reason: "r" }, { kind: "inbox.change", deliveryIds: ["d"], reason: "r" }],
    ["notification.intent", { id: "n", title: "T" }, { kind: "notification.intent", id: "n", title: "T" }],
    ["session.stream", { sessionId: "followed" }, { kind: "session.stream", sessionId: "followed" }],
    ["session.stream", { sessionId: "other" }, null],
    ["device.revoked", { deviceId: "x" }, null],
  ])("topic %s becomes %j", (topic, payload, expected) => {
    expect(changeEventOf({ topic, payload }, new Set(["followed"]))).toEqual(expected);
  });

  // Error frames go through the shared table, with transport for a text no row names.
  it.each([
    ["Unsupported websocket message", "unsupported"],
    ["sessionId is required for session.subscribe", "transport"],
    ["Remote authentication is required for events.subscribe.", "unauthorized"],
    ["network is unreachable", "offline"],
  ])("an error frame %j is %s and leaves the channel disconnected", async (text, code) => {
    const setup = live();
    await connected(setup);
    setup.sockets.last().frame({ type: "error", error: text });
    expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "disconnected", retrying: false, lastError: { code, message: text, source: "remote_api" } });
  });

  it("closes an idle socket and stays connected; a foreign contract closes without reconnecting", async () => {
    const setup = live();
    const remove = await connected(setup);
    await remove();
    await vi.advanceTimersByTimeAsync(1000);
    expect(setup.sockets.last().closed).toBe(true);
    expect(setup.sockets.sockets).toHaveLength(1);
    expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "connected", degraded: false, retrying: false });

    const other = live();
    const subscribed = other.socket.subscribe(other.handler);
    other.sockets.last().accept("2024-01-01");
    await subscribed;
    await vi.advanceTimersByTimeAsync(10000);
    expect(other.sockets.sockets).toHaveLength(1);
    expect(other.connection.getSnapshot()).toMatchObject({ liveState: "disconnected", retrying: false });
    expect(other.connection.getSnapshot().lastError?.message).toBe("Remote WebSocket contract mismatch. Expected 2026-05-10 but received 2024-01-01.");
  });

  it("gives up the connection wait after 5 s, and the browser's signals go offline and come back", async () => {
    const setup = live();
    const waiting = setup.socket.subscribe(setup.handler);
    await vi.advanceTimersByTimeAsync(5000);
    await waiting;
    expect(setup.connection.getSnapshot()).toMatchObject({ liveState: "reconnecting", retryAttempt: 1 });
    expect(setup.connection.getSnapshot().lastError?.message).toBe("Timed out while waiting for the remote WebSocket connection.");
    await vi.advanceTimersByTimeAsync(250);
    setup.sockets.last().accept();
    setup.page.fire("offline");
    expect(setup.connection.getSnapshot()).toMatchObject({ hostState: "offline", liveState: "disconnected", degraded: true });
    expect(setup.connection.getSnapshot().lastError?.message).toBe("Browser network connectivity is offline.");
    await vi.advanceTimersByTimeAsync(10000);
    const count = setup.sockets.sockets.length;
    setup.page.fire("online");
    await vi.advanceTimersByTimeAsync(0);
    expect(setup.sockets.sockets).toHaveLength(count + 1);
    setup.sockets.last().accept();
    expect(setup.connection.getSnapshot()).toMatchObject({ hostState: "online", liveState: "connected", degraded: false });
  });

  it("names the token as a subprotocol entry, never in the address", async () => {
    const connection = new ConnectionController(initial());
    const transport = new RemoteTransport(remoteBootstrap({ authMode: "bearer_token" }), { getBearerToken: () => " tok-1 " }, connection);
    const sockets = socketFactory();
    const socket = new RemoteEventSocket(transport, connection, sockets.factory, fakePage().env);
    void socket.subscribe(() => {});
    expect(sockets.last().url).toBe("ws://127.0.0.1:4900/api/v1/ws");
    expect(sockets.last().protocols).toEqual(["tessellar-remote", "tessellar-token.tok-1"]);
  });
});

describe("connection status", () => {
  it("stores and sends only changed snapshots", () => {
    let clock = 0;
    const controller = new ConnectionController(initial(), () => new Date(Date.UTC(2026, 4, 10, 10, 0, 0, clock)));
    const seen: ConnectionSnapshot[] = [];
    controller.subscribe((snapshot) => seen.push(snapshot));
    controller.markHostOnline();
    clock = 1;
    controller.markReconnecting(3);
    controller.markReconnecting(3);
    clock = 2;
    controller.markConnected();
    expect(seen.map((s) => [s.liveState, s.retrying, s.retryAttempt, s.degraded])).toEqual([
      ["connected", false, 0, false],
      ["reconnecting", true, 3, true],
      ["connected", false, 0, false],
    ]);
  });
});
