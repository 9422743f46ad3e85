// The schedule editor, the schedule detail and the board's list of schedules.
import { useEffect, useEffectEvent, useState } from "react";
import type { WorkflowSummary } from "../client/records";
import type { WorkflowLanes } from "./boardModel";
import { statusTone } from "./boardModel";
import {
  atFromInput, dayNames, dayOfMonthFrom, describeTrigger, draftOfSchedule, eventKeys, eventTrigger, explainTrigger, inputFromAt, minutesFrom,
  timeKinds, toggleDay, triggerOfKind, triggerSummary, withTrigger,
  type ScheduleTrigger, type TaskScheduleDetail, type TaskScheduleInput, type TaskScheduleSummary, type TimeKind,
} from "./scheduleModel";
import { useConfirm } from "../shell/ConfirmDialog";
import { TaskEditor } from "./TaskEditor";

// A number field that keeps what is typed: an emptied field stays empty under the cursor while the draft holds what
// the text counts as (`read`), so a value is retyped rather than merged into a default put back at once.
function WholeNumberInput({ value, read, onValue, min, max }: { value: number; read: (text: string) => number; onValue: (next: number) => void; min?: number; max?: number }) {
  const [text, setText] = useState(String(value));
  // A value changed from elsewhere (another trigger kind, a loaded schedule) replaces the text.
  if (read(text) !== value) setText(String(value));
  return (
    <input
      type="number"
      min={min}
      max={max}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onValue(read(e.target.value));
      }}
      onBlur={() => setText(String(value))}
    />
  );
}

export function ScheduleEditor({ draft, onDraft, workflows, lanesOf }: { draft: TaskScheduleInput; onDraft: (next: TaskScheduleInput) => void; workflows: WorkflowSummary[]; lanesOf: (id: string) => WorkflowLanes | null }) {
  const trigger = draft.trigger;
  const once = trigger.type === "time" && trigger.kind === "once";
  const setTrigger = (next: ScheduleTrigger) => onDraft(withTrigger(draft, next));
  return (
    <div className="stack">
      <div>
        <p className="eyebrow">Task blueprint</p>
        <h2>Scheduled task definition</h2>
        <p className="supporting">Saved schedules materialize normal ready tasks using this blueprint whenever the trigger fires.</p>
      </div>
      <TaskEditor draft={draft.task} onDraft={(task) => onDraft({ ...draft, task })} workflows={workflows} lanesOf={lanesOf} showStatus={false} />
      <div className="schedule-options">
        <label className="checkbox" title="Turn this schedule on or off without deleting its saved definition.">
          <input type="checkbox" checked={draft.enabled !== false} onChange={(e) => onDraft({ ...draft, enabled: e.target.checked })} />
          <span>Schedule enabled</span>
        </label>
        <label className="checkbox" title="Automatically disable this schedule after it creates its first task.">
          <input type="checkbox" checked={once || draft.oneShot} disabled={once} onChange={(e) => onDraft({ ...draft, oneShot: e.target.checked })} />
          <span>Disable after the first trigger</span>
        </label>
      </div>
      <div className="form-grid">
        <label className="field overlap-field" title="Choose whether a new trigger waits or creates another task when a previous one is still open.">
          <span className="field-label">Overlap policy</span>
          <select value={draft.overlapPolicy} onChange={(e) => onDraft({ ...draft, overlapPolicy: e.target.value as TaskScheduleInput["overlapPolicy"] })}>
            <option value="skip">Skip while another materialized task is still open</option>
            <option value="create_another">Always create another task</option>
          </select>
        </label>
        <label className="field" title="Choose whether this schedule fires from time-based rules or matching Tessellar events.">
          <span className="field-label">Trigger source</span>
          <select value={trigger.type} onChange={(e) => setTrigger(e.target.value === "event" ? eventTrigger() : triggerOfKind("daily"))}>
            <option value="time">Time</option>
            <option value="event">Event</option>
          </select>
        </label>
        {trigger.type === "time" ? (
          <label className="field">
            <span className="field-label">Time trigger</span>
            <select value={trigger.kind} onChange={(e) => setTrigger(triggerOfKind(e.target.value as TimeKind))}>
              {timeKinds.map((k) => <option key={k.kind} value={k.kind}>{k.label}</option>)}
            </select>
          </label>
        ) : (
          <label className="field" title="Choose which Tessellar event should materialize a task from this schedule.">
            <span className="field-label">Domain event key</span>
            <input list="schedule-event-keys" value={trigger.eventKey} onChange={(e) => setTrigger({ type: "event", eventKey: e.target.value })} />
            <datalist id="schedule-event-keys">{eventKeys.map((k) => <option key={k} value={k} />)}</datalist>
          </label>
        )}
        {trigger.type === "time" && trigger.kind === "once" ? (
          <label className="field">
            <span className="field-label">Run at (UTC)</span>
            <input type="datetime-local" value={inputFromAt(trigger.at)} onChange={(e) => setTrigger({ ...trigger, at: atFromInput(e.target.value) })} />
          </label>
        ) : null}
        {trigger.type === "time" && trigger.kind === "everyMinutes" ? (
          <label className="field">
            <span className="field-label">Every minutes</span>
            <WholeNumberInput min={1} value={trigger.every_minutes} read={minutesFrom} onValue={(every_minutes) => setTrigger({ ...trigger, every_minutes })} />
          </label>
        ) : null}
        {trigger.type === "time" && trigger.kind !== "once" && trigger.kind !== "everyMinutes" ? (
          <label className="field">
            <span className="field-label">Time of day</span>
            <input type="time" placeholder="HH:MM" pattern="[0-9]{2}:[0-9]{2}" value={trigger.time_of_day} onChange={(e) => setTrigger({ ...trigger, time_of_day: e.target.value })} />
          </label>
        ) : null}
        {trigger.type === "time" && trigger.kind !== "everyMinutes" ? (
          <label className="field">
            <span className="field-label">Timezone</span>
            <input value={trigger.timezone} onChange={(e) => setTrigger({ ...trigger, timezone: e.target.value })} />
          </label>
        ) : null}
        {trigger.type === "time" && trigger.kind === "monthly" ? (
          <label className="field">
            <span className="field-label">Day of month</span>
            <WholeNumberInput min={1} max={31} value={trigger.day_of_month} read={dayOfMonthFrom} onValue={(day_of_month) => setTrigger({ ...trigger, day_of_month })} />
          </label>
        ) : null}
      </div>
      {trigger.type === "time" && trigger.kind === "weekly" ? (
        <div className="field">
          <span className="field-label">Days of week</span>
          <div className="chip-row" role="group" aria-label="Days of week">
            {dayNames.map((name, day) => (
              <button type="button" key={name} className={`filter-button ${trigger.days_of_week.includes(day) ? "active" : ""}`} aria-pressed={trigger.days_of_week.includes(day)} onClick={() => setTrigger({ ...trigger, days_of_week: toggleDay(trigger.days_of_week, day) })}>
                {name}
              </button>
            ))}
          </div>
        </div>
      ) : null}
      <p className="muted small">{explainTrigger(trigger)}</p>
    </div>
  );
}

