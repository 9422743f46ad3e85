// The task editor, shared by the create route, the detail's edit mode and the schedule blueprint.
import { useState } from "react";
import type { WorkflowSummary } from "../client/records";
import type { WorkflowLanes } from "./boardModel";
import type { TaskUpsertInput } from "./taskRecords";
import { SettingsLink } from "../shell/ui";
import { TagField } from "./TagField";

export const taskTypes = ["task", "bug", "feature", "chore", "epic"];
export const taskPriorities = ["P0", "P1", "P2", "P3", "P4"];
const statuses = ["draft", "ready", "in_progress", "blocked", "in_review", "completed", "canceled"];

export interface EditorProps {
  draft: TaskUpsertInput;
  onDraft: (next: TaskUpsertInput) => void;
  workflows: WorkflowSummary[];
  lanesOf: (workflowId: string) => WorkflowLanes | null;
  showStatus: boolean;
  // The project's repositories, for the task repositories choice; an empty list links to where one is added, none
  // given leaves the choice out.
  repositories?: readonly { id: string; name: string }[];
}

// The whip attempts as typed: a whole number of at least 1; an empty entry counts as 10.
export function whipAttempts(text: string): { value: number; error: string | null } {
  const trimmed = text.trim();
  if (!trimmed) return { value: 10, error: null };
  const n = Number(trimmed);
  if (!Number.isInteger(n) || n < 1) return { value: 10, error: "Whip max attempts must be a whole number of at least 1." };
  return { value: n, error: null };
}

export function TaskEditor({ draft, onDraft, workflows, lanesOf, showStatus, repositories }: EditorProps) {
  const [whipText, setWhipText] = useState(String(draft.whipMaxAttempts ?? 10));
  const whip = whipAttempts(whipText);
  const chosenRepositories = draft.repositoryIds ?? (draft.repositoryId ? [draft.repositoryId] : []);
  const set = <K extends keyof TaskUpsertInput>(key: K, value: TaskUpsertInput[K]) => onDraft({ ...draft, [key]: value });
  const lanes = draft.workflowId ? lanesOf(draft.workflowId)?.lanes ?? [] : [];
  return (
    <div className="stack task-editor">
      <label className="field wide">
        <span className="field-label">Title</span>
        <input value={draft.title} onChange={(e) => set("title", e.target.value)} placeholder="What needs to happen?" />
      </label>
      <div className="form-grid">
        <label className="field">
          <span className="field-label">Type</span>
          <select value={draft.type} onChange={(e) => set("type", e.target.value)}>
            {taskTypes.map((t) => <option key={t} value={t}>{t}</option>)}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Priority</span>
          <select value={draft.priority} onChange={(e) => set("priority", e.target.value)}>
            {taskPriorities.map((p) => <option key={p} value={p}>{p}</option>)}
          </select>
        </label>
        {showStatus ? (
          <label className="field">
            <span className="field-label">Status</span>
            <select value={draft.status} onChange={(e) => set("status", e.target.value)}>
              {statuses.map((s) => <option key={s} value={s}>{s.replaceAll("_", " ")}</option>)}
            </select>
          </label>
        ) : null}
        <label className="field" title="Choose which workflow owns this task's lane transitions.">
          <span className="field-label">Workflow</span>
          <select
            value={draft.workflowId ?? ""}
            onChange={(e) => {
              const workflowId = e.target.value || null;
              const first = workflowId ? lanesOf(workflowId)?.lanes[0]?.id ?? null : null;
              onDraft({ ...draft, workflowId, currentLaneId: first });
            }}
          >
            <option value="">Select a workflow</option>
            {workflows.map((w) => <option key={w.id} value={w.id}>{w.name}</option>)}
          </select>
        </label>
        {lanes.length ? (
          <label className="field">
            <span className="field-label">Lane</span>
            <select value={draft.currentLaneId ?? ""} onChange={(e) => set("currentLaneId", e.target.value || null)}>
              {lanes.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
            </select>
          </label>
        ) : null}
        <label className="field" title="Limit how many automatic re-prompts happen before Tessellar escalates to a user.">
          <span className="field-label">Whip max attempts</span>
          <input
            type="number"
            min={1}
            step={1}
            inputMode="numeric"
            value={whipText}
            onChange={(e) => {
              setWhipText(e.target.value);
              const next = whipAttempts(e.target.value);
              if (!next.error) set("whipMaxAttempts", next.value);
            }}
          />
        </label>
      </div>
      {whip.error ? (
        <span className="field-error" role="alert">{whip.error}</span>
      ) : (
        <p className="muted small">
          Tessellar re-prompts idle agent-owned task lanes to keep working. If the lane still is not completed after this many whip attempts, Tessellar automatically escalates the task to user intervention.
        </p>
      )}
      <TagField tags={draft.tags} onTags={(tags) => set("tags", tags)} />
      <label className="field wide">
        <span className="field-label">Description</span>
        <textarea rows={8} value={draft.description ?? ""} onChange={(e) => set("description", e.target.value || null)} placeholder="Markdown is supported" />
      </label>
      {repositories?.length ? (
        <fieldset className="field wide task-repositories" title="Choose which repositories workers should use while working on this task.">
          <legend className="field-label">Task repositories</legend>
          <div className="chip-row">
            {repositories.map((r) => (
              <label key={r.id} className="checkbox small">
                <input
                  type="checkbox"
                  checked={chosenRepositories.includes(r.id)}
                  onChange={(e) => {
                    // The order chosen is kept: the first repository is the task's main one.
                    const next = e.target.checked ? [...chosenRepositories, r.id] : chosenRepositories.filter((id) => id !== r.id);
                    onDraft({ ...draft, repositoryIds: next, repositoryId: next[0] ?? null });
                  }}
                />
                {r.name}
              </label>
            ))}
          </div>
        </fieldset>
      ) : repositories ? (
        <div className="field wide task-repositories">
          <span className="field-label">Task repositories</span>
          <p className="muted small">This project has no repository yet.</p>
          <SettingsLink section="projects" open={{ kind: "repositories", id: "" }} className="small" />
        </div>
      ) : null}
    </div>
  );
}
