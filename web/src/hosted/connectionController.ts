// The live-connection status of a paired browser: whether the host answers and whether live updates flow. The
// shell's banner follows it.
import type { ConnectionSnapshot } from "../client/clientShape";
import type { TessellarClientError } from "../client/errors";

type Handler = (snapshot: ConnectionSnapshot) => void;
type LiveState = ConnectionSnapshot["liveState"];

export interface LiveStateOptions {
  retrying?: boolean;
  retryAttempt?: number;
  lastError?: TessellarClientError | null;
}

const sameError = (a: TessellarClientError | null, b: TessellarClientError | null) =>
  a === b ||
  (a !== null && b !== null && a.code === b.code && a.message === b.message && a.operation === b.operation && a.source === b.source);

function sameSnapshot(a: ConnectionSnapshot, b: ConnectionSnapshot): boolean {
  return (
    a.hostState === b.hostState &&
    a.liveState === b.liveState &&
    a.degraded === b.degraded &&
    a.retrying === b.retrying &&
    a.retryAttempt === b.retryAttempt &&
    a.lastTransitionAt === b.lastTransitionAt &&
    sameError(a.lastError, b.lastError)
  );
}

const degradedIn = (state: LiveState) => state !== "connected" && state !== "unsupported";

export class ConnectionController {
  private snapshot: ConnectionSnapshot;
  private readonly handlers = new Set<Handler>();

  constructor(initial: ConnectionSnapshot, private readonly now: () => Date = () => new Date()) {
    this.snapshot = initial;
  }

  getSnapshot(): ConnectionSnapshot {
    return this.snapshot;
  }

  subscribe(handler: Handler): () => void {
    this.handlers.add(handler);
    handler(this.snapshot);
    return () => {
      this.handlers.delete(handler);
    };
  }

  markHostOnline(): void {
    if (this.snapshot.hostState === "online") return;
    this.store({ hostState: "online", degraded: degradedIn(this.snapshot.liveState) });
  }

  markHostOffline(error?: TessellarClientError | null): void {
    const { liveState } = this.snapshot;
    this.store({
      hostState: "offline",
      liveState: liveState === "unsupported" ? liveState : "disconnected",
      degraded: true,
      retrying: false,
      lastError: error ?? this.snapshot.lastError,
    });
  }

  markLiveState(state: LiveState, options: LiveStateOptions = {}): void {
    const next: Partial<ConnectionSnapshot> = { liveState: state, degraded: degradedIn(state) };
    if (options.retrying !== undefined) next.retrying = options.retrying;
    if (options.retryAttempt !== undefined) next.retryAttempt = options.retryAttempt;
    if (options.lastError !== undefined) next.lastError = options.lastError;
    this.store(next);
  }

  markConnected(): void {
    const unsupported = this.snapshot.liveState === "unsupported";
    this.store({ hostState: "online", liveState: unsupported ? "unsupported" : "connected", degraded: false, retrying: false, retryAttempt: 0 });
  }

  markReconnecting(attempt: number, error?: TessellarClientError | null): void {
    const unsupported = this.snapshot.liveState === "unsupported";
    this.store({
      liveState: unsupported ? "unsupported" : "reconnecting",
      degraded: true,
      retrying: !unsupported,
      retryAttempt: attempt,
      lastError: error ?? this.snapshot.lastError,
    });
  }

  private store(change: Partial<ConnectionSnapshot>): void {
    const next = { ...this.snapshot, ...change, lastTransitionAt: this.now().toISOString() };
    if (sameSnapshot(next, this.snapshot)) return;
    this.snapshot = next;
    for (const handler of [...this.handlers]) handler(next);
  }
}
