// One session: header with its status, the transcript (agent text as sanitised Markdown, tool entries and other
// system text as plain text), and the composer.
import { useEffect, useRef, useState } from "react";
import { Markdown } from "../markdown/Markdown";
import { EmptyState } from "../shell/ui";
import type { SessionEvent, SessionView } from "./sessionStream";

const tone = (status: string) => (status === "active" || status === "streaming" ? "success" : status === "paused" ? "warning" : status === "failed" ? "danger" : "neutral");
const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1).replaceAll("_", " ");

function Entry({ event }: { event: SessionEvent }) {
  const [open, setOpen] = useState(event.kind !== "system" || event.presentation === "tool_call");
  if (event.kind === "system" && !event.label && !event.presentation) {
    return <li className="transcript-entry system note muted small">{event.message}</li>;
  }
  if (event.kind === "system") {
    return (
      <li className={`transcript-entry system${event.pending ? " pending" : ""}`}>
        <button type="button" className="transcript-system-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span>{open ? "▾" : "▸"}</span>
          <span className="mono small">{event.label ?? "System"}</span>
          {event.pending ? <span className="spinner" aria-label="Running" /> : null}
        </button>
        {open ? <pre className="transcript-text">{event.message}</pre> : null}
      </li>
    );
  }
  return (
    <li className={`transcript-entry ${event.kind}${event.pending ? " pending" : ""}`} aria-label={event.kind === "user" ? "Your message" : "Agent reply"}>
      <div className="transcript-meta">
        <strong>{event.kind === "user" ? "You" : "Agent"}</strong>
        <span className="muted small">{new Date(event.timestamp).toLocaleTimeString()}</span>
        {event.pending && event.kind === "user" ? <span className="badge neutral">sending</span> : null}
        {event.thinking ? <span className="badge accent">Thinking</span> : null}
      </div>
      {event.thinkingText?.trim() ? (
        <details className="transcript-thinking">
          <summary>Thinking</summary>
          <p className="muted small">{event.thinkingText}</p>
        </details>
      ) : null}
      {event.kind === "user" ? <p className="transcript-user-text">{event.message}</p> : event.message ? <Markdown text={event.message} /> : <span className="muted small">…</span>}
    </li>
  );
}

export function SessionChatPanel({ session, error, onSend, onStop, readOnly = false }: {
  session: SessionView | null;
  error: string | null;
  onSend: (text: string) => Promise<boolean>;
  onStop: () => void;
  readOnly?: boolean;
}) {
  const [draft, setDraft] = useState("");
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    // The transcript scrolls itself: scrolling the entry into view would also move the page around it.
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [session?.events.length, session?.events.at(-1)?.message]);
  if (!session) {
    return (
      <section className="panel chat-panel">
        <EmptyState icon="sessions" title="Create or select a session" text="Use the session list to select an existing session or create a new one to begin the interaction flow." />
      </section>
    );
  }
  const busy = session.status === "streaming";
  const last = session.events.at(-1);
  const activity = session.activeToolName
    ? `Running ${session.activeToolName}`
    : last?.thinking
      ? "Thinking"
      : busy
        ? "Streaming"
        : session.activityState === "error"
          ? "Error"
          : "Idle";
  const send = async () => {
    const text = draft.trim();
    if (!text) return;
    setDraft("");
    if (!(await onSend(text))) setDraft(text);
  };
  return (
    <section className="panel chat-panel" aria-label={`Session ${session.title}`}>
      <header className="chat-header">
        <h2>{session.title}</h2>
        <div className="badge-row">
          <span className={`badge ${tone(session.status)}`}>{capital(session.status)}</span>
          {activity !== capital(session.status) ? <span className={`badge ${activity === "Idle" ? "neutral" : "accent"}`}>{activity}</span> : null}
        </div>
      </header>
      {error ? <div className="notice notice-danger" role="alert"><p>{error}</p></div> : null}
      <ol className="transcript" ref={list} aria-label="Transcript">
        {session.events.map((event) => <Entry key={event.id} event={event} />)}
      </ol>
      {readOnly ? (
        <p className="notice small">This session is historical and no longer accepts new messages.</p>
      ) : (
        <div className="composer">
          <textarea
            aria-label="Message"
            rows={3}
            value={draft}
            placeholder="Message the agent — Enter sends, Shift+Enter adds a line"
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <div className="composer-actions">
            {busy ? <button type="button" className="danger" onClick={onStop}>Stop</button> : null}
            <button type="button" className="primary" disabled={!draft.trim()} onClick={() => void send()}>{busy ? "Send follow-up" : "Send"}</button>
          </div>
        </div>
      )}
    </section>
  );
}
