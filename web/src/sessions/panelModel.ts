// What the session panel shows, worked out from the record and its statistics: the badges, the context strip, the
// summaries of background processes and subagents, and how an entry's text is drawn.
import type { SessionEvent, SessionView } from "./sessionStream";
import { splitLastError } from "../shell/errorView";

export interface SessionModel {
  id: string;
  name?: string | null;
  provider: string;
  api?: string | null;
  reasoning?: boolean;
  contextWindow?: number | null;
}

export interface SessionModelState {
  sessionId: string;
  currentModel: SessionModel | null;
  currentThinkingLevel?: string | null;
  availableModels: SessionModel[];
}

export interface SessionStats {
  sessionId: string;
  sessionFile?: string | null;
  userMessages?: number;
  assistantMessages?: number;
  toolCalls?: number;
  toolResults?: number;
  totalMessages?: number;
  tokens?: { input?: number; output?: number; cacheRead?: number; cacheWrite?: number; total?: number };
  cost?: number | null;
  contextUsage?: { tokens?: number | null; contextWindow?: number | null; percent?: number | null } | null;
  contextResolution?: { status?: string; reason?: string | null } | null;
}

export type Tone = "success" | "warning" | "danger" | "accent" | "neutral";

export const capitalise = (text: string) => {
  const spaced = text.replaceAll("_", " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
};

export function statusTone(status: string): Tone {
  if (status === "active" || status === "streaming") return "success";
  if (status === "paused") return "warning";
  if (status === "failed") return "danger";
  return "neutral";
}

// The activity words of a session, the same in its list row and its header. A failed session's "error" activity is
// its failure, one state in one word; a tool that failed inside a working turn is only that tool.
export function activityBadge(session: SessionView): { text: string; tone: Tone } {
  switch (session.activityState) {
    case "thinking":
      return { text: "Thinking", tone: "accent" };
    case "tool_running":
      return { text: session.activeToolName ? `Running ${session.activeToolName}` : "Running tool", tone: "accent" };
    case "streaming":
      return { text: "Streaming", tone: "success" };
    case "error":
      return session.status === "failed" ? { text: "Failed", tone: "danger" } : { text: "Tool failed", tone: "warning" };
    default:
      return { text: "Idle", tone: "neutral" };
  }
}

// The header's status and activity badges. An "Idle" activity beside a status that says the session works (Active,
// Streaming) would contradict it, and an activity that repeats the status says nothing more: both are left out.
export function headerBadges(displayStatus: string, session: SessionView): { text: string; tone: Tone }[] {
  // A closed session that still takes messages (an agent's own) has only stopped: the next message starts it.
  const shown = displayStatus === "closed" && session.messageability !== "closed" ? "stopped" : displayStatus;
  const status = { text: capitalise(shown), tone: statusTone(shown) };
  const activity = activityBadge(session);
  const working = displayStatus === "active" || displayStatus === "streaming";
  if (activity.text === status.text || (working && activity.text === "Idle")) return [status];
  return [status, activity];
}

// The task a session shows: the number and the title of one and the same task, the one it works on now, else the one
// it was made for. An agent works all its tasks in its one session, which was made for none of them: it shows the task
// it works now alone, and is otherwise the agent's.
export function sessionTask(session: SessionView): { number: string | null; title: string | null } {
  if (session.activeTaskNumber || session.activeTaskTitle) return { number: session.activeTaskNumber ?? null, title: session.activeTaskTitle ?? null };
  if (session.workerType === "agent") return { number: null, title: null };
  return { number: session.taskNumber ?? null, title: session.taskTitle ?? null };
}

// Where a message typed into an agent's session goes, said before it is sent: into the lane of the task the agent
// works now (after the turn under way, when one is), else to the agent alone. None for other sessions, which belong
// to one task or to none.
export function messageDestination(session: SessionView, busy = false): string | null {
  if (session.workerType !== "agent") return null;
  const agent = session.workerName ?? "the agent";
  if (session.activeTaskId) {
    const task = [session.activeTaskNumber, session.activeTaskTitle].filter(Boolean).join(" · ") || "its current task";
    return busy
      ? `${agent} is in a turn of ${task}: a message goes to the agent when that turn ends, in that task's lane while it is open.`
      : `${agent} works ${task} now: a message goes into that task's lane.`;
  }
  return `${agent} works no task now: a message goes to the agent alone, into no task's lane.`;
}

// A task a session was opened from, as the page it came from knows it.
export interface FromTask {
  id: string;
  number: string | null;
  title: string | null;
}
const taskLabel = (task: { number?: string | null; title?: string | null }) => [task.number, task.title].filter(Boolean).join(" · ");

// The header of a session: an agent's one session is the agent's (unless its page names it), and says which task it
// works now; any other keeps the title it was given.
export function sessionHeading(session: SessionView, given?: string): { title: string; works: string | null } {
  if (session.workerType !== "agent") return { title: given ?? session.title, works: null };
  const title = given ?? session.workerName ?? session.title;
  if (!session.activeTaskId) return { title, works: "Works no task now" };
  const task = taskLabel({ number: session.activeTaskNumber, title: session.activeTaskTitle });
  return { title, works: task ? `Works ${task}` : "Works a task" };
}

// The task a message typed here is about, when the session was opened from a task's page and its agent works another
// one now (or none): the message names it. None when the agent works that very task, whose lane the message enters.
export function aboutTask(session: SessionView, from: FromTask | null | undefined): FromTask | null {
  if (!from || session.workerType !== "agent" || session.activeTaskId === from.id) return null;
  return from;
}

export function aboutTaskNote(session: SessionView, about: FromTask): string {
  const agent = session.workerName ?? "The agent";
  return `You came from ${taskLabel(about) || "a task"}: a message sent here names that task, so ${agent} knows it is about it.`;
}

// The text that reaches the agent: the user's words under the task they are about. A command to Pi ("/...") goes as
// it is typed.
export function messageAbout(text: string, about: FromTask | null): string {
  if (!about || text.trimStart().startsWith("/")) return text;
  const named = about.number ? `task ${about.number}${about.title ? ` (${about.title})` : ""}` : `task ${about.title ?? about.id}`;
  return `About ${named}:\n\n${text}`;
}

export function controlBadge(session: SessionView): { text: string; tone: Tone } | null {
  const op = session.controlOperation;
  if (!op) return null;
  const compact = op.kind === "compact";
  if (op.status === "running") return { text: compact ? (op.trigger === "auto" ? "Auto-compacting…" : "Compacting…") : "Reloading…", tone: "accent" };
  if (op.status === "failed") return { text: compact ? "Compaction failed" : "Reload failed", tone: "danger" };
  return { text: compact ? (op.trigger === "auto" ? "Auto-compacted" : "Compacted") : "Reloaded", tone: "success" };
}

// 950 · 1.2k · 12k · 2.5M · 12M; absent is a dash.
export function formatCount(value: number | null | undefined): string {
  if (typeof value !== "number" || Number.isNaN(value)) return "—";
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(value >= 10_000_000 ? 0 : 1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(value >= 10_000 ? 0 : 1)}k`;
  return value.toLocaleString();
}

export function formatCost(cost: number | null | undefined): string {
  if (typeof cost !== "number" || !(cost > 0)) return "$0.00";
  if (cost < 0.01) return "<$0.01";
  return `$${cost.toFixed(2)}`;
}

export function contextPercent(stats: SessionStats | null): number | null {
  const usage = stats?.contextUsage;
  if (!usage || !(typeof usage.contextWindow === "number" && usage.contextWindow > 0)) return null;
  if (typeof usage.percent === "number") return usage.percent;
  if (typeof usage.tokens === "number") return (usage.tokens / usage.contextWindow) * 100;
  return null;
}

export function contextBadge(stats: SessionStats | null, loading: boolean): { text: string; tone: Tone } {
  if (loading && !stats) return { text: "Loading context…", tone: "neutral" };
  const percent = contextPercent(stats);
  const messages = stats?.totalMessages ?? 0;
  let text: string;
  if (percent !== null) text = `${Math.max(0, Math.round(percent))}% context`;
  else if (stats?.contextResolution?.reason === "not_started" || messages === 0) text = "No context yet";
  else text = "Context unknown";
  let tone: Tone = "neutral";
  if (percent !== null && percent >= 85) tone = "warning";
  else if (percent !== null && percent >= 60) tone = "accent";
  else if (stats?.contextResolution?.status === "unavailable" && messages > 0) tone = "warning";
  return { text, tone };
}

// Content kinds, first rule that holds; code gets a language for the highlighter.
export type ContentKind = { kind: "plain" } | { kind: "markdown" } | { kind: "code"; language: string | null };

const markdownMarker = /^(#{1,6} |> |[-*+] |\d+\. )|```|^\|.*\|\s*$|\[[^\]]*\]\([^)]*\)/m;
const shellMarker = /^(\$ |pnpm |npm |yarn |cargo |git |bash |sh )/m;

