// The shell's one store of the active project's sessions: records read through the window's query cache, merged and
// folded with the live stream, the messages sent from this window until a record confirms them, drafts, statistics
// and model states.
// Pages read it through `useSessionStore` and act through its methods; it outlives page changes.
import { useSyncExternalStore } from "react";
import type { TessellarClient } from "../client/client";
import { TessellarClientError } from "../client/errors";
import type { QueryClient } from "@tanstack/react-query";
import { fetchAfterChange, sessionListQuery, sessionModelQuery, sessionRecordQuery, sessionStatsQuery, windowQueryClient } from "../client/queries";
import type { PiSetupState } from "../harness/harnessRecords";
import type { ChangeEvent } from "../data/desktop";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import type { SessionModelState, SessionStats } from "./panelModel";
import { adoptInFlightRunId, compareSessionsForList, messageInFlight, normaliseSession, sessionsDiffer } from "./sessionRecords";
import { keepLiveToolCards, mergePendingRun, newId, reconcilePendingRuns, reduceSessionStreamEvent, type NormalizedModelError, type PendingRun, type SessionView, type StreamEnvelope } from "./sessionStream";

export type SendMode = "default" | "queue" | "interrupt";

export type { PiSetupState };

export interface SessionStoreState {
  projectId: string | null;
  list: SessionView[];
  loaded: boolean;
  loading: boolean;
  refreshing: boolean;
  listError: ErrorView | null;
  pending: Record<string, Record<string, PendingRun>>;
  drafts: Record<string, string>;
  stats: Record<string, SessionStats>;
  statsLoading: Record<string, boolean>;
  models: Record<string, SessionModelState>;
  modelLoading: Record<string, boolean>;
  modelChanging: Record<string, boolean>;
  errors: Record<string, ErrorView>;
  piSetup: PiSetupState | null;
}

const initial = (projectId: string | null): SessionStoreState => ({
  projectId,
  list: [],
  loaded: false,
  loading: false,
  refreshing: false,
  listError: null,
  pending: {},
  drafts: {},
  stats: {},
  statsLoading: {},
  models: {},
  modelLoading: {},
  modelChanging: {},
  errors: {},
  piSetup: null,
});

const without = <T,>(map: Record<string, T>, key: string) => {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
};

const liveActivities = ["thinking", "tool_running", "streaming"];
const endedRunsKept = 16;
const isActiveRun = (run: PendingRun) => Boolean(run.inFlight || run.userEvent.pending || run.assistantEvent?.pending || run.assistantEvent?.thinking);

// A model error from the stream becomes the view the panel shows: the record goes to the shell's error view as a
// failure's details, as a command's would.
export function streamErrorView(error: string | NormalizedModelError): ErrorView {
  const fallback = "Session action failed.";
  if (typeof error === "string") return buildErrorView(error, fallback);
  const message = typeof error.message === "string" && error.message ? error.message : fallback;
  return buildErrorView(new TessellarClientError({ message, code: "unknown", source: "frontend", operation: "sessions.stream", details: error }), fallback);
}

export class SessionStore {
  private state: SessionStoreState;
  private listeners = new Set<() => void>();
  private watchers = new Map<string, number>();
  // Sessions dismissed here: a record fetched before the dismissal must not bring them back onto the list.
  private dismissed = new Set<string>();
  // Changes made here to each session's transcript (sends, stream events), so that a read can tell it was overtaken.
  private localChanges = new Map<string, number>();
  // Each session's runs whose end was heard here: the host may still mark one in flight in a record read at its end.
  private endedRuns = new Map<string, Set<string>>();
  private subscribed = new Set<string>();
  // Sessions whose shown error is a failed read, and those being read again for it.
  private readFailed = new Set<string>();
  private mending = new Set<string>();
  // Sessions whose subscribe or unsubscribe is in flight.
  private following = new Set<string>();
  // Sessions a chat shows by itself (the Chat page's): a read of one that has gone meanwhile is only reported, since
  // the page opens the agent's session again rather than show the failure. Counted per view, as the watchers are.
  private quietWhenGone = new Map<string, number>();
  private recentlyCreated = new Map<string, number>();
  private scheduledLoad: ReturnType<typeof setTimeout> | null = null;
  private listGeneration = 0;
  private started = false;

