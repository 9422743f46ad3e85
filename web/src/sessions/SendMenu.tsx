// The send button with its one-off modes, and the composer's draft kept per session.
import { useCallback, useEffect, useRef, useState } from "react";
import { Menu } from "../shell/Menu";
import type { SendMode } from "./sessionStore";
import type { SessionView } from "./sessionStream";

export function SendMenu({ busy, disabled, onSend, label = "Send message with the default behavior" }: {
  busy: boolean;
  disabled: boolean;
  onSend: (mode: SendMode) => void;
  label?: string;
}) {
  const menuHint = "Choose Queue or Interrupt for a one-off send.";
  return (
    <div className="send-menu">
      <button
        type="button"
        className="primary send-primary"
        aria-label={label}
        title={busy ? "Default Send queues behind current work while the session is active." : "Default Send starts immediately because the session is idle."}
        disabled={disabled}
        onClick={() => onSend("default")}
      >
        ↗
      </button>
      <Menu label="Send options" button="▾" buttonClassName="primary send-toggle" title={menuHint} disabled={disabled} popoverClassName="send-options">
        {(close) => (
          <>
            <p className="muted small">{menuHint}</p>
            <button type="button" role="menuitem" onClick={() => { close(); onSend("queue"); }}>
              <strong>Queue</strong>
              <span className="muted small">{busy ? "Wait until current work finishes, then deliver this as a follow-up." : "Send immediately because the session is idle."}</span>
            </button>
            <button type="button" role="menuitem" onClick={() => { close(); onSend("interrupt"); }}>
              <strong>Interrupt</strong>
              <span className="muted small">{busy ? "Steer next after the current turn, ahead of queued follow-ups." : "Send immediately because the session is idle."}</span>
            </button>
          </>
        )}
      </Menu>
    </div>
  );
}

// A session still being created is shown at once under an id of its own, so that what is typed meanwhile is typed
// for it; that text goes on with the session it becomes.
const creatingPrefix = "creating-";
let creatingCount = 0;
export function creatingSessionView(): SessionView {
  const now = new Date().toISOString();
  return { id: `${creatingPrefix}${++creatingCount}`, title: "New session", status: "starting", createdAt: now, updatedAt: now, subscribed: false, events: [] };
}

// The text being typed, persisted for its session 250 ms after the last key and whenever the session changes.
export function useSessionComposerDraft(sessionId: string | null, stored: string, persist: (sessionId: string, text: string) => void, delay = 250) {
  const [text, setText] = useState(stored);
  const owner = useRef(sessionId);
  const saved = useRef(stored);
  const typed = useRef(stored);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const persistRef = useRef(persist);
  persistRef.current = persist;

  const flush = useCallback((value?: string) => {
    clearTimeout(timer.current);
    const next = value ?? typed.current;
    if (owner.current && next !== saved.current) {
      saved.current = next;
      persistRef.current(owner.current, next);
    }
  }, []);

  // Another session: what was typed stays with the previous one, the new one's draft comes in; what was typed for a
  // session being created stays in the box, now for the session shown.
  useEffect(() => {
    if (owner.current === sessionId) return;
    const carried = owner.current?.startsWith(creatingPrefix) && typed.current ? typed.current : null;
    if (carried === null) flush();
    else clearTimeout(timer.current);
    owner.current = sessionId;
    saved.current = stored;
    // A draft of its own that the carried text does not already hold (the creation failed) is kept before it.
    typed.current = carried === null ? stored : !stored || carried.startsWith(stored) ? carried : `${stored}\n${carried}`;
    setText(typed.current);
    if (carried !== null) flush();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // The store's draft changed from outside (a send cleared it, a failed send gave it back). A change of session is
  // the effect above's: the draft it read then is not a change.
  const seen = useRef({ sessionId, stored });
  useEffect(() => {
    const before = seen.current;
    seen.current = { sessionId, stored };
    if (before.sessionId !== sessionId || before.stored === stored) return;
    if (owner.current !== sessionId || stored === typed.current) return;
    saved.current = stored;
    typed.current = stored;
    setText(stored);
  }, [stored, sessionId]);

  useEffect(() => () => flush(), [flush]);

  // After a send the box empties at once; the store cleared its draft and gives it back if the send fails.
  const reset = () => {
    clearTimeout(timer.current);
    saved.current = "";
    typed.current = "";
    setText("");
  };
  const change = (value: string) => {
    typed.current = value;
    setText(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => flush(), delay);
  };
  // A send that did not go gives its text back, unless something new was typed meanwhile.
  const restore = (value: string) => {
    if (typed.current) return;
    typed.current = value;
    setText(value);
    flush(value);
  };
  return { text, change, flush, reset, restore };
}
