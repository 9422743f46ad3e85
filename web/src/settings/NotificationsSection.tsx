// Settings → General → Notifications: the permission this client has, a test notification, the local-notification
// switch and, in a paired browser, the background web push registration.
import { useEffect, useState } from "react";
import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import type { TessellarClient } from "../client/clientShape";
import { subscribeWebPushState } from "../hosted/HostedStart";
import type { WebPushState } from "../hosted/webPush";
import { localNotificationsEnabled, setLocalNotificationsEnabled } from "../notifications/localDelivery";
import type { NotificationEnvironment, PermissionState } from "../notifications/notificationsGroup";

const permissionText: Record<PermissionState, string> = {
  not_determined: "Not determined",
  denied: "Denied",
  granted: "Granted",
  provisional: "Provisional",
  ephemeral: "Ephemeral",
  unsupported: "Unsupported",
};
const pushText: Record<WebPushState["status"], string> = {
  subscribed: "Subscribed",
  disabled: "Disabled",
  permission_required: "Permission required",
  error: "Error",
  unsupported: "Unavailable",
};
const deliverable = new Set<PermissionState>(["granted", "provisional", "ephemeral"]);

// What this client may deliver: its permission and the host's notification service.
const notificationStatusQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: ["notifications", "status"],
    queryFn: async (): Promise<{ permission: PermissionState; environment: NotificationEnvironment }> => {
      const [permission, environment] = await Promise.all([client.notifications.getPermissionState(), client.notifications.getEnvironmentStatus()]);
      return { permission, environment };
    },
  });

export function NotificationsSection({ client }: { client: TessellarClient }) {
  const queries = useQueryClient();
  const status = useQuery(notificationStatusQuery(client));
  const permission = status.data?.permission ?? null;
  const environment = status.data?.environment ?? null;
  const [push, setPush] = useState<WebPushState | null>(null);
  const [enabled, setEnabled] = useState(() => localNotificationsEnabled(typeof localStorage === "undefined" ? null : localStorage));
  const [busy, setBusy] = useState<"refresh" | "request" | "test" | null>(null);
  const [result, setResult] = useState<{ tone: "success" | "danger"; text: string } | null>(null);

  const refresh = async () => void (await status.refetch({ throwOnError: true }));
  const setPermission = (next: PermissionState) => {
    queries.setQueryData(notificationStatusQuery(client).queryKey, (held) => held && { ...held, permission: next });
  };
  useEffect(() => subscribeWebPushState(setPush), []);

  const run = async (name: "refresh" | "request" | "test", action: () => Promise<void>) => {
    setBusy(name);
    setResult(null);
    try {
      await action();
    } finally {
      setBusy(null);
    }
  };
  const unsupported = permission === "unsupported";
  return (
    <section className="panel stack" aria-label="Local notifications">
      <div className="section-header">
        <p className="eyebrow">Desktop integration</p>
        <h2>Local notifications</h2>
      </div>
      <div className="toolbar-buttons">
        <button type="button" disabled={busy !== null} onClick={() => void run("refresh", refresh)}>
          {busy === "refresh" ? "Refreshing…" : "Refresh status"}
        </button>
        <button type="button" disabled={busy !== null || unsupported || permission === null} onClick={() => void run("request", async () => setPermission(await client.notifications.requestPermission()))}>
          {busy === "request" ? "Requesting…" : "Request permission"}
        </button>
        <button
          type="button"
          className="primary"
          disabled={busy !== null || !permission || !deliverable.has(permission)}
          onClick={() =>
            void run("test", async () => {
              const sent = await client.notifications.sendTest();
              setResult(sent ? { tone: "success", text: "Sent a test notification." } : { tone: "danger", text: "The test notification was not delivered." });
            })
          }
        >
          {busy === "test" ? "Sending…" : "Send test notification"}
        </button>
      </div>
      {result ? <p className={`notice notice-${result.tone}`} role={result.tone === "danger" ? "alert" : "status"}>{result.text}</p> : null}
      <label className="checkbox">
        <input
          type="checkbox"
          checked={enabled}
          onChange={(e) => {
            setLocalNotificationsEnabled(e.target.checked);
            setEnabled(e.target.checked);
          }}
        />
        <span>Enable local notifications on this device</span>
      </label>
      <p>
        <span className="field-label">Permission status: </span>
        {permission ? permissionText[permission] : "Loading…"}
      </p>
      {push ? (
        <p>
          <span className="field-label">Background web push: </span>
          {pushText[push.status]}
          {push.detail ? <span className="muted block small">{push.detail}</span> : null}
        </p>
      ) : null}
      <p>
        <span className="field-label">Delivery: </span>
        {environment?.appBundlePath ? (
          <span className="mono small">{environment.appBundlePath}</span>
        ) : (
          <span className="muted">{environment ? (environment.reason ?? (environment.nativeSupported ? "This desktop's notification service" : "—")) : "Loading…"}</span>
        )}
      </p>
      <p className="muted small">
        {unsupported
          ? "This client cannot deliver local notifications in the current environment."
          : enabled
            ? "Task attention, replies and mail raise a notification on this device while the permission is granted."
            : "Local notifications are disabled for this client until you turn them back on here."}
      </p>
    </section>
  );
}
