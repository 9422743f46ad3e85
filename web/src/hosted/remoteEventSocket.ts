// The live channel of a paired browser: one WebSocket, opened while something needs it, that reconnects with
// back-off, tells the server whether the page is in front, confirms session subscriptions and turns the server's
// events into the change events every host delivers.
import type { ChangeEvent } from "../data/desktop";
import { classifyMessage, type TessellarClientError } from "../client/errors";
import type { ConnectionController } from "./connectionController";
import { remoteError } from "./remoteErrors";
import type { RemoteTransport } from "./remoteTransport";

// A socket text that no row of the shared table names is a transport failure, not an unknown one.
const socketCode = (text: string, operation: string) => classifyMessage(text, operation).code ?? "transport";

export const connectTimeoutMs = 5000;
export const confirmTimeoutMs = 5000;
export const presenceIntervalMs = 20000;

// Attempt n waits 250 ms doubled n - 1 times, at most 5 s.
export function reconnectDelayMs(attempt: number): number {
  return Math.min(250 * 2 ** (attempt - 1), 5000);
}

interface Envelope {
  topic?: unknown;
  payload?: unknown;
}

const topicKinds: Readonly<Record<string, ChangeEvent["kind"]>> = {
  "task.updated": "task.change",
  "task.change": "task.change",
  "session.updated": "session.change",
  "session.change": "session.change",
  "inbox.updated": "inbox.change",
  "inbox.change": "inbox.change",
  "session.stream": "session.stream",
  "notification.intent": "notification.intent",
};

// The change event of an envelope, or null when the page does not take it.
export function changeEventOf(envelope: Envelope, followed: ReadonlySet<string>): ChangeEvent | null {
  const kind = typeof envelope.topic === "string" ? topicKinds[envelope.topic] : undefined;
  if (!kind) return null;
  const payload = envelope.payload && typeof envelope.payload === "object" ? (envelope.payload as Record<string, unknown>) : {};
  if (kind === "session.stream" && !(typeof payload.sessionId === "string" && followed.has(payload.sessionId))) return null;
  return { ...payload, kind } as ChangeEvent;
}

interface Waiter {
  resolve: () => void;
  reject: (error: TessellarClientError) => void;
  timer: ReturnType<typeof setTimeout>;
}

interface PendingConnection {
  promise: Promise<void>;
  resolve: () => void;
  reject: (error: TessellarClientError) => void;
  timer: ReturnType<typeof setTimeout>;
}

export interface SocketEnvironment {
  window?: Pick<Window, "addEventListener" | "removeEventListener"> | null;
  document?: Pick<Document, "visibilityState" | "hasFocus" | "addEventListener" | "removeEventListener"> | null;
}

type Handler = (event: ChangeEvent) => void;
const catchUpKinds = ["task.change", "session.change", "inbox.change"] as const;

export class RemoteEventSocket {
  private readonly handlers = new Set<Handler>();
  readonly activeSessionSubscriptions = new Set<string>();
  private readonly pendingSessionConfirmations = new Map<string, Waiter[]>();
  private socket: WebSocket | null = null;
  private pendingConnection: PendingConnection | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectImmediate = false;
  private presenceHeartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private sawConnectedFrame = false;
  private intentionallyClosed = false;
  private lastSentForegrounded: boolean | null = null;
  // A `connected` frame after a drop: the events sent meanwhile are lost, so the pages are told to reload.
  private hadConnection = false;
  private readonly removeListeners: () => void;

  constructor(
    private readonly transport: RemoteTransport,
    private readonly connection: ConnectionController,
    private readonly factory: (url: string, protocols?: string | string[]) => WebSocket = (url, protocols) => new WebSocket(url, protocols),
    private readonly env: SocketEnvironment = {
      window: typeof window !== "undefined" ? window : null,
      document: typeof document !== "undefined" ? document : null,
    },
  ) {
    this.removeListeners = this.listen();
    // A host that answers again after it was gone (the server restarted): live updates need not wait for the
    // browser's own online signal.
    let host = connection.getSnapshot().hostState;
    connection.subscribe((snapshot) => {
      const back = host === "offline" && snapshot.hostState === "online";
      host = snapshot.hostState;
      if (back) this.reconnectNow();
    });
  }

