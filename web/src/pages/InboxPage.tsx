import { useCallback, useEffect, useMemo, useState } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { agentListQuery, inboxListQuery, taskListQuery } from "../client/queries";
import type { AgentRecord, InboxMessage } from "../client/records";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useReportedFailure } from "../client/useReportedFailure";
import { readActiveProjectId } from "../data/desktop";
import {
  attentionReason,
  attentionTasks,
  inboxView,
  mergeDeliveries,
  sortInboxMessages,
  unreadCount,
  type InboxTask,
  type MailFilter,
} from "../inbox/inboxModel";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { EmptyState, LoadingPlaceholder, ResourceStatus } from "../shell/ui";
import { TaskStatusBadge } from "../tasks/TaskBoard";
import { VirtualList } from "../tasks/VirtualList";

const noTasks: InboxTask[] = [];
const noAgents: AgentRecord[] = [];

// Attention cards have one height, so that thousands of them are drawn only where the list is scrolled to.
const attentionRowHeight = 136;

const chips: [MailFilter, string][] = [
  ["all", "All mail"],
  ["unread", "Unread"],
  ["read", "Read"],
];

interface Compose {
  agentId: string;
  taskId: string;
  body: string;
  interrupt: boolean;
}

const formatTime = (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleString();
};

// Opening a task asks the shell for the Tasks page with that task selected.
function openTask(taskId: string) {
  const url = new URL(window.location.href);
  url.searchParams.set("page", "tasks");
  url.searchParams.set("selectedTaskId", taskId);
  window.history.pushState(window.history.state, "", url);
  window.dispatchEvent(new PopStateEvent("popstate"));
}

