// A read that failed for a passing reason is tried again by itself: at once when the host answers again after an
// outage, and meanwhile on a timer that backs off to a few seconds apart, so that a page mends within moments of a
// 503 spell ending without waiting for the user's Retry or a page's slow background poll.
import { useEffect, useRef, useState } from "react";
import type { ConnectionSnapshot } from "../client/clientShape";
import { useOptionalTessellarClient } from "../client/tessellarClient";

export const mendDelaysMs = [2000, 4000, 5000];

const healthy = (snapshot: ConnectionSnapshot) => snapshot.hostState === "online" && !snapshot.degraded;

type Connection = { getSnapshot(): ConnectionSnapshot; subscribe(handler: (snapshot: ConnectionSnapshot) => void): () => void };

// Calls `retry` while `active`: on every return of the connection to health and on the backing-off timer. Returns
// the stop.
export function startMending(connection: Connection | null, retry: () => void, delays: readonly number[] = mendDelaysMs): () => void {
  let attempt = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = () => {
    timer = setTimeout(() => {
      attempt += 1;
      schedule();
      retry();
    }, delays[Math.min(attempt, delays.length - 1)]);
  };
  schedule();
  let was = connection ? healthy(connection.getSnapshot()) : true;
  const unsubscribe = connection?.subscribe((snapshot) => {
    const now = healthy(snapshot);
    if (now && !was) {
      attempt = 0;
      if (timer) clearTimeout(timer);
      schedule();
      retry();
    }
    was = now;
  });
  return () => {
    if (timer) clearTimeout(timer);
    unsubscribe?.();
  };
}

// The hook form: `retry` may change at every render; the latest one is called.
export function useMending(retry: (() => void) | null | undefined, active: boolean): void {
  const latest = useRef(retry);
  latest.current = retry;
  const connection = useOptionalTessellarClient()?.connection ?? null;
  useEffect(() => {
    if (!active) return;
    return startMending(connection, () => latest.current?.());
  }, [active, connection]);
}

// Whether the shell's banner already says the host is offline, so a page's own failure need not say it again.
export function useHostOffline(): boolean {
  const connection = useOptionalTessellarClient()?.connection ?? null;
  const [offline, setOffline] = useState(() => connection?.getSnapshot().hostState === "offline");
  useEffect(() => connection?.subscribe((s) => setOffline(s.hostState === "offline")), [connection]);
  return offline;
}
