// What the hosted-web tests share: a paired browser's bootstrap and a WebSocket whose server side the test plays.
import { capabilityCommands, type Capabilities, type CapabilityDescriptor } from "../client/capabilities";
import { contractVersion, type TessellarClientBootstrap } from "../client/clientShape";

export function remoteBootstrap(change: Partial<TessellarClientBootstrap> = {}, unavailable: Record<string, string> = {}): TessellarClientBootstrap {
  const capabilities: Record<string, Record<string, CapabilityDescriptor>> = {};
  for (const [group, members] of Object.entries(capabilityCommands)) {
    capabilities[group] = {};
    for (const member of Object.keys(members)) {
      const reason = unavailable[`${group}.${member}`];
      capabilities[group][member] = reason ? { availability: "unavailable", reason } : { availability: "available" };
    }
  }
  return {
    contractVersion,
    bootstrappedAt: "2026-05-10T10:00:00.000Z",
    hostKind: "remote_api",
    authMode: "same_origin_cookie",
    urls: { apiBaseUrl: "http://127.0.0.1:4900", websocketUrl: "ws://127.0.0.1:4900/api/v1/ws" },
    featureFlags: {},
    capabilities: capabilities as unknown as Capabilities,
    appInfo: null,
    ...change,
  };
}

// One scripted socket: the test opens it, sends it frames and closes it as the server would.
export class FakeSocket {
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  readonly sent: Array<Record<string, unknown>> = [];
  closed = false;

  constructor(readonly url: string, readonly protocols?: string | string[]) {}

  send(text: string) {
    if (this.closed) throw new Error("closed");
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    queueMicrotask(() => this.onclose?.());
  }
  // ---- the server's side
  accept(version = contractVersion) {
    this.onopen?.();
    this.frame({ type: "connected", contractVersion: version, clientKind: "hosted_web" });
  }
  frame(value: unknown) {
    this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) });
  }
  drop() {
    this.closed = true;
    this.onerror?.();
    this.onclose?.();
  }
  sentOfType(type: string) {
    return this.sent.filter((frame) => frame.type === type);
  }
}

export function socketFactory() {
  const sockets: FakeSocket[] = [];
  const factory = (url: string, protocols?: string | string[]) => {
    const socket = new FakeSocket(url, protocols);
    sockets.push(socket);
    return socket as unknown as WebSocket;
  };
  return { sockets, factory, last: () => sockets[sockets.length - 1] };
}

// A document and window whose visibility, focus and browser signals the test drives.
export function fakePage() {
  const listeners = new Map<string, Set<() => void>>();
  const target = {
    addEventListener: (name: string, listener: () => void) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(listener);
    },
    removeEventListener: (name: string, listener: () => void) => listeners.get(name)?.delete(listener),
  };
  const state = { visible: true, focused: true };
  const doc = {
    ...target,
    get visibilityState() {
      return state.visible ? "visible" : "hidden";
    },
    hasFocus: () => state.focused,
  } as unknown as Document;
  const fire = (name: string) => listeners.get(name)?.forEach((listener) => listener());
  return { env: { window: target as unknown as Window, document: doc }, state, fire, listeners };
}