  // Reconnects at once when the socket is needed and missing; the banner's retry and a returning host use it.
  reconnectNow(): void {
    if (!this.mustStayAlive() || this.socket || this.pendingConnection || this.reconnectImmediate) return;
    this.cancelReconnect();
    this.scheduleReconnect(this.connection.getSnapshot().lastError ?? this.error("events.subscribe", "Remote WebSocket connection closed."), true);
  }

  async subscribe(handler: Handler): Promise<() => Promise<void>> {
    this.transport.assertCapability("events.subscribe", this.transport.bootstrap().capabilities.sessions.stream);
    this.handlers.add(handler);
    try {
      await this.ensureConnected("events.subscribe");
    } catch (error) {
      // The handler stays: live updates come back by themselves once a reconnect succeeds.
      const failure = error as TessellarClientError;
      if (failure.retryable && !this.reconnectTimer && this.connection.getSnapshot().hostState === "online" && this.mustStayAlive()) {
        this.scheduleReconnect(failure, false);
      }
    }
    return async () => {
      if (this.handlers.delete(handler)) this.closeIfIdle();
    };
  }

  async confirmSessionSubscription(sessionId: string, subscribed: boolean): Promise<void> {
    const operation = subscribed ? "sessions.subscribe" : "sessions.unsubscribe";
    this.transport.assertCapability(operation, this.transport.bootstrap().capabilities.sessions.stream);
    await this.ensureConnected(operation);
    const socket = this.socket;
    if (!socket || !this.sawConnectedFrame) throw this.error(operation, "Remote WebSocket is not connected.");
    const key = `${sessionId}:${subscribed ? "subscribed" : "unsubscribed"}`;
    await new Promise<void>((resolve, reject) => {
      const queue = this.pendingSessionConfirmations.get(key) ?? [];
      const waiter: Waiter = {
        resolve,
        reject,
        timer: setTimeout(() => {
          this.dropWaiter(key, waiter);
          reject(this.error(operation, `Timed out while waiting for remote ${subscribed ? "subscribe" : "unsubscribe"} confirmation for session ${sessionId}.`, "timeout"));
        }, confirmTimeoutMs),
      };
      queue.push(waiter);
      this.pendingSessionConfirmations.set(key, queue);
      this.sendFrame({ type: subscribed ? "session.subscribe" : "session.unsubscribe", sessionId });
    });
    if (subscribed) this.activeSessionSubscriptions.add(sessionId);
    else {
      this.activeSessionSubscriptions.delete(sessionId);
      this.closeIfIdle();
    }
  }

  destroy(): void {
    this.stopHeartbeat();
    this.removeListeners();
  }

  // ---- connecting -------------------------------------------------------------------------------------------

  private async ensureConnected(operation: string): Promise<void> {
    if (this.socket && this.sawConnectedFrame) return;
    if (this.pendingConnection) return this.waitFor(this.pendingConnection.promise, operation);
    const url = this.transport.getWebSocketUrl(operation);
    let socket: WebSocket;
    try {
      socket = this.factory(url, this.transport.webSocketProtocols(operation));
    } catch (thrown) {
      const error = this.error(operation, thrown instanceof Error ? thrown.message : "");
      this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
      throw error;
    }
    this.intentionallyClosed = false;
    this.sawConnectedFrame = false;
    this.socket = socket;
    let resolve!: () => void;
    let reject!: (error: TessellarClientError) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const pending: PendingConnection = {
      promise,
      resolve,
      reject,
      timer: setTimeout(() => {
        if (this.pendingConnection !== pending) return;
        this.pendingConnection = null;
        const error = this.error(operation, "Timed out while waiting for the remote WebSocket connection.", "timeout");
        this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
        if (this.socket === socket) {
          this.intentionallyClosed = true;
          this.forgetSocket();
          try {
            socket.close();
          } catch {
            // already closing
          }
        }
        reject(error);
      }, connectTimeoutMs),
    };
    // Nobody may be waiting on the attempt when it fails.
    promise.catch(() => {});
    this.pendingConnection = pending;
    socket.onopen = () => {
      if (this.socket === socket) this.connection.markHostOnline();
    };
    socket.onerror = () => {
      if (this.socket !== socket || !this.pendingConnection) return;
      const error = this.error(operation, "Remote WebSocket connection failed.");
      this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
      this.failPending(error);
    };
    socket.onmessage = (message) => {
      if (this.socket === socket) this.onMessage(message.data, operation);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.onClose(operation);
    };
    return promise;
  }