  constructor(
    private readonly client: TessellarClient,
    private readonly queries: QueryClient = windowQueryClient(),
  ) {
    this.state = initial(null);
  }

  getState = () => this.state;

  subscribe = (listener: () => void) => {
    this.start();
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<SessionStoreState>) {
    this.state = { ...this.state, ...change };
    this.listeners.forEach((listener) => listener());
  }

  private start() {
    if (this.started) return;
    this.started = true;
    void this.client.events.subscribe((event) => this.onEvent(event));
    void this.loadPiSetup();
    // A provider connected or a models file saved changes what sessions can do: the setup and models are read again.
    if (typeof window !== "undefined") {
      window.addEventListener("tessellar:pi-setup-change", () => {
        this.set({ models: {} });
        void this.loadPiSetup();
      });
    }
  }

  private async loadPiSetup(): Promise<PiSetupState | null> {
    try {
      const setup = await this.client.hostAdmin.harness.getSetupState();
      if (setup && typeof setup.status === "string") {
        this.set({ piSetup: setup });
        return setup;
      }
    } catch {
      // Without a readable setup state sends are not held back.
    }
    return this.state.piSetup;
  }

  private async report(target: string, error: unknown, fallback: string): Promise<ErrorView> {
    void this.client.app.reportError(target, error, fallback).catch(() => console.error(`[${target}] Unable to report UI error`));
    return buildErrorView(error, fallback);
  }

  // A read of a session on screen failed: the view keeps what it showed, and mend() reads it again.
  private setReadError(sessionId: string, view: ErrorView) {
    this.setError(sessionId, view, true);
  }

  // Whether the session's error is a failed read, which reading again mends.
  failedToRead(sessionId: string): boolean {
    return this.readFailed.has(sessionId);
  }

  // Reads again what a failed read left out (the subscription, the record, the model state, the statistics) and
  // clears the failure once they all answered.
  async mend(sessionId: string) {
    if (!this.readFailed.has(sessionId) || this.mending.has(sessionId)) return;
    this.mending.add(sessionId);
    const before = this.state.errors[sessionId];
    try {
      if (this.watchers.has(sessionId) && !this.subscribed.has(sessionId) && !this.following.has(sessionId)) {
        this.following.add(sessionId);
        await this.subscribeSession(sessionId).finally(() => this.following.delete(sessionId));
        if (this.state.errors[sessionId] !== before) return;
      }
      await Promise.all([this.loadRecord(sessionId), this.loadModelState(sessionId), this.loadStats(sessionId, false)]);
      if (this.state.errors[sessionId] === before && this.readFailed.has(sessionId)) this.setError(sessionId, null);
    } finally {
      this.mending.delete(sessionId);
    }
  }

  // The read mark is set before the subscribers hear of the error, so that what they render sees both together.
  private setError(sessionId: string, view: ErrorView | null, read = false) {
    if (read) this.readFailed.add(sessionId);
    else this.readFailed.delete(sessionId);
    this.set({ errors: view ? { ...this.state.errors, [sessionId]: view } : without(this.state.errors, sessionId) });
  }

  get(sessionId: string | null | undefined): SessionView | null {
    if (!sessionId) return null;
    return this.state.list.find((s) => s.id === sessionId) ?? null;
  }

  isPending(sessionId: string): boolean {
    return Object.values(this.state.pending[sessionId] ?? {}).some(isActiveRun);
  }

  // The project whose sessions the store holds; a switch starts afresh.
  // A session a view shows stays, with its transcript and the messages on their way, as a listing keeps it: the
  // quick chat opened before the shell named the project would otherwise lose what it shows.
  setProject(projectId: string | null) {
    if (projectId === this.state.projectId) return;
    const shown = (id: string) => this.watchers.has(id);
    const keep = {
      drafts: this.state.drafts,
      piSetup: this.state.piSetup,
      list: this.state.list.filter((s) => shown(s.id)),
      // A reply still on its way stays too: the page that shows its session again goes on with it.
      pending: Object.fromEntries(Object.entries(this.state.pending).filter(([id, runs]) => shown(id) || Object.values(runs).some(isActiveRun))),
    };
    this.listGeneration += 1;
    this.state = { ...initial(projectId), ...keep };
    this.listeners.forEach((listener) => listener());
  }

