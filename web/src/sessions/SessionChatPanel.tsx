// One session: header badges, the context strip, background process and subagent summaries, the transcript and the
// composer with its banners, actions menu, model chooser, Stop and send menu. Everything it does is a store action.
import { memo, useEffect, useState, type ReactNode } from "react";
import { splitLastError, type ErrorView } from "../shell/errorView";
import { EmptyState, sendHint } from "../shell/ui";
import { useHostOffline, useMending } from "../shell/mending";
import {
  contextBadge,
  contextPercent,
  controlBadge,
  formatCost,
  formatCount,
  headerBadges,
  processSummary,
  messageDestination,
  aboutTask,
  aboutTaskNote,
  messageAbout,
  sessionHeading,
  type FromTask,
  subagentSummary,
  type SessionModelState,
  type SessionStats,
  type Summary,
} from "./panelModel";
import { SendMenu, useSessionComposerDraft } from "./SendMenu";
import type { PiSetupState, SendMode } from "./sessionStore";
import type { SessionEvent, SessionView } from "./sessionStream";
import { TranscriptList } from "./TranscriptList";
import { Menu } from "../shell/Menu";
import { TranscriptControlChips, useTranscriptToggles, type TranscriptToggles } from "./TranscriptControls";
import { useTranscriptMentionLinks } from "./useTranscriptMentionLinks";
import { MentionLinksContext, type MentionLinkHost } from "../mentions/MentionMarkdown";
import { MentionTextarea } from "../mentions/MentionTextarea";
import { useMentionSearch } from "../mentions/useMentionSearch";
import { shortDateTime } from "../shell/dates";
import "../styles/sessions.css";

export interface SessionChatPanelProps {
  session: SessionView | null;
  error: string | ErrorView | null;
  // Set while the error is a failed read: reads again what it left out.
  onMend?: (() => void) | null;
  onSend: (text: string, mode: SendMode) => unknown;
  onStop: () => void;
  // Not messageable, whatever the record says (a closed history shown elsewhere).
  readOnly?: boolean;
  title?: string;
  // The task whose page opened the session: a message typed here is about it.
  fromTask?: FromTask | null;
  pending?: boolean;
  model?: SessionModelState | null;
  modelLoading?: boolean;
  modelChanging?: boolean;
  stats?: SessionStats | null;
  statsLoading?: boolean;
  draft?: string;
  onDraftChange?: (sessionId: string, text: string) => void;
  piSetup?: PiSetupState | null;
  onModelChange?: (value: string) => void;
  onNewSession?: () => void;
  onCompact?: () => void;
  onReload?: () => void;
  onOpenFile?: () => void;
  onOpenHarness?: () => void;
  onOpenTask?: (taskId: string, projectId: string | null) => void;
  // Links to the next step shown under an empty state's text.
  empty?: { eyebrow?: string; title: string; text: string; actions?: ReactNode };
  loading?: boolean;
  // Follow and wrap held by the page (which may show them in its own menu); the panel keeps its own otherwise.
  toggles?: TranscriptToggles;
  // The toggles as chips above the transcript; off where the page shows the transcript controls menu.
  controlsInline?: boolean;
  composerLabel?: string;
  placeholder?: string;
  // The project whose projects, tasks, agents and roles the composer's mentions offer.
  projectId?: string | null;
}

const toneClass = (tone: string) => `badge ${tone}`;

