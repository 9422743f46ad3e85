// The detail's panels for the lane runtime and task mail, the hierarchy, the timeline, the dependency tree and the
// task's live session.
import { useEffect, useEffectEvent, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { taskQuery, tasksKey } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { Markdown } from "../markdown/Markdown";
import { SessionChatPanel } from "../sessions/SessionChatPanel";
import { requestNavigation } from "../shell/navigation";
import { useLiveSession } from "../sessions/useLiveSession";
import { sessionStoreFor, useSessionTitle } from "../sessions/sessionStore";
import { visibleName } from "../shell/visibleText";
import { buildDependencyTree, treeNeighbours, type TimelineItem, type TreeNode } from "./detailModel";
import { localTime, shortRuntimePath } from "./format";
import { effectiveLaneStatus, laneStatusText } from "./laneActions";
import { StatusBadges } from "./TaskBoard";
import { DependencyCard } from "./TaskDetailPanels";
import type { MailboxMessage, TaskDetail, TaskSummary } from "./taskRecords";
import "../styles/sessions.css";

// A record by its name (the raw id only where no name is known, and on hover); plain text without a callback.
export function EntityLink({ id, name, onOpen }: { id: string | null | undefined; name?: string | null; onOpen?: (id: string) => void }) {
  if (!id) return <span>—</span>;
  const label = name || id;
  return onOpen ? (
    <button type="button" className="link-button entity-link" title={id} onClick={() => onOpen(id)}>{label}</button>
  ) : (
    <span className="entity-link" title={id}>{label}</span>
  );
}


// A session named by its title as the session list has it ("Open session" until the list holds it), its id only in
// the tooltip.
export function SessionLink({ id, onOpen }: { id: string | null | undefined; onOpen?: (id: string) => void }) {
  const title = useSessionTitle(sessionStoreFor(useTessellarClient()), id);
  return <EntityLink id={id} name={title ? visibleName(title) : "Open session"} onOpen={onOpen} />;
}

const heldNotes: Record<string, string> = {
  awaiting_user_approval:
    "This lane reported success and is paused for user approval before the workflow continues. Use Needs work to keep the current lane active without asking for a fresh lane summary.",
  awaiting_user_intervention:
    "This lane asked for user intervention and is paused until you decide how to continue it. Use Resume to keep the current lane active without asking for a fresh lane summary.",
};

export interface RuntimeProps {
  task: TaskDetail;
  mail: MailboxMessage[];
  workerName: string | null;
  // The active lane's name in the task's workflow.
  laneName: string | null;
  pending: string | null;
  onStop: () => void;
  onSendMail: (body: string, interrupt: boolean) => Promise<boolean>;
  onOpenSession: (sessionId: string) => void;
}

// How the runtime words a lane it holds while the lane's model fails (the notes of its pause).
const modelHoldMark = "The model failed: ";

export function RuntimePanel({ task, mail, workerName, laneName, pending, onStop, onSendMail, onOpenSession }: RuntimeProps) {
  const [body, setBody] = useState("");
  const [interrupt, setInterrupt] = useState(false);
  const [sending, setSending] = useState(false);
  // A draft belongs to its task: a lane that moves on while it is typed leaves it in place, saying why it cannot go.
  useEffect(() => {
    setBody("");
    setInterrupt(false);
  }, [task.id]);
  const a = task.activeLaneAssignment;
  const effective = effectiveLaneStatus(task);
  const held = effective ? heldNotes[effective] : undefined;
  let note: string | null = null;
  if (held) note = held + (a?.completionSummary ? ` Lane summary: ${a.completionSummary}` : "") + (a?.completionNotes ? ` Worker notes: ${a.completionNotes}` : "");
  else if (effective === "paused_by_user" && a?.completionNotes?.startsWith(modelHoldMark)) {
    // Held by the runtime while its model fails: the notes say why and when it is tried again.
    note = `${a.completionNotes} Stop ends the current assignment and returns the task to a same-lane ready state.`;
  } else if (effective === "paused_by_user") {
    note =
      (task.status === "blocked"
        ? "This task is blocked, but its current lane is preserved in a paused state. Resume returns it to in_progress and continues the same assignment, while Stop ends the current assignment and returns the task to a same-lane ready state."
        : "This lane was paused by a user or operator. Resume keeps the current lane active, while Stop ends the current assignment and returns the task to a same-lane ready state.") +
      (a?.completionNotes ? ` Notes: ${a.completionNotes}` : "");
  }
  const send = async () => {
    setSending(true);
    if (await onSendMail(body.trim(), interrupt)) {
      setBody("");
      setInterrupt(false);
    }
    setSending(false);
  };
  return (
    <div className="stack">
      {!task.workflowId ? (
        <div className="notice small warning-notice">
          <strong>Runtime unavailable</strong>
          This task has no workflow configured, so it cannot have an active lane assignment until a workflow is assigned.
        </div>
      ) : a ? (
        <div className="stack-tight runtime-card">
          <dl className="task-meta runtime-meta">
            <div><dt>{a.workerType === "role" ? "Role" : "Agent"}</dt><dd><EntityLink id={a.workerId} name={workerName} onOpen={(id) => requestNavigation({ page: "agents", worker: { type: a.workerType === "role" ? "role" : "agent", id } })} /></dd></div>
            <div><dt>Status</dt><dd><span className={`badge ${effective === "active" ? "success" : effective === "queued" ? "warning" : "neutral"}`}>{laneStatusText(effective ?? a.status)}</span></dd></div>
          </dl>
          <p className="runtime-facts">
            <span>Lane: <strong title={a.laneId}>{laneName || a.laneId}</strong></span>
            <span>Session: <SessionLink id={a.sessionId} onOpen={onOpenSession} /></span>
          </p>
          <p className="muted small runtime-facts">
            <span>Runtime cwd: {a.runtimeCwd ? <code title={a.runtimeCwd}>{shortRuntimePath(a.runtimeCwd)}</code> : "—"}</span>
            <span>Whips: {a.whipCount ?? 0} / {task.whipMaxAttempts ?? 10}</span>
            <span>Unanswered whips: {a.unansweredWhipCount ?? 0} / 3</span>
            <span>Last whip: {localTime(a.lastWhipAt)}</span>
          </p>
          {note ? <p className="notice small warning-notice">{note}</p> : null}
          <div>
            <button type="button" className="danger" disabled={pending !== null} onClick={onStop}>{pending === "reset" ? "Stopping…" : "Stop current work"}</button>
          </div>
          <form
            className="card stack-tight mail-composer"
            aria-label="Send mail to active worker"
            onSubmit={(e) => {
              e.preventDefault();
              void send();
            }}
          >
            <p className="eyebrow">Mailbox</p>
            <strong>Send mail to active worker</strong>
            <p className="muted small">Send a mailbox message to the active worker for this lane.</p>
            <label className="field">
              <span className="field-label">Message</span>
              <textarea rows={3} value={body} onChange={(e) => setBody(e.target.value)} />
            </label>
            <label className="checkbox">
              <input type="checkbox" checked={interrupt} onChange={(e) => setInterrupt(e.target.checked)} />
              <span>Interrupt worker after the current turn</span>
            </label>
            <div>
              <button type="submit" className="primary" disabled={sending || !body.trim()}>{sending ? "Sending…" : "Send mail"}</button>
            </div>
          </form>
        </div>
      ) : (
        <>
          <p className="muted">No active runtime assignment for this task.</p>
          {body.trim() ? (
            <div className="card stack-tight mail-composer" role="group" aria-label="Unsent mail">
              <p className="notice small warning-notice" role="status">The lane moved on before this mail was sent: no worker is at work on this task to receive it.</p>
              <label className="field">
                <span className="field-label">Message</span>
                <textarea rows={3} value={body} onChange={(e) => setBody(e.target.value)} />
              </label>
              <div>
                <button type="button" onClick={() => setBody("")}>Discard</button>
              </div>
            </div>
          ) : null}
        </>
      )}
      <section className="stack-tight" aria-label="Task mail">
        <h3 className="group-title">Task mail</h3>
        {mail.length ? (
          <ul className="plain-list stack-tight">
            {mail.map((m) => (
              <li key={m.deliveryId} className="card mail-item">
                <div className="message-head">
                  <strong>{m.senderLabel ?? m.senderType ?? "—"} → {m.recipientLabel ?? m.recipientType ?? "—"}</strong>
                  <span className="badge-row">
                    <span className={`badge ${m.readAt ? "neutral" : "accent"}`}>{m.readAt ? "Read" : "Unread"}</span>
                    <span className={`badge ${m.priority === "interrupt" ? "warning" : "neutral"}`}>{m.priority === "interrupt" ? "Interrupt priority" : "Normal priority"}</span>
                  </span>
                </div>
                <p className="pre-wrap">{m.body}</p>
                {m.heldReason ? <p className="small warning-text" role="status">{m.heldReason}</p> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No task mail yet.</p>
        )}
      </section>
    </div>
  );
}

export function HierarchyPanel({ task, onOpen }: { task: TaskDetail; onOpen: (id: string) => void }) {
  const lineage = task.lineage ?? [];
  const children = task.children ?? [];
  const count = (status: string) => children.filter((c) => c.status === status).length;
  return (
    <div className="stack">
      <section className="stack-tight" aria-label="Lineage">
        <h3 className="group-title">Lineage</h3>
        {lineage.length || task.parent ? (
          <>
            {lineage.length ? (
              <ol className="plain-list lineage">
                {lineage.map((t) => (
                  <li key={t.id}><button type="button" className="link-button" onClick={() => onOpen(t.id)}>{t.number} · {t.title}</button></li>
                ))}
              </ol>
            ) : null}
            {task.parent ? <p className="muted small">Parent: {task.parent.number}</p> : null}
          </>
        ) : (
          <p className="muted">No parent task.</p>
        )}
      </section>
      <section className="stack-tight" aria-label="Children">
        <h3 className="group-title">Children</h3>
        {children.length ? (
          <>
            <dl className="task-meta rollups">
              <div><dt>Children</dt><dd>{children.length}</dd></div>
              <div><dt>In progress</dt><dd>{count("in_progress")}</dd></div>
              <div><dt>Blocked</dt><dd>{count("blocked")}</dd></div>
              <div><dt>Completed</dt><dd>{count("completed")}</dd></div>
            </dl>
            <ul className="plain-list">{children.map((c) => <DependencyCard key={c.id} task={c} onOpen={onOpen} />)}</ul>
          </>
        ) : (
          <p className="muted">No child tasks yet.</p>
        )}
      </section>
    </div>
  );
}

export function TimelineList({ items, onOpenSession }: { items: TimelineItem[]; onOpenSession: (id: string) => void }) {
  return (
    <ol className="timeline plain-list">
      {items.map((item) => (
        <li key={item.id} className={`timeline-item tone-${item.tone}`}>
          <div className="message-head">
            <strong>{item.title}</strong>
            <span className="badge neutral">{item.kind.replaceAll("_", " ")}</span>
          </div>
          {item.markdown ? <Markdown text={item.description} /> : item.description ? <p className="muted small">{item.description}</p> : null}
          {item.sessionId ? <p className="small">Session: <SessionLink id={item.sessionId} onOpen={onOpenSession} /></p> : null}
          <p className="muted small">{localTime(item.at)}</p>
        </li>
      ))}
    </ol>
  );
}

// ---- dependency tree ----------------------------------------------------------------------------------------------

// Reads every task the tree reaches, level by level.
export function DependencyTree({ task, onOpen, onError }: {
  task: TaskDetail;
  onOpen: (id: string) => void;
  onError: (error: unknown) => void;
}) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  // Built again for each new detail of the task, and when a change notice reaches the tasks.
  const read = useQuery({
    queryKey: [...tasksKey, "dependency-tree", task.id, task.updatedAt],
    queryFn: async () => {
      const loaded = new Map<string, TaskDetail>([[task.id, task]]);
      let level = treeNeighbours(task);
      while (level.length) {
        const fresh = [...new Set(level)].filter((id) => !loaded.has(id));
        if (!fresh.length) break;
        const found = await Promise.all(fresh.map((id) => queries.fetchQuery(taskQuery(client, id))));
        for (const t of found) loaded.set(t.id, t);
        level = found.flatMap(treeNeighbours);
      }
      return buildDependencyTree(task.id, loaded);
    },
  });
  const tree: TreeNode | null | "failed" = read.isError ? "failed" : (read.data ?? null);
  const failure = read.error;
  const failed = useEffectEvent((e: unknown) => onError(e));
  useEffect(() => {
    if (failure) failed(failure);
  }, [failure]);
  return (
    <div className="stack-tight">
      <p className="muted small">Tree view is optimized for scanning dependency chains. Switch back to list view to remove specific direct dependency links.</p>
      {tree === null ? (
        <p className="muted">Loading dependency tree…</p>
      ) : tree === "failed" ? (
        <p className="field-error">Unable to build the dependency tree right now.</p>
      ) : (
        <ul className="dependency-tree plain-list" aria-label="Dependency tree"><TreeItem node={tree} onOpen={onOpen} /></ul>
      )}
    </div>
  );
}

function TreeItem({ node, onOpen }: { node: TreeNode; onOpen: (id: string) => void }) {
  const t = node.task as TaskSummary & { parent?: TaskSummary | null };
  const facts = [t.priority, t.type, ...(t.parent ? [`Parent: ${t.parent.number}`] : [])].join(" · ");
  return (
    <li className={`tree-node${node.reference ? " reference" : ""}`}>
      <div className="tree-node-head">
        <button type="button" className="link-button" onClick={() => onOpen(t.id)}>{t.number} · {t.title}</button>
        <StatusBadges task={t} />
        <span className="muted small">{facts}</span>
      </div>
      {node.reference ? <p className="muted small">Referenced elsewhere in this tree.</p> : null}
      {node.branches.map((b) => (
        <div key={b.label} className="tree-branch">
          <p className="eyebrow">{b.label}</p>
          <ul className="plain-list">{b.nodes.map((n, i) => <TreeItem key={`${n.task.id}-${i}`} node={n} onOpen={onOpen} />)}</ul>
        </div>
      ))}
    </li>
  );
}

// ---- the task's session -------------------------------------------------------------------------------------------

// The live transcript and composer of the lane's session, followed in this window while it is shown (the session
// store counts this view with every other view of the session).
export function TaskSessionPanel({ sessionId }: { sessionId: string }) {
  const live = useLiveSession(sessionId);
  return (
    <div className="task-session" aria-label="Task session" role="region">
      <SessionChatPanel session={live.session} error={live.error} onSend={live.send} onStop={() => void live.stop()} readOnly={live.session?.status === "closed"} />
    </div>
  );
}

