// The send button with its one-off modes, and the composer's draft kept per session.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { SendMode } from "./sessionStore";

// A popup menu closes on a pointer press outside it and on Escape.
export function useDismiss(open: boolean, box: RefObject<HTMLElement | null>, close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) latest.current();
    };
    const key = (event: KeyboardEvent) => event.key === "Escape" && latest.current();
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [open, box]);
}

export function SendMenu({ busy, disabled, onSend, label = "Send message with the default behavior" }: {
  busy: boolean;
  disabled: boolean;
  onSend: (mode: SendMode) => void;
  label?: string;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  useDismiss(open, box, () => setOpen(false));
  const menuHint = "Choose Queue or Interrupt for a one-off send.";
  const choose = (mode: SendMode) => {
    setOpen(false);
    onSend(mode);
  };
  return (
    <div className="send-menu" ref={box}>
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
      <button type="button" className="primary send-toggle" aria-label="Send options" aria-haspopup="menu" aria-expanded={open} title={menuHint} disabled={disabled} onClick={() => setOpen(!open)}>
        ▾
      </button>
      {open ? (
        <div className="menu-popover send-options" role="menu" aria-label="Send options">
          <p className="muted small">{menuHint}</p>
          <button type="button" role="menuitem" onClick={() => choose("queue")}>
            <strong>Queue</strong>
            <span className="muted small">{busy ? "Wait until current work finishes, then deliver this as a follow-up." : "Send immediately because the session is idle."}</span>
          </button>
          <button type="button" role="menuitem" onClick={() => choose("interrupt")}>
            <strong>Interrupt</strong>
            <span className="muted small">{busy ? "Steer next after the current turn, ahead of queued follow-ups." : "Send immediately because the session is idle."}</span>
          </button>
        </div>
      ) : null}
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
  return { text, change, flush, reset };
}