export function contentKind(text: string): ContentKind {
  if (!text.trim()) return { kind: "plain" };
  if (/```[\w+-]+/.test(text)) return { kind: "markdown" };
  if (markdownMarker.test(text)) return { kind: "markdown" };
  if (/<\/?[a-zA-Z][\w-]*(\s[^<>]*)?\/?>/.test(text)) return { kind: "code", language: "xml" };
  if (shellMarker.test(text)) return { kind: "code", language: "bash" };
  if (/\b(select|insert|update|delete|create|alter|drop|with)\b/i.test(text)) return { kind: "code", language: "sql" };
  if (!text.trimStart().startsWith("{") && /^[\w.-]+: /m.test(text)) return { kind: "code", language: "yaml" };
  if (/\b(const|let|function|import|export|async|await|interface|type|class)\b/.test(text)) {
    return { kind: "code", language: /\b(interface|type|implements|readonly)\b/.test(text) ? "typescript" : "javascript" };
  }
  try {
    JSON.parse(text);
    return { kind: "code", language: "json" };
  } catch {
    // Not JSON.
  }
  if (text.includes("\n")) return { kind: "code", language: null };
  return { kind: "plain" };
}

const keptLines = (text: string) => {
  const lines = text.split("\n");
  while (lines.length && (!lines.at(-1)!.trim() || lines.at(-1)!.trim() === "```")) lines.pop();
  return lines.filter((line) => line.trim() !== "```");
};

export function thinkingPreview(event: SessionEvent): string | null {
  const text = event.thinkingText ?? "";
  if (!text.trim()) return event.kind === "assistant" && event.thinking ? "Thinking…" : null;
  const lines = keptLines(text);
  if (lines.length <= 3) return lines.join("\n");
  const last = lines.slice(-3);
  last[0] = `… ${last[0]}`;
  return last.join("\n");
}

export function collapsedPreview(event: SessionEvent): string {
  if (event.presentation === "tool_call" && event.label) return event.label;
  // A failed turn reads as what happened; the provider's raw answer ("Last error: 500: {...}") waits for Expand.
  const lines = keptLines(splitLastError(event.message)[0]);
  return lines.length <= 3 ? lines.join("\n") : ["…", ...lines.slice(-3)].join("\n");
}

export function shownMessage(event: SessionEvent): string {
  if (event.message) return event.message;
  if (event.kind === "assistant") return thinkingPreview(event) ? "" : "…";
  return "Queued…";
}

// Background processes and subagents, from the runtime widgets or the latest matching transcript entry.
export interface SummaryItem {
  label: string;
  status: string;
  tone: Tone;
  details: string[];
  id: string | null;
  action: string | null;
}

export interface Summary {
  badge: { text: string; tone: Tone } | null;
  summary: string | null;
  items: SummaryItem[];
}

const cleanLines = (lines: string[]) =>
  lines
    // Terminal colour and cursor sequences of the widget's lines.
    // eslint-disable-next-line no-control-regex
    .map((line) => line.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").replace(/\s+$/, ""))
    .filter((line) => line.trim());

export function generalTone(status: string): Tone {
  const s = status.toLowerCase();
  if (/^(completed|done|succeeded)/.test(s)) return "success";
  if (/^(failed|error|cancelled|canceled)/.test(s)) return "danger";
  if (/^(queued|pending|awaiting)/.test(s)) return "warning";
  if (/^(running|active)/.test(s)) return "accent";
  return "neutral";
}

const treeLine = /^[├└]─ /;

export function processSummary(session: SessionView, events: SessionEvent[]): Summary {
  let lines = cleanLines(session.runtimeUi?.widgets["processes-session"]?.lines ?? []);
  if (!lines.length) {
    const latest = [...events].reverse().find((e) => {
      if (e.presentation !== "process_notice" && e.presentation !== "process_alert") return false;
      const first = e.message.split("\n").find((l) => l.trim()) ?? "";
      return first.trimStart().startsWith("● Processes (") && e.message.split("\n").some((l) => treeLine.test(l.trimStart()));
    });
    if (latest) lines = cleanLines(latest.message.split("\n"));
  }
  const alert = events.some((e) => e.presentation === "process_alert");
  const badge = alert ? { text: "Process alert", tone: "warning" as Tone } : lines.length ? { text: "Processes active", tone: "accent" as Tone } : null;
  const items: SummaryItem[] = [];
  let current: SummaryItem | null = null;
  for (const raw of lines) {
    const line = raw.trimStart();
    const found = /^[├└]─ (.+?) \(([^)]+)\) · (.+?) · pid (\d+) · (.*)$/.exec(line);
    if (found) {
      const [, name, id, status, pid, rest] = found;
      const shown = capitalise(status);
      const lower = status.toLowerCase().replaceAll("_", " ");
      const tone: Tone =
        lower === "running" ? "accent" : lower === "terminating" || lower === "terminate timeout" ? "warning" : lower === "exit(0)" ? "success" : lower.startsWith("exit(") || lower === "killed" ? "danger" : generalTone(lower);
      current = { label: name, status: shown, tone, details: [`ID ${id} · PID ${pid} · ${rest}`], id, action: session.subscribed ? (lower === "terminate timeout" ? "Force kill" : "Kill") : null };
      items.push(current);
      continue;
    }
    const detail = /^(?:│ {2}| {3})\s*([\w.-]+: .*)$/.exec(raw);
    if (current && detail) current.details.push(detail[1]);
  }
  const first = lines[0] ?? "";
  const counted = /\((\d+)\)?\s*active|\((\d+) active/.exec(first);
  const count = counted ? Number(counted[1] ?? counted[2]) : lines.filter((l) => treeLine.test(l.trimStart())).length;
  return { badge, summary: count > 0 ? (count === 1 ? "1 active process" : `${count} active processes`) : null, items };
}

const genericNames = new Set(["delegate", "delegates", "worker", "workers", "subagent", "subagents", "agent", "agents"]);
const groupNames = new Set(["async subagent", "parallel", "chain", "serial", "batch", "fan-out", "fanout"]);

function readSubagentLine(raw: string): string | null {
  const line = raw.replace(/^[├└]─ /, "").replace(/^[●○•*-] /, "").trim();
  const found = /^(?:Agent \d+\/\d+: )?(.+?) · (.+)$/.exec(line);
  if (!found) return null;
  const [, name, status] = found;
  if (groupNames.has(name.toLowerCase()) || /^\+\d+ more$/.test(name)) return null;
  if (/^\d+\s*(running|queued|pending|active|completed|done|failed)/i.test(status)) return null;
  return line;
}

function subagentItem(line: string, position: number): SummaryItem {
  const fallback = position >= 2 ? `Subagent ${position}` : "Subagent";
  const prefixed = /^(Agent \d+\/\d+): (.+?) · (.*)$/.exec(line);
  const plain = /^(.+?) · (.*)$/.exec(line);
  let label: string;
  let status: string;
  if (prefixed) {
    label = genericNames.has(prefixed[2].toLowerCase()) ? prefixed[1] : `${prefixed[1]} · ${prefixed[2]}`;
    status = prefixed[3];
  } else if (plain) {
    label = genericNames.has(plain[1].toLowerCase()) ? fallback : plain[1];
    status = plain[2];
  } else {
    label = fallback;
    status = line;
  }
  const shown = capitalise(status.trim()) || "Unknown";
  return { label, status: shown, tone: generalTone(status.trim()), details: [], id: null, action: null };
}

export function subagentSummary(session: SessionView, events: SessionEvent[]): Summary {
  const widget = session.runtimeUi?.widgets["subagent-async"];
  const widgetLines = widget ? cleanLines(widget.lines) : [];
  const attention = events.some((e) => e.presentation === "subagent_attention");
  const runningTool = session.activeToolName === "subagent";
  const badge = attention
    ? { text: "Subagent needs attention", tone: "warning" as Tone }
    : widget
      ? { text: "Background subagents active", tone: "accent" as Tone }
      : runningTool
        ? { text: "Subagent running", tone: "accent" as Tone }
        : null;
  const latest = [...events].reverse().find((e) => ["subagent_notice", "subagent_attention", "subagent_result"].includes(e.presentation ?? "") || (e.presentation === "tool_call" && e.label?.startsWith("subagent(")));
  let lines: string[];
  if (widgetLines.length) {
    lines = [...new Set(widgetLines.slice(1).map(readSubagentLine).filter((l): l is string => Boolean(l)))];
    if (!lines.length) lines = ["Waiting for subagent status…"];
  } else {
    lines = latest ? [...new Set(latest.message.split("\n").filter((l) => l.startsWith("- ")).map(readSubagentLine).filter((l): l is string => Boolean(l)))] : [];
    if (!lines.length && runningTool) lines = ["Waiting for subagent status…"];
  }
  let summary: string | null;
  if (widgetLines.length) {
    const first = /\((\d+)\)/.exec(widgetLines[0]);
    const totals = widgetLines.map((l) => /Agent \d+\/(\d+)/.exec(l)).filter(Boolean).map((m) => Number(m![1]));
    let count = first ? Number(first[1]) : totals.length ? Math.max(...totals) : 0;
    if (!count) {
      count = widgetLines.slice(1).filter((l) => treeLine.test(l.trimStart())).reduce((sum, l) => {
        const more = /\+(\d+) more/.exec(l) ?? /(\d+) queued/.exec(l);
        return sum + (more ? Number(more[1]) : 1);
      }, 0);
    }
    if (!count) count = 1;
    summary = count === 1 ? "1 active subagent" : `${count} active subagents`;
  } else if (runningTool) summary = "Subagent running";
  else if (!latest) summary = null;
  else summary = { subagent_attention: "Subagent needs attention", subagent_result: "Subagent result available", subagent_notice: "Subagent update available" }[latest.presentation ?? ""] ?? "Subagent running";
  return { badge, summary, items: lines.map((l, i) => subagentItem(l, i + 1)) };
}
