import { lazy, Suspense, useEffect, useMemo, useRef, useState, type ComponentType, type KeyboardEvent as ReactKeyboardEvent, type SetStateAction } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { agentOperationsQuery, projectListQuery } from "../client/queries";
import type { AgentOperationsSnapshot, ProjectDetail } from "../client/records";
import { useProjectList } from "../client/useProjectList";
import { useReportedFailure } from "../client/useReportedFailure";
import { canReadNotes, useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { readActiveProjectId, setActiveProject } from "../data/desktop";
import { lastPageKey, readLastPage, navigationRequestEvent, openHarness, navigationSearch, pages, parseNavigation, visibleSettingsSections, type NavigationRequest, type NavigationState, type OpenRequest, type PageId, type SettingsSectionId, type WorkerRef } from "./navigation";
import { SupervisorQuickChat, supervisorAgentId, useQuickChatShortcut } from "../sessions/SupervisorQuickChat";
import { sessionStoreFor, useSessionStoreState } from "../sessions/sessionStore";
import { Menu } from "./Menu";
import { badgeText, projectInitials, switcherBadge, useProjectUnread } from "./unreadCounts";
import { markShellMounted, startupTiming, timedStartupLoad } from "./startupTiming";
import type { SessionView } from "../sessions/sessionStream";
import { Icon } from "./icons";
import { useConfirm } from "./ConfirmDialog";
import { leaveQuestion } from "./unsavedGuard";
import { ErrorBlock, LoadingPlaceholder } from "./ui";
import { visibleName } from "./visibleText";
import { buildErrorView, type ErrorView } from "./errorView";
import { CommandPalette } from "../palette/CommandPalette";
import type { PaletteAction } from "../palette/paletteModel";
import { canOpenLogsWindow } from "../client/tessellarClient";
import { isCapabilityAvailable } from "../client/capabilities";
import { ConnectionBanner } from "../hosted/ConnectionBanner";
import { RuntimeHealthBanners } from "./RuntimeHealthBanners";
import { useNarrow } from "./media";
import type { PageProps } from "./pageProps";
import type { FromTask } from "../sessions/panelModel";


const pageModules: Record<Exclude<PageId, "settings">, ComponentType<PageProps>> = {
  tasks: lazy(() => import("../pages/TasksPage")),
  inbox: lazy(() => import("../pages/InboxPage")),
  agents: lazy(() => import("../pages/AgentsPage")),
  chat: lazy(() => import("../pages/ChatPage")),
  sessions: lazy(() => import("../pages/SessionsPage")),
  notes: lazy(() => import("../pages/NotesPage")),
};
const SettingsPage = lazy(() => import("../settings/SettingsPage"));

const collapsedKey = "tessellar.preferences.sidebar-collapsed";
const noProjects: ProjectDetail[] = [];
const noAgents: AgentOperationsSnapshot[] = [];

export function AppShell() {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const notesReadable = canReadNotes(bootstrap);
  const [nav, setNavNow] = useState<NavigationState>(() =>
    parseNavigation(window.location.search, { notesReadable, storedProjectId: readActiveProjectId(), storedPage: readLastPage() }),
  );
  // The shell's own navigation asks before it takes away an editor's unsaved edit (unsavedGuard.ts).
  const shownNav = useRef(nav);
  useEffect(() => {
    shownNav.current = nav;
  }, [nav]);
  const { confirm: confirmLeave, dialog: leaveDialog } = useConfirm();
  const leaving = (then: () => void, refused?: () => void) => {
    const question = leaveQuestion();
    if (!question) return then();
    void confirmLeave(question).then((discard) => (discard ? then() : refused?.()));
  };
  const setNav = (update: SetStateAction<NavigationState>) => {
    const current = shownNav.current;
    const next = typeof update === "function" ? update(current) : update;
    const leaves = next.page !== current.page || next.projectId !== current.projectId || (next.page === "settings" && next.settingsTab !== current.settingsTab);
    if (leaves) leaving(() => setNavNow(next));
    else setNavNow(update);
  };
  const projectList = useProjectList();
  const projects = projectList.data ?? noProjects;
  const [renderedAt] = useState(() => performance.now());
  useEffect(() => markShellMounted(renderedAt), [renderedAt]);
  const [collapsed, setCollapsed] = useState(() => window.localStorage.getItem(collapsedKey) === "true");
  const [sheetOpen, setSheetOpen] = useState(false);
  const sheetToggle = useRef<HTMLButtonElement>(null);
  // Escape closes the navigation sheet and gives the focus back to its toggle; Tab keeps the focus inside it.
  const sheetKeys = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      setSheetOpen(false);
      sheetToggle.current?.focus();
      return;
    }
    if (e.key !== "Tab") return;
    const focusable = [...e.currentTarget.querySelectorAll<HTMLElement>("button:not([disabled]), select:not([disabled]), a[href], input:not([disabled])")];
    if (!focusable.length) return;
    const [first, last] = [focusable[0], focusable[focusable.length - 1]];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  const narrow = useNarrow();
  // Counts and other auxiliary data wait until the page has drawn and the browser is idle.
  const [auxReady, setAuxReady] = useState(false);
  useEffect(() => {
    const idle = (window as Window & { requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
    const ready = () => {
      startupTiming("frontend.aux_hydration.ready");
      setAuxReady(true);
    };
    if (idle) idle(ready, { timeout: 1000 });
    else setTimeout(ready, 250);
  }, []);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [shellError, setShellError] = useState<ErrorView | null>(null);
  const [openRequest, setOpenRequest] = useState<OpenRequest | null>(null);
  const [taskRequest, setTaskRequest] = useState<{ taskId: string; token: number } | null>(null);
  const [overviewToken, setOverviewToken] = useState(0);
  const [sessionFromTask, setSessionFromTask] = useState<(FromTask & { sessionId: string }) | null>(null);
  // The task a session was opened from holds while its Sessions page stays; coming back later is no longer from it.
  useEffect(() => {
    if (nav.page !== "sessions") setSessionFromTask(null);
  }, [nav.page]);

  // Ctrl/Cmd+O arms the palette; it opens at the first key release with neither modifier held.
  useEffect(() => {
    let armed = false;
    const down = (event: KeyboardEvent) => {
      if (event.repeat) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "o") {
        event.preventDefault();
        armed = true;
      }
    };
    const up = (event: KeyboardEvent) => {
      if (armed && !event.ctrlKey && !event.metaKey) {
        armed = false;
        setPaletteOpen(true);
      }
    };
    const blur = () => {
      armed = false;
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("blur", blur);
    };
  }, []);

  const hiddenSections = useMemo(() => {
    const hidden = new Set<SettingsSectionId>();
    if (!isCapabilityAvailable(bootstrap.capabilities.host.remoteAccess)) hidden.add("remote");
    if (!isCapabilityAvailable(bootstrap.capabilities.host.harnessSettings)) hidden.add("harness");
    if (bootstrap.capabilities.skills.read.availability !== "available") hidden.add("skills");
    return hidden;
  }, [bootstrap]);
  const sections = visibleSettingsSections(hiddenSections);
  const section: SettingsSectionId =
    nav.settingsTab && sections.some((s) => s.id === nav.settingsTab) ? nav.settingsTab : "general";

  // Each list read keeps the project shown while it is listed, else takes the first.
  const listed = projectList.data;
  useEffect(() => {
    if (!listed) return;
    setNavNow((current) => {
      const found = listed.find((p) => p.id === current.projectId) ?? listed[0] ?? null;
      setActiveProject(found?.id ?? null, found?.slug ?? null);
      return found?.id === current.projectId ? current : { ...current, projectId: found?.id ?? null };
    });
  }, [listed]);
  useReportedFailure(projectList.error, "ui.projects.load", "Unable to load projects.");
  const queries = useQueryClient();
  const reloadProjects = () => queries.refetchQueries({ queryKey: projectListQuery(client).queryKey });

  // The address mirrors the state; the fragment (which carries the shell's secret) is kept. Opening a task from the
  // board is a history entry of its own, so that Back returns to the board.
  const written = useRef(nav);
  useEffect(() => {
    const before = written.current;
    written.current = nav;
    try {
      window.localStorage.setItem(lastPageKey, nav.page);
    } catch {
      // A store that refuses the write only costs the next start its page.
    }
    const search = navigationSearch({ ...nav, settingsTab: nav.page === "settings" ? section : null }, window.location.search);
    if (search === window.location.search) return;
    const address = `${window.location.pathname}${search}${window.location.hash}`;
    const fromBoard = nav.page === "tasks" && before.page === "tasks" && before.projectId === nav.projectId && !before.selectedTaskId && nav.selectedTaskId;
    if (fromBoard) window.history.pushState({ tessellarTaskDetailFromOverview: true }, "", address);
    else window.history.replaceState(nav.page === "tasks" && nav.selectedTaskId ? window.history.state : null, "", address);
  }, [nav, section]);

  useEffect(() => {
    // A step back that would take an unsaved edit away and is refused puts the address back.
    const onPop = () => {
      const shownAddress = `${window.location.pathname}${navigationSearch({ ...shownNav.current, settingsTab: shownNav.current.page === "settings" ? shownNav.current.settingsTab : null }, window.location.search)}${window.location.hash}`;
      leaving(
        () => setNavNow(parseNavigation(window.location.search, { notesReadable, storedProjectId: readActiveProjectId() })),
        () => window.history.pushState(null, "", shownAddress),
      );
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
    // The guard reads the shown state through its ref and asks through the dialog's state setter: any render's will do.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [notesReadable]);

  // Pages ask for another page through one window event.
  const [chatAgentRequest, setChatAgentRequest] = useState<{ agentId: string; token: number } | null>(null);
  const [workerRequest, setWorkerRequest] = useState<(WorkerRef & { token: number }) | null>(null);
  // The phone menu's "Chat agents": read while the Chat page shows, for the current project.
  const onChat = nav.page === "chat";
  const chatAgentsRead = useQuery({ ...agentOperationsQuery(client, nav.projectId), enabled: onChat && narrow });
  const chatAgents: AgentOperationsSnapshot[] | null = chatAgentsRead.isError ? noAgents : (chatAgentsRead.data ?? null);
  const requestWorker = (worker: WorkerRef) => setWorkerRequest((before) => ({ ...worker, token: (before?.token ?? 0) + 1 }));
  // A request is for the visit it came with; a later visit of the page starts from its own selection.
  useEffect(() => {
    if (nav.page !== "agents") setWorkerRequest((before) => (before ? null : before));
  }, [nav.page]);
  // A section's own requests (a project's repositories, a harness tab) hold for the visit they came with.
  useEffect(() => {
    const visiting = nav.page === "settings" ? nav.settingsTab : null;
    setOpenRequest((before) =>
      (before?.kind === "repositories" && visiting !== "projects") || (before?.kind === "harness" && visiting !== "harness") ? null : before,
    );
  }, [nav.page, nav.settingsTab]);
  useEffect(() => {
    const onRequest = (event: Event) => {
      const detail = (event as CustomEvent<NavigationRequest>).detail;
      if (!detail?.page) return;
      if (detail.chatAgentId) setChatAgentRequest((before) => ({ agentId: detail.chatAgentId!, token: (before?.token ?? 0) + 1 }));
      if (detail.worker) requestWorker(detail.worker);
      const open = detail.open;
      if (open) setOpenRequest((before) => ({ ...open, token: (before?.token ?? 0) + 1 }));
      setNav((current) => ({
        ...current,
        page: detail.page,
        settingsTab: detail.settingsTab ?? current.settingsTab,
        selectedSessionId: detail.selectedSessionId !== undefined ? detail.selectedSessionId : current.selectedSessionId,
      }));
    };
    window.addEventListener(navigationRequestEvent, onRequest);
    return () => window.removeEventListener(navigationRequestEvent, onRequest);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const [quickChatOpen, setQuickChatOpen] = useState(false);
  useQuickChatShortcut(() => setQuickChatOpen(true));

  const go = (page: PageId, settingsTab?: SettingsSectionId) => {
    setNav((current) => ({ ...current, page, settingsTab: settingsTab ?? current.settingsTab }));
    if (page !== "settings" || settingsTab) setSheetOpen(false);
  };
  const chooseProject = (id: string) =>
    leaving(() => {
      const found = projects.find((p) => p.id === id);
      setActiveProject(found?.id ?? null, found?.slug ?? null);
      setNavNow((current) => ({ ...current, projectId: id, selectedTaskId: null, selectedSessionId: null }));
    });
  const toggleCollapsed = () => {
    setCollapsed((value) => {
      window.localStorage.setItem(collapsedKey, String(!value));
      return !value;
    });
  };

  const request = (kind: OpenRequest["kind"], id: string) =>
    setOpenRequest((before) => ({ kind, id, token: (before?.token ?? 0) + 1 }));
  const reportFailure = (target: string, fallback: string) => (error: unknown) => {
    setShellError(buildErrorView(error, fallback));
    void client.app.reportError(target, error, fallback).catch(() => console.error(`[${target}] Unable to report UI error`));
  };
  const runPaletteAction = (action: PaletteAction) => {
    setShellError(null);
    switch (action.type) {
      case "navigate-page":
        return go(action.page);
      case "navigate-settings":
        return go("settings", action.section);
      case "open-task":
        if (action.projectId && action.projectId !== nav.projectId) chooseProject(action.projectId);
        setTaskRequest((before) => ({ taskId: action.taskId, token: (before?.token ?? 0) + 1 }));
        return setNav((current) => ({ ...current, page: "tasks", selectedTaskId: action.taskId }));
      case "open-session":
        return setNav((current) => ({ ...current, page: "sessions", selectedSessionId: action.sessionId }));
      case "open-agent":
        requestWorker({ type: "agent", id: action.agentId });
        return go("agents");
      case "open-role":
        request("role", action.roleId);
        return go("settings", "roles");
      case "open-workflow":
        request("workflow", action.workflowId);
        return go("settings", "workflows");
      case "switch-project":
        return chooseProject(action.projectId);
      case "create-task":
        if (!nav.projectId && projects[0]) chooseProject(projects[0].id);
        return setNav((current) => ({ ...current, page: "tasks", selectedTaskId: null }));
      case "create-session": {
        const slug = projects.find((p) => p.id === nav.projectId)?.slug ?? null;
        go("sessions");
        return void client.sessions
          .create({ title: null, projectSlug: slug, agentId: null })
          .catch(reportFailure("ui.sessions.create", "Unable to create session."));
      }
      case "open-logs":
        return void client.shell.openLogsWindow().catch(reportFailure("ui.logs.open", "Unable to open logs window."));
      case "open-supervisor-chat":
        return setQuickChatOpen(true);
      case "launch-agent-session":
      case "launch-agent-session-terminal": {
        // The agent's session (in a terminal window when asked) opens on the Sessions page, selected.
        const terminal = action.type === "launch-agent-session-terminal" ? client.shell.agentTerminal : null;
        const opened = terminal ? terminal.openSession(action.agentId, nav.projectId) : client.workers.ensureAgentSession(action.agentId, nav.projectId);
        return void opened.then(
          (record) => {
            const applied = sessionStoreFor(client).applyRecord(record as SessionView);
            setNav((current) => ({ ...current, page: "sessions", selectedSessionId: applied.id }));
          },
          terminal ? (error: unknown) => setShellError(buildErrorView(error, "Unable to open agent terminal window.")) : reportFailure("ui.agents.session", "Unable to open agent session."),
        );
      }
    }
  };
  const paletteHost = useMemo(
    () => ({
      hasLogsWindow: canOpenLogsWindow(client, bootstrap),
      hasAgentTerminal: isCapabilityAvailable(bootstrap.capabilities.host.agentTerminal),
      notesReadable,
      sections,
    }),
    // The section list is derived from the bootstrap alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client, bootstrap, notesReadable],
  );
  const quickChat = quickChatOpen ? (
    <SupervisorQuickChat projectId={nav.projectId} projects={projects} onClose={() => setQuickChatOpen(false)} />
  ) : null;
  const palette = paletteOpen ? (
    <CommandPalette
      host={paletteHost}
      activeProjectId={nav.projectId}
      projects={projects}
      onClose={() => setPaletteOpen(false)}
      onRun={runPaletteAction}
      onError={setShellError}
    />
  ) : null;
  const paletteButton = (compact: boolean) => (
    <button
      type="button"
      className={compact ? "icon-button" : "palette-trigger"}
      aria-label="Open command palette"
      title="Search commands (Ctrl+O)"
      onClick={() => setPaletteOpen(true)}
    >
      <span aria-hidden="true">⌕</span>
      {compact ? null : <span className="nav-label palette-trigger-label">Search</span>}
      {compact ? null : <kbd className="nav-label">Ctrl O</kbd>}
    </button>
  );

  const navPages = pages.filter((p) => p.id !== "settings" && (p.id !== "notes" || notesReadable));
  useEffect(() => {
    if (!auxReady || !nav.projectId) return;
    const store = sessionStoreFor(client);
    store.setProject(nav.projectId);
    void timedStartupLoad("frontend.rpc.list_sessions", () => store.loadList({ background: true }));
  }, [client, auxReady, nav.projectId]);
  const unread = useProjectUnread(client, useMemo(() => projects.map((p) => p.id), [projects]), auxReady);
  const sessionCount = useSessionStoreState(sessionStoreFor(client)).list.filter((x) => x.listVisibility !== "hidden" && x.listVisibility !== "closed" && x.status !== "closed").length;
  const navCounts: Partial<Record<PageId, string>> = {
    tasks: badgeText(nav.projectId ? (unread[nav.projectId]?.comments ?? 0) : 0),
    inbox: badgeText(nav.projectId ? (unread[nav.projectId]?.inbox ?? 0) : 0),
    sessions: badgeText(sessionCount),
  };
  const activeProject = projects.find((p) => p.id === nav.projectId) ?? null;
  const switcherMark = switcherBadge(unread, nav.projectId, activeProject?.name ?? null);
  const switcher = (compact: boolean) => (
    <div className={compact ? "project-switcher compact" : "project-switcher"}>
      {compact ? null : <span className="field-label">Project</span>}
      <Menu
        label={activeProject ? `Switch project: ${activeProject.name}` : "Select project"}
        title="Switch the active project and refresh the app to that project's data."
        buttonClassName="project-switcher-button"
        className="project-switcher-anchor"
        closeOn={nav.projectId}
        button={
          <>
            <span className="project-initials" aria-hidden="true">{projectInitials(activeProject?.name)}</span>
            <span className="project-name">{activeProject?.name ?? "Select project"}</span>
            {switcherMark ? (
              <span className={switcherMark.dot ? "nav-badge dot" : "nav-badge"} aria-label={switcherMark.label} title={switcherMark.label}>{switcherMark.text}</span>
            ) : null}
            <span className="chevron" aria-hidden="true">▾</span>
          </>
        }
      >
        {(close) =>
          projects.length === 0 ? (
            <p className="muted small">No projects</p>
          ) : (
            projects.map((p) => {
              const count = badgeText(unread[p.id]?.inbox ?? 0);
              return (
                <button key={p.id} type="button" role="menuitemradio" aria-checked={p.id === nav.projectId} className="project-option" onClick={() => (close(), chooseProject(p.id))}>
                  <span className="project-initials" aria-hidden="true">{projectInitials(p.name)}</span>
                  <span className="project-name">{p.name}</span>
                  {count ? <span className="nav-badge">{count}</span> : null}
                </button>
              );
            })
          )
        }
      </Menu>
    </div>
  );
  const navButton = (id: PageId, label: string) => (
    <button
      type="button"
      key={id}
      className={nav.page === id ? "nav-item active" : "nav-item"}
      aria-current={nav.page === id ? "page" : undefined}
      title={collapsed && !narrow ? label : undefined}
      onClick={() => {
        if (id !== "tasks") return go(id);
        setOverviewToken((n) => n + 1);
        setNav((current) => ({ ...current, page: "tasks", selectedTaskId: null }));
        setSheetOpen(false);
      }}
    >
      <Icon name={id} />
      <span className="nav-label">{label}</span>
      {navCounts[id] ? <span className="nav-badge" aria-label={`${navCounts[id]} unread`}>{navCounts[id]}</span> : null}
    </button>
  );
  // The sections scroll within the sidebar when the window is short: the chosen one is kept in view.
  const sectionListRef = useRef<HTMLUListElement>(null);
  useEffect(() => {
    sectionListRef.current?.querySelector(".section-item.active")?.scrollIntoView({ block: "nearest" });
  }, [section, nav.page]);
  const sectionList = (
    <ul className="section-list" ref={sectionListRef}>
      {sections.map((s) => (
        <li key={s.id}>
          <button
            type="button"
            className={section === s.id ? "section-item active" : "section-item"}
            onClick={() => go("settings", s.id)}
          >
            {s.label}
          </button>
        </li>
      ))}
    </ul>
  );

  const Page = nav.page === "settings" ? null : pageModules[nav.page];
  // On a phone the floating chat button tucks away while the reader scrolls down, so it covers nothing being read.
  const [buttonTucked, setButtonTucked] = useState(false);
  useEffect(() => {
    const content = document.getElementById("content");
    if (!narrow || !content) return setButtonTucked(false);
    let last = content.scrollTop;
    const onScroll = () => {
      const top = content.scrollTop;
      if (Math.abs(top - last) < 24) return;
      setButtonTucked(top > last && top > 80);
      last = top;
    };
    content.addEventListener("scroll", onScroll, { passive: true });
    return () => content.removeEventListener("scroll", onScroll);
  }, [narrow]);
  // Narrow screens have no room for the quick chat: the button opens the supervisor on the Chat page. An open task
  // is a sub-page with its own bar, and the style sheet hides the button under any other sub-page bar.
  const supervisorButton =
    nav.page !== "chat" && nav.page !== "sessions" && !(nav.page === "tasks" && nav.selectedTaskId) ? (
      <button
        type="button"
        className={buttonTucked ? "floating-supervisor primary tucked" : "floating-supervisor primary"}
        aria-label="Open Supervisor chat"
        title="Open Supervisor chat"
        onClick={() => {
          setChatAgentRequest((before) => ({ agentId: supervisorAgentId, token: (before?.token ?? 0) + 1 }));
          go("chat");
        }}
      >
        <Icon name="chat" />
      </button>
    ) : null;
  const content = (
    <main className="content" id="content">
      {/* A request that reaches the host brings live updates back as well. */}
      <ConnectionBanner client={client} retryLabel="Retry connection" onRetry={() => void reloadProjects()} />
      <RuntimeHealthBanners client={client} onOpenHarness={hiddenSections.has("harness") ? null : openHarness} />
      {shellError ? (
        <div className="shell-error">
          <ErrorBlock view={shellError} />
          <button type="button" onClick={() => setShellError(null)}>
            Dismiss
          </button>
        </div>
      ) : null}
      <Suspense fallback={<LoadingPlaceholder text="Loading page…" />}>
        {Page ? (
          <Page
            key={`${nav.page}:${nav.projectId}`}
            activeProjectId={nav.projectId}
            projects={projects}
            selectedTaskId={nav.selectedTaskId}
            selectedSessionId={nav.selectedSessionId}
            onSelectTask={(selectedTaskId) => setNav((n) => ({ ...n, selectedTaskId, page: selectedTaskId ? "tasks" : n.page }))}
            onSelectSession={(selectedSessionId) => setNav((n) => ({ ...n, selectedSessionId }))}
            sessionFromTask={sessionFromTask}
            onOpenSession={(selectedSessionId, fromTask) =>
              void sessionStoreFor(client).openTaskSession(selectedSessionId).then(
                () => {
                  setSessionFromTask(fromTask ? { ...fromTask, sessionId: selectedSessionId } : null);
                  setNav((n) => ({ ...n, page: "sessions", selectedSessionId }));
                },
                (view: ErrorView) => setShellError(view),
              )
            }
            chatAgentRequest={chatAgentRequest}
            workerRequest={workerRequest}
            taskRequest={taskRequest}
            overviewToken={overviewToken}
          />
        ) : (
          <SettingsPage
            section={section}
            activeProjectId={nav.projectId}
            openRequest={openRequest}
            onSelectProject={chooseProject}
          />
        )}
      </Suspense>
    </main>
  );

  if (narrow) {
    return (
      <div className="app narrow">
        <header className="top-bar">
          <div className="brand">
            <img className="brand-mark" src="/assets/icons/128x128.png" alt="" aria-hidden="true" />
            <span className="brand-name">Tessellar</span>
          </div>
          {switcher(true)}
          {paletteButton(true)}
          <button
            type="button"
            ref={sheetToggle}
            className="icon-button"
            aria-label={sheetOpen ? "Close navigation" : "Open navigation"}
            onClick={() => setSheetOpen((open) => !open)}
          >
            {sheetOpen ? "✕" : "☰"}
          </button>
        </header>
        {sheetOpen ? (
          <div className="sheet-backdrop" onClick={() => setSheetOpen(false)}>
            <div className="sheet" role="dialog" aria-modal="true" aria-label="Tessellar menu" onClick={(e) => e.stopPropagation()} onKeyDown={sheetKeys}>
              <div className="sheet-header">
                <div>
                  <p className="eyebrow">Navigation</p>
                  <h2>Tessellar menu</h2>
                </div>
                <button type="button" autoFocus onClick={() => setSheetOpen(false)}>
                  Close
                </button>
              </div>
              <p className="field-label">Project</p>
              {switcher(true)}
              <p className="field-label">Navigate</p>
              <nav className="nav-list">{[...navPages, pages[6]].map((p) => navButton(p.id, p.label))}</nav>
              {onChat ? (
                <>
                  <p className="field-label">Chat agents</p>
                  {chatAgents === null ? <p className="muted small">Loading agents…</p> : chatAgents.length === 0 ? <p className="muted small">No agents yet.</p> : null}
                  <ul className="section-list" aria-label="Chat agents">
                    {(chatAgents ?? []).map((a) => (
                      <li key={a.agent.id}>
                        <button
                          type="button"
                          className={chatAgentRequest?.agentId === a.agent.id ? "section-item active" : "section-item"}
                          onClick={() => {
                            setChatAgentRequest((before) => ({ agentId: a.agent.id, token: (before?.token ?? 0) + 1 }));
                            setSheetOpen(false);
                          }}
                        >
                          {visibleName(a.agent.name)}
                        </button>
                      </li>
                    ))}
                  </ul>
                </>
              ) : null}
              {nav.page === "settings" ? (
                <>
                  <p className="field-label">Settings sections</p>
                  {sectionList}
                </>
              ) : null}
            </div>
          </div>
        ) : null}
        {content}
        {supervisorButton}
        {palette}
        {leaveDialog}
        {quickChat}
      </div>
    );
  }

  return (
    <div className={collapsed ? "app wide collapsed" : "app wide"}>
      <aside className="sidebar">
        <div className="sidebar-top">
          <div className="brand">
            <img className="brand-mark" src="/assets/icons/128x128.png" alt="" aria-hidden="true" />
            <span className="brand-text">
              <span className="brand-name">Tessellar</span>
              <span className="brand-sub">Operator workbench</span>
            </span>
          </div>
          <button
            type="button"
            className="icon-button collapse-toggle"
            aria-label={collapsed ? "Expand navigation" : "Collapse navigation"}
            title={
              collapsed
                ? "Expand the sidebar so labels and navigation details are visible again."
                : "Collapse the sidebar to make more room for your work."
            }
            onClick={toggleCollapsed}
          >
            {collapsed ? "»" : "«"}
          </button>
        </div>
        {collapsed ? null : switcher(false)}
        {collapsed ? paletteButton(true) : paletteButton(false)}
        <nav className="nav-list" aria-label="Primary">
          {navPages.map((p) => navButton(p.id, p.label))}
        </nav>
        <div className="sidebar-bottom">
          {nav.page === "settings" && !collapsed ? sectionList : null}
          {navButton("settings", "Settings")}
        </div>
      </aside>
      {content}
      {palette}
      {leaveDialog}
      {quickChat}
    </div>
  );
}
