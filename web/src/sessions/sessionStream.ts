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
  // The tool call a tool entry is about: a record's call and result entries, and the stream's card of the call.
  toolCallId?: string | null;
  pending?: boolean;
  thinking?: boolean;
}

export interface SessionRuntimeUiState {
  statuses: Record<string, string>;
  widgets: Record<string, { lines: string[]; placement: string }>;
}

export interface SessionControlCapability {
  status: string;
  reason: string | null;
}

export interface SessionControlOperation {
  kind: "compact" | "reload";
  trigger: "manual" | "auto";
  status: "running" | "succeeded" | "failed";
  startedAt: string;
  finishedAt: string | null;
  message: string | null;
}

export interface SessionView {
  id: string;
  title: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  events: SessionEvent[];
  subscribed?: boolean;
  activityState?: string;
  activeToolName?: string | null;
  lastActivityAt?: string;
  runtimeUi?: SessionRuntimeUiState;
  terminalAttached?: boolean;
  taskId?: string | null;
  taskProjectId?: string | null;
  taskNumber?: string | null;
  taskTitle?: string | null;
  activeTaskId?: string | null;
  activeTaskProjectId?: string | null;
  activeTaskNumber?: string | null;
  activeTaskTitle?: string | null;
  workerType?: string | null;
  workerName?: string | null;
  listVisibility?: string;
  messageability?: string;
  controlCapabilities?: { reload?: SessionControlCapability; compact?: SessionControlCapability; autoCompact?: SessionControlCapability; [name: string]: unknown } | null;
  controlOperation?: SessionControlOperation | null;
  debugInfo?: { sessionPath?: string | null; [name: string]: unknown };
}

// A model error the shell turns into a sign-in banner or a request failure.
export interface NormalizedModelError {
  kind: "model_auth_required" | "model_request_failure";
  message?: string;
  [field: string]: unknown;
}

