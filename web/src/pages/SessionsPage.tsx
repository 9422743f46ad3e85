// Every session of the active project with its transcript: the filtered list beside the session chat panel.
import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { appInfoQuery } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { activityBadge, sessionHeading, sessionTask } from "../sessions/panelModel";
import { LiveSessionPanel } from "../sessions/LiveSessionPanel";
import { noSession } from "../sessions/SessionChatPanel";
import { creatingSessionView } from "../sessions/SendMenu";
import { sessionStoreFor, useSessionStoreState } from "../sessions/sessionStore";
import type { SessionEvent, SessionView } from "../sessions/sessionStream";
import type { PageProps } from "../shell/pageProps";
import { SessionTranscriptMobileControlsMenu, useNarrowSessions, useTranscriptToggles } from "../sessions/TranscriptControls";
import { openPiSettings, requestNavigation } from "../shell/navigation";
import { ResizableSidebarLayout } from "../shell/ResizableSidebarLayout";
import type { AppInfoView } from "../shell/runtimeHealth";
import { LoadingPlaceholder, ResourceStatus } from "../shell/ui";
import "../styles/sessions.css";

type Filter = "active" | "closed";


export function sessionRowBadge(session: SessionView): { text: string; tone: string } | null {
  if (session.terminalAttached) return { text: "Terminal attached", tone: "warning" };
  const op = session.controlOperation;
  if (op?.status === "running") return { text: op.kind === "compact" ? (op.trigger === "auto" ? "Auto-compacting" : "Compacting") : "Reloading", tone: "accent" };
  if (!session.activityState || session.activityState === "idle") return null;
  return activityBadge(session);
}

export function rowMeta(session: SessionView): string {
  const { number } = sessionTask(session);
  if (number && session.workerName) return `${number} · ${session.workerName}`;
  return number ?? session.workerName ?? "Standalone session";
}

export const sessionTitle = (session: SessionView) => sessionTask(session).title ?? session.title;

// The phone's switcher names an agent's session by the agent and the task it works, as its header does.
function switcherTitle(session: SessionView): string {
  const heading = sessionHeading(session);
  return heading.works ? `${heading.title} · ${heading.works}` : sessionTitle(session);
}