  private putRecord(record: SessionView, list = this.state.list): SessionView[] {
    if (this.dismissed.has(record.id) && record.listVisibility !== "hidden") record = { ...record, listVisibility: "hidden" };
    const index = list.findIndex((s) => s.id === record.id);
    if (index >= 0 && !sessionsDiffer(list[index], record)) return list;
    const next = index >= 0 ? list.map((s, i) => (i === index ? record : s)) : [...list, record];
    return next.sort(compareSessionsForList);
  }

  // Every record from the back end: kept events when it brings none, run ids adopted, pending runs reconciled.
  applyRecord(raw: SessionView): SessionView {
    const stored = this.get(raw.id) ?? undefined;
    let record: SessionView = raw;
    if (stored && (!raw.events || raw.events.length === 0) && stored.events.length) {
      record = { ...raw, events: stored.events, runtimeUi: raw.runtimeUi ?? stored.runtimeUi, debugInfo: raw.debugInfo ?? stored.debugInfo };
    }
    record = normaliseSession(adoptInFlightRunId(stored, normaliseSession(record)));
    // A record carries the transcript, not what the session does now: one no newer than the stream's last word (read
    // before a tool started) leaves the session working as the stream showed it, and Stop within reach.
    if (stored && liveActivities.includes(stored.activityState ?? "") && !(Date.parse(record.updatedAt) > Date.parse(stored.lastActivityAt ?? ""))) {
      record = { ...record, status: stored.status, activityState: stored.activityState, activeToolName: stored.activeToolName, lastActivityAt: stored.lastActivityAt };
    }
    const runs = Object.values(this.state.pending[raw.id] ?? {});
    // The run the record marks in flight is held, as the page that followed the session again mid-reply held it
    // before a record without it (the unsubscribe's) let it go: the stream's further chunks and its end find it.
    const marked = messageInFlight(raw);
    const inFlight = marked?.runId && !this.endedRuns.get(raw.id)?.has(marked.runId) ? marked.runId : null;
    if (marked && inFlight && !runs.some((r) => r.runId === inFlight)) {
      const live = stored?.events.find((e) => e.kind === "assistant" && e.runId === inFlight && (e.pending || e.thinking));
      runs.push({ runId: inFlight, userEvent: { ...marked, pending: false }, ...(live ? { assistantEvent: live } : {}), inFlight: true });
    }
    let pending = this.state.pending;
    if (runs.length) {
      const reconciled = reconcilePendingRuns(record, runs, stored, inFlight);
      record = reconciled.session;
      const left = reconciled.pending.filter(isActiveRun);
      pending = left.length ? { ...pending, [raw.id]: Object.fromEntries(left.map((r) => [r.runId, r])) } : without(pending, raw.id);
    }
    record = keepLiveToolCards(record, stored, inFlight);
    const list = this.putRecord(record);
    this.set({ list, pending });
    return this.get(raw.id) ?? record;
  }

  // A change made here (reducer or send) replaces the stored record only when it differs.
  private applyLocal(record: SessionView) {
    const list = this.putRecord(normaliseSession(record));
    if (list === this.state.list) return;
    this.localChanges.set(record.id, (this.localChanges.get(record.id) ?? 0) + 1);
    this.set({ list });
  }

  // The reads go through the window's query cache, with its retries; `afterChange` is for a read that follows a
  // change known here, which a read begun before it may not answer.
  // A read overtaken by a change made here brings no transcript: the one on screen is newer than its answer.
  private async readRecord(sessionId: string, afterChange = false): Promise<SessionView> {
    const options = sessionRecordQuery(this.client, sessionId);
    const seen = this.localChanges.get(sessionId) ?? 0;
    const record = await (afterChange ? fetchAfterChange(this.queries, options) : this.queries.fetchQuery(options));
    return (this.localChanges.get(sessionId) ?? 0) === seen || !this.get(sessionId)?.events.length ? record : { ...record, events: [] };
  }

