// The mock's task schedules: their validation, the next fire time of each trigger in its own time zone, and the
// run of every due schedule, which each read of the tasks or schedules does first.
import type { TaskSummary, TaskUpsertInput } from "../tasks/taskRecords";
import type { ScheduleTrigger, TaskScheduleInput, TaskScheduleOccurrence } from "../tasks/scheduleModel";
import type { MockStore } from "./mockCatalog";
import { domainEvents, findOrFail, mockKeys, now, type Handler } from "./mockShared";

interface StoredSchedule {
  id: string;
  projectId: string;
  taskBlueprint: TaskUpsertInput;
  enabled: boolean;
  oneShot: boolean;
  overlapPolicy: "skip" | "create_another";
  trigger: ScheduleTrigger;
  nextFireAt: string | null;
  lastFiredAt: string | null;
  lastError: string | null;
  // The newest domain event an event schedule has looked at.
  lastEventSequence: number;
  occurrences: TaskScheduleOccurrence[];
  createdAt: string;
  updatedAt: string;
}

export interface ScheduleHost {
  // Creates the task of a blueprint in the project, marked as made by the schedule.
  create(projectId: string, input: TaskUpsertInput, scheduleId: string): TaskSummary;
  // The tasks a schedule made, newest first.
  madeBy(scheduleId: string): TaskSummary[];
  // The task rules of a blueprint: a text of "path: message" parts, or null.
  taskErrors(input: TaskUpsertInput): string | null;
}

const minute = 60_000;

export function validZone(zone: string): boolean {
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

// How far the zone's wall clock is ahead of UTC at the instant.
function offsetMs(at: number, zone: string): number {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-US", { timeZone: zone, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" })
      .formatToParts(new Date(at))
      .map((p) => [p.type, Number(p.value)]),
  );
  return Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second) - Math.floor(at / 1000) * 1000;
}

// The instant at which the zone's clock shows that date (months from 0, days past the month's end roll over) and time.
function zonedInstant(year: number, month: number, day: number, hour: number, min: number, zone: string): number {
  const wall = Date.UTC(year, month, day, hour, min);
  return wall - offsetMs(wall - offsetMs(wall, zone), zone);
}

function zonedDate(at: number, zone: string): { year: number; month: number; day: number } {
  const local = new Date(at + offsetMs(at, zone));
  return { year: local.getUTCFullYear(), month: local.getUTCMonth(), day: local.getUTCDate() };
}

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month + 1, 0)).getUTCDate();

// The first fire time after the reference, or null when there is none (a one-time trigger whose time is taken).
export function nextFireAfter(trigger: ScheduleTrigger, reference: number): number | null {
  if (trigger.type !== "time") return null;
  if (trigger.kind === "once") return Date.parse(trigger.at);
  if (trigger.kind === "everyMinutes") return reference + Math.max(1, trigger.every_minutes) * minute;
  const [hour, min] = trigger.time_of_day.split(":").map(Number);
  const { year, month, day } = zonedDate(reference, trigger.timezone);
  if (trigger.kind === "monthly") {
    for (let k = 0; k <= 24; k += 1) {
      const y = year + Math.floor((month + k) / 12);
      const m = (month + k) % 12;
      const at = zonedInstant(y, m, Math.min(trigger.day_of_month, daysIn(y, m)), hour, min, trigger.timezone);
      if (at > reference) return at;
    }
    return null;
  }
  const span = trigger.kind === "daily" ? 7 : 14;
  for (let i = 0; i <= span; i += 1) {
    if (trigger.kind === "weekly" && !trigger.days_of_week.includes(new Date(Date.UTC(year, month, day + i)).getUTCDay())) continue;
    const at = zonedInstant(year, month, day + i, hour, min, trigger.timezone);
    if (at > reference) return at;
  }
  return null;
}

