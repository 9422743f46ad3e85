// The mock's sessions: one starter session per project and a simulated runtime whose replies stream word by word
// as `tessellar:session-stream` window events, like the real shell's.
import type { SessionEvent } from "../sessions/sessionStream";
import type { MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();
const key = "tessellar.mock.sessions";

export interface MockSession {
  id: string;
  projectId: string;
  title: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  subscribed: boolean;
  dismissed?: boolean;
  events: SessionEvent[];
}

const system = (id: string, message: string, at: string): SessionEvent => ({ id, kind: "system", message, timestamp: at, thinkingText: null, runId: null });

export function sessionHandlers(store: MockStore, emit: (name: string, detail: unknown) => void): Record<string, Handler> {
  const all = () =>
    store.read<MockSession[]>(key, () => {
      const at = now();
      return [{
        id: "session-starter", projectId: "tessellar", title: "Session-first spike", status: "idle", createdAt: at, updatedAt: at, subscribed: true,
        events: [
          system("event-starter-1", "Mock session created in browser fallback mode.", at),
          { id: "event-starter-2", kind: "assistant", message: "Ready when you are. Create a session, resume it, or send me a message.", timestamp: at, thinkingText: null, runId: null },
        ],
      }];
    });
  const save = (sessions: MockSession[]) => store.write(key, sessions);
  const find = (id: unknown) => {
    const found = all().find((s) => s.id === id);
    if (!found) throw `Session ${String(id)} not found`;
    return found;
  };
  const edit = (id: string, change: (s: MockSession) => void) => {
    const sessions = all();
    const session = sessions.find((s) => s.id === id);
    if (!session) return;
    change(session);
    session.updatedAt = now();
    save(sessions);
    emit("tessellar:session-change", { sessionIds: [id], reason: "updated" });
  };
  const timers = new Map<string, ReturnType<typeof setTimeout>[]>();

  return {
    list_sessions: ({ projectId }) => all().filter((s) => !s.dismissed && (!projectId || s.projectId === projectId)),
    get_session_record: ({ sessionId }) => find(sessionId),
    create_session: ({ title, projectSlug }) => {
      const at = now();
      const time = new Date().toTimeString().slice(0, 5);
      const session: MockSession = {
        id: store.id("session"), projectId: String(projectSlug ?? "tessellar"), title: (title as string | null) || `New session ${time}`, status: "active", createdAt: at, updatedAt: at, subscribed: true,
        events: [system(store.id("event"), "Session created from the Tessellar Sessions page.", at), system(store.id("event"), "Session is active. Send a message to begin the interaction loop.", at)],
      };
      save([...all(), session]);
      return session;
    },
    send_session_message: ({ sessionId, message, runId }) => {
      const text = String(message ?? "").trim();
      if (!text) throw "Message cannot be empty";
      const session = find(sessionId);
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
      step(0, () => stream({ type: "message_start", message: content("", "") }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_start" }, message: content("", "") }));
      for (const piece of thoughts.split(/(\s+)/).filter(Boolean)) step(40, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_delta", delta: piece }, message: content("", "") }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "thinking_end" }, message: content("", thoughts) }));
      step(0, () => stream({ type: "message_update", assistantMessageEvent: { type: "text_start" }, message: content("", thoughts) }));
      for (const piece of reply.split(/(\s+)/).filter(Boolean)) step(80, () => stream({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: piece }, message: content("", thoughts) }));
      step(80, () => {
        edit(session.id, (s) => {
          s.status = "active";
          s.events.push(
            { id: store.id("event"), kind: "user", message: text, timestamp: now(), thinkingText: null, runId: run },
            { id: store.id("event"), kind: "assistant", message: reply, timestamp: now(), thinkingText: thoughts, runId: run },
          );
        });
        stream({ type: "turn_end", message: content(reply, thoughts) });
        stream({ type: "agent_end" });
      });
      timers.set(session.id, steps.map(([delay, fn]) => setTimeout(fn, delay)));
      edit(session.id, (s) => (s.status = "streaming"));
      return { sessionId: session.id, runId: run, deliveryMode: session.status === "streaming" ? "follow_up" : "prompt" };
    },
    stop_session_runtime: ({ sessionId }) => {
      for (const timer of timers.get(String(sessionId)) ?? []) clearTimeout(timer);
      timers.delete(String(sessionId));
      edit(String(sessionId), (s) => {
        s.status = "idle";
        s.events.push(system(store.id("event"), "Session stopped.", now()));
      });
      return find(sessionId);
    },
    subscribe_session: ({ sessionId }) => find(sessionId),
    unsubscribe_session: ({ sessionId }) => find(sessionId),
    resume_session: ({ sessionId }) => find(sessionId),
    compact_session: ({ sessionId }) => find(sessionId),
    reload_session: ({ sessionId }) => find(sessionId),
    delete_session: ({ sessionId }) => {
      edit(String(sessionId), (s) => (s.dismissed = true));
      return null;
    },
    get_session_stats: ({ sessionId }) => {
      const session = find(sessionId);
      return { sessionId: session.id, totalMessages: session.events.length, tokens: { total: 0 }, cost: 0, contextUsage: null, contextResolution: { status: "unavailable", reason: "not_started" } };
    },
    get_session_model_state: ({ sessionId }) => ({ sessionId, currentModel: mockModels[0], currentThinkingLevel: "off", availableModels: mockModels }),
    set_session_model: ({ sessionId, provider, modelId }) => {
      const current = mockModels.find((m) => m.provider === provider && m.id === modelId);
      if (!current) throw `Unknown model ${String(provider)}/${String(modelId)}`;
      return { sessionId, currentModel: current, currentThinkingLevel: "off", availableModels: mockModels };
    },
  };
}

const mockModels = [
  { id: "preview-1", name: "Preview One", provider: "mock", api: null, reasoning: false, contextWindow: 128000 },
  { id: "preview-think", name: "Preview Thinking", provider: "mock", api: null, reasoning: true, contextWindow: 200000 },
];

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