  // The list follows this window's own dismissals, which a listing begun before one may not undo: each load reads
  // after it was asked (loads asked together share the read).
  async loadList(options: { background?: boolean } = {}) {
    const projectId = this.state.projectId;
    const generation = ++this.listGeneration;
    this.set(options.background ? { refreshing: true } : { loading: true });
    try {
      const loaded = (await fetchAfterChange(this.queries, sessionListQuery(this.client, projectId))) as unknown as SessionView[];
      if (generation !== this.listGeneration) return;
      let list = this.state.list;
      const watched = new Set(this.watchers.keys());
      const fresh = loaded.map((raw) => {
        const record = normaliseSession({ ...raw, events: raw.events ?? [] });
        // Listed again by a load that began after the dismissal: restored since.
        this.dismissed.delete(record.id);
        const stored = list.find((s) => s.id === record.id);
        if (!stored) return record;
        const pending = this.isPending(record.id);
        const keepEvents = !record.events.length && stored.events.length > 0;
        const live = pending || (stored.subscribed && (["streaming", "failed"].includes(stored.status) || ["thinking", "tool_running", "streaming", "error"].includes(stored.activityState ?? "")));
        const merged: SessionView = { ...record };
        if (keepEvents) merged.events = stored.events;
        if (live) Object.assign(merged, { status: stored.status, controlCapabilities: stored.controlCapabilities, controlOperation: stored.controlOperation });
        if (pending || (stored.subscribed && (Object.keys(stored.runtimeUi?.statuses ?? {}).length || Object.values(stored.runtimeUi?.widgets ?? {}).some((w) => w.lines.length)))) {
          merged.runtimeUi = stored.runtimeUi;
        }
        if (watched.has(record.id)) merged.subscribed = stored.subscribed;
        if (keepEvents || live) {
          merged.updatedAt = Date.parse(stored.updatedAt) > Date.parse(record.updatedAt) ? stored.updatedAt : record.updatedAt;
          Object.assign(merged, { activityState: stored.activityState, activeToolName: stored.activeToolName, lastActivityAt: stored.lastActivityAt });
          if (keepEvents) merged.debugInfo = record.debugInfo ?? stored.debugInfo;
        }
        return sessionsDiffer(stored, merged) ? merged : stored;
      });
      const missing = list.filter((s) => watched.has(s.id) && !fresh.some((f) => f.id === s.id));
      list = [...fresh, ...missing].sort(compareSessionsForList);
      this.set({ list, loaded: true, loading: false, refreshing: false, listError: null });
    } catch (error) {
      if (generation !== this.listGeneration) return;
      this.set({ loading: false, refreshing: false, listError: await this.report("ui.sessions.load", error, "Unable to load sessions.") });
    }
  }

  private scheduleListLoad() {
    if (this.scheduledLoad) return;
    this.scheduledLoad = setTimeout(() => {
      this.scheduledLoad = null;
      void this.loadList({ background: true });
    }, 200);
  }

  markCreated(...ids: string[]) {
    const until = Date.now() + 5000;
    ids.forEach((id) => this.recentlyCreated.set(id, until));
  }

  private onEvent(event: ChangeEvent) {
    if (event.kind === "session.stream") this.applyEnvelope(event as unknown as StreamEnvelope);
    else if (event.kind === "session.change") this.onSessionChange(event.sessionIds ?? []);
  }

  private onSessionChange(ids: string[]) {
    const now = Date.now();
    if (ids.length && ids.every((id) => (this.recentlyCreated.get(id) ?? 0) > now)) return;
    for (const id of ids) {
      if (!this.watchers.has(id)) continue;
      void this.readRecord(id, true)
        .then((record) => this.applyRecord(record))
        .catch((error) => console.warn(`[ui.sessions.change] ${String(error)}`));
    }
    if (this.state.loaded) this.scheduleListLoad();
  }

  private pendingFor(sessionId: string, envelope: StreamEnvelope): PendingRun | null {
    const runs = this.state.pending[sessionId] ?? {};
    if (envelope.runId) return runs[envelope.runId] ?? null;
    const all = Object.values(runs).sort((a, b) => a.userEvent.timestamp.localeCompare(b.userEvent.timestamp));
    return all.find((r) => !r.userEvent.pending || r.assistantEvent?.pending || r.assistantEvent?.thinking) ?? all[0] ?? null;
  }

