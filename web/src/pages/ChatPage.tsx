// One named agent's main session: the agent picker beside the session chat panel.
import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { agentOperationsQuery } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { LiveSessionPanel } from "../sessions/LiveSessionPanel";
import { sessionStoreFor, useSessionStoreState } from "../sessions/sessionStore";
import type { SessionView } from "../sessions/sessionStream";
import { useNarrow } from "../shell/media";
import type { PageProps } from "../shell/pageProps";
import { SessionTranscriptMobileControlsMenu, useTranscriptToggles } from "../sessions/TranscriptControls";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { openPiSettings } from "../shell/navigation";
import { ResizableSidebarLayout } from "../shell/ResizableSidebarLayout";
import { LoadingPlaceholder, ResourceStatus, SettingsLink } from "../shell/ui";
import { visibleName } from "../shell/visibleText";
import "../styles/sessions.css";

const retryWindowMs = 60000;

export default function ChatPage({ activeProjectId, projects, chatAgentRequest, onSelectTask }: PageProps) {
  const client = useTessellarClient();
  const store = sessionStoreFor(client);
  useSessionStoreState(store);
  // The named agents with their runtime state; a change of the agent catalog reads them again.
  const agentsRead = useQuery(agentOperationsQuery(client, activeProjectId));
  const agents = agentsRead.data ?? null;
  const [agentId, setAgentId] = useState<string | null>(chatAgentRequest?.agentId ?? null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [lastRecord, setLastRecord] = useState<SessionView | null>(null);
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<ErrorView | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const newSessionNote = useRef<{ agentId: string; sessionId: string; at: number } | null>(null);
  const slug = projects.find((p) => p.id === activeProjectId)?.slug ?? null;

  // Each answer keeps the agent chosen while it is listed, else takes the first.
  useEffect(() => {
    if (agents) setAgentId((current) => (current && agents.some((a) => a.agent.id === current) ? current : (agents[0]?.agent.id ?? null)));
  }, [agents]);
  const shownError = error ?? (agentsRead.error ? buildErrorView(agentsRead.error, "Unable to load chat agents.") : null);

  useEffect(() => {
    store.setProject(activeProjectId);
    void store.loadList({ background: true });
  }, [store, activeProjectId]);

  useEffect(() => {
    if (chatAgentRequest && chatAgentRequest.agentId !== agentId) {
      setAgentId(chatAgentRequest.agentId);
      setSessionId(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatAgentRequest?.token]);

  const agent = agents?.find((a) => a.agent.id === agentId) ?? null;
  const mainSessionId = agent?.runtimeState?.mainSessionId ?? null;

  // The agent's main session, ensured for the project; a session not found yet is asked for again for a minute.
  useEffect(() => {
    if (!agentId) return;
    const note = newSessionNote.current;
    if (note && note.agentId === agentId && note.sessionId === sessionId) {
      if (mainSessionId === note.sessionId) newSessionNote.current = null;
      else if (Date.now() - note.at < 10000) return;
    }
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const started = Date.now();
    const previous = sessionId;
    setOpening(true);
    setError(null);
    const attempt = () => {
      client.workers
        .ensureAgentSession(agentId, activeProjectId)
        .then((record) => {
          if (!current) return;
          const applied = store.applyRecord(record as SessionView);
          store.moveDraft(previous, applied.id);
          setLastRecord(applied);
          setSessionId(applied.id);
          setOpening(false);
        })
        .catch((e) => {
          if (!current) return;
          const view = buildErrorView(e, "Unable to open chat session.");
          if (view.code === "not_found" && Date.now() - started < retryWindowMs) {
            timer = setTimeout(attempt, 500);
            return;
          }
          setOpening(false);
          setError(view);
        });
    };
    attempt();
    return () => {
      current = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, store, agentId, activeProjectId, mainSessionId]);

  const choose = (id: string) => {
    setPickerOpen(false);
    if (id === agentId) return;
    setAgentId(id);
    setSessionId(null);
    void store.loadList({ background: true });
  };
  const newSession = async () => {
    const source = store.get(sessionId) ?? lastRecord;
    if (!source || !agentId) return;
    const created = await store.createFrom(source, slug, agentId);
    if (!created) return;
    newSessionNote.current = { agentId, sessionId: created.id, at: Date.now() };
    setLastRecord(created);
    setSessionId(created.id);
    void agentsRead.refetch();
  };

  // The chat's session vanished under the composer: the agent's session is ensured again and the message goes there.
  const recoverSession = async () => {
    const applied = store.applyRecord((await client.workers.ensureAgentSession(agentId!, activeProjectId)) as SessionView);
    setLastRecord(applied);
    setSessionId(applied.id);
    return applied;
  };

  const name = agent ? visibleName(agent.agent.name) : null;
  const empty = agents === null
    ? { eyebrow: "Chat", title: "Loading chat workspace", text: "Fetching the available named agents and restoring the last chat selection." }
    : opening && name
      ? { eyebrow: "Chat", title: `Opening ${name}`, text: "Restoring the agent’s main session and chat controls…" }
      : agents.length === 0
        ? { eyebrow: "Chat", title: "No agents available", text: "Create a named agent in Settings → Agents to start chatting here.", actions: <SettingsLink section="agents" className="primary" /> }
        : { eyebrow: "Chat", title: "Choose a chat", text: "Select a named agent from the page picker or the desktop Chat sidebar to open or resume its main session." };
  const status = agents === null ? "Loading available chat agents…" : opening && name ? `Opening ${name}…` : null;

  const picker = (
    <>
      {agents === null ? <LoadingPlaceholder text="Loading agents…" /> : agents.length === 0 ? <p className="muted small">No agents available yet.</p> : null}
      <ul className="item-list" aria-label="Chat agents">
        {(agents ?? []).map((a) => (
          <li key={a.agent.id}>
            <button type="button" className={a.agent.id === agentId ? "item selected" : "item"} aria-current={a.agent.id === agentId ? "true" : undefined} onClick={() => choose(a.agent.id)}>
              <span className={a.agent.scope === "global" ? "item-title global" : "item-title"}>{visibleName(a.agent.name)}</span>
              <span className="muted small">{a.runtimeState?.status ?? "idle"}{a.queuedCount ? ` · ${a.queuedCount} queued` : ""}</span>
            </button>
          </li>
        ))}
      </ul>
    </>
  );

  const shownSession = store.get(sessionId) ? sessionId : null;
  // On narrow screens the switcher opens the picker and the transcript controls sit beside it.
  const narrow = useNarrow();
  const toggles = useTranscriptToggles(sessionId);
  const activeTask = (store.get(sessionId) ?? lastRecord)?.activeTaskId ?? null;
  const panel = (
    <LiveSessionPanel
      store={store}
      sessionId={shownSession ?? sessionId}
      projectId={activeProjectId}
      fallback={shownSession ? null : lastRecord}
      title={name ? `${name} chat` : undefined}
      empty={empty}
      loading={!sessionId && (agents === null || opening)}
      onNewSession={() => void newSession()}
      recover={agentId ? recoverSession : undefined}
      quietWhenGone
      onOpenTask={(taskId) => onSelectTask(taskId)}
      onOpenHarness={openPiSettings}
      toggles={toggles}
      controlsInline={!narrow}
    />
  );

  return (
    <ResizableSidebarLayout
      storageKey="tessellar.layout.chat.secondary-nav-width"
      className="chat-layout"
      sidebar={
        <>
          <div className="list-column-header">
            <div>
              <p className="eyebrow">Conversations</p>
              <h1>Chat</h1>
            </div>
          </div>
          <ResourceStatus
            error={shownError}
            stale={agents !== null}
            refreshing={(agentsRead.isFetching && agents !== null) || store.getState().refreshing}
            onRetry={() => void store.loadList()}
            retryLabel="Retry chat"
          />
          <div className="session-switcher-row chat-switcher-row">
            <button type="button" className="session-switcher chat-switcher" aria-expanded={pickerOpen} onClick={() => setPickerOpen(!pickerOpen)}>
              <span className="eyebrow">{opening ? "Opening chat" : agents === null ? "Loading chat" : "Agent"}</span>
              <span className="item-title">{name ?? (agents === null ? "Loading agents…" : "Choose an agent")}</span>
              {status ? <span className="muted small">{status}</span> : null}
            </button>
            {narrow && sessionId ? <SessionTranscriptMobileControlsMenu {...toggles} onOpenTask={activeTask ? () => onSelectTask(activeTask) : null} /> : null}
          </div>
          <div className={pickerOpen ? "chat-picker open" : "chat-picker"}>{picker}</div>
        </>
      }
    >
      <div className="session-detail">{panel}</div>
    </ResizableSidebarLayout>
  );
}
