// The detail's panels for dependencies, lane todos and attachments.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { tasksKey } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { Markdown } from "../markdown/Markdown";
import { visibleName } from "../shell/visibleText";
import type { WorkflowLanes } from "./boardModel";
import { StatusBadges } from "./TaskBoard";
import { attachmentKind, attachmentKindNotice, type AttachmentKind } from "./attachmentKind";
import { attachmentExcerpt, newestFirst, searchAttachments } from "./attachmentBrowser";
import { formatBytes } from "./format";
import { DependencyTree } from "./TaskRuntimePanels";
import type { TaskAttachment, TaskAttachmentContent, TaskDetail, TaskSummary, TaskTodo } from "./taskRecords";

// Runs one detail operation under an action id; answers whether it succeeded.
export type Mutate = (actionId: string, fallback: string, op: () => Promise<unknown>) => Promise<boolean>;

export interface PanelOps {
  addTodo(description: string, laneId: string): Promise<unknown>;
  setTodo(todo: TaskTodo, finished: boolean): Promise<unknown>;
  deleteTodo(todoId: string): Promise<unknown>;
  addDependency(blockerTaskId: string): Promise<unknown>;
  removeDependency(dependencyId: string): Promise<unknown>;
  addAttachment(file: { fileName: string; mediaType: string; base64Data: string }): Promise<unknown>;
  removeAttachment(attachmentId: string): Promise<unknown>;
  downloadAttachment(attachmentId: string): Promise<unknown>;
  attachmentContent(attachmentId: string): Promise<TaskAttachmentContent>;
}


// The current lane's unfinished todos, as the task detail holds them.
export const openLaneTodos = (task: TaskDetail) => (task.todos ?? []).filter((t) => t.laneId === task.currentLaneId && !t.completed);

// The overview's reminder of what blocks a successful lane completion, asked of the back end (again on each task
// change notice); the detail's own todos stand in until it answers.
export function CurrentLaneTodos({ task }: { task: TaskDetail }) {
  const client = useTessellarClient();
  const laneId = task.currentLaneId;
  const read = useQuery({
    queryKey: [...tasksKey, "lane-todos", task.id, laneId],
    queryFn: () => client.tasks.listUnfinishedTodos(task.id, laneId!),
    enabled: Boolean(laneId),
  });
  const todos: TaskTodo[] = laneId ? (read.data ?? openLaneTodos(task)) : [];
  if (!todos.length) return null;
  return (
    <div className="stack-tight" role="region" aria-label="Current lane todos">
      <div className="message-head">
        <div>
          <p className="eyebrow">Current lane todos</p>
          <h3>Remaining checklist items</h3>
        </div>
        <span className="badge warning">{todos.length} open</span>
      </div>
      <p className="notice small warning-notice">This lane still has unfinished todo items. Tessellar will block successful lane completion until they are marked finished.</p>
      <ul className="plain-list stack-tight">
        {todos.map((todo) => <li key={todo.id} className="card">{todo.description}</li>)}
      </ul>
    </div>
  );
}

