// Session records as the interface keeps them: defaults filled in on arrival, one list order, and the field-by-field
// comparison that lets an unchanged record keep its identity (so its transcript does not redraw).
import { toolCard, toolLabel, type SessionEvent, type SessionView } from "./sessionStream";

function derivedActivity(record: SessionView): string {
  if (record.status === "failed") return "error";
  const last = record.events.at(-1);
  if (last?.pending && last.message.includes("Running tools")) return "tool_running";
  if (last?.thinking) return "thinking";
  if (record.status === "streaming") return "streaming";
  return "idle";
}

const toolCallEntry = /-tool-use-\d+$/;
const toolResultEntry = /^([^\n]*) tool result:\n([\s\S]*)$/;

// The back end gives a tool call ("Tool call: name" and its arguments as JSON) and its result ("name tool result:")
// as entries of their own; the transcript shows them as the live stream draws them: one card per call, labelled with
// the tool and its arguments, holding the input and the output. A result whose call is not in the record (cut off by
// a compaction) is a card of its own.
function mergeToolEntries(events: SessionEvent[]): SessionEvent[] {
  const out: SessionEvent[] = [];
  const open: { name: string; id?: string | null; args: unknown; at: number }[] = [];
  for (const event of events) {
    // A call still open when the user speaks again was cut off (a stopped run): no later result is its own.
    if (event.kind === "user") open.length = 0;
    const plain = event.kind === "system" && !event.presentation;
    if (plain && toolCallEntry.test(event.id) && event.message.startsWith("Tool call: ")) {
      const body = event.message.slice("Tool call: ".length);
      const cut = body.indexOf("\n");
      const name = cut < 0 ? body : body.slice(0, cut);
      let args: unknown = null;
      if (cut >= 0) {
        try {
          args = JSON.parse(body.slice(cut + 1));
        } catch {
          args = body.slice(cut + 1);
        }
      }
      open.push({ name, id: event.toolCallId, args, at: out.length });
      out.push({ ...event, message: toolCard(args), label: toolLabel(name, args), presentation: "tool_call" });
      continue;
    }
    const result = plain ? toolResultEntry.exec(event.message) : null;
    if (!result) {
      out.push(event);
      continue;
    }
    const [, name, output] = result;
    // By the call's id where both carry it (two calls of one tool may end in either order), else by the tool.
    const call = open.findIndex((c) => (c.id && event.toolCallId ? c.id === event.toolCallId : c.name === name));
    if (call < 0) {
      out.push({ ...event, message: toolCard(null, output), label: toolLabel(name, null), presentation: "tool_call" });
      continue;
    }
    const [{ args, at }] = open.splice(call, 1);
    out[at] = { ...out[at], message: toolCard(args, output) };
  }
  return out;
}

