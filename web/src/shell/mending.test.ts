import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionController } from "../hosted/connectionController";
import { startMending } from "./mending";

const online = {
  hostState: "online" as const,
  liveState: "connected" as const,
  degraded: false,
  retrying: false,
  retryAttempt: 0,
  lastTransitionAt: "2026-01-01T00:00:00.000Z",
  lastError: null,
};

describe("mending a failed read", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("retries on a timer that backs off and stops when told", () => {
    const retry = vi.fn();
    const stop = startMending(null, retry, [100, 300]);
    vi.advanceTimersByTime(99);
    expect(retry).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(retry).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(299);
    expect(retry).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(300);
    expect(retry).toHaveBeenCalledTimes(3);
    stop();
    vi.advanceTimersByTime(10000);
    expect(retry).toHaveBeenCalledTimes(3);
  });

  it("retries at once when the host answers again, and starts the back-off over", () => {
    const connection = new ConnectionController(online);
    const retry = vi.fn();
    const stop = startMending(connection, retry, [1000, 5000]);
    vi.advanceTimersByTime(1000);
    expect(retry).toHaveBeenCalledTimes(1);
    connection.markHostOffline();
    expect(retry).toHaveBeenCalledTimes(1);
    // Back online with live updates flowing again.
    connection.markConnected();
    expect(retry).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(1000);
    expect(retry).toHaveBeenCalledTimes(3);
    // A change that keeps it healthy is no return.
    connection.markHostOnline();
    expect(retry).toHaveBeenCalledTimes(3);
    stop();
    connection.markHostOffline();
    connection.markConnected();
    expect(retry).toHaveBeenCalledTimes(3);
  });
});