  applyEnvelope(envelope: StreamEnvelope) {
    const session = this.get(envelope.sessionId);
    if (!session || !envelope.event || typeof envelope.event !== "object") {
      if (!session && !this.watchers.has(envelope.sessionId) && this.state.loaded) this.scheduleListLoad();
      return;
    }
    const run = this.pendingFor(session.id, envelope);
    const result = reduceSessionStreamEvent(session, run, envelope);
    if (!result) return;
    // A run ends at an agent_end after which Pi does not try the model again, or when the host gives it up; a model
    // error is followed by Pi's retry.
    const runId = envelope.runId ?? run?.runId;
    const type = envelope.event.type;
    if (runId && ((type === "agent_end" && envelope.event.willRetry !== true) || type === "error" || type === "delivery_error")) this.endRun(session.id, runId);
    if (result.session) this.applyLocal(result.session);
    // Only the run the event is about ends: a message sent meanwhile (queued behind it) is still on its way.
    const dropRun = () => {
      const runs = this.state.pending[session.id];
      const ended = envelope.runId ?? run?.runId;
      if (!runs || !ended || !(ended in runs)) return;
      const left = without(runs, ended);
      this.set({ pending: Object.keys(left).length ? { ...this.state.pending, [session.id]: left } : without(this.state.pending, session.id) });
    };
    if (result.pendingRun) {
      this.set({ pending: { ...this.state.pending, [session.id]: { ...(this.state.pending[session.id] ?? {}), [result.pendingRun.runId]: result.pendingRun } } });
    } else if (run && (result.clearPendingRun || result.refreshFromBackend || result.session?.status === "failed")) dropRun();
    if (result.sessionActionError) this.setError(session.id, streamErrorView(result.sessionActionError));
    if (result.refreshFromBackend) {
      void this.readRecord(session.id, true)
        .then((record) => {
          dropRun();
          this.applyRecord(record);
        })
        .catch(() => {
          dropRun();
          this.setReadError(session.id, buildErrorView(null, "Unable to refresh session."));
        });
    }
  }

  // A session on screen: subscribed while at least one view shows it (unless a terminal window holds it). Views
  // come and go in any order as the user moves between pages: the count decides, and one subscribe or unsubscribe
  // runs at a time per session, so that a subscribe never waits on an unsubscribe still in flight to undo it.
  watch(sessionId: string): () => void {
    this.watchers.set(sessionId, (this.watchers.get(sessionId) ?? 0) + 1);
    this.followWatchers(sessionId);
    return () => {
      const left = (this.watchers.get(sessionId) ?? 1) - 1;
      if (left > 0) this.watchers.set(sessionId, left);
      else this.watchers.delete(sessionId);
      this.followWatchers(sessionId);
    };
  }

  // Held while a view that reopens its session by itself shows it; undone by the returned function.
  holdQuietWhenGone(sessionId: string): () => void {
    this.quietWhenGone.set(sessionId, (this.quietWhenGone.get(sessionId) ?? 0) + 1);
    return () => {
      const left = (this.quietWhenGone.get(sessionId) ?? 1) - 1;
      if (left > 0) this.quietWhenGone.set(sessionId, left);
      else this.quietWhenGone.delete(sessionId);
    };
  }

  private goneQuietly(sessionId: string, error: unknown): boolean {
    if (!this.quietWhenGone.has(sessionId)) return false;
    return !this.get(sessionId) || buildErrorView(error, "").code === "not_found";
  }

  private followWatchers(sessionId: string) {
    if (this.following.has(sessionId)) return;
    const wanted = this.watchers.has(sessionId);
    if (wanted === this.subscribed.has(sessionId)) return;
    this.following.add(sessionId);
    void (wanted ? this.subscribeSession(sessionId) : this.unsubscribeSession(sessionId)).finally(() => {
      this.following.delete(sessionId);
      // Only a change of the views meanwhile asks again: a subscription that failed is not retried on its own.
      if (this.watchers.has(sessionId) !== wanted) this.followWatchers(sessionId);
    });
  }