export function normaliseSession(raw: SessionView): SessionView {
  const closed = raw.status === "closed";
  const widgets: Record<string, { lines: string[]; placement: string }> = {};
  for (const [key, widget] of Object.entries(raw.runtimeUi?.widgets ?? {})) {
    widgets[key] = { lines: Array.isArray(widget?.lines) ? widget.lines : [], placement: widget?.placement || "aboveEditor" };
  }
  const record: SessionView = {
    ...raw,
    events: Array.isArray(raw.events) ? mergeToolEntries(raw.events) : [],
    runtimeUi: { statuses: { ...(raw.runtimeUi?.statuses ?? {}) }, widgets },
    terminalAttached: raw.terminalAttached ?? false,
    activeToolName: raw.activeToolName ?? null,
    lastActivityAt: raw.lastActivityAt ?? raw.updatedAt,
    listVisibility: raw.listVisibility ?? (closed ? "closed" : "active"),
    messageability: raw.messageability ?? (closed ? "closed" : "messageable"),
    controlCapabilities: raw.controlCapabilities ?? null,
    controlOperation: raw.controlOperation ?? null,
  };
  for (const field of ["taskId", "taskProjectId", "taskNumber", "taskTitle", "activeTaskId", "activeTaskProjectId", "activeTaskNumber", "activeTaskTitle", "workerType", "workerName"] as const) {
    record[field] = raw[field] ?? null;
  }
  record.activityState = raw.activityState ?? derivedActivity(record);
  return record;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const compareText = (a: string | null | undefined, b: string | null | undefined) => collator.compare(a ?? "", b ?? "");

interface TaskNumber {
  prefix: string;
  sequence: number;
  suffix: string;
}

function readTaskNumber(text: string): TaskNumber {
  const found = /^([A-Za-z][A-Za-z0-9]*)-(\d+)(.*)$/.exec(text);
  return found ? { prefix: found[1], sequence: Number(found[2]), suffix: found[3] } : { prefix: text, sequence: Number.POSITIVE_INFINITY, suffix: "" };
}

const visibilityRank: Record<string, number> = { active: 0, closed: 1, hidden: 2 };
const taskKey = (s: SessionView) => s.activeTaskId ?? s.taskId ?? s.taskNumber ?? null;
const time = (text: string | undefined) => {
  const value = Date.parse(text ?? "");
  return Number.isNaN(value) ? 0 : value;
};

// Task sessions first in task-number order, a task's current session before its older ones, then by worker and title.
export function compareSessionsForList(a: SessionView, b: SessionView): number {
  const numberA = a.activeTaskNumber ?? a.taskNumber ?? null;
  const numberB = b.activeTaskNumber ?? b.taskNumber ?? null;
  if (numberA && !numberB) return -1;
  if (!numberA && numberB) return 1;
  if (numberA && numberB) {
    const x = readTaskNumber(numberA);
    const y = readTaskNumber(numberB);
    const byNumber = compareText(x.prefix, y.prefix) || (x.sequence === y.sequence ? 0 : x.sequence < y.sequence ? -1 : 1) || compareText(x.suffix, y.suffix);
    if (byNumber) return byNumber;
  }
  const keyA = taskKey(a);
  if (keyA && keyA === taskKey(b)) {
    const active = Number(Boolean(b.activeTaskId)) - Number(Boolean(a.activeTaskId));
    if (active) return active;
    const visibility = (visibilityRank[a.listVisibility ?? ""] ?? 3) - (visibilityRank[b.listVisibility ?? ""] ?? 3);
    if (visibility) return visibility;
    const updated = time(b.updatedAt) - time(a.updatedAt);
    if (updated) return updated;
    const created = time(b.createdAt) - time(a.createdAt);
    if (created) return created;
  }
  return (
    compareText(a.workerName, b.workerName) ||
    compareText(a.taskTitle ?? a.title, b.taskTitle ?? b.title) ||
    compareText(a.title, b.title) ||
    time(a.createdAt) - time(b.createdAt) ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

const eventFields = ["id", "kind", "message", "timestamp", "pending", "thinking", "runId", "label", "presentation", "thinkingText", "toolCallId"] as const;
const eventsDiffer = (a: SessionEvent[], b: SessionEvent[]) =>
  a.length !== b.length || a.some((e, i) => eventFields.some((f) => (e[f] ?? null) !== (b[i][f] ?? null)));

const recordFields = [
  "id", "title", "status", "createdAt", "updatedAt", "subscribed", "activityState", "activeToolName", "lastActivityAt", "terminalAttached",
  "taskId", "taskProjectId", "taskNumber", "taskTitle", "activeTaskId", "activeTaskProjectId", "activeTaskNumber", "activeTaskTitle",
  "workerType", "workerName", "listVisibility", "messageability",
] as const;

export function sessionsDiffer(a: SessionView, b: SessionView): boolean {
  if (recordFields.some((f) => (a[f] ?? null) !== (b[f] ?? null))) return true;
  if (eventsDiffer(a.events, b.events)) return true;
  const json = (value: unknown) => JSON.stringify(value ?? null);
  return (
    json(a.runtimeUi) !== json(b.runtimeUi) ||
    json(a.controlCapabilities) !== json(b.controlCapabilities) ||
    json(a.controlOperation) !== json(b.controlOperation) ||
    json(a.debugInfo) !== json(b.debugInfo)
  );
}

const lastWithRun = (events: SessionEvent[], kind?: SessionEvent["kind"]) =>
  [...events].reverse().find((e) => e.runId && (!kind || e.kind === kind)) ?? null;

// A refreshed record of a run that is still in flight keeps the run id (and the live assistant entry) of what this
// window streamed, so that later stream events of the run still find their entries.
export function adoptInFlightRunId(previous: SessionView | undefined, fresh: SessionView): SessionView {
  if (!previous || !fresh.events.length || (fresh.status !== "active" && fresh.status !== "streaming")) return fresh;
  const assistant = lastWithRun(previous.events, "assistant");
  const runId = assistant?.runId ?? lastWithRun(previous.events)?.runId;
  if (!runId) return fresh;
  const inFlight = previous.status === "streaming" || Boolean(assistant?.pending || assistant?.thinking);
  if (!inFlight) return fresh;
  const previousUser = [...previous.events].reverse().find((e) => e.kind === "user" && e.runId === runId);
  if (!previousUser) return fresh;
  // The run's message is the record's message at the same place among the messages: a record read before it reached
  // the host ends with an earlier one, one read after the next was sent ends with that one, and either may read the
  // same ("go on" twice).
  const users = (events: SessionEvent[]) => events.flatMap((e, i) => (e.kind === "user" ? [i] : []));
  const place = users(previous.events).indexOf(previous.events.indexOf(previousUser));
  const freshUsers = users(fresh.events);
  const userIndex = freshUsers[place] ?? -1;
  if (userIndex < 0 || fresh.events[userIndex].message !== previousUser.message) return fresh;
  const end = freshUsers[place + 1] ?? fresh.events.length;
  const events = fresh.events.map((e, i) => {
    if (i < userIndex || i >= end || e.runId) return e;
    if (e.kind === "assistant" && assistant) {
      return { ...e, runId, pending: assistant.pending, thinking: assistant.thinking, thinkingText: e.thinkingText || assistant.thinkingText };
    }
    return { ...e, runId };
  });
  const live = assistant && (assistant.pending || assistant.thinking);
  if (live && assistant && !events.slice(userIndex + 1, end).some((e) => e.kind === "assistant" && e.runId === runId)) {
    events.splice(userIndex + 1, 0, assistant);
  }
  return { ...fresh, events };
}

// The message of the run a record read from the host marks in flight: the host gives the run's id to its message and
// what follows, and to nothing else.
export const messageInFlight = (record: SessionView): SessionEvent | null =>
  (Array.isArray(record.events) ? record.events : []).find((e) => e.kind === "user" && e.runId) ?? null;