export function TodosPanel({ task, workflow, pending, mutate, ops }: { task: TaskDetail; workflow: WorkflowLanes | null; pending: string | null; mutate: Mutate; ops: PanelOps }) {
  const [laneId, setLaneId] = useState(task.currentLaneId ?? "");
  const [text, setText] = useState("");
  useEffect(() => setLaneId(task.currentLaneId ?? ""), [task.id, task.currentLaneId]);
  const todos = useMemo(() => task.todos ?? [], [task.todos]);
  const groups = useMemo(() => {
    const byLane = new Map<string, TaskTodo[]>();
    for (const todo of todos) byLane.set(todo.laneId, [...(byLane.get(todo.laneId) ?? []), todo]);
    return [...byLane.entries()].sort(([a], [b]) => (a === task.currentLaneId ? -1 : b === task.currentLaneId ? 1 : a.localeCompare(b)));
  }, [todos, task.currentLaneId]);
  if (!task.workflowId || !workflow) {
    return (
      <div className="notice small">
        <strong>Workflow required for lane todos</strong>
        Lane-scoped todos cannot be added until this task is attached to a workflow and has workflow lanes to target.
      </div>
    );
  }
  const open = openLaneTodos(task).length;
  const laneName = (id: string) => workflow.lanes.find((l) => l.id === id)?.name ?? id;
  return (
    <div className="stack">
      {open ? (
        <p className="notice small warning-notice">
          {open} unfinished {open === 1 ? "todo remains" : "todos remain"} for the current lane. Tessellar will block successful lane completion until they are completed.
        </p>
      ) : null}
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void mutate("add-todo", "Unable to add task todo.", () => ops.addTodo(text.trim(), laneId)).then((ok) => ok && setText(""));
        }}
      >
        <label className="field">
          <span className="field-label">Lane</span>
          <select value={laneId} onChange={(e) => setLaneId(e.target.value)}>
            <option value="" disabled>Select a lane</option>
            {workflow.lanes.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
          </select>
        </label>
        <label className="field field-grow">
          <span className="field-label">Todo</span>
          <input value={text} onChange={(e) => setText(e.target.value)} placeholder="Describe the follow-up item for this lane" />
        </label>
        <button type="submit" disabled={!text.trim() || !laneId || pending !== null}>Add todo</button>
      </form>
      {groups.length ? (
        groups.map(([lane, items]) => (
          <section key={lane} className="stack-tight" aria-label={`Todos of ${laneName(lane)}`}>
            <h3 className="group-title">
              {laneName(lane)}{" "}
              {lane === task.currentLaneId ? <span className="badge">current lane</span> : <span className="badge neutral">{items.filter((t) => !t.completed).length} open</span>}
            </h3>
            <ul className="todo-list">
              {items.map((todo) => (
                <li key={todo.id} className={`todo ${todo.completed ? "done" : ""}`}>
                  <label className="checkbox">
                    <input
                      type="checkbox"
                      checked={todo.completed}
                      disabled={pending !== null}
                      aria-label={todo.completed ? `Mark unfinished: ${todo.description}` : `Mark finished: ${todo.description}`}
                      onChange={() =>
                        void mutate(
                          `task-todo-${todo.completed ? "unfinished" : "finished"}-${todo.id}`,
                          todo.completed ? "Unable to mark task todo unfinished." : "Unable to mark task todo finished.",
                          () => ops.setTodo(todo, !todo.completed),
                        )
                      }
                    />
                    <span className="todo-text">{todo.description}</span>
                  </label>
                  <button type="button" className="link-button small" disabled={pending !== null} onClick={() => void mutate(`task-todo-delete-${todo.id}`, "Unable to delete task todo.", () => ops.deleteTodo(todo.id))}>
                    Delete
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ))
      ) : (
        <p className="muted">No todos yet.</p>
      )}
    </div>
  );
}

export function DependencyCard({ task, onOpen, children }: { task: TaskSummary; onOpen: (id: string) => void; children?: React.ReactNode }) {
  return (
    <li className="card dependency-card">
      <button type="button" className="link-button" onClick={() => onOpen(task.id)}>{task.number} · {task.title}</button>
      <span className="badge-row"><StatusBadges task={task} /><span className="muted small">{task.priority} · {task.type}</span></span>
      {children}
    </li>
  );
}

export function DependenciesPanel({ task, candidates, pending, mutate, ops, onOpen, view, onView, onTreeError }: {
  task: TaskDetail;
  candidates: TaskSummary[];
  pending: string | null;
  mutate: Mutate;
  ops: PanelOps;
  onOpen: (id: string) => void;
  view: "list" | "tree";
  onView: (view: "list" | "tree") => void;
  onTreeError: (error: unknown) => void;
}) {
  const [choice, setChoice] = useState("");
  const blockedBy = task.blockedBy ?? [];
  const blocking = task.blocking ?? [];
  const linked = new Set(blockedBy.map((d) => d.blockerTaskId));
  const options = candidates.filter((t) => t.id !== task.id && !linked.has(t.id));
  return (
    <div className="stack">
      <div className="view-toggle" role="group" aria-label="Dependency view">
        {(["list", "tree"] as const).map((mode) => (
          <button type="button" key={mode} className={view === mode ? "active" : ""} aria-pressed={view === mode} onClick={() => onView(mode)}>
            {mode === "list" ? "☰ List" : "⋮ Tree"}
          </button>
        ))}
      </div>
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void mutate("add-dependency", "Unable to add dependency.", () => ops.addDependency(choice)).then((ok) => ok && setChoice(""));
        }}
      >
        <label className="field field-grow">
          <span className="field-label">Blocker</span>
          <select value={choice} onChange={(e) => setChoice(e.target.value)}>
            <option value="">Select blocker task…</option>
            {options.map((t) => <option key={t.id} value={t.id}>{t.number} · {t.title}</option>)}
          </select>
        </label>
        <button type="submit" disabled={!choice || pending !== null}>Add dependency</button>
      </form>
      {task.dependencyBlocked ? <p className="field-error">This task is currently blocked by unresolved dependencies or unfinished subtasks and is not dispatchable.</p> : null}
      {view === "tree" ? <DependencyTree task={task} onOpen={onOpen} onError={onTreeError} /> : <div className="dependency-columns">
        <section className="stack-tight" aria-label="Blocked by">
          <h3 className="group-title">Blocked by</h3>
          {blockedBy.length ? (
            <ul className="plain-list">
              {blockedBy.map((d) => (
                <DependencyCard key={d.id} task={d.blocker} onOpen={onOpen}>
                  <button type="button" className="small" disabled={pending !== null} onClick={() => void mutate(`remove-dependency-${d.id}`, "Unable to remove dependency.", () => ops.removeDependency(d.id))}>
                    Remove dependency
                  </button>
                </DependencyCard>
              ))}
            </ul>
          ) : (
            <p className="muted">No blockers linked.</p>
          )}
        </section>
        <section className="stack-tight" aria-label="Blocking">
          <h3 className="group-title">Blocking</h3>
          {blocking.length ? (
            <ul className="plain-list">
              {blocking.map((d) => (
                <DependencyCard key={d.id} task={d.blocked} onOpen={onOpen}>
                  <span className="muted small">Blocked until this task is resolved.</span>
                </DependencyCard>
              ))}
            </ul>
          ) : (
            <p className="muted">No downstream blocked tasks.</p>
          )}
        </section>
      </div>}
    </div>
  );
}