const when = (at: string | null) => (at ? new Date(at).toLocaleString() : null);
const occurrenceTone = (status: string) => (status === "materialized" ? "success" : status === "failed" ? "danger" : status === "skipped" ? "warning" : "neutral");

export interface ScheduleDetailProps {
  schedule: TaskScheduleDetail;
  workflows: WorkflowSummary[];
  lanesOf: (id: string) => WorkflowLanes | null;
  pending: string | null;
  onBack: () => void;
  onSave: (draft: TaskScheduleInput) => Promise<boolean>;
  onDelete: () => void;
  onOpenTask: (taskId: string) => void;
  // Told when edit mode changes, so that refreshes leave the draft alone.
  onEditing: (on: boolean) => void;
}

export function ScheduleDetailView({ schedule, workflows, lanesOf, pending, onBack, onSave, onDelete, onOpenTask, onEditing }: ScheduleDetailProps) {
  const [editing, setEditing] = useState(false);
  const tell = useEffectEvent((on: boolean) => onEditing(on));
  useEffect(() => {
    tell(editing);
    return () => tell(false);
  }, [editing]);
  const [draft, setDraft] = useState(() => draftOfSchedule(schedule));
  const { confirm, dialog } = useConfirm();
  const askDelete = async () => {
    const title = schedule.taskBlueprint.title || schedule.title;
    if (await confirm({ title: "Delete schedule", question: `Delete schedule "${title}"?`, detail: "It creates no more tasks. Tasks it already created stay.", confirmLabel: "Delete schedule" })) onDelete();
  };
  useEffect(() => {
    if (!editing) setDraft(draftOfSchedule(schedule));
  }, [schedule, editing]);
  const once = schedule.trigger.type === "time" && schedule.trigger.kind === "once";
  const facts = [
    schedule.enabled ? "Enabled" : "Disabled",
    schedule.oneShot || once ? "One-shot" : "Repeating",
    schedule.overlapPolicy === "skip" ? "Skip overlap" : "Create overlap",
    `${schedule.materializedTaskCount} materialized`,
    `${schedule.openMaterializedTaskCount} open`,
  ];
  return (
    <div className="page task-detail">
      {dialog}
      <div>
        <button type="button" className="link-button" onClick={onBack}>← Back to tasks</button>
      </div>
      <header className="panel task-detail-header">
        <div className="detail-header">
          <div className="page-header-copy">
            <p className="eyebrow">Scheduled task</p>
            <h1>{schedule.taskBlueprint.title || schedule.title}</h1>
            <div className="badge-row">{facts.map((f) => <span key={f} className={`badge ${f === "Disabled" ? "neutral" : ""}`}>{f}</span>)}</div>
          </div>
          <div className="header-actions" role="group" aria-label="Schedule actions">
            <button type="button" disabled={pending !== null} onClick={() => setEditing(!editing)}>{editing ? "Done editing" : "Edit schedule"}</button>
            {editing ? (
              <button type="button" className="primary" disabled={pending !== null || !draft.task.title.trim()} onClick={() => void onSave(draft).then((ok) => ok && setEditing(false))}>
                {pending === "save_schedule" ? "Saving…" : "Save changes"}
              </button>
            ) : null}
            <button type="button" className="danger" disabled={pending !== null} onClick={() => void askDelete()}>{pending === "delete_schedule" ? "Deleting…" : "Delete"}</button>
          </div>
        </div>
      </header>
      {editing ? (
        <section className="panel" aria-label="Schedule editor">
          <ScheduleEditor draft={draft} onDraft={setDraft} workflows={workflows} lanesOf={lanesOf} />
        </section>
      ) : (
        <>
          <section className="panel stack">
            <div>
              <p className="eyebrow">Overview</p>
              <h2>Current schedule</h2>
            </div>
            <div className="card-grid schedule-facts">
              <div className="card"><span className="field-label">Trigger</span><strong>{describeTrigger(schedule.trigger)}</strong></div>
              <div className="card"><span className="field-label">Next fire</span><strong>{when(schedule.nextFireAt) ?? "Waiting for matching event"}</strong></div>
              <div className="card"><span className="field-label">Last fire</span><strong>{when(schedule.lastFiredAt) ?? "Not fired yet"}</strong></div>
              <div className="card"><span className="field-label">Last result</span><strong className={schedule.lastError ? "field-error" : ""}>{schedule.lastError ?? "Healthy"}</strong></div>
            </div>
          </section>
          <section className="panel stack">
            <div>
              <p className="eyebrow">Materialized tasks</p>
              <h2>Recent generated work</h2>
            </div>
            {schedule.recentMaterializedTasks.length ? (
              <ul className="plain-list">
                {schedule.recentMaterializedTasks.map((t) => (
                  <li key={t.id} className="card">
                    <button type="button" className="link-button" onClick={() => onOpenTask(t.id)}>{t.number} · {t.title}</button>
                    <span className={`badge ${statusTone(t.status)}`}>{t.status.replaceAll("_", " ")}</span>
                  </li>
                ))}
              </ul>
            ) : (
              <p className="muted">No tasks have been materialized from this schedule yet.</p>
            )}
          </section>
          <section className="panel stack">
            <div>
              <p className="eyebrow">Occurrences</p>
              <h2>Recent trigger history</h2>
            </div>
            {schedule.recentOccurrences.length ? (
              <ul className="timeline">
                {schedule.recentOccurrences.map((o) => (
                  <li key={o.id}>
                    <strong>{when(o.scheduledAt) ?? o.eventId ?? o.occurrenceKey}</strong> <span className={`badge ${occurrenceTone(o.status)}`}>{o.status}</span>
                    {o.taskId ? <p className="small">Task <button type="button" className="link-button" onClick={() => onOpenTask(o.taskId as string)}>{o.taskId}</button></p> : null}
                    {o.error ? <p className="field-error small">{o.error}</p> : null}
                  </li>
                ))}
              </ul>
            ) : (
              <p className="muted">No occurrences recorded yet.</p>
            )}
          </section>
        </>
      )}
    </div>
  );
}