export function triggerErrors(trigger: ScheduleTrigger | null | undefined): string[] {
  if (!trigger || trigger.type === "event") return trigger?.eventKey?.trim() ? [] : ["trigger.eventKey: Event trigger key is required."];
  const errors: string[] = [];
  if (trigger.kind !== "everyMinutes") {
    if (!trigger.timezone?.trim()) errors.push("trigger.timezone: Timezone is required.");
    else if (!validZone(trigger.timezone)) errors.push("trigger.timezone: Expected a valid IANA timezone such as UTC or America/New_York.");
  }
  if (trigger.kind === "once" && (!/^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?(Z|[+-]\d\d:\d\d)$/.test(trigger.at ?? "") || Number.isNaN(Date.parse(trigger.at)))) {
    errors.push("trigger.at: Expected an RFC3339 datetime.");
  }
  if (trigger.kind === "everyMinutes" && !(Number.isInteger(trigger.every_minutes) && trigger.every_minutes >= 1)) errors.push("trigger.everyMinutes: Must be at least 1 minute.");
  if ((trigger.kind === "daily" || trigger.kind === "weekly" || trigger.kind === "monthly") && !/^([01]\d|2[0-3]):[0-5]\d$/.test(trigger.time_of_day ?? "")) {
    errors.push("trigger.timeOfDay: Expected HH:MM in 24 hour time.");
  }
  if (trigger.kind === "weekly" && (!trigger.days_of_week?.length || trigger.days_of_week.some((d) => !Number.isInteger(d) || d < 0 || d > 6))) {
    errors.push("trigger.daysOfWeek: Select one or more weekdays between Sunday and Saturday.");
  }
  if (trigger.kind === "monthly" && !(Number.isInteger(trigger.day_of_month) && trigger.day_of_month >= 1 && trigger.day_of_month <= 31)) {
    errors.push("trigger.dayOfMonth: Expected a day between 1 and 31.");
  }
  return errors;
}

const closed = (status: string) => status === "completed" || status === "canceled";