export default function SessionsPage({ activeProjectId, projects, selectedSessionId, onSelectSession, onSelectTask, sessionFromTask = null }: PageProps) {
  const client = useTessellarClient();
  const store = sessionStoreFor(client);
  const state = useSessionStoreState(store);
  const wide = !useNarrowSessions();
  const [filter, setFilter] = useState<Filter>("active");
  const [pickerOpen, setPickerOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  // The same answer the health banners follow: while the program cannot dispatch, a new session could not start.
  const info = useQuery({ ...appInfoQuery(client), refetchOnWindowFocus: true, retry: false }).data as AppInfoView | undefined;
  const blockedReason = info?.dispatchBlocked ? info.dispatchBlockedReason?.trim() || "Dispatching is disabled." : null;
  const slug = projects.find((p) => p.id === activeProjectId)?.slug ?? null;
  const requested = useRef<string | null>(null);
  const switching = useRef<Filter | null>(null);
  // The session the page was sent to (a task's, an agent's): it stays shown, whichever list holds it, until the user
  // picks another one or another filter. Rows chosen here are the page's own.
  const chosenHere = useRef<string | null>(null);
  const asked = useRef<string | null>(null);

  useEffect(() => {
    store.setProject(activeProjectId);
    void store.loadList();
    const background = () => void store.loadList({ background: true });
    const timer = setInterval(background, 15000);
    window.addEventListener("focus", background);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", background);
    };
  }, [store, activeProjectId]);

  const visible = state.list.filter((s) => s.listVisibility !== "hidden");
  const shown = useMemo(() => visible.filter((s) => (filter === "closed") === (s.listVisibility === "closed")), [visible, filter]);
  const selected = store.get(selectedSessionId);
  const toggles = useTranscriptToggles(selected?.id ?? null);
  const activeTask = selected?.activeTaskId ?? null;

  // A session asked for by address or navigation opens in the filter it belongs to; it is fetched once if unlisted.
  useEffect(() => {
    if (selectedSessionId && requested.current !== selectedSessionId && chosenHere.current !== selectedSessionId) asked.current = selectedSessionId;
    if (!selectedSessionId || !state.loaded) return;
    const found = store.get(selectedSessionId);
    if (found) {
      const wanted: Filter = found.listVisibility === "closed" ? "closed" : "active";
      // Until the user picks a filter or a row, the session sent to follows its own list as its record changes: the
      // record first read may be older than the list a moment later (a lane closed, then the agent's session taken up).
      const follow = requested.current !== selectedSessionId || asked.current === selectedSessionId;
      if (follow && wanted !== filter) {
        switching.current = wanted;
        setFilter(wanted);
      }
      requested.current = selectedSessionId;
      return;
    }
    if (requested.current === selectedSessionId) return;
    requested.current = selectedSessionId;
    void store.loadRecord(selectedSessionId);
  }, [store, selectedSessionId, state.loaded, state.list, filter]);

  // Without a selection that is still listed, the first session of the filter is shown. A session asked for that
  // belongs to the other filter waits for the switch to it, rather than giving way to the first of this one.
  useEffect(() => {
    if (!state.loaded) return;
    if (switching.current) {
      if (switching.current !== filter) return;
      switching.current = null;
    }
    if (selected && (shown.some((s) => s.id === selected.id) || asked.current === selected.id)) return;
    if (selectedSessionId && !selected) return;
    const first = shown[0]?.id ?? null;
    if (first !== selectedSessionId && (first || !selected)) {
      // The page's own pick: it keeps to the filter shown rather than following its session to the other list.
      chosenHere.current = first;
      onSelectSession(first);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.loaded, shown, selected?.id, filter]);

  // The session being created is shown at once, until the page has selected the session it became: what is typed
  // meanwhile is for it, and a send waits for it.
  const [creating, setCreating] = useState<{ view: SessionView; created: Promise<SessionView | null>; id?: string } | null>(null);
  const showCreated = async (pending: Promise<SessionView | null>) => {
    const view = creatingSessionView();
    setCreating({ view, created: pending });
    const created = await pending;
    if (!created) return setCreating(null);
    store.moveDraft(view.id, created.id);
    setFilter("active");
    setCreating((c) => (c?.view.id === view.id ? { ...c, id: created.id } : c));
    onSelectSession(created.id);
  };
  const create = async () => {
    setBusy(true);
    await showCreated(store.create(slug));
    setBusy(false);
  };
  const becameSelected = Boolean(creating?.id && creating.id === selectedSessionId);
  useEffect(() => {
    if (becameSelected) setCreating(null);
  }, [becameSelected]);
  const shownCreating = creating && !becameSelected ? creating : null;
  const sendWhenCreated = shownCreating
    ? async (message: string) => {
        // Shown as sent meanwhile, as a send to a session that exists is.
        const entry: SessionEvent = { id: `pending-user-${shownCreating.view.id}`, kind: "user", message, timestamp: new Date().toISOString(), thinkingText: null, runId: null, pending: true };
        setCreating((c) => (c?.view.id === shownCreating.view.id ? { ...c, view: { ...c.view, events: [...c.view.events, entry] } } : c));
        const created = await shownCreating.created;
        if (!created) throw new Error("Unable to create a new session.");
        return created;
      }
    : undefined;
  const newFrom = () => selected && void showCreated(store.createFrom(selected, slug, null));
  const select = (id: string) => {
    chosenHere.current = id;
    asked.current = null;
    onSelectSession(id);
    setPickerOpen(false);
  };

  const list = (
    <>
      <ResourceStatus
        error={state.listError}
        stale={state.loaded}
        refreshing={state.refreshing}
        refreshingText="Refreshing sessions…"
        onRetry={() => void store.loadList()}
        retryLabel="Retry sessions"
      />
      <div className="chip-row" role="group" aria-label="Session filter">
        {(["active", "closed"] as const).map((f) => (
          <button type="button" key={f} className={filter === f ? "chip active" : "chip neutral"} aria-pressed={filter === f} onClick={() => { asked.current = null; setFilter(f); }}>
            {f === "active" ? "Active" : "Closed"}
          </button>
        ))}
      </div>
      {shown.length ? (
        <ul className="item-list session-list" aria-label="Sessions">
          {shown.map((s) => {
            const badge = sessionRowBadge(s);
            const title = sessionTitle(s);
            return (
              <li key={s.id} className={`session-row${wide ? "" : " touch"}`}>
                <button type="button" className={s.id === selectedSessionId ? "item selected" : "item"} aria-current={s.id === selectedSessionId ? "true" : undefined} onClick={() => select(s.id)}>
                  <span className="muted small">{rowMeta(s)}</span>
                  {badge ? <span className={`badge ${badge.tone}`}>{badge.text}</span> : null}
                  <span className="item-title">{title}</span>
                </button>
                <button type="button" className="icon-button session-dismiss" aria-label={`Dismiss ${title}`} title="Hide this session from the list without deleting its stored history." onClick={() => void store.dismiss(s.id)}>
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      ) : state.loading || !state.loaded ? (
        <LoadingPlaceholder text="Loading sessions…" />
      ) : (
        <p className="muted small">No {filter} sessions.</p>
      )}
      {filter === "closed" && shown.length ? (
        <button type="button" className="small" onClick={() => void store.dismissClosed()}>
          Dismiss closed
        </button>
      ) : null}
    </>
  );

  const requestedLoading = Boolean(selectedSessionId && !selected);
  // "Create session" floats beside the list; a project without any session gets one from dispatched work, which starts
  // on the board.
  const emptyActions =
    state.loaded && !visible.length ? <button type="button" title="Workflow command center" onClick={() => requestNavigation({ page: "tasks" })}>Go to Tasks</button> : null;
  const panel = (
    <LiveSessionPanel
      store={store}
      sessionId={shownCreating ? null : (selected?.id ?? null)}
      fallback={shownCreating?.view ?? null}
      recover={sendWhenCreated}
      projectId={activeProjectId}
      loading={requestedLoading || state.loading}
      empty={requestedLoading ? { eyebrow: "Opening session", title: "Loading exact session detail", text: "Waiting for the selected session record to hydrate so the requested session can open." } : { ...noSession, actions: emptyActions }}
      fromTask={sessionFromTask && selected && sessionFromTask.sessionId === selected.id ? sessionFromTask : null}
      onNewSession={newFrom}
      onOpenTask={(taskId) => onSelectTask(taskId)}
      onOpenHarness={openPiSettings}
      toggles={toggles}
      controlsInline={wide}
    />
  );
  // A narrow page offers it only while it has no session to show: before the list has loaded, the first session of the
  // filter is about to be shown, and a button offered meanwhile would vanish under the finger.
  const createOffered = wide || pickerOpen || (!selected && state.loaded && !shown.length);
  const button = (
    <button
      type="button"
      className="primary floating-create"
      title="Start a new session in the active project."
      disabled={busy || blockedReason !== null}
      aria-describedby={blockedReason ? "create-session-blocked" : undefined}
      onClick={() => void create()}
    >
      Create session
    </button>
  );
  const createButton = !createOffered ? null : blockedReason ? (
    <div className="floating-create-group">
      <p className="create-blocked-reason small" id="create-session-blocked" role="status">
        <strong>Sessions cannot start.</strong> {blockedReason}
      </p>
      {button}
    </div>
  ) : (
    button
  );

  if (!wide) {
    return (
      <div className="sessions-narrow">
        <header className="page-header">
          <div className="page-header-copy">
            <p className="eyebrow">Agent sessions</p>
            <h1>Sessions</h1>
          </div>
        </header>
        <div className="session-switcher-row">
          <button type="button" className="session-switcher" aria-haspopup="dialog" aria-expanded={pickerOpen} onClick={() => setPickerOpen(true)}>
            <span className="eyebrow">Session</span>
            <span className="item-title">{selected ? switcherTitle(selected) : filter === "active" ? "Choose active session" : "Choose closed session"}</span>
          </button>
          {selected ? <SessionTranscriptMobileControlsMenu {...toggles} onOpenTask={activeTask ? () => onSelectTask(activeTask) : null} /> : null}
        </div>
        {pickerOpen ? (
          <div className="sheet-backdrop" onClick={() => setPickerOpen(false)}>
            <div className="sheet" role="dialog" aria-modal="true" aria-label="Choose a session" onClick={(e) => e.stopPropagation()}>
              <div className="sheet-header">
                <h2>Sessions</h2>
                <button type="button" onClick={() => setPickerOpen(false)}>Close</button>
              </div>
              {list}
            </div>
          </div>
        ) : null}
        {panel}
        {createButton}
      </div>
    );
  }

  return (
    <ResizableSidebarLayout
      storageKey="tessellar.layout.sessions.secondary-nav-width"
      className="sessions-layout"
      sidebar={
        <>
          <div className="list-column-header">
            <div>
              <p className="eyebrow">Agent sessions</p>
              <h1>Sessions</h1>
            </div>
          </div>
          {list}
          {createButton}
        </>
      }
    >
      <div className="session-detail">{panel}</div>
    </ResizableSidebarLayout>
  );
}