  private async subscribeSession(sessionId: string) {
    const stored = this.get(sessionId);
    if (stored?.terminalAttached) return;
    // Already followed by the desktop (a session just created is): its stream reaches this window as it is.
    const followed = Boolean(stored?.subscribed) && !this.client.connection.followsPerPage;
    const record = followed
      ? stored
      : await this.client.sessions.subscribe(sessionId).catch(async (error: unknown) => {
          this.setReadError(sessionId, await this.report("ui.sessions.subscribe", error, "Unable to subscribe to session."));
          return null;
        });
    if (!record) return;
    this.subscribed.add(sessionId);
    if (!this.watchers.has(sessionId)) return;
    // The stream brings only what happens from now on: a session opened without its transcript reads it.
    if (!(followed ? record : this.applyRecord(record)).events.length) await this.loadRecord(sessionId);
  }

  private async unsubscribeSession(sessionId: string) {
    try {
      const record = await this.client.sessions.unsubscribe(sessionId);
      this.subscribed.delete(sessionId);
      if (this.get(sessionId)) this.applyRecord(record);
    } catch {
      // It counts as still subscribed.
    }
  }

  async loadRecord(sessionId: string, afterChange = false) {
    try {
      this.applyRecord(await this.readRecord(sessionId, afterChange));
    } catch (error) {
      const shown = this.report("ui.sessions.record.load", error, "Unable to load session.");
      if (!this.goneQuietly(sessionId, error)) this.setReadError(sessionId, await shown);
    }
  }

  async loadModelState(sessionId: string) {
    this.set({ modelLoading: { ...this.state.modelLoading, [sessionId]: true } });
    try {
      const model = await this.queries.fetchQuery(sessionModelQuery(this.client, sessionId));
      this.set({ models: { ...this.state.models, [model.sessionId || sessionId]: model } });
    } catch (error) {
      const shown = this.report("ui.sessions.model_state.load", error, "Unable to load session model.");
      if (!this.goneQuietly(sessionId, error)) this.setReadError(sessionId, await shown);
    } finally {
      this.set({ modelLoading: without(this.state.modelLoading, sessionId) });
    }
  }

  async loadStats(sessionId: string, retryAfterCompaction: boolean) {
    this.set({ statsLoading: { ...this.state.statsLoading, [sessionId]: true } });
    try {
      for (let attempt = 0; attempt < (retryAfterCompaction ? 10 : 1); attempt += 1) {
        if (attempt) await new Promise((resolve) => setTimeout(resolve, 500));
        const stats = await fetchAfterChange(this.queries, sessionStatsQuery(this.client, sessionId));
        this.set({ stats: { ...this.state.stats, [sessionId]: stats } });
        const usage = stats.contextUsage;
        if (usage && (usage.contextWindow ?? 0) > 0 && (typeof usage.percent === "number" || typeof usage.tokens === "number")) break;
      }
    } catch (error) {
      if (this.goneQuietly(sessionId, error)) void this.report("ui.sessions.stats.load", error, "Unable to load session stats.");
      else if (!this.state.errors[sessionId] || this.readFailed.has(sessionId)) this.setReadError(sessionId, buildErrorView(error, "Unable to load session stats."));
    } finally {
      this.set({ statsLoading: without(this.state.statsLoading, sessionId) });
    }
  }

  setDraft(sessionId: string, text: string) {
    if ((this.state.drafts[sessionId] ?? "") === text) return;
    this.set({ drafts: { ...this.state.drafts, [sessionId]: text } });
  }

  moveDraft(from: string | null, to: string) {
    if (!from || from === to || !this.state.drafts[from] || this.state.drafts[to]) return;
    this.set({ drafts: { ...without(this.state.drafts, from), [to]: this.state.drafts[from] } });
  }

  // A send that cannot go says why; the panel gives the text back to the composer.
  private async refuse(sessionId: string, message: string): Promise<false> {
    this.setError(sessionId, await this.report("ui.sessions.message.send", null, message));
    return false;
  }

