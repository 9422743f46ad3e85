// The desktop data layer: the call of named commands through the shell's bridge, the window-event bridge and the
// window's own state.

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The shell's bridge, in either transport: a native window's script message handler (which also names the window's
// label), or the loopback door of a browser tab (whose label is the address's `window` parameter).
interface ShellBridge {
  invoke: Invoke;
  label?: string;
  transport?: "window" | "door";
}

declare global {
  interface Window {
    __TESSELLAR__?: ShellBridge;
    __TESSELLAR_HOST_MODE__?: string;
    __TESSELLAR_WINDOW_KIND__?: string;
    __TESSELLAR_AGENT_TERMINAL_SESSION_ID__?: string;
  }
}

export function shellBridge(): ShellBridge | null {
  return typeof window !== "undefined" && window.__TESSELLAR__ ? window.__TESSELLAR__ : null;
}

// The program answers the Pi probes one at a time (each may wait for a Pi run, on a fresh root for the runtime's
// check too), and a browser gives the door six connections: sent together they held them all while quick reads such
// as a role's record waited behind. Through the door they go one after another. The application information and the
// runtime diagnostics wait on the same check and discovery, so they queue with them: the harness page sent all of
// them at once, and the next page's own address then waited behind them for more than ten seconds.
const piProbes = new Set(["get_pi_setup_state", "list_pi_models", "get_pi_executable_diagnostic", "get_app_info", "get_pi_runtime_diagnostics"]);
let lastProbe: Promise<unknown> = Promise.resolve();

// The shell rejects with the command's own error text; anything else (a dropped connection) becomes an Error.
export function desktopInvoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new Error("The desktop shell is not available in this window."));
  if (bridge.transport !== "door" || !piProbes.has(command)) return bridge.invoke(command, args);
  const answer = lastProbe.then(() => bridge.invoke(command, args));
  lastProbe = answer.catch(() => undefined);
  return answer;
}

export type ChangeEvent =
  | { kind: "task.change"; taskIds: string[]; reason: string }
  | { kind: "session.change"; sessionIds: string[]; reason: string }
  | { kind: "inbox.change"; deliveryIds: string[]; reason: string }
  | { kind: "session.stream"; sessionId: string; runId: string | null; event: unknown; receivedAt: string }
  | { kind: "notification.intent"; [field: string]: unknown };
export type ChangeKind = ChangeEvent["kind"];

export const windowEventKinds: ReadonlyArray<[string, ChangeKind]> = [
  ["tessellar:task-change", "task.change"],
  ["tessellar:session-change", "session.change"],
  ["tessellar:inbox-change", "inbox.change"],
  ["tessellar:session-stream", "session.stream"],
  ["tessellar:notification-intent", "notification.intent"],
];

// Listens to the five window events on the target; returns the function that removes all five.
export function subscribeWindowEvents(
  handler: (event: ChangeEvent) => void,
  target: EventTarget = window,
): () => void {
  const removers = windowEventKinds.map(([name, kind]) => {
    const listener = (event: Event) => {
      if (!(event instanceof CustomEvent)) return;
      const detail = event.detail && typeof event.detail === "object" ? event.detail : {};
      handler({ kind, ...detail } as ChangeEvent);
    };
    target.addEventListener(name, listener);
    return () => target.removeEventListener(name, listener);
  });
  return () => removers.forEach((remove) => remove());
}

export function raiseWindowEvent(name: string, detail: unknown, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent(name, { detail }));
}

export interface WindowState {
  isLogsWindow: boolean;
  isAgentTerminalWindow: boolean;
  agentTerminalSessionId: string | null;
}

// What the window itself says about its view: the native shell's label and the globals its opening command set.
export interface WindowGlobals {
  label?: string | null;
  kind?: string | null;
  sessionId?: string | null;
}

function currentWindowGlobals(): WindowGlobals {
  if (typeof window === "undefined") return {};
  return {
    label: window.__TESSELLAR__?.label ?? null,
    kind: window.__TESSELLAR_WINDOW_KIND__ ?? null,
    sessionId: window.__TESSELLAR_AGENT_TERMINAL_SESSION_ID__ ?? null,
  };
}

// The window kind from the globals, else the address's `view`; the label from the native shell, else the address's
// `window` (the door's tabs); an agent terminal's session from the global, the label or the address.
export function windowStateFrom(search: string, globals: WindowGlobals = currentWindowGlobals()): WindowState {
  const params = new URLSearchParams(search);
  const label = globals.label || params.get("window") || "main";
  const kind = globals.kind || params.get("view");
  const terminalLabel = label.startsWith("agent-terminal-");
  const labelSession = terminalLabel ? label.slice("agent-terminal-".length) || null : null;
  const globalSession = typeof globals.sessionId === "string" && globals.sessionId ? globals.sessionId : null;
  return {
    isLogsWindow: label === "logs" || kind === "logs",
    isAgentTerminalWindow: terminalLabel || kind === "agent-terminal",
    agentTerminalSessionId: globalSession ?? labelSession ?? params.get("sessionId"),
  };
}

// In a native window the shell opens the logs window itself; in a browser tab it is a further page of the same
// shell: the same address with the logs view and label, the fragment (which carries the door's secret) kept.
export async function openLogsWindow(): Promise<void> {
  const bridge = shellBridge();
  if (bridge?.transport === "window") {
    await bridge.invoke("open_logs_window");
    return;
  }
  const url = new URL(window.location.href);
  url.search = "";
  url.searchParams.set("view", "logs");
  if (bridge) url.searchParams.set("window", "logs");
  window.open(url.toString(), "tessellar-logs", "popup=yes,width=980,height=760,resizable=yes,scrollbars=yes");
}

const activeIdKey = "tessellar.preferences.active-project-id";
const mockActiveIdKey = "tessellar.mock.active-project-id";
const activeSlugKey = "tessellar.preferences.active-project-slug";

function readStorage(key: string): string | null {
  try {
    const value = window.localStorage.getItem(key);
    return value && value.trim() ? value : null;
  } catch {
    return null;
  }
}

export function readActiveProjectId(): string | null {
  return readStorage(activeIdKey) ?? readStorage(mockActiveIdKey);
}

export function readActiveProjectSlug(): string | null {
  return readStorage(activeSlugKey);
}

export function setActiveProject(id: string | null, slug: string | null): void {
  const before = [readActiveProjectId(), readActiveProjectSlug()];
  const trimmedSlug = slug?.trim() || null;
  try {
    if (id) {
      window.localStorage.setItem(activeIdKey, id);
      window.localStorage.setItem(mockActiveIdKey, id);
    } else {
      window.localStorage.removeItem(activeIdKey);
      window.localStorage.removeItem(mockActiveIdKey);
    }
    if (trimmedSlug) window.localStorage.setItem(activeSlugKey, trimmedSlug);
    else window.localStorage.removeItem(activeSlugKey);
  } catch {
    return;
  }
  if (before[0] !== id || before[1] !== trimmedSlug) raiseWindowEvent("tessellar:projects-changed", { id, slug });
}