function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error ?? new Error("Unable to read the file."));
    reader.readAsDataURL(file);
  });
}

const base64Bytes = (data: string) => Uint8Array.from(atob(data), (c) => c.charCodeAt(0));

const kindOf = (a: TaskAttachment) => attachmentKind(a.mediaType, a.fileName);

export function AttachmentsPanel({ task, pending, mutate, ops }: { task: TaskDetail; pending: string | null; mutate: Mutate; ops: PanelOps }) {
  const attachments = useMemo(() => newestFirst(task.attachments ?? []), [task.attachments]);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => searchAttachments(attachments, query), [attachments, query]);
  // The chosen attachment while it exists, else the first the search finds.
  const current = attachments.find((a) => a.id === selected) ?? shown[0] ?? null;
  const kind = current ? kindOf(current) : null;

  const addFiles = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) {
      const base64Data = await readFileBase64(file);
      await mutate("add-attachment", "Unable to add attachment.", () =>
        ops.addAttachment({ fileName: file.name, mediaType: file.type || "application/octet-stream", base64Data }),
      );
    }
    if (picker.current) picker.current.value = "";
  };

  return (
    <div className="stack">
      <div className="inline-form">
        <AttachmentSearch attachments={attachments} shown={shown} query={query} onQuery={setQuery} current={current} onChoose={(a) => setSelected(a.id)} />
        <input ref={picker} type="file" multiple hidden aria-label="Attachment files" onChange={(e) => void addFiles(e.target.files)} />
        <button type="button" disabled={pending !== null} onClick={() => picker.current?.click()}>Add attachment</button>
      </div>
      {!attachments.length ? (
        <p className="muted">No attachments yet.</p>
      ) : (
        <>
          <p className="muted small attachment-summary">
            <span>Selected: <strong>{current ? visibleName(current.fileName) : "None"}</strong></span>
            <span>{shown.length} of {attachments.length} attachment{attachments.length === 1 ? "" : "s"}</span>
          </p>
          {!shown.length ? (
            <p className="muted">No attachments match that search.</p>
          ) : !current ? (
            <p className="muted">Select an attachment to view it.</p>
          ) : (
            <section className="attachment-viewer stack-tight" aria-label="Attachment viewer">
              <div className="message-head">
                <div>
                  <p className="eyebrow">Attachment viewer</p>
                  <strong>{visibleName(current.fileName)}</strong>
                  <p className="muted small">{current.mediaType} · {formatBytes(current.byteSize)}</p>
                </div>
                <span className="header-actions">
                <button type="button" disabled={pending !== null} onClick={() => void mutate(`download-attachment-${current.id}`, "Unable to download attachment.", () => ops.downloadAttachment(current.id))}>
                  Download
                </button>
                <button type="button" className="danger" disabled={pending !== null} onClick={() => void mutate(`remove-attachment-${current.id}`, "Unable to remove attachment.", () => ops.removeAttachment(current.id))}>
                  Remove
                </button>
                </span>
              </div>
              {current.caption ? <p>{current.caption}</p> : null}
              {kind ? <AttachmentPreview attachment={current} kind={kind} ops={ops} /> : null}
            </section>
          )}
        </>
      )}
    </div>
  );
}

