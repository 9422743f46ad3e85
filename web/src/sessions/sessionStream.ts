// Folding the live session stream into a session's transcript, and reconciling the messages sent from this
// window with the record the back end answers.

export interface SessionEvent {
  id: string;
  kind: "user" | "assistant" | "system";
  message: string;
  timestamp: string;
  thinkingText: string | null;
  runId: string | null;
  label?: string | null;
  presentation?: string | null;
  pending?: boolean;
  thinking?: boolean;
}

export interface SessionView {
  id: string;
  title: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  events: SessionEvent[];
  activityState?: string;
  activeToolName?: string | null;
  lastActivityAt?: string;
}

export interface PendingRun {
  runId: string;
  userEvent: SessionEvent;
  assistantEvent?: SessionEvent;
}

export interface StreamEnvelope {
  sessionId: string;
  runId?: string | null;
  event: Record<string, unknown> & { type: string };
  receivedAt: string;
}

export interface StreamResult {
  session?: SessionView;
  pendingRun?: PendingRun;
  clearPendingRun?: boolean;
  refreshFromBackend?: boolean;
  sessionActionError?: string;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

function contentOf(message: unknown, type: "text" | "thinking"): string {
  if (!isObject(message) || !Array.isArray(message.content)) return "";
  return message.content
    .filter((c): c is Json => isObject(c) && c.type === type && typeof c[type] === "string")
    .map((c) => c[type] as string)
    .join("\n\n");
}

export const isRealMessage = (text: string | null | undefined) => Boolean(text && text.trim() && text !== "Running tools…");

export function newId(prefix: string): string {
  return `${prefix}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}-${Date.now().toString(36)}`;
}

function currentRun(session: SessionView): string | null {
  const events = session.events;
  const lastAssistant = (pred: (e: SessionEvent) => boolean) => [...events].reverse().find((e) => e.kind === "assistant" && e.runId && pred(e));
  return (
    lastAssistant((e) => Boolean(e.pending || e.thinking))?.runId ??
    lastAssistant(() => true)?.runId ??
    events.find((e) => e.kind === "user" && e.pending && e.runId)?.runId ??
    [...events].reverse().find((e) => e.runId)?.runId ??
    null
  );
}

const currentRunTypes = new Set(["agent_start", "message_start", "message_update", "tool_execution_start", "tool_execution_update", "tool_execution_end", "turn_end", "delivery_error", "error"]);

export function runIdOf(session: SessionView, pending: PendingRun | null, envelope: StreamEnvelope): string {
  return envelope.runId || pending?.runId || (currentRunTypes.has(envelope.event.type) ? currentRun(session) : null) || newId("run");
}

// Puts the run's entries where its user message belongs in time.
export function mergePendingRun(session: SessionView, run: PendingRun): SessionView {
  const rest = session.events.filter((e) => !(e.runId === run.runId && (e.kind === "user" || e.kind === "assistant")));
  const at = Date.parse(run.userEvent.timestamp);
  let index = rest.findIndex((e) => Date.parse(e.timestamp) > at);
  if (index < 0) index = rest.length;
  const own = run.assistantEvent ? [run.userEvent, run.assistantEvent] : [run.userEvent];
  return {
    ...session,
    events: [...rest.slice(0, index), ...own, ...rest.slice(index)],
    status: "streaming",
    updatedAt: run.assistantEvent?.timestamp ?? run.userEvent.timestamp,
  };
}

function upsertAssistant(session: SessionView, runId: string, at: string, change: (e: SessionEvent) => SessionEvent): SessionView {
  const index = session.events.findIndex((e) => e.kind === "assistant" && e.runId === runId);
  const base: SessionEvent =
    index >= 0 ? session.events[index] : { id: `stream-assistant-${runId}`, kind: "assistant", message: "", timestamp: at, thinkingText: "", runId, pending: true, thinking: false };
  const events = [...session.events];
  if (index >= 0) events[index] = change(base);
  else events.push(change(base));
  return { ...session, events, status: "streaming", updatedAt: at };
}

function upsertSystem(session: SessionView, id: string, runId: string, at: string, fields: { message: string; label: string; presentation?: string; pending: boolean }): SessionView {
  const entry: SessionEvent = { id, kind: "system", message: fields.message, label: fields.label, presentation: fields.presentation ?? null, timestamp: at, pending: fields.pending, runId, thinkingText: null };
  const index = session.events.findIndex((e) => e.id === id);
  const events = [...session.events];
  if (index >= 0) events[index] = { ...entry, timestamp: events[index].timestamp };
  else events.push(entry);
  return { ...session, events, status: "streaming", updatedAt: at };
}

function shownArgument(value: unknown): string {
  let text: string;
  if (value === null || value === undefined) text = "null";
  else if (typeof value === "number" || typeof value === "boolean") text = String(value);
  else if (typeof value === "string") text = value.replace(/\s+/g, " ").trim();
  else text = JSON.stringify(value);
  return text.length > 48 ? `${text.slice(0, 45)}…` : text;
}

export function toolLabel(name: string, args: unknown): string {
  const list = args === null || args === undefined ? [] : Array.isArray(args) ? args : isObject(args) ? Object.values(args) : [args];
  return `${name}(${list.map(shownArgument).join(", ")})`;
}

function valueText(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return value;
  if (isObject(value) && Array.isArray(value.content)) {
    const joined = contentOf(value, "text") || contentOf(value, "thinking");
    if (joined) return joined;
  }
  return JSON.stringify(value, null, 2);
}

function fence(value: unknown): string | null {
  const text = valueText(value);
  if (text === null) return null;
  let language = typeof value === "string" ? "text" : "json";
  try {
    JSON.parse(text);
    language = "json";
  } catch {
    // Not JSON: keep the language chosen above.
  }
  const ticks = text.includes("```") ? "````" : "```";
  return `${ticks}${language}\n${text}\n${ticks}`;
}

// The text of a tool entry: input, output and duration as fenced blocks. It is shown as text, never as HTML.
export function toolCard(args: unknown, output?: unknown, durationMs?: number | null): string {
  const parts: string[] = [];
  const input = fence(args);
  if (input) parts.push(`#### Input\n\n${input}`);
  const out = output === undefined ? null : fence(output);
  if (out) parts.push(`#### Output\n\n${out}`);
  if (typeof durationMs === "number") parts.push(`#### Duration\n\n\`\`\`text\n${durationMs}ms\n\`\`\``);
  return parts.join("\n\n");
}

export function reduceSessionStreamEvent(session: SessionView, pending: PendingRun | null, envelope: StreamEnvelope): StreamResult | null {
  const event = envelope.event;
  const at = envelope.receivedAt;
  const runId = runIdOf(session, pending, envelope);
  const acknowledge = (run: PendingRun): PendingRun => ({ ...run, userEvent: { ...run.userEvent, pending: false } });
  const withAssistant = (run: PendingRun, fields: Partial<SessionEvent>): PendingRun => ({
    ...run,
    assistantEvent: {
      ...(run.assistantEvent ?? { id: `pending-assistant-${run.runId}`, kind: "assistant", message: "", thinkingText: "", runId: run.runId, timestamp: at, pending: true, thinking: false }),
      ...fields,
    },
  });
  // One assistant change, with or without a pending run of this window.
  const assistantChange = (change: (e: SessionEvent) => Partial<SessionEvent>): StreamResult => {
    if (pending) {
      const base = acknowledge(pending);
      const current = base.assistantEvent ?? { id: `pending-assistant-${base.runId}`, kind: "assistant" as const, message: "", thinkingText: "", runId: base.runId, timestamp: at, pending: true, thinking: false };
      const run = withAssistant(base, { ...change(current) });
      return { session: mergePendingRun(session, run), pendingRun: run };
    }
    return { session: upsertAssistant(session, runId, at, (e) => ({ ...e, ...change(e) })) };
  };
  const text = contentOf(event.message, "text");
  const thinking = contentOf(event.message, "thinking");
  const failed = (message: string, label: string, id: string, removeRun: boolean): StreamResult => {
    let base = session;
    if (pending && !removeRun) {
      const run = acknowledge(pending);
      base = mergePendingRun(session, run.assistantEvent ? { ...run, assistantEvent: { ...run.assistantEvent, pending: false, thinking: false } } : run);
    }
    const events = removeRun ? base.events.filter((e) => e.runId !== runId) : base.events;
    const next = upsertSystem({ ...base, events }, id, runId, at, { message, label, pending: false });
    return {
      session: { ...next, status: "failed", activityState: "error", activeToolName: null, updatedAt: at, lastActivityAt: at },
      clearPendingRun: removeRun || Boolean(pending),
      sessionActionError: message,
    };
  };

  switch (event.type) {
    case "agent_start":
      return { session: { ...session, status: "streaming", updatedAt: at }, ...(pending ? { pendingRun: pending } : {}) };
    case "message_start": {
      const role = isObject(event.message) ? event.message.role : null;
      if (role === "user") {
        if (!pending) return null;
        const run = acknowledge(pending);
        return { session: mergePendingRun(session, run), pendingRun: run };
      }
      if (role !== "assistant") return null;
      return assistantChange((e) => ({
        pending: true,
        thinking: Boolean(thinking.trim()),
        message: text || e.message,
        thinkingText: thinking || e.thinkingText,
      }));
    }
    case "message_update": {
      const sub = isObject(event.assistantMessageEvent) ? event.assistantMessageEvent : {};
      const delta = typeof sub.delta === "string" ? sub.delta : "";
      switch (sub.type) {
        case "thinking_start":
          return assistantChange((e) => ({ pending: true, thinking: true, thinkingText: e.thinkingText || thinking, timestamp: at }));
        case "thinking_delta":
          return assistantChange((e) => ({ pending: true, thinking: true, thinkingText: thinking || `${e.thinkingText ?? ""}${delta}` }));
        case "thinking_end":
          return assistantChange((e) => ({ pending: true, thinking: false, thinkingText: thinking || e.thinkingText }));
        case "text_start":
          return assistantChange((e) => ({ pending: true, thinking: false, message: isRealMessage(e.message) ? e.message : "" }));
        case "text_delta":
          return assistantChange((e) => ({ pending: true, thinking: false, message: text || (isRealMessage(e.message) ? `${e.message}${delta}` : delta), timestamp: at }));
        case "error": {
          const message = (typeof sub.message === "string" && sub.message) || text || "Session action failed.";
          return {
            session: { ...session, status: "failed", updatedAt: at, events: session.events.filter((e) => e.runId !== runId) },
            clearPendingRun: Boolean(pending),
            sessionActionError: message,
          };
        }
        default:
          return null;
      }
    }
    case "tool_execution_start":
    case "tool_execution_update":
    case "tool_execution_end": {
      const name = typeof event.toolName === "string" ? event.toolName : "tool";
      const callId = typeof event.toolCallId === "string" ? event.toolCallId : `${runId}-${name}`;
      const base = assistantChange((e) => ({ pending: true, thinking: false, message: pending ? e.message : e.message || "Running tools…" }));
      const start = event.type === "tool_execution_start";
      const end = event.type === "tool_execution_end";
      const partial = isObject(event.partialResult) && Array.isArray(event.partialResult.content) ? event.partialResult : event.partialResult;
      const output = end ? event.result : start ? undefined : partial;
      const next = upsertSystem(base.session!, `tool-execution-${callId}`, runId, at, {
        message: toolCard(event.args ?? null, output, end && typeof event.durationMs === "number" ? event.durationMs : null),
        label: toolLabel(name, event.args ?? null),
        presentation: "tool_call",
        pending: !end,
      });
      return {
        ...base,
        session: { ...next, activityState: end ? "streaming" : "tool_running", activeToolName: end ? null : name, lastActivityAt: at },
      };
    }
    case "turn_end": {
      if (pending) {
        const run = acknowledge(pending);
        const assistant = { ...(run.assistantEvent ?? { id: `pending-assistant-${run.runId}`, kind: "assistant" as const, runId: run.runId, thinkingText: "" }), message: text, thinkingText: thinking || run.assistantEvent?.thinkingText || "", pending: false, thinking: false, timestamp: at } as SessionEvent;
        const keep = isRealMessage(assistant.message) || Boolean(assistant.thinkingText?.trim());
        const merged = mergePendingRun(session, keep ? { ...run, assistantEvent: assistant } : { runId: run.runId, userEvent: run.userEvent });
        return { session: { ...merged, status: "active", updatedAt: at, lastActivityAt: at, activityState: "idle", activeToolName: null }, clearPendingRun: true };
      }
      const next = !text.trim() && !thinking.trim()
        ? { ...session, events: session.events.filter((e) => !(e.kind === "assistant" && e.runId === runId)) }
        : upsertAssistant(session, runId, at, (e) => ({ ...e, message: text, thinkingText: thinking || e.thinkingText, pending: false, thinking: false, timestamp: at }));
      return { session: { ...next, status: "active", updatedAt: at, lastActivityAt: at, activityState: "idle", activeToolName: null } };
    }
    case "agent_end":
      return { refreshFromBackend: true };
    case "delivery_retry":
      return {
        session: upsertSystem(session, `delivery-retry-${runId}`, runId, at, {
          message: (typeof event.message === "string" && event.message) || "The model request failed before it started. Tessellar is retrying automatically.",
          label: "Retrying request",
          pending: true,
        }),
      };
    case "delivery_error":
      return failed((typeof event.message === "string" && event.message) || "Message was accepted but the session did not begin processing it. Stop the session and retry.", "Send failed", `delivery-error-${runId}`, true);
    case "error":
      return failed((typeof event.message === "string" && event.message) || "Session action failed.", "Request failed", `runtime-error-${runId}`, false);
    default:
      return null;
  }
}

const withinTenSeconds = (a: string, b: string) => {
  const ta = Date.parse(a);
  const tb = Date.parse(b);
  if (Number.isNaN(ta) || Number.isNaN(tb)) return a === b || b > a;
  return Math.abs(ta - tb) <= 10000;
};

// Runs that the record now holds are dropped; the others stay pending and are merged back in.
export function reconcilePendingRuns(record: SessionView, runs: readonly PendingRun[]): { session: SessionView; pending: PendingRun[] } {
  const confirmed = record.events.filter((e) => e.kind === "user" && !e.pending).sort((a, b) => a.timestamp.localeCompare(b.timestamp));
  const used = new Set<string>();
  const left: PendingRun[] = [];
  let session = record;
  for (const run of [...runs].sort((a, b) => a.userEvent.timestamp.localeCompare(b.userEvent.timestamp))) {
    const match = confirmed.find(
      (e) => !used.has(e.id) && (e.runId === run.runId || (e.message === run.userEvent.message && withinTenSeconds(run.userEvent.timestamp, e.timestamp))),
    );
    if (match) used.add(match.id);
    else {
      left.push(run);
      session = mergePendingRun(session, run);
    }
  }
  return { session, pending: left };
}
