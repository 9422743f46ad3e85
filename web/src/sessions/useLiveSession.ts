// One session's record kept live: loaded from the host, folded with its stream, with the messages sent from this
// window shown at once and reconciled when the record confirms them.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTessellarClient } from "../client/tessellarClient";
import { mergePendingRun, newId, reconcilePendingRuns, reduceSessionStreamEvent, type PendingRun, type SessionView, type StreamEnvelope } from "./sessionStream";

export function useLiveSession(sessionId: string | null) {
  const client = useTessellarClient();
  const [session, setSession] = useState<SessionView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const record = useRef<SessionView | null>(null);
  const pending = useRef(new Map<string, PendingRun>());

  const apply = (next: SessionView | null) => {
    record.current = next;
    setSession(next);
  };
  const load = useCallback(async () => {
    if (!sessionId) return;
    try {
      const fresh = await client.sessions.get(sessionId);
      if (fresh.id !== sessionId) return;
      const { session: merged, pending: left } = reconcilePendingRuns(fresh, [...pending.current.values()]);
      pending.current = new Map(left.map((run) => [run.runId, run]));
      apply(merged);
    } catch (e) {
      setError(await client.app.reportError("ui.sessions.load", e, "Unable to load session."));
    }
  }, [client, sessionId]);

  useEffect(() => {
    apply(null);
    pending.current = new Map();
    setError(null);
    void load();
    let off: (() => Promise<void>) | null = null;
    void client.events
      .subscribe((event) => {
        if (event.kind === "session.change" && event.sessionIds.includes(sessionId ?? "")) void load();
        if (event.kind !== "session.stream" || event.sessionId !== sessionId || !record.current) return;
        const envelope = event as unknown as StreamEnvelope;
        const runs = [...pending.current.values()].sort((a, b) => a.userEvent.timestamp.localeCompare(b.userEvent.timestamp));
        const run = envelope.runId ? (pending.current.get(envelope.runId) ?? null) : (runs[0] ?? null);
        const result = reduceSessionStreamEvent(record.current, run, envelope);
        if (!result) return;
        if (result.clearPendingRun && run) pending.current.delete(run.runId);
        else if (result.pendingRun) pending.current.set(result.pendingRun.runId, result.pendingRun);
        if (result.session) apply(result.session);
        if (result.sessionActionError) setError(result.sessionActionError);
        if (result.refreshFromBackend) void load();
      })
      .then((remove) => (off = remove));
    return () => void off?.();
  }, [client, sessionId, load]);

  const send = async (text: string, mode: "default" | "queue" | "interrupt" = "default") => {
    if (!sessionId || !record.current || !text.trim()) return false;
    const runId = newId("run");
    const run: PendingRun = {
      runId,
      userEvent: { id: `pending-user-${runId}`, kind: "user", message: text, timestamp: new Date().toISOString(), thinkingText: null, runId, pending: true },
    };
    pending.current.set(runId, run);
    apply(mergePendingRun(record.current, run));
    setError(null);
    try {
      await client.sessions.sendMessage(sessionId, text, runId, mode);
      return true;
    } catch (e) {
      pending.current.delete(runId);
      if (record.current) apply({ ...record.current, events: record.current.events.filter((ev) => ev.runId !== runId) });
      setError(await client.app.reportError("ui.sessions.send", e, "Unable to send message."));
      return false;
    }
  };
  const stop = async () => {
    if (!sessionId) return;
    try {
      await client.sessions.stopRuntime(sessionId);
      pending.current = new Map();
      await load();
    } catch (e) {
      setError(await client.app.reportError("ui.sessions.stop", e, "Unable to stop session."));
    }
  };
  return { session, error, send, stop, reload: load };
}