interface SearchProps {
  attachments: readonly TaskAttachment[];
  shown: readonly TaskAttachment[];
  query: string;
  onQuery: (query: string) => void;
  current: TaskAttachment | null;
  onChoose: (attachment: TaskAttachment) => void;
}

// The search field is a combobox over the attachments: typing, the arrows or "Browse" open the list, Enter or a
// click takes a row, and Escape or a press outside closes it. Closed, the field names the chosen file.
function AttachmentSearch({ attachments, shown, query, onQuery, current, onChoose }: SearchProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const listId = useId();
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);
  const highlighted = open ? Math.min(active, shown.length - 1) : -1;
  const show = (index: number) => {
    setOpen(true);
    setActive(Math.max(0, Math.min(index, shown.length - 1)));
  };
  const choose = (attachment: TaskAttachment) => {
    onChoose(attachment);
    setOpen(false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const at = shown.findIndex((a) => a.id === current?.id);
      if (!open) show(at >= 0 ? at : 0);
      else show(highlighted + (e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter" && open && shown[highlighted]) {
      e.preventDefault();
      choose(shown[highlighted]);
    } else if (e.key === "Escape" && open) {
      e.preventDefault();
      setOpen(false);
    }
  };
  const optionId = (index: number) => `${listId}-${index}`;
  return (
    <div className="field field-grow attachment-search" ref={box}>
      <label className="field-label" htmlFor={`${listId}-input`}>Search attachments</label>
      <div className="attachment-search-row">
        <input
          id={`${listId}-input`}
          role="combobox"
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={highlighted >= 0 ? optionId(highlighted) : undefined}
          disabled={!attachments.length}
          value={open ? query : (current?.fileName ?? query)}
          placeholder="Browse attachments by name, type, or preview text"
          onChange={(e) => {
            onQuery(e.target.value);
            show(0);
          }}
          onKeyDown={onKey}
        />
        <button type="button" aria-expanded={open} aria-controls={listId} disabled={!attachments.length} onClick={() => (open ? setOpen(false) : show(Math.max(0, shown.findIndex((a) => a.id === current?.id))))}>
          {open ? "Hide list" : "Browse"}
        </button>
      </div>
      {open ? (
        <ul className="attachment-list" role="listbox" id={listId} aria-label="Attachments">
          {shown.length ? (
            shown.map((a, index) => {
              const excerpt = attachmentExcerpt(a);
              return (
                <li
                  key={a.id}
                  id={optionId(index)}
                  role="option"
                  aria-selected={a.id === current?.id}
                  className={index === highlighted ? "attachment-item highlighted" : "attachment-item"}
                  onPointerMove={() => index !== highlighted && setActive(index)}
                  onClick={() => choose(a)}
                >
                  <span className="attachment-item-head">
                    <span className="item-title">{visibleName(a.fileName)}</span>
                    <span className="badge neutral">{kindOf(a)}</span>
                  </span>
                  <span className="muted small">Added {mediumDateTime(a.createdAt)} · {a.mediaType} · {formatBytes(a.byteSize)}</span>
                  {excerpt ? <span className="small attachment-excerpt">{excerpt}</span> : null}
                </li>
              );
            })
          ) : (
            <li className="muted attachment-empty">No attachments match that search yet.</li>
          )}
        </ul>
      ) : null}
    </div>
  );
}

const mediumDateTime = (iso: string) => new Date(iso).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

// What an attachment's preview reads: the bytes of Markdown, text, images and videos, except a text preview the
// attachment carries whole and an image with its own data address. An attachment's content never changes, so it is
// read once and kept while the window holds it.
const readsContent = (a: TaskAttachment, kind: AttachmentKind) =>
  kind === "image" ? !a.imageDataUrl : kind === "video" || ((kind === "markdown" || kind === "text") && !(a.previewText != null && a.byteSize <= a.previewText.length));

// A preview as shown: the text of Markdown and text files, an object address for images and videos, or the failure.
type Preview = { text?: string; url?: string; error?: string };

function AttachmentPreview({ attachment, kind, ops }: { attachment: TaskAttachment; kind: AttachmentKind; ops: PanelOps }) {
  const read = useQuery({
    queryKey: ["attachments", "content", attachment.id],
    queryFn: () => ops.attachmentContent(attachment.id),
    enabled: readsContent(attachment, kind),
    staleTime: Infinity,
  });
  const content = read.data;
  const textual = kind === "markdown" || kind === "text";
  const text = useMemo(
    () => (!textual ? undefined : content ? new TextDecoder().decode(base64Bytes(content.base64Data)) : read.isEnabled ? undefined : (attachment.previewText ?? undefined)),
    [textual, content, read.isEnabled, attachment.previewText],
  );
  // Images and videos are shown from an object address, released when the preview goes or shows other bytes.
  const [shown, setShown] = useState<{ of: TaskAttachmentContent; url: string } | null>(null);
  useEffect(() => {
    if (textual || !content) return;
    const url = URL.createObjectURL(new Blob([base64Bytes(content.base64Data)], { type: content.mediaType || attachment.mediaType || "application/octet-stream" }));
    setShown({ of: content, url });
    return () => URL.revokeObjectURL(url);
  }, [textual, content, attachment.mediaType]);
  const preview: Preview = read.error
    ? { error: read.error.message.trim() || "Unable to load attachment preview." }
    : { text, url: shown && shown.of === content ? shown.url : undefined };
  const notice = attachmentKindNotice(kind);
  if (preview?.error) {
    return (
      <div className="notice small" role="alert">
        <strong>{notice.label}</strong> {preview.error} Download the original attachment if you still need to inspect it locally.
      </div>
    );
  }
  if (kind === "image" && attachment.imageDataUrl) return <img className="attachment-image" src={attachment.imageDataUrl} alt={attachment.fileName} />;
  if (kind === "image") return preview?.url ? <img className="attachment-image" src={preview.url} alt={attachment.fileName} /> : <p className="muted">Loading image preview…</p>;
  if (kind === "video") {
    return preview?.url ? <video className="attachment-media" src={preview.url} controls aria-label={`Video ${attachment.fileName}`} /> : <p className="muted">Loading video preview…</p>;
  }
  if (kind === "markdown" || kind === "text") {
    if (preview?.text === undefined) return <p className="muted">Loading attachment preview…</p>;
    if (kind === "text") return <pre className="log-block">{preview.text}</pre>;
    return preview.text.trim() ? <Markdown text={preview.text} /> : <p className="muted">This markdown attachment is empty.</p>;
  }
  return (
    <div className="notice small">
      <strong>{notice.label}</strong> {notice.description}
    </div>
  );
}
