// Task schedules as the schedule commands write and read them. The back end's time triggers name their fields in
// snake case beside the camel-case `type` and `kind`: {"type":"time","kind":"daily","time_of_day":"09:30","timezone":"UTC"}.
import type { TaskSummary, TaskUpsertInput } from "./taskRecords";

export type TimeTrigger =
  | { type: "time"; kind: "once"; at: string; timezone: string }
  | { type: "time"; kind: "everyMinutes"; every_minutes: number }
  | { type: "time"; kind: "daily"; time_of_day: string; timezone: string }
  | { type: "time"; kind: "weekly"; time_of_day: string; timezone: string; days_of_week: number[] }
  | { type: "time"; kind: "monthly"; time_of_day: string; timezone: string; day_of_month: number };
export type EventTrigger = { type: "event"; eventKey: string };
export type ScheduleTrigger = TimeTrigger | EventTrigger;
export type TimeKind = TimeTrigger["kind"];
export type OverlapPolicy = "skip" | "create_another";

export interface TaskScheduleInput {
  task: TaskUpsertInput;
  enabled: boolean | null;
  oneShot: boolean;
  overlapPolicy: OverlapPolicy;
  trigger: ScheduleTrigger;
}

export interface TaskScheduleSummary {
  id: string;
  projectId: string;
  title: string;
  description?: string | null;
  type: string;
  priority: string;
  workflowId: string | null;
  enabled: boolean;
  oneShot: boolean;
  overlapPolicy: OverlapPolicy;
  trigger: ScheduleTrigger;
  nextFireAt: string | null;
  lastFiredAt: string | null;
  lastError: string | null;
  materializedTaskCount: number;
  openMaterializedTaskCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface TaskScheduleOccurrence {
  id: string;
  occurrenceKey: string;
  scheduledAt: string | null;
  eventId: string | null;
  status: string;
  taskId: string | null;
  error: string | null;
}

export interface TaskScheduleDetail extends TaskScheduleSummary {
  taskBlueprint: TaskUpsertInput;
  recentMaterializedTasks: TaskSummary[];
  recentOccurrences: TaskScheduleOccurrence[];
}

export const eventKeys = [
  "task.created", "task.updated", "task.deleted", "task.comment_added", "task.comment_updated", "task.comment_deleted",
  "task.file_reference_added", "task.attachment_added", "task.dispatched", "task.completed", "task.failed",
  "task.user_intervention_requested", "session.created", "session.resumed", "session.closed", "session.dismissed",
  "project.updated", "repository.created", "repository.updated", "repository.deleted", "agent.created", "agent.updated",
  "agent.archived", "role.created", "role.updated", "role.archived", "workflow.created", "workflow.updated",
  "workflow.archived", "workflow.deleted",
];

export const timeKinds: { kind: TimeKind; label: string }[] = [
  { kind: "once", label: "Once" },
  { kind: "everyMinutes", label: "Every N minutes" },
  { kind: "daily", label: "Daily" },
  { kind: "weekly", label: "Weekly" },
  { kind: "monthly", label: "Monthly" },
];

export const dayNames = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// An hour from now, cut to the minute, as UTC.
export function anHourFromNow(now: Date): string {
  const at = new Date(now.getTime() + 3600_000);
  return `${at.toISOString().slice(0, 16)}:00.000Z`;
}

export function triggerOfKind(kind: TimeKind, now: Date = new Date()): TimeTrigger {
  switch (kind) {
    case "once": return { type: "time", kind, at: anHourFromNow(now), timezone: "UTC" };
    case "everyMinutes": return { type: "time", kind, every_minutes: 60 };
    case "daily": return { type: "time", kind, time_of_day: "09:00", timezone: "UTC" };
    case "weekly": return { type: "time", kind, time_of_day: "09:00", timezone: "UTC", days_of_week: [1] };
    case "monthly": return { type: "time", kind, time_of_day: "09:00", timezone: "UTC", day_of_month: 1 };
  }
}

export const eventTrigger = (): EventTrigger => ({ type: "event", eventKey: "task.created" });

// A day toggled on or off, the chosen days kept in ascending order.
export function toggleDay(days: number[], day: number): number[] {
  return days.includes(day) ? days.filter((d) => d !== day) : [...days, day].sort((a, b) => a - b);
}

// Typed whole numbers: empty or zero minutes count as one; a day of month is clamped to 1..31.
export function minutesFrom(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}
export function dayOfMonthFrom(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n >= 1 ? Math.min(31, n) : 1;
}

// The stored "Run at" value from a local date-time input's text (read as UTC) and back.
export const atFromInput = (text: string) => (text ? `${text.slice(0, 16)}:00.000Z` : "");
export const inputFromAt = (at: string) => at.slice(0, 16);

export function withTrigger(draft: TaskScheduleInput, trigger: ScheduleTrigger): TaskScheduleInput {
  return { ...draft, trigger, oneShot: trigger.type === "time" && trigger.kind === "once" ? true : draft.oneShot };
}

export function describeTrigger(trigger: ScheduleTrigger): string {
  if (trigger.type === "event") return `Event · ${trigger.eventKey}`;
  switch (trigger.kind) {
    case "once": return `Once · ${trigger.at}`;
    case "everyMinutes": return `Every ${trigger.every_minutes} minute${trigger.every_minutes === 1 ? "" : "s"}`;
    case "daily": return `Daily · ${trigger.time_of_day} ${trigger.timezone}`;
    case "weekly": return `Weekly · ${trigger.time_of_day} ${trigger.timezone}`;
    case "monthly": return `Monthly · day ${trigger.day_of_month} at ${trigger.time_of_day} ${trigger.timezone}`;
  }
}

// The short trigger line of a schedule's card on the board.
export function triggerSummary(trigger: ScheduleTrigger): string {
  if (trigger.type === "event") return `Event · ${trigger.eventKey}`;
  switch (trigger.kind) {
    case "once": return `Once · ${trigger.at}`;
    case "everyMinutes": return `Every ${trigger.every_minutes}m`;
    case "daily": return `Daily · ${trigger.time_of_day}`;
    case "weekly": return `Weekly · ${trigger.time_of_day}`;
    case "monthly": return `Monthly · day ${trigger.day_of_month}`;
  }
}

export function explainTrigger(trigger: ScheduleTrigger): string {
  if (trigger.type === "event") return "Materialize a task whenever a matching Tessellar domain event arrives.";
  return {
    once: "Run the schedule once at an exact date/time.",
    everyMinutes: "Run on a simple fixed interval measured in minutes.",
    daily: "Run once per day at the selected time.",
    weekly: "Run on one or more weekdays at the selected time.",
    monthly: "Run once per month on the chosen day and time.",
  }[trigger.kind];
}

export function newScheduleDraft(task: TaskUpsertInput): TaskScheduleInput {
  return { task: { ...task, status: "ready", archived: false }, enabled: true, oneShot: false, overlapPolicy: "skip", trigger: triggerOfKind("daily") };
}

export function draftOfSchedule(schedule: TaskScheduleDetail): TaskScheduleInput {
  return { task: { ...schedule.taskBlueprint }, enabled: schedule.enabled, oneShot: schedule.oneShot, overlapPolicy: schedule.overlapPolicy, trigger: schedule.trigger };
}
