// The banner over every page while the host is unreachable or live updates do not flow.
import { useEffect, useState } from "react";
import type { ConnectionSnapshot, TessellarClient } from "../client/clientShape";

export function connectionBannerText(snapshot: ConnectionSnapshot): { title: string; text: string } | null {
  if (snapshot.hostState === "online" && !snapshot.degraded) return null;
  if (snapshot.hostState === "offline") {
    return { title: "Offline.", text: "Tessellar is offline right now. Cached content may be stale until connectivity returns." };
  }
  if (snapshot.liveState === "reconnecting") {
    const attempt = snapshot.retryAttempt > 0 ? ` Attempt ${snapshot.retryAttempt}.` : "";
    return { title: "Reconnecting live updates.", text: `Realtime updates are reconnecting now.${attempt} Cached content may lag behind live activity.` };
  }
  if (snapshot.liveState === "disconnected") {
    return {
      title: "Live updates disconnected.",
      text: "Realtime updates are disconnected. Existing data stays visible, but new activity may not appear until you reconnect.",
    };
  }
  return { title: "Connection issue.", text: "Tessellar connectivity is degraded." };
}

export function useConnectionSnapshot(client: TessellarClient): ConnectionSnapshot {
  const [snapshot, setSnapshot] = useState(() => client.connection.getSnapshot());
  useEffect(() => client.connection.subscribe(setSnapshot), [client]);
  return snapshot;
}

export function ConnectionBanner({ client, onRetry, retryLabel = "Retry now" }: { client: TessellarClient; onRetry?: () => void; retryLabel?: string }) {
  const shown = connectionBannerText(useConnectionSnapshot(client));
  if (!shown) return null;
  const offline = client.connection.getSnapshot().hostState === "offline";
  return (
    <div className={`connection-banner${offline ? " connection-banner-offline" : ""}`} role="status" aria-live="polite">
      <p className="connection-banner-text">
        <strong>{shown.title}</strong> {shown.text}
      </p>
      {onRetry ? (
        <button
          type="button"
          onClick={() => {
            client.connection.reconnect?.();
            onRetry();
          }}
        >
          {retryLabel}
        </button>
      ) : null}
    </div>
  );
}