  // `recover` opens a chat's session again when the one on screen has gone (the Chat page, the quick chat), or waits
  // for the one being created (the Sessions page); it is given the message.
  async send(sessionId: string, text: string, mode: SendMode = "default", recover?: (message: string) => Promise<SessionView>): Promise<boolean> {
    const message = text.trim();
    if (!message) return false;
    let session = this.get(sessionId);
    if (!session && recover) {
      try {
        session = this.applyRecord(await recover(message));
        this.moveDraft(sessionId, session.id);
        sessionId = session.id;
      } catch (error) {
        this.setError(sessionId, await this.report("ui.sessions.message.recover", error, "Unable to recover the latest chat session before sending."));
        return false;
      }
    }
    if (!session) {
      this.setError(sessionId, await this.report("ui.sessions.message.missing", null, "This session is no longer available. Reopen the latest chat and try sending again."));
      return false;
    }
    if (session.terminalAttached) return this.refuse(sessionId, "This session is currently attached to an embedded terminal window. Close that window to resume chat here.");
    if (session.messageability === "closed") return this.refuse(sessionId, "This session is historical and no longer accepts new messages.");
    // The setup may have been mended elsewhere (another window, a paired device) since it was last read.
    if (this.state.piSetup && this.state.piSetup.status !== "ready" && (await this.loadPiSetup())?.status !== "ready") {
      return this.refuse(sessionId, "Pi setup required. Connect a provider in Settings → Harness before using Pi-backed sessions.");
    }
    const runId = newId("run");
    const run: PendingRun = {
      runId,
      userEvent: { id: `pending-user-${runId}`, kind: "user", message, timestamp: new Date().toISOString(), thinkingText: null, runId, pending: true },
    };
    const draft = this.state.drafts[sessionId];
    this.set({
      errors: without(this.state.errors, sessionId),
      drafts: without(this.state.drafts, sessionId),
      pending: { ...this.state.pending, [sessionId]: { ...(this.state.pending[sessionId] ?? {}), [runId]: run } },
    });
    this.applyLocal(mergePendingRun(session, run));
    try {
      await this.client.sessions.sendMessage(sessionId, message, runId, mode === "queue" || mode === "interrupt" ? mode : "default");
      return true;
    } catch (error) {
      const runs = this.state.pending[sessionId] ?? {};
      this.set({ pending: Object.keys(runs).length > 1 ? { ...this.state.pending, [sessionId]: without(runs, runId) } : without(this.state.pending, sessionId) });
      const current = this.get(sessionId);
      if (current) this.applyLocal({ ...current, status: "failed", events: current.events.filter((e) => e.runId !== runId) });
      if (draft !== undefined || !this.state.drafts[sessionId]) this.setDraft(sessionId, draft || message);
      this.setError(sessionId, await this.report("ui.sessions.message.send", error, "Unable to send message."));
      return false;
    }
  }

  // Only the last few are kept: a record read out of its turn may still mark a run that just ended, never one long
  // over, and a session open for days runs thousands.
  private endRun(sessionId: string, runId: string) {
    const ended = this.endedRuns.get(sessionId) ?? new Set<string>();
    ended.add(runId);
    for (const oldest of ended) {
      if (ended.size <= endedRunsKept) break;
      ended.delete(oldest);
    }
    this.endedRuns.set(sessionId, ended);
  }

  async stop(sessionId: string) {
    try {
      const record = (await this.client.sessions.stopRuntime(sessionId)) as SessionView;
      Object.keys(this.state.pending[sessionId] ?? {}).forEach((runId) => this.endRun(sessionId, runId));
      this.set({ pending: without(this.state.pending, sessionId) });
      if (record && typeof record === "object" && record.id) this.applyRecord(record);
      else await this.loadRecord(sessionId, true);
    } catch (error) {
      this.setError(sessionId, await this.report("ui.sessions.stop", error, "Unable to stop session runtime."));
    }
  }

  // A task's session opened from the task: closed history is resumed so that it can be written to again.
  // A task's own session, as it is: a closed one opens as read-only history (its panel starts a new session for the
  // task), never brought back to life under the lane that closed it.
  async openTaskSession(sessionId: string): Promise<SessionView> {
    try {
      // Read afresh: the copy kept here may be from before its lane closed it.
      return this.applyRecord(normaliseSession(await this.readRecord(sessionId, true)));
    } catch (error) {
      throw await this.report("ui.sessions.open_task_session", error, "Unable to open task session.");
    }
  }

  async resume(sessionId: string) {
    try {
      this.applyRecord(await this.client.sessions.resume(sessionId));
      this.setError(sessionId, null);
    } catch (error) {
      this.setError(sessionId, await this.report("ui.sessions.action", error, "Session action failed."));
    }
  }