  private waitFor(promise: Promise<void>, operation: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(
        () => reject(this.error(operation, "Timed out while waiting for the remote WebSocket connection.", "timeout")),
        connectTimeoutMs,
      );
      promise.then(
        () => (clearTimeout(timer), resolve()),
        (error) => (clearTimeout(timer), reject(error)),
      );
    });
  }

  private failPending(error: TessellarClientError): void {
    const pending = this.pendingConnection;
    if (!pending) return;
    this.pendingConnection = null;
    clearTimeout(pending.timer);
    pending.reject(error);
  }

  private failConfirmations(error: TessellarClientError): void {
    const queues = [...this.pendingSessionConfirmations.values()];
    this.pendingSessionConfirmations.clear();
    for (const queue of queues) {
      for (const waiter of queue) {
        clearTimeout(waiter.timer);
        waiter.reject(error);
      }
    }
  }

  private dropWaiter(key: string, waiter: Waiter): void {
    const queue = this.pendingSessionConfirmations.get(key);
    if (!queue) return;
    const index = queue.indexOf(waiter);
    if (index >= 0) queue.splice(index, 1);
    if (!queue.length) this.pendingSessionConfirmations.delete(key);
  }

  // ---- frames -----------------------------------------------------------------------------------------------

  private onMessage(data: unknown, operation: string): void {
    if (typeof data !== "string") {
      const error = this.error(operation, "Remote WebSocket delivered a non-text frame.");
      this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
      this.failConfirmations(error);
      return;
    }
    let frame: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      frame = parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : {};
    } catch (thrown) {
      const error = this.error(operation, thrown instanceof Error ? thrown.message : "");
      this.failPending(error);
      this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
      this.failConfirmations(error);
      return;
    }
    switch (frame.type) {
      case "connected":
        return this.onConnected(frame, operation);
      case "subscription.confirmed": {
        if (frame.subscriptionType !== "session" || typeof frame.sessionId !== "string" || typeof frame.subscribed !== "boolean") return;
        const key = `${frame.sessionId}:${frame.subscribed ? "subscribed" : "unsubscribed"}`;
        const queue = this.pendingSessionConfirmations.get(key);
        const waiter = queue?.shift();
        if (queue && !queue.length) this.pendingSessionConfirmations.delete(key);
        if (waiter) {
          clearTimeout(waiter.timer);
          waiter.resolve();
        }
        return;
      }
      case "event": {
        if (!frame.event || typeof frame.event !== "object") return;
        const event = changeEventOf(frame.event as Envelope, this.activeSessionSubscriptions);
        if (event) this.emit(event);
        return;
      }
      case "events.missed":
        return this.catchUp("events.missed");
      case "error": {
        const text = typeof frame.error === "string" && frame.error ? frame.error : "Remote WebSocket reported an error.";
        // A subscription refused by name (a session that does not exist) fails that subscription alone.
        if (frame.subscriptionType === 'session' && typeof frame.sessionId === 'string')
          return this.refuseSubscription(frame.sessionId, text);
        const error = this.error(operation, text, socketCode(text, operation));
        this.failPending(error);
        this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
        this.failConfirmations(error);
        return;
      }
      default:
        return;
    }
  }

  private refuseSubscription(sessionId: string, text: string): void {
    const key = `${sessionId}:subscribed`;
    const queue = this.pendingSessionConfirmations.get(key);
    const waiter = queue?.shift();
    if (queue && !queue.length) this.pendingSessionConfirmations.delete(key);
    // One followed before a reconnect that is gone since is followed no more.
    this.activeSessionSubscriptions.delete(sessionId);
    if (!waiter) return;
    clearTimeout(waiter.timer);
    waiter.reject(this.error('sessions.subscribe', text, socketCode(text, 'sessions.subscribe')));
  }

  private onConnected(frame: Record<string, unknown>, operation: string): void {
    const expected = this.transport.bootstrap().contractVersion;
    if (typeof frame.contractVersion === "string" && frame.contractVersion !== expected) {
      const error = this.error(operation, `Remote WebSocket contract mismatch. Expected ${expected} but received ${frame.contractVersion}.`, "unsupported");
      this.failPending(error);
      this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
      this.failConfirmations(error);
      const socket = this.socket;
      this.intentionallyClosed = true;
      try {
        socket?.close();
      } catch {
        // already closing
      }
      return;
    }
    this.sawConnectedFrame = true;
    this.connection.markHostOnline();
    this.connection.markConnected();
    const pending = this.pendingConnection;
    if (pending) {
      this.pendingConnection = null;
      clearTimeout(pending.timer);
      pending.resolve();
    }
    this.sendPresence(true);
    this.startHeartbeat();
    for (const sessionId of this.activeSessionSubscriptions) this.sendFrame({ type: "session.subscribe", sessionId });
    if (this.hadConnection) this.catchUp("reconnected");
    this.hadConnection = true;
  }

  private catchUp(reason: string): void {
    for (const kind of catchUpKinds) {
      const ids = kind === "task.change" ? { taskIds: [] } : kind === "session.change" ? { sessionIds: [] } : { deliveryIds: [] };
      this.emit({ kind, reason, ...ids } as ChangeEvent);
    }
  }

  private emit(event: ChangeEvent): void {
    for (const handler of [...this.handlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error("[tessellar-client.remote-api.events] A change handler failed.", error);
      }
    }
  }

  private onClose(operation: string): void {
    const byClient = this.intentionallyClosed;
    this.stopHeartbeat();
    this.forgetSocket();
    const error = this.error(operation, "Remote WebSocket connection closed.");
    this.failPending(error);
    this.failConfirmations(error);
    const alive = this.mustStayAlive();
    if (byClient) {
      if (!alive) this.connection.markConnected();
      return;
    }
    if (alive && this.connection.getSnapshot().hostState === "online") this.scheduleReconnect(error, false);
    else this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
  }

  private forgetSocket(): void {
    this.socket = null;
    this.sawConnectedFrame = false;
    this.lastSentForegrounded = null;
  }

  private mustStayAlive(): boolean {
    return this.handlers.size > 0 || this.activeSessionSubscriptions.size > 0;
  }

  // ---- reconnecting -----------------------------------------------------------------------------------------

  private scheduleReconnect(error: TessellarClientError, atOnce: boolean): void {
    if (this.reconnectTimer) return;
    // A revoked device is not tried again: the page learns of it from the transport.
    if (this.transport.refused) return this.connection.markLiveState("disconnected", { retrying: false, lastError: error });
    const attempt = this.connection.getSnapshot().retryAttempt + 1;
    this.connection.markReconnecting(attempt, error);
    this.reconnectImmediate = atOnce;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.reconnectImmediate = false;
      this.ensureConnected("events.subscribe").catch(async (thrown: unknown) => {
        await this.transport.checkDeviceAccepted();
        if (this.transport.refused) this.cancelReconnect();
        const message = thrown instanceof Error ? thrown.message : "";
        const next = this.error("events.subscribe", message, socketCode(message, "events.subscribe"));
        // A contract mismatch stays one: only failures that may pass are tried again.
        const passing = !(thrown instanceof Error && "retryable" in thrown && thrown.retryable === false);
        if (passing && this.connection.getSnapshot().hostState === "online" && this.mustStayAlive()) this.scheduleReconnect(next, false);
        else this.connection.markLiveState("disconnected", { retrying: false, lastError: next });
      });
    }, atOnce ? 0 : reconnectDelayMs(attempt));
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectImmediate = false;
  }

  private closeIfIdle(): void {
    if (this.mustStayAlive()) return;
    this.cancelReconnect();
    const socket = this.socket;
    if (!socket) return this.connection.markConnected();
    this.intentionallyClosed = true;
    this.stopHeartbeat();
    this.forgetSocket();
    this.failPending(this.error("events.subscribe", "Remote WebSocket connection closed."));
    try {
      socket.close();
    } catch {
      // already closing
    }
    this.connection.markConnected();
  }

  // ---- presence and browser signals -------------------------------------------------------------------------

  private foregrounded(): boolean {
    const doc = this.env.document;
    if (!doc) return true;
    const visible = doc.visibilityState === "visible";
    return typeof doc.hasFocus === "function" ? visible && doc.hasFocus() : visible;
  }

  private sendPresence(force: boolean, value = this.foregrounded()): void {
    if (!this.socket || !this.sawConnectedFrame) return;
    if (!force && value === this.lastSentForegrounded) return;
    if (this.sendFrame({ type: "client.presence", foregrounded: value })) this.lastSentForegrounded = value;
  }

  private startHeartbeat(): void {
    if (this.presenceHeartbeatTimer) return;
    this.presenceHeartbeatTimer = setInterval(() => this.sendPresence(true), presenceIntervalMs);
  }

  private stopHeartbeat(): void {
    if (this.presenceHeartbeatTimer) clearInterval(this.presenceHeartbeatTimer);
    this.presenceHeartbeatTimer = null;
  }

  private sendFrame(frame: Record<string, unknown>): boolean {
    try {
      this.socket?.send(JSON.stringify(frame));
      return Boolean(this.socket);
    } catch {
      return false;
    }
  }

  private listen(): () => void {
    const win = this.env.window;
    const doc = this.env.document;
    const onOnline = () => {
      this.connection.markHostOnline();
      this.reconnectNow();
    };
    const onOffline = () => {
      const error = this.error("events.subscribe", "Browser network connectivity is offline.", "offline");
      this.cancelReconnect();
      this.intentionallyClosed = true;
      this.failPending(error);
      this.failConfirmations(error);
      const socket = this.socket;
      this.stopHeartbeat();
      this.forgetSocket();
      try {
        socket?.close();
      } catch {
        // already closing
      }
      this.connection.markHostOffline(error);
    };
    const onChange = () => this.sendPresence(false);
    const onShow = () => this.sendPresence(true);
    const onHide = () => this.sendPresence(true, false);
    const pairs: Array<[string, () => void]> = [
      ["online", onOnline],
      ["offline", onOffline],
      ["focus", onChange],
      ["blur", onChange],
      ["pageshow", onShow],
      ["pagehide", onHide],
    ];
    for (const [name, listener] of pairs) win?.addEventListener(name, listener);
    doc?.addEventListener("visibilitychange", onChange);
    return () => {
      for (const [name, listener] of pairs) win?.removeEventListener(name, listener);
      doc?.removeEventListener("visibilitychange", onChange);
    };
  }

  private error(operation: string, message: string, code: TessellarClientError["code"] = "transport"): TessellarClientError {
    const { authMode, urls } = this.transport.bootstrap();
    return remoteError({
      message: message || `Remote WebSocket transport failed during ${operation}.`,
      operation,
      code,
      details: { authMode, websocketUrl: urls.websocketUrl },
    });
  }
}
