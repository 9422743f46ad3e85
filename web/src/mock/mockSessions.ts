// The mock's sessions: one starter session per project and a simulated runtime whose replies stream word by word
// as `tessellar:session-stream` window events, like the real shell's.
import type { SessionEvent } from "../sessions/sessionStream";
import type { MockStore } from "./mockCatalog";
import { sessionReplyIntent } from "./mockNotifications";
import { mockKeys, now, type Handler } from "./mockShared";

export interface MockSession {
  id: string;
  projectId: string;
  title: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  subscribed: boolean;
  dismissed?: boolean;
  // The agent whose main session this is, when it is one.
  agentId?: string | null;
  taskId?: string | null;
  workerType?: string | null;
  workerName?: string | null;
  events: SessionEvent[];
}

type Emit = (name: string, detail: unknown) => void;

export const mockModels = [
  { id: "claude-sonnet-4-20250514", name: "Claude Sonnet 4", provider: "anthropic", api: "anthropic-messages", reasoning: true, contextWindow: 200000 },
  { id: "gpt-5.4", name: "GPT-5.4", provider: "openai-codex", api: "openai-codex-responses", reasoning: true, contextWindow: 200000 },
  { id: "gemini-2.5-pro", name: "Gemini 2.5 Pro", provider: "google", api: "google-generative-ai", reasoning: true, contextWindow: 200000 },
];
const contextWindow = 200000;

export const systemEvent = (id: string, message: string, at: string): SessionEvent => ({ id, kind: "system", message, timestamp: at, thinkingText: null, runId: null });

export const readSessions = (store: MockStore) =>
  store.read<MockSession[]>(mockKeys.sessions, () => {
    const at = now();
    return [{
      id: "session-starter", projectId: "tessellar", title: "Session-first spike", status: "idle", createdAt: at, updatedAt: at, subscribed: true,
      events: [
        systemEvent("event-starter-1", "Mock session created in browser fallback mode.", at),
        { id: "event-starter-2", kind: "assistant", message: "Ready when you are. Create a session, resume it, or send me a message.", timestamp: at, thinkingText: null, runId: null },
      ],
    }];
  });

// A new active session, stored last; the caller raises the change.
export function createMockSession(store: MockStore, fields: Partial<MockSession> & { projectId: string; title: string }, opening: string[] = []): MockSession {
  const at = now();
  const session: MockSession = {
    status: "active", subscribed: true, agentId: null, taskId: null, ...fields, id: store.id("session"), createdAt: at, updatedAt: at,
    events: opening.map((text) => systemEvent(store.id("event"), text, at)),
  };
  store.write(mockKeys.sessions, [...readSessions(store), session]);
  return session;
}

// Changes a stored session; false when there is none with that id.
export function editMockSession(store: MockStore, emit: Emit, id: string, change: (s: MockSession) => void, reason = "updated"): boolean {
  const sessions = readSessions(store);
  const session = sessions.find((s) => s.id === id);
  if (!session) return false;
  change(session);
  session.updatedAt = now();
  store.write(mockKeys.sessions, sessions);
  emit("tessellar:session-change", { sessionIds: [id], reason });
  return true;
}

export function addSessionNote(store: MockStore, emit: Emit, id: string, text: string, status?: string): void {
  editMockSession(store, emit, id, (s) => {
    s.events.push(systemEvent(store.id("event"), text, now()));
    if (status) s.status = status;
  });
}

// Automation: a page may make the next reads of a session fail, once or until the entry is taken away.
interface MockSessionFailure { operation: string; sessionId: string; message: string; once?: boolean }
declare global {
  interface Window {
    __tessellarTestMockSessionFailures?: MockSessionFailure[];
  }
}
function injectedFailure(operation: string, sessionId: unknown): void {
  const list = typeof window !== "undefined" ? window.__tessellarTestMockSessionFailures : undefined;
  const index = list?.findIndex((f) => f.operation === operation && f.sessionId === sessionId) ?? -1;
  if (!list || index < 0) return;
  const failure = list[index];
  if (failure.once !== false) list.splice(index, 1);
  throw failure.message;
}