export default function InboxPage() {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const queries = useQueryClient();
  const projectId = readActiveProjectId();
  const tasksReadable = isCapabilityAvailable(bootstrap.capabilities.tasks.read);
  // The page's lists, shown once all have come; mail and task change notices read them again.
  const inboxRead = useQuery(inboxListQuery(client, projectId));
  const tasksRead = useQuery({ ...taskListQuery(client, projectId), enabled: tasksReadable });
  const agentsRead = useQuery(agentListQuery(client, projectId));
  const loaded = inboxRead.data !== undefined && (!tasksReadable || tasksRead.data !== undefined) && agentsRead.data !== undefined;
  const listedMessages = loaded ? inboxRead.data : undefined;
  const messages = useMemo(() => (listedMessages ? sortInboxMessages(listedMessages) : null), [listedMessages]);
  const tasks = ((loaded && tasksReadable ? tasksRead.data : undefined) ?? noTasks) as InboxTask[];
  const agents: AgentRecord[] = (loaded ? agentsRead.data : undefined) ?? noAgents;
  const refreshing = inboxRead.isFetching || tasksRead.isFetching || agentsRead.isFetching;
  const [filter, setFilter] = useState<MailFilter>("all");
  const [showArchived, setShowArchived] = useState(false);
  const [composeOpen, setComposeOpen] = useState(false);
  const [compose, setCompose] = useState<Compose>({ agentId: "", taskId: "", body: "", interrupt: false });
  const [sending, setSending] = useState(false);
  // What was last sent from here: the inbox lists what the user receives, so the sent message is shown here.
  const [sent, setSent] = useState<{ to: string; task: string | null; body: string; interrupt: boolean } | null>(null);
  const [marking, setMarking] = useState<string | null>(null);
  const [archiving, setArchiving] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const [archivingAll, setArchivingAll] = useState(false);
  const [actionError, setError] = useState<ErrorView | null>(null);
  const readFailure = inboxRead.error ?? (tasksReadable ? tasksRead.error : null) ?? agentsRead.error;
  useReportedFailure(readFailure, "ui.inbox.load", "Unable to load Inbox.");
  const error = actionError ?? (readFailure ? buildErrorView(readFailure, "Unable to load Inbox.") : null);

  const fail = useCallback(
    (target: string, fallback: string) => (raw: unknown) => {
      setError(buildErrorView(raw, fallback));
      void client.app.reportError(target, raw, fallback).catch(() => console.error(`[${target}] Unable to report UI error`));
    },
    [client],
  );

  const load = () =>
    Promise.all([inboxRead.refetch(), tasksReadable ? tasksRead.refetch() : null, agentsRead.refetch()]).then(() => setError(null));

  const all = useMemo(() => messages ?? [], [messages]);
  const view = useMemo(() => inboxView(all, filter, showArchived), [all, filter, showArchived]);
  const unarchivedInView = view.filter((m) => !m.archivedAt);
  const unreadInView = view.filter((m) => !m.readAt);
  const viewKey = view.map((m) => m.deliveryId).join(",");
  useEffect(() => setArmed(false), [viewKey, filter, showArchived]);

  const chosenAgent = compose.agentId || agents[0]?.id || "";
  const attention = attentionTasks(tasks);

  const apply = (returned: InboxMessage[]) => {
    queries.setQueryData(inboxListQuery(client, projectId).queryKey, (before) => mergeDeliveries(before ?? [], returned));
    void load();
  };
  const markRead = async (ids: string[], key: string) => {
    setMarking(key);
    try {
      apply(await client.inbox.markRead(ids));
    } catch (raw) {
      fail("ui.inbox.mark_read", "Unable to mark messages read.")(raw);
    } finally {
      setMarking(null);
    }
  };
  const archiveOne = async (id: string) => {
    setArchiving(id);
    try {
      apply(await client.inbox.archive([id]));
    } catch (raw) {
      fail("ui.inbox.archive", "Unable to archive message.")(raw);
    } finally {
      setArchiving(null);
    }
  };
  const archiveAll = async () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArchivingAll(true);
    try {
      apply(await client.inbox.archive(unarchivedInView.map((m) => m.deliveryId)));
      setArmed(false);
    } catch (raw) {
      fail("ui.inbox.archive_all", "Unable to archive visible messages.")(raw);
    } finally {
      setArchivingAll(false);
    }
  };
  const send = async () => {
    setSending(true);
    try {
      await client.inbox.send({
        projectId,
        taskId: compose.taskId || null,
        recipientType: "agent",
        recipientId: chosenAgent,
        body: compose.body,
        priority: compose.interrupt ? "interrupt" : "normal",
      });
      const task = tasks.find((t) => t.id === compose.taskId);
      setSent({ to: agents.find((a) => a.id === chosenAgent)?.name ?? "the agent", task: task ? `${task.number} · ${task.title}` : null, body: compose.body, interrupt: compose.interrupt });
      setCompose((c) => ({ ...c, body: "", interrupt: false }));
      setComposeOpen(false);
      void load();
    } catch (raw) {
      fail("ui.inbox.send", "Unable to send message.")(raw);
    } finally {
      setSending(false);
    }
  };

  const confirmText = `Confirm archive ${unarchivedInView.length} ${unarchivedInView.length === 1 ? "message" : "messages"}`;

  return (
    <div className="page inbox-page">
      <header className="page-header">
        <div className="page-header-copy">
          <p className="eyebrow">Mailbox</p>
          <h1>
            User Inbox <span className="badge">{unreadCount(all)} unread</span>
          </h1>
        </div>
        <div className="page-header-actions toolbar-buttons">
          <button type="button" title="Write a mailbox message to an agent from the user inbox." onClick={() => setComposeOpen((o) => !o)}>
            {composeOpen ? "Hide compose" : "Compose"}
          </button>
          <button
            type="button"
            title="Mark every visible unread inbox message as read."
            disabled={unreadInView.length === 0 || marking !== null}
            onClick={() => void markRead(unreadInView.map((m) => m.deliveryId), "all")}
          >
            Mark all read
          </button>
          <button
            type="button"
            className={armed ? "danger" : undefined}
            title="Archive the visible unarchived inbox messages in the current view. Read and unread state is preserved."
            disabled={unarchivedInView.length === 0 || archivingAll}
            onClick={() => void archiveAll()}
          >
            {archivingAll ? "Archiving…" : armed ? confirmText : "Archive all"}
          </button>
          {armed && !archivingAll ? (
            <button type="button" onClick={() => setArmed(false)}>
              Cancel
            </button>
          ) : null}
        </div>
      </header>

      <ResourceStatus error={error} mend={actionError === null} stale={messages !== null} refreshing={refreshing && messages !== null} refreshingText="Refreshing Inbox…" onRetry={() => void load()} retryLabel="Retry Inbox" />
      {sent ? (
        <section className="notice inbox-sent" role="status" aria-label="Sent message">
          <div className="list-column-header">
            <strong>Message sent to {sent.to}{sent.interrupt ? " as an interrupt" : ""}{sent.task ? ` about ${sent.task}` : ""}.</strong>
            <button type="button" className="small" onClick={() => setSent(null)}>Dismiss</button>
          </div>
          <p className="message-body">{sent.body}</p>
        </section>
      ) : null}

      {composeOpen ? (
        <section className="panel stack" aria-label="Compose">
          <div className="form-grid">
            <label className="field">
              <span className="field-label">Send to agent</span>
              <select value={chosenAgent} onChange={(e) => setCompose((c) => ({ ...c, agentId: e.target.value }))}>
                {agents.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span className="field-label">Related task</span>
              <select value={compose.taskId} onChange={(e) => setCompose((c) => ({ ...c, taskId: e.target.value }))}>
                <option value="">None</option>
                {tasks.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.number} · {t.title}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <label className="field">
            <span className="field-label">Message</span>
            <textarea rows={4} value={compose.body} onChange={(e) => setCompose((c) => ({ ...c, body: e.target.value }))} />
          </label>
          <label
            className="checkbox small"
            title="Steer this to the front after the agent finishes the current turn instead of queueing it as normal mailbox delivery."
          >
            <input type="checkbox" checked={compose.interrupt} onChange={(e) => setCompose((c) => ({ ...c, interrupt: e.target.checked }))} />
            Interrupt recipient
          </label>
          <div className="dialog-actions">
            <button type="button" onClick={() => setComposeOpen(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="primary"
              disabled={sending || !chosenAgent || !compose.body.trim()}
              onClick={() => void send()}
            >
              {sending ? "Sending…" : "Send message"}
            </button>
          </div>
        </section>
      ) : null}

      <div className="inbox-columns">
        <section className="panel stack" aria-label="Messages">
          <div className="chip-row">
            {chips.map(([id, label]) => (
              <button
                type="button"
                key={id}
                className={filter === id ? "chip active" : "chip neutral"}
                aria-pressed={filter === id}
                onClick={() => setFilter(id)}
              >
                {label}
              </button>
            ))}
            <button type="button" className="chip neutral" aria-pressed={showArchived} onClick={() => setShowArchived((v) => !v)}>
              {showArchived ? "Hide archived" : "Show archived"}
            </button>
          </div>
          {messages === null && !error ? (
            <LoadingPlaceholder text="Loading Inbox…" />
          ) : view.length === 0 ? (
            <EmptyState
              icon="inbox"
              title="Inbox"
              text={showArchived ? "No matching user messages right now." : "No active user messages right now."}
            />
          ) : (
            <ul className="message-list">
              {view.map((m) => (
                <li key={m.deliveryId} className={m.readAt ? "card message-card" : "card message-card unread"}>
                  <div className="message-head">
                    <div className="stack-tight">
                      <span className="item-title">{m.senderLabel}</span>
                      <span className="muted small">
                        to {m.recipientLabel} · {formatTime(m.createdAt)}
                      </span>
                    </div>
                    <div className="badge-row">
                      {m.archivedAt ? <span className="badge neutral">Archived</span> : null}
                      {m.readAt ? <span className="badge neutral">Read</span> : <span className="badge">Unread</span>}
                    </div>
                  </div>
                  <p className="message-body">{m.body}</p>
                  <div className="message-actions">
                    {m.taskId ? (
                      <button type="button" className="link-button" onClick={() => openTask(m.taskId!)}>
                        {m.taskNumber ? `${m.taskNumber} · ${m.taskTitle ?? ""}` : "Open related task"}
                      </button>
                    ) : (
                      <span />
                    )}
                    <div className="toolbar-buttons">
                      <button
                        type="button"
                        disabled={Boolean(m.readAt) || marking === m.deliveryId}
                        onClick={() => void markRead([m.deliveryId], m.deliveryId)}
                      >
                        Mark read
                      </button>
                      {m.archivedAt ? null : (
                        <button type="button" disabled={archiving === m.deliveryId} onClick={() => void archiveOne(m.deliveryId)}>
                          {archiving === m.deliveryId ? "Archiving…" : "Archive"}
                        </button>
                      )}
                    </div>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </section>

        <section className="panel stack" aria-label="Workflow attention">
          {/* The count follows the title rather than the panel's far edge, where a phone's floating button sits. */}
          <div className="section-header">
            <p className="eyebrow">Workflow attention</p>
            <h2>
              Review &amp; intervention requests{" "}
              <span className="badge neutral" aria-label={`${attention.length} requests`}>
                {attention.length}
              </span>
            </h2>
          </div>
          {attention.length === 0 ? (
            <p className="muted">No review or intervention requests right now.</p>
          ) : (
            <VirtualList
              items={attention}
              itemKey={(t) => t.id}
              rowHeight={attentionRowHeight}
              maxHeight={attentionRowHeight * 6}
              label="Attention requests"
              className="attention-list"
              render={(t) => (
                <article className="card attention-card" aria-label={`${t.number} · ${t.title}`}>
                  <div className="attention-card-head">
                    <span className="item-title" title={`${t.number} · ${t.title}`}>
                      {t.number} · {t.title}
                    </span>
                    <span className="badge-row">
                      <TaskStatusBadge status={t.status ?? ""} lane={t.activeLaneAssignmentStatus} tone={t.status === "blocked" ? "danger" : "warning"} />
                    </span>
                  </div>
                  <p className="muted small">{attentionReason(t)}</p>
                  <div>
                    <button type="button" onClick={() => openTask(t.id)}>
                      Open task
                    </button>
                  </div>
                </article>
              )}
            />
          )}
        </section>
      </div>
    </div>
  );
}