function SummaryPanel({ name, summary, sessionId, onAction, actionDisabled }: { name: string; summary: Summary; sessionId: string; onAction: (id: string) => void; actionDisabled: boolean }) {
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [sessionId]);
  if (!summary.summary || !summary.items.length) return null;
  return (
    <section className="session-summary" aria-label={name}>
      <button type="button" className="session-summary-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={toneClass(summary.badge?.tone ?? "neutral")}>{name}</span>
        <span>{summary.summary}</span>
        <span className="muted small">{open ? "Hide details" : "Show details"}</span>
      </button>
      {open ? (
        <ul className="session-summary-items">
          {summary.items.map((item, i) => (
            <li key={`${item.label}-${i}`}>
              <strong>{item.label}</strong>
              <span className={toneClass(item.tone)}>{item.status}</span>
              {item.details.map((d) => <span key={d} className="muted small mono">{d}</span>)}
              {item.action && item.id ? (
                <Menu label={`Actions for ${item.label}`} title={`Actions for ${item.label}`} button="⋯" buttonClassName="icon-button">
                  {(close) => (
                    <button
                      type="button"
                      role="menuitem"
                      disabled={actionDisabled}
                      title={actionDisabled ? "Session is read-only or cannot send control commands." : undefined}
                      onClick={() => {
                        close();
                        onAction(item.id!);
                      }}
                    >
                      {item.action}
                    </button>
                  )}
                </Menu>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

const Transcript = memo(function Transcript({ events, sessionId, toggles, inline, links }: { events: SessionEvent[]; sessionId: string; toggles: TranscriptToggles; inline: boolean; links: MentionLinkHost | null }) {
  return (
    <MentionLinksContext.Provider value={links}>
      {inline ? <TranscriptControlChips {...toggles} /> : null}
      <TranscriptList events={events} className={`transcript${toggles.wrap ? "" : " nowrap"}`} follow={toggles.follow} resetKey={sessionId} />
    </MentionLinksContext.Provider>
  );
});

function Banner({ children, tone = "warning" }: { children: ReactNode; tone?: "warning" | "danger" }) {
  return <div className={`notice notice-${tone} small`} role={tone === "danger" ? "alert" : "status"}>{children}</div>;
}

export const noSession: NonNullable<SessionChatPanelProps["empty"]> = { eyebrow: "No session selected", title: "Create or select a session", text: "Use the session list to select an existing session or create a new one to begin the interaction flow." };

export function SessionChatPanel(props: SessionChatPanelProps) {
  const { session, error, onSend, onStop, pending = false, model = null, stats = null, piSetup = null } = props;
  const ownToggles = useTranscriptToggles(session?.id ?? null);
  const mend = props.onMend && error && typeof error !== "string" && error.retryable ? props.onMend : null;
  useMending(mend, mend !== null);
  // The shell's banner already says the host is offline: the failed read only marks what is shown as old.
  const saidByBanner = useHostOffline() && mend !== null && typeof error !== "string" && error?.code === "offline";
  const toggles = props.toggles ?? ownToggles;
  const [fallbackDraft, setFallbackDraft] = useState<Record<string, string>>({});
  const persist = props.onDraftChange ?? ((id: string, text: string) => setFallbackDraft((d) => ({ ...d, [id]: text })));
  const stored = props.draft ?? (session ? (fallbackDraft[session.id] ?? "") : "");
  const draft = useSessionComposerDraft(session?.id ?? null, stored, persist);
  const mentionProject = props.projectId ?? session?.activeTaskProjectId ?? session?.taskProjectId ?? null;
  const mentions = useMentionSearch(mentionProject, session?.activeTaskId ?? null);
  const links = useTranscriptMentionLinks(mentionProject);

  if (!session) {
    const empty = props.empty ?? noSession;
    return (
      <section className="panel chat-panel">
        {empty.eyebrow ? <p className="eyebrow">{empty.eyebrow}</p> : null}
        <EmptyState icon="sessions" title={empty.title} text={empty.text} actions={empty.actions} />
        {props.loading ? <div className="placeholder-lines" aria-hidden="true"><span /><span /><span /></div> : null}
      </section>
    );
  }

  const terminal = Boolean(session.terminalAttached);
  const messageable = !props.readOnly && session.messageability !== "closed";
  const writable = !terminal && messageable;
  const setupBlocked = Boolean(piSetup && piSetup.status !== "ready");
  const displayStatus = pending ? "streaming" : session.status;
  const control = controlBadge(session);
  const busy = pending || ["thinking", "tool_running", "streaming"].includes(session.activityState ?? "");
  const controlRunning = session.controlOperation?.status === "running";
  const processes = processSummary(session, session.events);
  const subagents = subagentSummary(session, session.events);
  const caps = session.controlCapabilities;
  const activeTask = session.activeTaskId ?? null;
  const destination = messageDestination(session, busy);
  const heading = sessionHeading(session, props.title);
  const about = aboutTask(session, props.fromTask);
  const statsShown = Boolean(stats) || Boolean(props.statsLoading) || props.stats !== undefined;
  const context = contextBadge(stats, Boolean(props.statsLoading) || (props.stats !== undefined && !stats));
  const percent = contextPercent(stats);
  const errorView = typeof error === "string" ? { title: "", message: error, detail: null, kind: "unknown" } : error;
  // A failed model turn ends "Last error: <the provider's raw answer>": the words come first, the raw answer on request.
  const [errorWords, rawError] = splitLastError(errorView?.message ?? "");
  // A failed turn is sent again as it was typed, once the user asks.
  const lastPrompt = [...session.events].reverse().find((e) => e.kind === "user" && !e.pending)?.message ?? "";
  const retryable = session.status === "failed" && writable && !busy && Boolean(lastPrompt.trim());
  const currentValue = model?.currentModel ? `${model.currentModel.provider}/${model.currentModel.id}` : "";
  const modelsListed = model?.availableModels ?? [];
  const currentListed = modelsListed.some((m) => `${m.provider}/${m.id}` === currentValue);

  const send = (mode: SendMode) => {
    if (!writable || !draft.text.trim()) return;
    const text = draft.text;
    draft.flush(text);
    draft.reset();
    // Without a store behind the draft the panel's own copy empties too.
    if (!props.onDraftChange) persist(session.id, "");
    // The box empties at once; a send that did not go gives the text back.
    void Promise.resolve(onSend(messageAbout(text, about), mode)).then((ok) => ok === false && draft.restore(text));
  };
  const kill = (id: string) => void onSend(`/ps:kill ${id}`, "interrupt");
  const actionsOffered = Boolean(props.onNewSession || props.onCompact || props.onReload || props.onOpenFile);
  const setupMessage = piSetup?.issues?.[0]?.message ?? piSetup?.warnings?.[0]?.message ?? "Connect a provider in Settings → Harness before using Pi-backed sessions.";

  return (
    <section className="panel chat-panel" aria-label={`Session ${heading.title}`}>
      <header className="chat-header">
        <div className="chat-heading">
          <h2>{heading.title}</h2>
          {heading.works ? <p className="muted small" aria-label="Task it works">{heading.works}</p> : null}
        </div>
        <div className="badge-row">
          {headerBadges(displayStatus, session).map((b) => <span key={b.text} className={toneClass(b.tone)}>{b.text}</span>)}
          {control ? <span className={toneClass(control.tone)}>{control.text}</span> : null}
          {subagents.badge ? <span className={toneClass(subagents.badge.tone)}>{subagents.badge.text}</span> : null}
          {processes.badge ? <span className={toneClass(processes.badge.tone)}>{processes.badge.text}</span> : null}
          {terminal ? <span className="badge warning">Terminal attached</span> : !messageable ? <span className="badge warning">Read only</span> : null}
          {activeTask && props.onOpenTask ? (
            <Menu label="Session actions" title="Session actions" button="☰" buttonClassName="icon-button">
              {(close) => (
                <button type="button" role="menuitem" onClick={() => { close(); props.onOpenTask!(activeTask, session.activeTaskProjectId ?? session.taskProjectId ?? null); }}>
                  Open task
                </button>
              )}
            </Menu>
          ) : null}
        </div>
      </header>

      {statsShown ? (
        <div className="session-stats" aria-label="Session statistics">
          <span className={toneClass(context.tone)}>{context.text}</span>
          <div className="context-bar" role="progressbar" aria-label="Context used" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(Math.min(100, Math.max(0, percent ?? 0)))}>
            <span style={{ width: `${Math.min(100, Math.max(0, percent ?? 0))}%` }} />
          </div>
          <span className="muted small">Window {formatCount(stats?.contextUsage?.tokens)} / {formatCount(stats?.contextUsage?.contextWindow)} tokens</span>
          <span className="muted small">Used {formatCount(stats?.tokens?.total)} tokens total</span>
          <span className="muted small">{formatCount(stats?.totalMessages)} messages</span>
          <span className="muted small">Cost {formatCost(stats?.cost)}</span>
        </div>
      ) : null}

      <SummaryPanel name="Processes" summary={processes} sessionId={session.id} onAction={kill} actionDisabled={!writable} />
      <SummaryPanel name="Subagents" summary={subagents} sessionId={session.id} onAction={() => {}} actionDisabled />

      <Transcript events={session.events} sessionId={session.id} toggles={toggles} inline={props.controlsInline ?? true} links={links} />

      <div className="composer">
        {terminal ? <Banner>This session is currently attached to an embedded terminal window. Close that window to resume chat here.</Banner> : null}
        {!messageable ? <Banner>This session is historical and no longer accepts new messages.</Banner> : null}
        {messageable && destination ? <p className="notice small" role="note" aria-label="Where a message goes">{destination}{session.status === "closed" ? " Its Pi has stopped and starts again when you send." : ""}</p> : null}
        {messageable && about ? <p className="notice small" role="note" aria-label="What a message is about">{aboutTaskNote(session, about)}</p> : null}
        {setupBlocked ? (
          <Banner>
            <strong>Pi setup required.</strong> {setupMessage}
            {props.onOpenHarness ? <button type="button" className="small" onClick={props.onOpenHarness}>Open Settings → Harness</button> : null}
          </Banner>
        ) : null}
        {errorView && saidByBanner ? (
          <div className="notice notice-stale small" role="alert">
            <span>{session.events.length ? "Showing the last loaded data while you retry." : "Not loaded yet: this session loads once Tessellar answers again."}</span>
            <button type="button" className="small" title="Read the session again" onClick={mend!}>Retry</button>
          </div>
        ) : errorView ? (
          <Banner tone="danger">
            {errorView.title ? <strong>{errorView.title}. </strong> : null}
            {errorWords}
            {rawError ? (
              <details className="raw-error">
                <summary>Provider's answer</summary>
                <pre className="mono small">{rawError}</pre>
              </details>
            ) : null}
            {errorView.detail ? <span className="muted"> {errorView.detail}</span> : null}
            {session.controlOperation?.status === "failed" && session.controlOperation.message && !errorView.message.includes(session.controlOperation.message) ? (
              <span className="muted"> {session.controlOperation.message.startsWith(errorView.message) ? session.controlOperation.message.slice(errorView.message.length).replace(/^[\s:.-]+/, "") : session.controlOperation.message}</span>
            ) : null}
            {errorView.kind === "setup_required" && props.onOpenHarness ? <button type="button" className="small" onClick={props.onOpenHarness}>Open Settings → Harness</button> : null}
            {mend && session.events.length ? <span> Showing the last loaded data while you retry.</span> : null}
            {mend ? <button type="button" className="small" title="Read the session again" onClick={mend}>Retry</button> : null}
            {retryable && !mend ? <button type="button" className="small" title="Send the last message again" onClick={() => void onSend(lastPrompt, "default")}>Retry</button> : null}
          </Banner>
        ) : null}
        <MentionTextarea
          label={props.composerLabel ?? "Message"}
          rows={4}
          value={draft.text}
          placeholder={props.placeholder ?? "Tell the session what to do next…"}
          disabled={!writable}
          search={mentions}
          onChange={draft.change}
          onSubmit={() => send("default")}
        />
        <div className="composer-footer">
          <p className="muted small composer-hint">
            {terminal ? "This session is read-only while the embedded terminal window is attached." : messageable ? (pending ? "Response in progress…" : sendHint()) : "This session is read-only because it is closed history."}
            <span className="composer-times"> Created {shortDateTime(session.createdAt)} · Updated {shortDateTime(session.updatedAt)}</span>
          </p>
          <div className="composer-actions">
            {actionsOffered ? (
              <Menu label="Session controls" title="Session controls" button="⚙" buttonClassName="icon-button" closeOn={`${session.id}:${pending}:${terminal}:${messageable}`}>
                {(close) => (
                  <>
                    {props.onNewSession ? <button type="button" role="menuitem" disabled={terminal} onClick={() => { close(); props.onNewSession!(); }}>New session</button> : null}
                    {props.onCompact ? (
                      <button type="button" role="menuitem" disabled={terminal || pending || controlRunning || caps?.compact?.status === "unsupported"} title={caps?.compact?.reason ?? undefined} onClick={() => { close(); props.onCompact!(); }}>Compact</button>
                    ) : null}
                    {props.onReload ? (
                      <button type="button" role="menuitem" disabled={terminal || pending || controlRunning || caps?.reload?.status === "unsupported"} title={caps?.reload?.reason ?? undefined} onClick={() => { close(); props.onReload!(); }}>Reload</button>
                    ) : null}
                    {props.onOpenFile ? (
                      <button type="button" role="menuitem" disabled={!session.debugInfo?.sessionPath} title={session.debugInfo?.sessionPath ?? undefined} onClick={() => { close(); props.onOpenFile!(); }}>Open session file</button>
                    ) : null}
                  </>
                )}
              </Menu>
            ) : null}
            {props.onModelChange ? (
              <select
                className="model-chooser"
                aria-label="Session model"
                value={currentListed ? currentValue : ""}
                disabled={!writable || Boolean(props.modelLoading) || Boolean(props.modelChanging) || pending || setupBlocked}
                onChange={(e) => props.onModelChange!(e.target.value)}
              >
                {!modelsListed.length || !currentListed ? (
                  <option value="">{!model ? "Loading models…" : model.currentModel ? `${model.currentModel.name ?? model.currentModel.id} · ${model.currentModel.provider}` : "Choose a model"}</option>
                ) : null}
                {modelsListed.map((m) => (
                  <option key={`${m.provider}/${m.id}`} value={`${m.provider}/${m.id}`}>
                    {m.name ?? m.id} · {m.provider}
                  </option>
                ))}
              </select>
            ) : null}
            <button type="button" className="danger" disabled={!busy || !writable} onClick={onStop}>
              Stop
            </button>
            <SendMenu busy={busy} disabled={!writable || !draft.text.trim()} onSend={send} />
          </div>
        </div>
      </div>
    </section>
  );
}