export function sessionHandlers(store: MockStore, emit: Emit): Record<string, Handler> {
  const all = () => readSessions(store);
  const find = (id: unknown) => {
    const found = all().find((s) => s.id === id);
    if (!found) throw `Session ${String(id)} was not found`;
    return found;
  };
  const edit = (id: string, change: (s: MockSession) => void) => editMockSession(store, emit, id, change);
  const read = (operation: string) => ({ sessionId }: Record<string, unknown>) => {
    injectedFailure(operation, sessionId);
    return find(sessionId);
  };
  const models = () => store.read<Record<string, (typeof mockModels)[number]>>(mockKeys.sessionModels, () => ({}));
  const modelState = (sessionId: unknown) => ({
    sessionId, currentModel: models()[String(sessionId)] ?? mockModels[0], currentThinkingLevel: "medium", availableModels: mockModels,
  });
  // The runs in progress: their pending steps, so that a stop can cancel them.
  const timers = new Map<string, ReturnType<typeof setTimeout>[]>();

  return {
    list_sessions: ({ projectId }) => all().filter((s) => !s.dismissed && (!projectId || s.projectId === projectId)),
    get_session_record: read("get"),
    resume_session: (args) => {
      injectedFailure("resume", args.sessionId);
      const session = find(args.sessionId);
      edit(session.id, (s) => (s.dismissed = false));
      return find(session.id);
    },
    subscribe_session: (args) => {
      injectedFailure("subscribe", args.sessionId);
      edit(find(args.sessionId).id, (s) => (s.subscribed = true));
      return find(args.sessionId);
    },
    unsubscribe_session: ({ sessionId }) => {
      edit(find(sessionId).id, (s) => (s.subscribed = false));
      return find(sessionId);
    },
    create_session: ({ title, projectSlug, agentId }) => {
      const time = new Date().toTimeString().slice(0, 5);
      const slug = String(projectSlug ?? "tessellar");
      const project = store.read<{ id: string; slug: string }[]>(mockKeys.projects, () => []).find((p) => p.slug === slug);
      const session = createMockSession(
        store,
        { projectId: project?.id ?? slug, title: (title as string | null)?.trim() || `New session ${time}`, agentId: (agentId as string | null) ?? null },
        ["Session created from the Tessellar Sessions page.", "Session is active. Send a message to begin the interaction loop."],
      );
      emit("tessellar:session-change", { sessionIds: [session.id], reason: "created" });
      return { sessionId: session.id, transcriptPath: null, replacedSessionId: null };
    },
    // The worker behind the old session (an agent's main session, a lane's or a role instance's) moves to a fresh one.
    create_contextual_session: ({ sessionId }) => {
      const old = find(sessionId);
      const fresh = createMockSession(store, { projectId: old.projectId, title: old.title, agentId: old.agentId ?? null, taskId: old.taskId ?? null, workerType: old.workerType ?? null, workerName: old.workerName ?? null }, ["Session is active. Send a message to begin the interaction loop."]);
      addSessionNote(store, emit, old.id, "Session replaced by a newer worker session.", "closed");
      const swap = <T extends Record<string, unknown>>(key: string, field: string) =>
        store.write(key, store.read<T[]>(key, () => []).map((row) => (row[field] === old.id ? { ...row, [field]: fresh.id } : row)));
      swap(mockKeys.agentRuntimes, "mainSessionId");
      swap(mockKeys.roleInstances, "sessionId");
      store.write(mockKeys.tasks, store.read<{ activeLaneAssignment: { sessionId: string | null } | null }[]>(mockKeys.tasks, () => []).map((t) =>
        t.activeLaneAssignment?.sessionId === old.id ? { ...t, activeLaneAssignment: { ...t.activeLaneAssignment, sessionId: fresh.id } } : t,
      ));
      emit("tessellar:session-change", { sessionIds: [old.id, fresh.id], reason: "replaced" });
      return find(fresh.id);
    },
    send_session_message: ({ sessionId, message, runId, sendMode }) => {
      const text = String(message ?? "").trim();
      if (!text) throw "Message cannot be empty";
      const session = find(sessionId);
      const running = (timers.get(session.id)?.length ?? 0) > 0;
      const deliveryMode = !running ? "prompt" : sendMode === "interrupt" ? "steer" : "follow_up";
      const run = String(runId ?? store.id("run"));
      const reply = `Acknowledged: ${text}\n\nThis is the mock session layer. The UI flow for create, resume, subscribe, interaction, and model switching is wired and ready for the real pi backend.`;
      const thoughts = `Considering: ${text}`;
      const stream = (event: Record<string, unknown>) => emit("tessellar:session-stream", { sessionId: session.id, runId: run, event, receivedAt: now() });
      const content = (t: string, th: string) => ({ role: "assistant", content: [...(th ? [{ type: "thinking", thinking: th }] : []), ...(t ? [{ type: "text", text: t }] : [])] });
      const steps: [number, () => void][] = [];
      let at = 120;
      const step = (delay: number, fn: () => void) => steps.push([(at += delay), fn]);
      step(0, () => stream({ type: "agent_start" }));
      step(0, () => stream({ type: "turn_start" }));
      step(0, () => stream({ type: "message_start", message: { role: "user", content: [{ type: "text", text }] } }));
      step(0, () => stream({ type: "message_end", message: { role: "user", content: [{ type: "text", text }] } }));
      step(0, () => stream({ type: "message_start", message: content("", "") }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_start" }, message: content("", "") }));
      for (const piece of thoughts.split(/(\s+)/).filter(Boolean)) step(40, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_delta", delta: piece }, message: content("", "") }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_end" }, message: content("", thoughts) }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "text_start" }, message: content("", thoughts) }));
      for (const piece of reply.split(/(\s+)/).filter(Boolean)) step(80, () => stream({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: piece }, message: content("", thoughts) }));
      step(80, () => {
        timers.delete(session.id);
        edit(session.id, (s) => {
          s.status = "idle";
          s.events.push(
            { id: store.id("event"), kind: "user", message: text, timestamp: now(), thinkingText: null, runId: run },
            { id: store.id("event"), kind: "assistant", message: reply, timestamp: now(), thinkingText: thoughts, runId: run },
          );
        });
        stream({ type: "message_update", assistantMessageEvent: { type: "text_end" }, message: content(reply, thoughts) });
        stream({ type: "message_end", message: content(reply, thoughts) });
        stream({ type: "turn_end", message: content(reply, thoughts) });
        stream({ type: "agent_end" });
        const runtimes = store.read<{ mainSessionId?: string | null }[]>(mockKeys.agentRuntimes, () => []);
        if (runtimes.some((r) => r.mainSessionId === session.id)) {
          const project = store.read<{ id: string; name: string }[]>(mockKeys.projects, () => []).find((p) => p.id === session.projectId);
          emit("tessellar:notification-intent", sessionReplyIntent(session, project?.name ?? "Tessellar", reply, run, now()));
        }
      });
      if (running) {
        // The simulated worker answers one run at a time: a message sent meanwhile is kept in the transcript.
        edit(session.id, (s) => void s.events.push({ id: store.id("event"), kind: "user", message: text, timestamp: now(), thinkingText: null, runId: run }));
      } else {
        timers.set(session.id, steps.map(([delay, fn]) => setTimeout(fn, delay)));
        edit(session.id, (s) => (s.status = "streaming"));
      }
      return { sessionId: session.id, runId: run, deliveryMode };
    },
    stop_session_runtime: ({ sessionId }) => {
      for (const timer of timers.get(String(sessionId)) ?? []) clearTimeout(timer);
      timers.delete(String(sessionId));
      addSessionNote(store, emit, find(sessionId).id, "Session stopped.", "idle");
      return find(sessionId);
    },
    compact_session: ({ sessionId }) => {
      addSessionNote(store, emit, find(sessionId).id, "Session compacted.");
      return find(sessionId);
    },
    reload_session: ({ sessionId }) => {
      addSessionNote(store, emit, find(sessionId).id, "Session reloaded.");
      return find(sessionId);
    },
    delete_session: ({ sessionId }) => {
      edit(find(sessionId).id, (s) => (s.dismissed = true));
      return null;
    },
    // A quarter of the characters as tokens: 60 % input, 25 % output, 10 % cache reads, 5 % cache writes.
    get_session_stats: ({ sessionId }) => {
      injectedFailure("getStats", sessionId);
      const session = find(sessionId);
      const total = Math.round(session.events.reduce((n, e) => n + e.message.length + (e.thinkingText?.length ?? 0), 0) / 4);
      const share = (percent: number) => Math.round((total * percent) / 100);
      return {
        sessionId: session.id, sessionFile: null, totalMessages: session.events.length,
        userMessages: session.events.filter((e) => e.kind === "user").length, assistantMessages: session.events.filter((e) => e.kind === "assistant").length,
        toolCalls: 0, toolResults: 0, tokens: { input: share(60), output: share(25), cacheRead: share(10), cacheWrite: share(5), total }, cost: 0,
        contextUsage: { tokens: total, contextWindow, percent: Math.round((total / contextWindow) * 1000) / 10 }, contextResolution: { status: "estimated", reason: null },
      };
    },
    get_session_runtime_details: ({ sessionId }) => {
      const session = find(sessionId);
      return {
        sessionId: session.id, source: "expected_config", runtimeActive: session.status === "streaming", subscribed: session.subscribed, extensionLoadMode: "explicit_only",
        automaticExtensionsDisabled: true, tessellarExtensionPath: null, bundledSubagents: null, bundledProcesses: null, extraExtensions: [], blockedExtraExtensions: [],
        loadedExtensions: [], piRuntimeSource: "mock", piRuntimeMode: null, piRuntimeStatus: "unavailable", piExecutablePath: null, piPackageDir: null, piAgentDir: null,
        piRuntimeVersion: null, piRuntimeBuiltAt: null, piRuntimeManifestPath: null, piRuntimeErrorKind: null, piRuntimeErrorMessage: null, shellPath: null,
        projectRoot: null, sessionDir: null, sessionPath: null, notes: ["The browser mock runs no Pi process; replies are simulated."], managedSkills: null,
        controlCapabilities: null, controlOperation: null,
      };
    },
    get_session_model_state: ({ sessionId }) => {
      injectedFailure("getModelState", sessionId);
      find(sessionId);
      return modelState(sessionId);
    },
    set_session_model: ({ sessionId, provider, modelId }) => {
      find(sessionId);
      const current = mockModels.find((m) => m.provider === provider && m.id === modelId);
      if (!current) throw `Unknown model ${String(provider)}/${String(modelId)}`;
      store.write(mockKeys.sessionModels, { ...models(), [String(sessionId)]: current });
      return modelState(sessionId);
    },
    open_session_file: () => {
      throw "Session files can only be opened in the desktop shell.";
    },
  };
}

// The mock's terminal: a fixed greeting, then whatever is typed, echoed as a line-mode shell would.
export function terminalHandlers(): Record<string, Handler> {
  const buffers = new Map<string, string>();
  const greeting = "\u001b[1;36mTessellar agent terminal\u001b[0m (browser preview)\r\nThe mock host runs no agent here; typed text is echoed.\r\n$ ";
  const buffer = (id: unknown) => buffers.get(String(id)) ?? greeting;
  return {
    open_agent_session_terminal: () => {
      throw "Only idle agent sessions can be opened in a terminal window.";
    },
    get_agent_terminal_buffer: ({ sessionId }) => buffer(sessionId),
    write_agent_terminal_input: ({ sessionId, data }) => {
      const text = String(data ?? "").replace(/\r/g, "\r\n$ ");
      buffers.set(String(sessionId), buffer(sessionId) + text);
      return null;
    },
    resize_agent_terminal: () => null,
    shutdown_agent_terminal_session: ({ sessionId }) => {
      buffers.delete(String(sessionId));
      return null;
    },
  };
}