export function ScheduleList({ schedules, onOpen }: { schedules: TaskScheduleSummary[]; onOpen: (id: string) => void }) {
  if (!schedules.length) return null;
  return (
    <section className="board-section" aria-label="Scheduled tasks">
      <div className="board-section-head">
        <p className="eyebrow">Automation</p>
        <h2>Scheduled tasks <span className="badge neutral">{schedules.length}</span></h2>
      </div>
      <ul className="plain-list card-grid schedule-cards">
        {schedules.map((s) => {
          const oneShot = s.oneShot || (s.trigger.type === "time" && s.trigger.kind === "once");
          return (
            <li key={s.id}>
              <button type="button" className="card schedule-card" aria-label={`Open schedule ${s.title}`} onClick={() => onOpen(s.id)}>
                <span className="schedule-card-head">
                  <span className="muted small">{triggerSummary(s.trigger)}</span>
                  <span className={`badge ${s.enabled ? "success" : "neutral"}`}>{s.enabled ? "enabled" : "disabled"}</span>
                </span>
                <span className="item-title">{s.title}</span>
                <span className="badge-row">
                  <span className="badge neutral">{oneShot ? "one-shot" : "repeating"}</span>
                  <span className="badge neutral">{s.openMaterializedTaskCount} open</span>
                  <span className="badge neutral">{s.materializedTaskCount} total</span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