  async control(sessionId: string, kind: "compact" | "reload") {
    try {
      this.applyRecord(await (kind === "compact" ? this.client.sessions.compact(sessionId) : this.client.sessions.reload(sessionId)));
    } catch (error) {
      this.setError(sessionId, await this.report("ui.sessions.action", error, "Session action failed."));
      await this.loadRecord(sessionId, true);
    }
  }

  async openFile(sessionId: string) {
    try {
      await this.client.sessions.openFile(sessionId);
    } catch (error) {
      this.setError(sessionId, await this.report("ui.sessions.open_file", error, "Unable to open session file."));
    }
  }

  async setModel(sessionId: string, value: string) {
    const slash = value.indexOf("/");
    const provider = slash > 0 ? value.slice(0, slash) : "";
    const modelId = slash > 0 ? value.slice(slash + 1) : "";
    if (!provider || !modelId) return;
    this.set({ modelChanging: { ...this.state.modelChanging, [sessionId]: true } });
    try {
      const model = await this.client.sessions.setModel(sessionId, provider, modelId);
      this.set({ models: { ...this.state.models, [sessionId]: model } });
    } catch (error) {
      this.setError(sessionId, buildErrorView(error, "Unable to change models."));
    } finally {
      this.set({ modelChanging: without(this.state.modelChanging, sessionId) });
    }
  }

  async create(projectSlug: string | null, agentId: string | null = null): Promise<SessionView | null> {
    try {
      const record = (await this.client.sessions.create({ title: null, projectSlug, agentId })) as SessionView;
      this.markCreated(record.id);
      return this.applyRecord(record);
    } catch (error) {
      this.set({ listError: await this.report("ui.sessions.create", error, "Unable to create a new session.") });
      return null;
    }
  }

  // A fresh session carrying on from one on screen: for an agent a new main session, else one with the same context.
  async createFrom(source: SessionView, projectSlug: string | null, agentId: string | null): Promise<SessionView | null> {
    try {
      const record = agentId
        ? ((await this.client.sessions.create({ title: null, projectSlug, agentId })) as SessionView)
        : await this.client.sessions.createContextual(source.id, projectSlug);
      this.markCreated(source.id, record.id);
      const applied = this.applyRecord(record);
      if (source.taskId && record.id !== source.id) this.set({ list: this.state.list.filter((s) => s.id !== source.id) });
      return applied;
    } catch (error) {
      this.setError(source.id, await this.report("ui.sessions.create_contextual", error, "Unable to create a new session."));
      return null;
    }
  }

  private forget(sessionId: string) {
    this.endedRuns.delete(sessionId);
    this.set({
      list: this.state.list.filter((s) => s.id !== sessionId),
      pending: without(this.state.pending, sessionId),
      models: without(this.state.models, sessionId),
      stats: without(this.state.stats, sessionId),
    });
  }

  async dismiss(sessionId: string): Promise<boolean> {
    try {
      await this.client.sessions.remove(sessionId);
      this.dismissed.add(sessionId);
      this.forget(sessionId);
      void this.loadList({ background: true });
      return true;
    } catch (error) {
      this.set({ listError: await this.report("ui.sessions.dismiss", error, "Unable to dismiss session.") });
      return false;
    }
  }

  async dismissClosed() {
    try {
      for (const session of this.state.list.filter((s) => s.listVisibility === "closed")) {
        await this.client.sessions.remove(session.id);
        this.forget(session.id);
      }
      void this.loadList({ background: true });
    } catch (error) {
      this.set({ listError: await this.report("ui.sessions.dismiss_closed", error, "Unable to dismiss closed sessions.") });
    }
  }
}

const stores = new WeakMap<TessellarClient, SessionStore>();

export function sessionStoreFor(client: TessellarClient): SessionStore {
  let store = stores.get(client);
  if (!store) {
    store = new SessionStore(client);
    stores.set(client, store);
  }
  return store;
}

export function useSessionStoreState(store: SessionStore): SessionStoreState {
  return useSyncExternalStore(store.subscribe, store.getState);
}

// A listed session's title; null while the session is not on the list.
export function useSessionTitle(store: SessionStore, sessionId: string | null | undefined): string | null {
  return useSyncExternalStore(store.subscribe, () => store.get(sessionId)?.title ?? null);
}