export function scheduleHandlers(store: MockStore, host: ScheduleHost, log: (target: string, text: string) => void) {
  const all = () => store.read<StoredSchedule[]>(mockKeys.schedules, () => []);
  const save = (schedules: StoredSchedule[]) => store.write(mockKeys.schedules, schedules);
  const newestEvent = () => domainEvents(store).at(-1)?.sequence ?? 0;

  const summary = (s: StoredSchedule) => {
    const made = host.madeBy(s.id);
    const blueprint = s.taskBlueprint;
    return {
      id: s.id, projectId: s.projectId, title: blueprint.title, description: blueprint.description, type: blueprint.type, priority: blueprint.priority,
      workflowId: blueprint.workflowId, enabled: s.enabled, oneShot: s.oneShot, overlapPolicy: s.overlapPolicy, trigger: s.trigger, nextFireAt: s.nextFireAt,
      lastFiredAt: s.lastFiredAt, lastError: s.lastError, materializedTaskCount: made.length, openMaterializedTaskCount: made.filter((t) => !closed(t.status)).length,
      createdAt: s.createdAt, updatedAt: s.updatedAt,
    };
  };
  const detail = (s: StoredSchedule) => ({ ...summary(s), taskBlueprint: s.taskBlueprint, recentMaterializedTasks: host.madeBy(s.id).slice(0, 10), recentOccurrences: s.occurrences.slice(0, 20) });

  const validated = (input: TaskScheduleInput): TaskScheduleInput => {
    const errors: string[] = [];
    if (input.overlapPolicy !== "skip" && input.overlapPolicy !== "create_another") errors.push("overlapPolicy: Expected skip or create_another.");
    errors.push(...triggerErrors(input.trigger));
    const task = host.taskErrors(input.task);
    if (task) errors.push(task);
    if (errors.length) throw errors.join("; ");
    return input;
  };
  const firstFire = (trigger: ScheduleTrigger) => {
    const at = nextFireAfter(trigger, Date.now());
    return at === null ? null : new Date(at).toISOString();
  };

  // One occurrence of the schedule: a new task, or a skip while a task it made is still open.
  const occur = (s: StoredSchedule, key: string, scheduledAt: string | null, eventId: string | null) => {
    const open = host.madeBy(s.id).some((t) => !closed(t.status));
    const occurrence: TaskScheduleOccurrence = { id: store.id("occurrence"), occurrenceKey: key, scheduledAt, eventId, status: "skipped", taskId: null, error: null };
    if (s.overlapPolicy === "skip" && open) {
      occurrence.error = "Skipped because an open materialized task already exists.";
    } else {
      try {
        occurrence.taskId = host.create(s.projectId, s.taskBlueprint, s.id).id;
        occurrence.status = "created";
        s.lastError = null;
      } catch (error) {
        occurrence.status = "failed";
        occurrence.error = s.lastError = String(error);
      }
    }
    s.occurrences = [occurrence, ...s.occurrences].slice(0, 50);
    s.lastFiredAt = now();
    s.updatedAt = now();
    log("task_schedule.fired", `Schedule ${s.id} ${occurrence.status === "created" ? "created a task" : occurrence.status}`);
  };

  // Every enabled schedule whose time has come, or whose topic a newer event (not itself a schedule's) names.
  const runDue = () => {
    const schedules = all();
    const events = domainEvents(store);
    let changed = false;
    const at = Date.now();
    for (const s of schedules) {
      if (!s.enabled) continue;
      if (s.trigger.type === "event") {
        const { eventKey } = s.trigger;
        const fresh = events.filter((e) => e.sequence > s.lastEventSequence && e.topic === eventKey && e.projectId === s.projectId && !e.payload?.scheduleId);
        s.lastEventSequence = events.at(-1)?.sequence ?? s.lastEventSequence;
        for (const event of fresh) occur(s, `event:${event.id}`, null, event.id);
        changed ||= fresh.length > 0;
        continue;
      }
      if (!s.nextFireAt || Date.parse(s.nextFireAt) > at) continue;
      occur(s, `time:${s.nextFireAt}`, s.nextFireAt, null);
      const once = s.oneShot || s.trigger.kind === "once";
      const next = once ? null : nextFireAfter(s.trigger, at);
      s.nextFireAt = next === null ? null : new Date(next).toISOString();
      if (once) s.enabled = false;
      changed = true;
    }
    if (changed) save(schedules);
  };

  const handlers: Record<string, Handler> = {
    list_task_schedules: ({ projectId }) => {
      runDue();
      return all().filter((s) => !projectId || s.projectId === projectId).map(summary);
    },
    get_task_schedule: ({ scheduleId }) => {
      runDue();
      return detail(findOrFail(all(), scheduleId, "Task schedule"));
    },
    create_task_schedule: ({ projectId, input }) => {
      const fields = validated(input as TaskScheduleInput);
      const at = now();
      const schedule: StoredSchedule = {
        id: store.id("task-schedule"), projectId: String(projectId ?? "tessellar"), taskBlueprint: fields.task, enabled: fields.enabled ?? true, oneShot: fields.oneShot,
        overlapPolicy: fields.overlapPolicy, trigger: fields.trigger, nextFireAt: firstFire(fields.trigger), lastFiredAt: null, lastError: null,
        lastEventSequence: newestEvent(), occurrences: [], createdAt: at, updatedAt: at,
      };
      save([...all(), schedule]);
      log("task_schedule.created", `Created schedule ${schedule.id}`);
      return detail(schedule);
    },
    update_task_schedule: ({ scheduleId, input }) => {
      const fields = validated(input as TaskScheduleInput);
      const schedules = all();
      const schedule = findOrFail(schedules, scheduleId, "Task schedule");
      Object.assign(schedule, {
        taskBlueprint: fields.task, enabled: fields.enabled ?? schedule.enabled, oneShot: fields.oneShot, overlapPolicy: fields.overlapPolicy, trigger: fields.trigger,
        nextFireAt: firstFire(fields.trigger), updatedAt: now(),
      });
      save(schedules);
      return detail(schedule);
    },
    delete_task_schedule: ({ scheduleId }) => {
      findOrFail(all(), scheduleId, "Task schedule");
      save(all().filter((s) => s.id !== scheduleId));
      return null;
    },
  };
  return { handlers, runDue };
}
