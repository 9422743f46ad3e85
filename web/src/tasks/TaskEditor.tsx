// The task editor, shared by the create route, the detail's edit mode and the schedule blueprint.
import { useEffect, useState } from "react";
import type { WorkflowSummary } from "../client/records";
import type { WorkflowLanes } from "./boardModel";
import type { TaskUpsertInput } from "./taskRecords";

export const taskTypes = ["task", "bug", "feature", "chore", "epic"];
export const taskPriorities = ["P0", "P1", "P2", "P3", "P4"];
const statuses = ["draft", "ready", "in_progress", "blocked", "in_review", "completed", "canceled"];

// Tags typed as text: split at commas and blanks, lower case, without repeats; the first fault is named.
export function parseTags(text: string): { tags: string[]; error: string | null } {
  const tags = [...new Set(text.split(/[,\s]+/).map((t) => t.trim().toLowerCase()).filter(Boolean))];
  if (tags.some((t) => t.length > 32)) return { tags, error: "Tags must be 32 characters or fewer." };
  if (tags.some((t) => !/^[a-z0-9_-]+$/.test(t))) return { tags, error: "Use letters, numbers, - and _ in tags." };
  if (tags.length > 20) return { tags, error: "Use at most 20 tags." };
  return { tags, error: null };
}

export interface EditorProps {
  draft: TaskUpsertInput;
  onDraft: (next: TaskUpsertInput) => void;
  workflows: WorkflowSummary[];
  lanesOf: (workflowId: string) => WorkflowLanes | null;
  showStatus: boolean;
}

export function TaskEditor({ draft, onDraft, workflows, lanesOf, showStatus }: EditorProps) {
  const [tagText, setTagText] = useState(draft.tags.join(", "));
  const parsed = parseTags(tagText);
  // The tag text follows the draft when the draft is rebuilt from outside.
  useEffect(() => {
    if (parseTags(tagText).tags.join(",") !== draft.tags.join(",")) setTagText(draft.tags.join(", "));
  }, [draft.tags.join(",")]);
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
      </div>
      <label className="field wide">
        <span className="field-label">Tags</span>
        <input
          value={tagText}
          placeholder="Add tags separated by commas"
          onChange={(e) => {
            setTagText(e.target.value);
            const next = parseTags(e.target.value);
            if (!next.error) set("tags", next.tags);
          }}
        />
        {parsed.error ? <span className="field-error" role="alert">{parsed.error}</span> : <span className="muted small">Lower-case tags only. Use letters, numbers, - and _. Up to 20 tags.</span>}
      </label>
      <label className="field wide">
        <span className="field-label">Description</span>
        <textarea rows={8} value={draft.description ?? ""} onChange={(e) => set("description", e.target.value || null)} placeholder="Markdown is supported" />
      </label>
    </div>
  );
}
