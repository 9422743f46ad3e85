// The send button with its one-off modes, and the composer's draft kept per session.
import { useCallback, useEffect, useRef, useState } from "react";
import { Menu } from "../shell/Menu";
import type { SendMode } from "./sessionStore";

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

  // Another session: what was typed stays with the previous one, the new one's draft comes in.
  useEffect(() => {
    if (owner.current === sessionId) return;
    flush();
    owner.current = sessionId;
    saved.current = stored;
    typed.current = stored;
    setText(stored);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // The store's draft changed from outside (a send cleared it, a failed send gave it back).
  useEffect(() => {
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
