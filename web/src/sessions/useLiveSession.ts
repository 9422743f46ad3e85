// One session kept live while a view shows it: subscribed through the shell's session store, its record, model
// state and statistics loaded, and polled while it is active without a subscription.
import { useEffect } from "react";
import { useTessellarClient } from "../client/tessellarClient";
import { sessionStoreFor, useSessionStoreState, type SendMode, type SessionStore } from "./sessionStore";

// `quietWhenGone`: the view opens its session again when it has gone, so a read that finds it gone is reported, not
// shown.
export function useSessionOnScreen(store: SessionStore, sessionId: string | null, options: { loadRecord?: boolean; quietWhenGone?: boolean } = {}) {
  const state = useSessionStoreState(store);
  const session = store.get(sessionId);
  const pending = sessionId ? store.isPending(sessionId) : false;
  const loadRecord = options.loadRecord ?? true;
  const quiet = options.quietWhenGone ?? false;

  useEffect(() => {
    if (!sessionId) return;
    const release = quiet ? store.holdQuietWhenGone(sessionId) : () => {};
    if (loadRecord) void store.loadRecord(sessionId);
    void store.loadModelState(sessionId);
    const unwatch = store.watch(sessionId);
    return () => {
      unwatch();
      release();
    };
  }, [store, sessionId, loadRecord, quiet]);

  // Statistics follow the record's updates, never while a sent message is in flight.
  const updatedAt = session?.updatedAt;
  const operation = session?.controlOperation;
  useEffect(() => {
    if (!sessionId || pending || !updatedAt) return;
    const finished = operation?.finishedAt ? Date.parse(operation.finishedAt) : Number.NaN;
    const freshCompaction = operation?.kind === "compact" && operation.status === "succeeded" && (Number.isNaN(finished) || Date.now() - finished <= 8000);
    const timer = setTimeout(() => void store.loadStats(sessionId, freshCompaction), 180);
    return () => clearTimeout(timer);
  }, [store, sessionId, pending, updatedAt, operation?.status, operation?.finishedAt, operation?.kind]);

  // An active session that this window does not follow is read once a second while the page is visible.
  const poll = session?.status === "active" && !session.subscribed;
  useEffect(() => {
    if (!sessionId || !poll) return;
    const tick = () => {
      if (document.visibilityState === "visible") void store.loadRecord(sessionId);
    };
    const timer = setInterval(tick, 1000);
    window.addEventListener("focus", tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
    };
  }, [store, sessionId, poll]);

  return {
    session,
    pending,
    error: sessionId ? (state.errors[sessionId] ?? null) : null,
    // A failed read: the panel retries it, by itself and on the user's Retry.
    mend: sessionId && state.errors[sessionId] && store.failedToRead(sessionId) ? () => void store.mend(sessionId) : null,
    stats: sessionId ? (state.stats[sessionId] ?? null) : null,
    statsLoading: sessionId ? Boolean(state.statsLoading[sessionId]) : false,
    model: sessionId ? (state.models[sessionId] ?? null) : null,
    modelLoading: sessionId ? Boolean(state.modelLoading[sessionId]) : false,
    modelChanging: sessionId ? Boolean(state.modelChanging[sessionId]) : false,
    draft: sessionId ? (state.drafts[sessionId] ?? "") : "",
    piSetup: state.piSetup,
  };
}

// The plain form for views that show one session by id (the task detail's session panel).
export function useLiveSession(sessionId: string | null) {
  const store = sessionStoreFor(useTessellarClient());
  const live = useSessionOnScreen(store, sessionId);
  return {
    ...live,
    store,
    error: live.error ? live.error.message : null,
    send: (text: string, mode: SendMode = "default") => (sessionId ? store.send(sessionId, text, mode) : Promise.resolve(false)),
    stop: () => (sessionId ? store.stop(sessionId) : Promise.resolve()),
  };
}
