// The floating chat with the built-in supervisor, opened from anywhere with Ctrl+T or ⌘+T. Closing keeps the
// session and the draft, so reopening continues the same conversation.
import { sendHint } from "../shell/ui";
import { useEffect, useMemo, useRef, useState } from "react";
import type { ProjectDetail } from "../client/records";
import { useTessellarClient } from "../client/tessellarClient";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { requestNavigation } from "../shell/navigation";
import { SendMenu, useSessionComposerDraft } from "./SendMenu";
import { sessionStoreFor, useSessionStoreState, type SendMode } from "./sessionStore";
import type { SessionView } from "./sessionStream";
import { TranscriptList } from "./TranscriptList";
import { MentionTextarea } from "../mentions/MentionTextarea";
import { useMentionSearch } from "../mentions/useMentionSearch";
import { MentionLinksContext } from "../mentions/MentionMarkdown";
import { useTranscriptMentionLinks } from "./useTranscriptMentionLinks";
import { useSessionOnScreen } from "./useLiveSession";
import "../styles/sessions.css";

export const supervisorAgentId = "agent-supervisor";
const draftKey = (projectId: string | null) => `tessellar.quick-chat.supervisor.${projectId ?? "default"}`;

export function readQuickChatDraft(projectId: string | null): string {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(draftKey(projectId)) ?? "null");
    return parsed && typeof parsed.draft === "string" ? parsed.draft : "";
  } catch {
    return "";
  }
}

function writeQuickChatDraft(projectId: string | null, draft: string) {
  if (!projectId) return;
  try {
    window.localStorage.setItem(draftKey(projectId), JSON.stringify({ draft }));
  } catch {
    // Not kept.
  }
}

// Ctrl+T or ⌘+T, not a repeated key press.
export function useQuickChatShortcut(open: () => void) {
  const latest = useRef(open);
  latest.current = open;
  useEffect(() => {
    const down = (event: KeyboardEvent) => {
      if (event.repeat || !(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "t" || event.altKey || event.shiftKey) return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", down);
    return () => window.removeEventListener("keydown", down);
  }, []);
}

// The quick chat session of each project, kept while the modal is closed.
const knownSessions = new Map<string, string>();
const noEvents: SessionView["events"] = [];

export function SupervisorQuickChat({ projectId, onClose }: { projectId: string | null; projects: ProjectDetail[]; onClose: () => void }) {
  const client = useTessellarClient();
  const store = sessionStoreFor(client);
  useSessionStoreState(store);
  const [sessionId, setSessionId] = useState<string | null>(() => knownSessions.get(projectId ?? "") ?? null);
  const [error, setError] = useState<ErrorView | null>(null);
  const [fallback, setFallback] = useState<SessionView | null>(null);
  const live = useSessionOnScreen(store, sessionId, { loadRecord: false });
  const session = live.session ?? fallback;
  const input = useRef<HTMLTextAreaElement>(null);
  // The quick chat is about the project, not one task: "@" and "#" only.
  const mentions = useMentionSearch(projectId, null);
  const links = useTranscriptMentionLinks(projectId);
  // A mention opens its record behind the modal, so the modal gives way.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const mentionLinks = useMemo(() => (links ? { ...links, open: (target: Parameters<typeof links.open>[0]) => (closeRef.current(), links.open(target)) } : null), [links]);

  // Each opening ensures the supervisor's session again; its stored draft comes in when the session has none.
  useEffect(() => {
    let current = true;
    const known = knownSessions.get(projectId ?? "") ?? null;
    void client.workers
      .ensureAgentSession(supervisorAgentId, projectId)
      .then((record) => {
        if (!current) return;
        const applied = store.applyRecord(record as SessionView);
        store.moveDraft(known, applied.id);
        const stored = readQuickChatDraft(projectId);
        if (stored.trim() && !(store.getState().drafts[applied.id] ?? "").trim()) store.setDraft(applied.id, stored);
        knownSessions.set(projectId ?? "", applied.id);
        setFallback(applied);
        setSessionId(applied.id);
      })
      .catch((e) => current && setError(buildErrorView(e, known ? "Unable to open supervisor quick chat." : "Unable to open agent session.")));
    return () => {
      current = false;
    };
  }, [client, store, projectId]);

  useEffect(() => {
    if (sessionId) input.current?.focus();
  }, [sessionId]);

  const persist = (id: string, text: string) => {
    store.setDraft(id, text);
    writeQuickChatDraft(projectId, text);
  };
  const draft = useSessionComposerDraft(sessionId, live.draft || (sessionId ? "" : readQuickChatDraft(projectId)), persist);
  const busy = live.pending || ["thinking", "tool_running", "streaming"].includes(session?.activityState ?? "");
  const send = (mode: SendMode) => {
    if (!sessionId || !draft.text.trim()) return;
    const text = draft.text;
    draft.flush(text);
    draft.reset();
    writeQuickChatDraft(projectId, "");
    const recover = async () => {
      const applied = store.applyRecord((await client.workers.ensureAgentSession(supervisorAgentId, projectId)) as SessionView);
      knownSessions.set(projectId ?? "", applied.id);
      setFallback(applied);
      setSessionId(applied.id);
      return applied;
    };
    void store.send(sessionId, text, mode, recover).then((ok) => ok || draft.restore(text));
  };
  const shownError = live.error ?? error;

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="quick-chat panel" role="dialog" aria-modal="true" aria-label="Supervisor quick chat" onClick={(e) => e.stopPropagation()}>
        <header className="quick-chat-header">
          <div>
            <p className="eyebrow">Supervisor quick chat</p>
            <h2>{session?.title ?? "Loading supervisor session…"}</h2>
            <p className="muted small">Persistent floating operator chat. Close and reopen without losing context.</p>
          </div>
          <div className="header-actions">
            <button
              type="button"
              disabled={!sessionId}
              onClick={() => {
                requestNavigation({ page: "sessions", selectedSessionId: sessionId });
                onClose();
              }}
            >
              Open in Sessions
            </button>
            <button type="button" onClick={onClose}>Close</button>
          </div>
        </header>
        {shownError ? <div className="notice notice-danger small" role="alert">{shownError.message}</div> : null}
        <MentionLinksContext.Provider value={mentionLinks}>
          <TranscriptList events={session?.events ?? noEvents} className="transcript quick-chat-transcript" follow resetKey={sessionId} stick />
        </MentionLinksContext.Provider>
        <div
          className="composer"
          onKeyDown={(e) => {
            // Escape that the mention list did not take closes the chat.
            if (e.key === "Escape" && !e.defaultPrevented) {
              e.preventDefault();
              onClose();
            }
          }}
        >
          <MentionTextarea
            inputRef={input}
            label="Message supervisor"
            rows={4}
            value={draft.text}
            placeholder="Ask the supervisor to coordinate, review, or help steer the project…"
            search={mentions}
            onChange={draft.change}
            onSubmit={() => send("default")}
          />
          <div className="composer-footer">
            <p className="muted small">{sendHint()} Ctrl+T reopens this chat any time.</p>
            <SendMenu busy={busy} disabled={!sessionId || !draft.text.trim()} onSend={send} label="Send message to supervisor with the default behavior" />
          </div>
        </div>
      </div>
    </div>
  );
}