export interface PendingRun {
  runId: string;
  userEvent: SessionEvent;
  assistantEvent?: SessionEvent;
  // The run is at work though nothing of its reply is live (a tool at work, a reply not begun): the last record read
  // marks it so, or its last turn ended calling tools, after which Pi takes another. It lasts until its end is heard
  // or a record read no longer marks it.
  inFlight?: boolean;
  // The run's last entry when its last turn ended calling tools: the entries up to it are that turn's and stay, and
  // the next turn's reply comes after them.
  afterEntry?: string;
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
  sessionActionError?: string | NormalizedModelError;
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

// Puts the run's entries where its user message belongs in time: before the run's other entries and the messages
// sent after it, after what earlier runs show, which may be stamped later (a reply that ended after this message was
// sent). The reply of a turn after the first goes after what the turns before it showed: the entries up to
// `afterEntry`, or, in a record read since (which holds them under its own ids, with the run's id), the run's replies
// that ended, which stay.
export function mergePendingRun(session: SessionView, run: PendingRun): SessionView {
  const shownUpTo = run.afterEntry ? session.events.findIndex((e) => e.id === run.afterEntry) : -1;
  const earlier = (e: SessionEvent, i: number) =>
    Boolean(run.afterEntry) && (shownUpTo >= 0 ? i <= shownUpTo : e.id !== run.assistantEvent?.id && !e.pending && !e.thinking);
  const rest = session.events.filter((e, i) => !(e.runId === run.runId && (e.kind === "user" || (e.kind === "assistant" && !earlier(e, i)))));
  const at = Date.parse(run.userEvent.timestamp);
  const later = (e: SessionEvent) => Date.parse(e.timestamp) > at;
  let index = rest.findIndex((e) => e.runId === run.runId || (later(e) && (e.kind === "user" || !e.runId)));
  if (index < 0) index = rest.length;
  const events = [...rest.slice(0, index), run.userEvent, ...rest.slice(index)];
  if (run.assistantEvent) {
    const shown = events.findIndex((e) => e.id === run.afterEntry);
    const after = !run.afterEntry ? index : shown >= 0 ? shown : events.findLastIndex((e) => e.runId === run.runId);
    events.splice(after + 1, 0, run.assistantEvent);
  }
  return {
    ...session,
    events,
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

function upsertSystem(session: SessionView, id: string, runId: string, at: string, fields: { message: string; label: string; presentation?: string; pending: boolean; toolCallId?: string }): SessionView {
  const entry: SessionEvent = { id, kind: "system", message: fields.message, label: fields.label, presentation: fields.presentation ?? null, timestamp: at, pending: fields.pending, runId, thinkingText: null, ...(fields.toolCallId ? { toolCallId: fields.toolCallId } : {}) };
  const index = session.events.findIndex((e) => e.id === id);
  const events = [...session.events];
  if (index >= 0) events[index] = { ...entry, timestamp: events[index].timestamp };
  else events.push(entry);
  return { ...session, events, status: "streaming", updatedAt: at };
}

const liveToolCardId = (callId: string) => `tool-execution-${callId}`;

// The stream's card of a tool call takes the place of a record's entries for the call (its call, holding its result,
// or a result of its own): a record read while the call ran and the stream after it show one card for it.
function placeToolCard(session: SessionView, callId: string): SessionView {
  const id = liveToolCardId(callId);
  if (session.events.some((e) => e.id === id)) return session;
  const first = session.events.findIndex((e) => e.toolCallId === callId);
  if (first < 0) return session;
  const events = session.events.flatMap((e, i) => (i === first ? [{ ...e, id }] : e.toolCallId === callId ? [] : [e]));
  return { ...session, events };
}

// A record read while its run is at work holds the run's tool calls as entries of its own: the cards the stream drew
// for those calls (in `shown`) stay, each in the place of the record's entries for its call. A record of a run that
// has ended (no `runId`) is shown as it is.
export function keepLiveToolCards(record: SessionView, shown: SessionView | undefined, runId: string | null): SessionView {
  if (!shown || !runId) return record;
  const live = new Map(shown.events.filter((e) => e.toolCallId && e.id === liveToolCardId(e.toolCallId)).map((e) => [e.toolCallId!, e]));
  if (!live.size) return record;
  const placed = new Set<string>();
  const events = record.events.flatMap((e) => {
    const card = e.toolCallId && e.runId === runId ? live.get(e.toolCallId) : undefined;
    if (!card) return [e];
    if (placed.has(card.id)) return [];
    placed.add(card.id);
    return [card];
  });
  return placed.size ? { ...record, events } : record;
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

const markdownLine = /^(#{1,6} |[-*+] |\d+\. )/m;
const shellLine = /^(\$ |npm |pnpm |yarn |cargo |git |bash |sh )/m;

function fenceLanguage(value: unknown, text: string): string {
  if (typeof value === "string" && !text.trim()) return "text";
  try {
    JSON.parse(text);
    return "json";
  } catch {
    // Not JSON: read the text's shape below.
  }
  if (/^\s*<[a-zA-Z!/][^>]*>/.test(text)) return "html";
  if (markdownLine.test(text) || text.includes("```")) return "markdown";
  if (shellLine.test(text)) return "bash";
  return "text";
}

function fence(value: unknown): string | null {
  const text = valueText(value);
  if (text === null) return null;
  const ticks = text.includes("```") ? "````" : "```";
  return `${ticks}${fenceLanguage(value, text)}\n${text}\n${ticks}`;
}

// The text of a tool entry: input, output and duration as fenced blocks. It is shown as text, never as HTML.
export function toolCard(args: unknown, output?: unknown, durationMs?: number | null): string {
  return cardWithInput(fence(args), output, durationMs);
}

function cardWithInput(input: string | null, output?: unknown, durationMs?: number | null): string {
  const parts: string[] = [];
  if (input) parts.push(`#### Input\n\n${input}`);
  const out = output === undefined ? null : fence(output);
  if (out) parts.push(`#### Output\n\n${out}`);
  if (typeof durationMs === "number") parts.push(`#### Duration\n\n\`\`\`text\n${durationMs}ms\n\`\`\``);
  return parts.join("\n\n");
}

export function normalizedErrorOf(event: Json): NormalizedModelError | null {
  const sub = isObject(event.assistantMessageEvent) ? event.assistantMessageEvent : {};
  for (const candidate of [event.normalizedError, sub.normalizedError]) {
    if (isObject(candidate) && (candidate.kind === "model_auth_required" || candidate.kind === "model_request_failure")) return candidate as NormalizedModelError;
  }
  return null;
}

const text0 = (value: unknown) => (typeof value === "string" ? value : "");
const trimmed = (value: unknown) => text0(value).trim();

interface SubagentRow {
  agent?: string;
  status?: string;
  tool?: string;
  output?: string;
}

function subagentStatus(entry: Json, phase: "start" | "update" | "end"): string {
  const raw = trimmed(entry.status).toLowerCase();
  if (raw) return raw === "complete" ? "completed" : raw;
  if (entry.interrupted === true || entry.detached === true) return "paused";
  if (typeof entry.exitCode === "number") return entry.exitCode === 0 ? "completed" : "failed";
  return phase === "end" ? "completed" : "running";
}

// The call's arguments as a card shows them: the fenced block of a tool card's Input or a subagent card's request.
const shownInput = /^(?:#### Input\n\n|### Subagent [^\n]*\n\n- mode: [^\n]*\n\n- request: )((`{3,4})[^\n]*\n[\s\S]*?\n\2)(?=\n|$)/;

// The card of a subagent tool call: its mode, request and one status line per agent, in index order.
export function subagentCard(event: Json, phase: "start" | "update" | "end", request: string | null): string | null {
  let details: unknown = isObject(event.partialResult) ? event.partialResult : isObject(event.result) ? event.result : event;
  if (isObject(details) && isObject(details.details)) details = details.details;
  if (!isObject(details)) return null;
  const rows = new Map<number, SubagentRow>();
  const fill = (index: number, entry: Json) => {
    const row = rows.get(index) ?? {};
    const agent = trimmed(entry.agent) || trimmed(entry.name);
    if (agent) row.agent = agent;
    row.status = subagentStatus(entry, phase);
    const tool = trimmed(entry.currentTool);
    if (tool) row.tool = tool;
    const output = trimmed(entry.lastOutputLine) || trimmed(entry.lastOutput);
    if (output) row.output = output;
    rows.set(index, row);
  };
  const progress = Array.isArray(details.progress) ? details.progress.filter(isObject) : [];
  const results = Array.isArray(details.results) ? details.results.filter(isObject) : [];
  progress.forEach((entry, i) => fill(typeof entry.index === "number" ? entry.index : i, entry));
  results.forEach((entry, i) => {
    const own = isObject(entry.progress) && typeof entry.progress.index === "number" ? entry.progress.index : typeof entry.index === "number" ? entry.index : i;
    fill(own, entry);
  });
  const total = Math.max(rows.size, progress.length, results.length);
  const lines = [`### Subagent ${phase === "start" ? "started" : phase === "update" ? "progress" : "completed"}`, `- mode: ${trimmed(details.mode) || "subagent"}`];
  if (request) lines.push(`- request: ${request}`);
  lines.push("#### Status");
  const agentLines = [...rows.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([index, row]) => {
      let line = `- Agent ${index + 1}/${total}: ${row.agent ?? "subagent"} · ${row.status ?? "running"}`;
      if (row.tool) line += `\n  - tool: ${row.tool}`;
      if (row.output) line += `\n  - output: ${row.output}`;
      return line;
    });
  return [...lines, ...agentLines].join("\n\n");
}

function processLine(details: Json): string {
  const id = trimmed(details.processId);
  return `- ${trimmed(details.processName) || "Process"}${id ? ` (${id})` : ""}`;
}

// A custom message as a system entry: its label, presentation and text by custom type.
export function customMessageEntry(message: Json): { label: string; presentation: string; message: string } {
  const type = text0(message.customType);
  const details = isObject(message.details) ? message.details : {};
  const body = typeof message.content === "string" ? message.content : contentOf(message, "text");
  const note = body.trim();
  switch (type) {
    case "subagent-notify": {
      const parts = [`### ${trimmed(details.agent) || "Subagent"} ${trimmed(details.status) || "completed"}`];
      if (trimmed(details.taskInfo)) parts.push(`- ${trimmed(details.taskInfo)}`);
      const preview = trimmed(details.resultPreview) || body;
      if (preview) parts.push(preview);
      return { label: "Subagent notice", presentation: "subagent_notice", message: parts.join("\n\n") };
    }
    case "subagent_control_notice":
      return { label: "Subagent attention", presentation: "subagent_attention", message: body || type };
    case "subagent-slash-result":
      return { label: "Subagent result", presentation: "subagent_result", message: body || type };
    case "ad-process:update": {
      const kind = text0(details.kind);
      const status = trimmed(details.status).toLowerCase();
      const alert = kind === "watch_matched" || status === "killed" || (status === "exited" && details.success !== true);
      const label = kind === "summary" ? "Process summary" : alert ? "Process alert" : "Process update";
      const presentation = kind !== "summary" && alert ? "process_alert" : "process_notice";
      let lines: string[] | null = null;
      if (kind === "lifecycle") {
        const exitCode = typeof details.exitCode === "number" ? String(details.exitCode) : "?";
        lines = [
          `### Process ${status === "killed" ? "Killed" : details.success === true ? "Completed" : `Exited (${exitCode})`}`,
          processLine(details),
          trimmed(details.runtime) ? `- runtime: ${trimmed(details.runtime)}` : "",
          trimmed(details.command) ? `- command: \`${trimmed(details.command)}\`` : "",
          note ? `- note: ${note}` : "",
        ];
      } else if (kind === "watch_matched") {
        const watch = isObject(details.watch) ? details.watch : {};
        lines = [
          "### Process watch matched",
          processLine(details),
          `- stream: ${trimmed(details.source) || "stdout"}`,
          text0(watch.pattern) ? `- pattern: \`/${text0(watch.pattern)}/\`` : "",
          trimmed(details.line) ? `- line: ${trimmed(details.line)}` : "",
          note ? `- note: ${note}` : "",
        ];
      }
      return { label, presentation, message: lines ? lines.filter(Boolean).join("\n") : body || type };
    }
    default:
      return { label: "Custom message", presentation: "default", message: body || type };
  }
}

function toolCallOf(event: Json, sub: Json): Json | null {
  // Pi streams the call itself: its name and id at the start, the whole call at the end.
  if (isObject(sub.toolCall)) return sub.toolCall;
  if (text0(sub.toolName)) return { toolName: sub.toolName, id: sub.id };
  const content = isObject(event.message) && Array.isArray(event.message.content) ? event.message.content : [];
  const isCall = (entry: unknown): entry is Json => isObject(entry) && ["toolcall", "tooluse"].includes(text0(entry.type).toLowerCase().replace(/[_-]/g, ""));
  const at = typeof sub.contentIndex === "number" ? content[sub.contentIndex] : undefined;
  if (isCall(at)) return at;
  return content.find(isCall) ?? null;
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
      sessionActionError: normalizedErrorOf(event) ?? message,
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
      // A reply still live on screen is this message's: a page that follows the session again is given the message
      // from its start, which shows it afresh rather than after what it showed.
      return assistantChange((e) => {
        const live = Boolean(e.pending || e.thinking);
        return {
          pending: true,
          thinking: Boolean(thinking.trim()),
          message: live ? text : text || e.message,
          thinkingText: live ? thinking : thinking || e.thinkingText,
        };
      });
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
        case "toolcall_start":
        case "toolcall_delta":
        case "toolcall_end": {
          const base = assistantChange(() => ({ pending: true, thinking: false }));
          const call = toolCallOf(event, sub);
          if (!call) return base;
          const name = text0(call.toolName) || text0(call.name) || "tool";
          const callId = text0(call.toolCallId) || text0(call.id) || `tool-call-${name}`;
          const args = call.input ?? call.args ?? call.arguments ?? call.parameters ?? null;
          return {
            ...base,
            session: upsertSystem(placeToolCard(base.session!, callId), liveToolCardId(callId), runId, at, { message: toolCard(args), label: toolLabel(name, args), presentation: "tool_call", pending: true, toolCallId: callId }),
          };
        }
        case "error": {
          const message = (typeof sub.message === "string" && sub.message) || text || "Session action failed.";
          return {
            session: { ...session, status: "failed", updatedAt: at, events: session.events.filter((e) => e.runId !== runId) },
            clearPendingRun: Boolean(pending),
            sessionActionError: normalizedErrorOf(event) ?? message,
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
      const partial = event.partialResult;
      const output = end ? event.result : start ? undefined : partial;
      const duration = end && typeof event.durationMs === "number" && event.durationMs > 0 ? event.durationMs : null;
      const phase = start ? "start" : end ? "end" : "update";
      const id = liveToolCardId(callId);
      const placed = placeToolCard(base.session!, callId);
      // Pi's end of a call carries no arguments: the card keeps those it shows, from the call's start, the model's
      // tool call or the record's. Arguments an event does carry are shown instead.
      const shown = event.args === undefined ? placed.events.find((e) => e.id === id) : undefined;
      const input = shown ? (shownInput.exec(shown.message)?.[1] ?? null) : fence(event.args ?? null);
      const card = name === "subagent" ? subagentCard(event, phase, input) : null;
      const next = upsertSystem(placed, id, runId, at, {
        message: card ?? cardWithInput(input, output, duration),
        label: shown?.label ?? toolLabel(name, event.args ?? null),
        presentation: "tool_call",
        pending: !end,
        toolCallId: typeof event.toolCallId === "string" ? event.toolCallId : undefined,
      });
      return {
        ...base,
        session: { ...next, activityState: end ? (event.isError === true ? "error" : "idle") : "tool_running", activeToolName: end ? null : name, lastActivityAt: at },
      };
    }
    case "turn_end": {
      // A turn that ended calling tools is followed by another: the run goes on, with its turn's reply as it ended.
      const more = (isObject(event.message) && event.message.stopReason === "toolUse") || (Array.isArray(event.toolResults) && event.toolResults.length > 0);
      const state = { updatedAt: at, lastActivityAt: at, activeToolName: null, ...(more ? { status: "streaming", activityState: "streaming" } : { status: "active", activityState: "idle" }) };
      if (pending) {
        const run = acknowledge(pending);
        const previous = run.assistantEvent ?? { id: `pending-assistant-${run.runId}`, kind: "assistant" as const, runId: run.runId, thinkingText: "" };
        // Kept under an id of its own: the next turn's reply is made under the run's.
        const id = more ? `${previous.id}-turn-${at}` : previous.id;
        const assistant = { ...previous, id, message: text, thinkingText: thinking || run.assistantEvent?.thinkingText || "", pending: false, thinking: false, timestamp: at } as SessionEvent;
        const keep = isRealMessage(assistant.message) || Boolean(assistant.thinkingText?.trim());
        const ended = keep ? { ...run, assistantEvent: assistant } : { runId: run.runId, userEvent: run.userEvent, afterEntry: run.afterEntry };
        const merged = mergePendingRun(session, ended);
        if (!more) return { session: { ...merged, ...state }, clearPendingRun: true };
        const last = merged.events.findLast((e) => e.runId === run.runId && e.id !== run.userEvent.id);
        return { session: { ...merged, ...state }, pendingRun: { ...run, assistantEvent: undefined, inFlight: true, afterEntry: last?.id ?? run.afterEntry } };
      }
      const next = !text.trim() && !thinking.trim()
        ? { ...session, events: session.events.filter((e) => !(e.kind === "assistant" && e.runId === runId)) }
        : upsertAssistant(session, runId, at, (e) => ({ ...e, message: text, thinkingText: thinking || e.thinkingText, pending: false, thinking: false, timestamp: at }));
      return { session: { ...next, ...state } };
    }
    case "extension_ui_request": {
      const ui: SessionRuntimeUiState = { statuses: { ...(session.runtimeUi?.statuses ?? {}) }, widgets: { ...(session.runtimeUi?.widgets ?? {}) } };
      if (event.method === "setStatus") {
        const key = trimmed(event.statusKey);
        const value = trimmed(event.statusText);
        if (!key) return null;
        if (value) ui.statuses[key] = value;
        else delete ui.statuses[key];
      } else if (event.method === "setWidget") {
        const key = trimmed(event.widgetKey);
        const lines = Array.isArray(event.widgetLines) ? event.widgetLines.filter((l): l is string => typeof l === "string") : [];
        if (!key) return null;
        if (lines.length) ui.widgets[key] = { lines, placement: text0(event.widgetPlacement) || "aboveEditor" };
        else delete ui.widgets[key];
      } else return null;
      return { session: { ...session, runtimeUi: ui, updatedAt: at, lastActivityAt: at } };
    }
    case "message_end": {
      const message = isObject(event.message) ? event.message : null;
      if (!message || message.role !== "custom") return null;
      const entry = customMessageEntry(message);
      const id = text0(event.id) || text0(message.id) || newId("custom-message");
      const next = upsertSystem(session, id, runId, at, { ...entry, pending: false });
      return { session: { ...next, status: session.status === "failed" ? "failed" : "streaming", lastActivityAt: at } };
    }
    case "session_control_start":
    case "session_control_end": {
      const control = text0(event.control) || "control";
      const auto = event.trigger === "auto";
      const compact = control === "compact";
      const operationId = text0(event.operationId) || `${control}-${at}`;
      const end = event.type === "session_control_end";
      const success = event.success === true;
      const message = end
        ? text0(event.message) || text0(event.error) || `${control} ${success ? "completed." : "failed."}`
        : compact ? (auto ? "Auto-compacting session…" : "Compacting session…") : "Reloading session…";
      const label = compact ? (auto ? "Auto-compaction" : "Compaction") : auto ? `Auto-${control}` : "Reload";
      const previous = session.controlOperation;
      const operation: SessionControlOperation = {
        kind: compact ? "compact" : "reload",
        trigger: auto ? "auto" : "manual",
        status: end ? (success ? "succeeded" : "failed") : "running",
        startedAt: text0(event.startedAt) || (end && previous?.startedAt) || at,
        finishedAt: end ? text0(event.finishedAt) || at : null,
        message,
      };
      const next = upsertSystem(session, operationId, runId, at, { message, label, pending: !end });
      return {
        session: { ...next, controlOperation: operation },
        ...(end ? { refreshFromBackend: true } : {}),
        ...(end && !success ? { sessionActionError: message } : {}),
      };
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

const isLiveReply = (run: PendingRun) => Boolean(run.assistantEvent && (run.assistantEvent.pending || run.assistantEvent.thinking));

// Whether the record has an assistant entry between the user message and the next one (a live one the page put
// back, with the run's id, is found there by the rest of the stream).
function holdsReplyTo(record: SessionView, user: SessionEvent): boolean {
  const events = record.events;
  for (let i = events.indexOf(user) + 1; i < events.length; i += 1) {
    if (events[i].kind === "user") return false;
    if (events[i].kind === "assistant") return true;
  }
  return false;
}

// Runs that the record now holds are dropped; the others stay pending and are merged back in. The run the record
// marks in flight (`inFlight`, its id) stays pending though the record holds it.
// A message matched by its text is not one of those that came before the run's own in `shown` (a record read before
// the run's message reached the host ends with an earlier one, which may read the same).
export function reconcilePendingRuns(record: SessionView, runs: readonly PendingRun[], shown?: SessionView, inFlight?: string | null): { session: SessionView; pending: PendingRun[] } {
  const users = record.events.filter((e) => e.kind === "user");
  const confirmed = users.filter((e) => !e.pending).sort((a, b) => a.timestamp.localeCompare(b.timestamp));
  const used = new Set<string>();
  const left: PendingRun[] = [];
  let session = record;
  const shownUsers = shown?.events.filter((e) => e.kind === "user") ?? [];
  for (const run of [...runs].sort((a, b) => a.userEvent.timestamp.localeCompare(b.userEvent.timestamp))) {
    const ahead = Math.max(0, shownUsers.findIndex((e) => e.runId === run.runId));
    const match = confirmed.find(
      (e) =>
        !used.has(e.id) &&
        (e.runId === run.runId || (e.message === run.userEvent.message && withinTenSeconds(run.userEvent.timestamp, e.timestamp) && users.indexOf(e) >= ahead)),
    );
    if (match) {
      used.add(match.id);
      // A record read while the run still answers (a page that follows the session again mid-reply) holds its
      // message but not yet the reply: the reply streamed so far stays, and the run with it, for the rest to extend.
      const open = isLiveReply(run) && !holdsReplyTo(record, match);
      const marked = Boolean(inFlight) && run.runId === inFlight;
      if (open || marked) {
        const held = { ...run, userEvent: { ...match, runId: run.runId }, inFlight: marked || undefined };
        left.push(held);
        if (open) session = mergePendingRun({ ...session, events: session.events.filter((e) => e.id !== match.id) }, held);
      }
    } else {
      left.push(run);
      session = mergePendingRun(session, run);
    }
  }
  return { session, pending: left };
}
