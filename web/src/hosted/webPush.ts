// Background web push for a paired browser: the service worker's push subscription, registered with the host so
// that it reaches this device while no page of it is open.
import type { TessellarClientBootstrap } from "../client/clientShape";

export type WebPushStatus = "unsupported" | "disabled" | "permission_required" | "subscribed" | "error";
export interface WebPushState {
  status: WebPushStatus;
  detail: string;
}

export interface WebPushEnvironment {
  secure: boolean;
  notificationPermission: NotificationPermission | null;
  serviceWorker: ServiceWorkerContainer | null;
  pushSupported: boolean;
  fetchImpl: typeof fetch;
}

export function browserPushEnvironment(): WebPushEnvironment {
  const hasNotifications = typeof Notification !== "undefined";
  return {
    secure: window.isSecureContext,
    notificationPermission: hasNotifications ? Notification.permission : null,
    serviceWorker: "serviceWorker" in navigator ? navigator.serviceWorker : null,
    pushSupported: typeof PushManager !== "undefined",
    fetchImpl: (input, init) => window.fetch(input, init),
  };
}

export function decodeBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const padded = text.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(text.length / 4) * 4, "=");
  const raw = atob(padded);
  const bytes = new Uint8Array(new ArrayBuffer(raw.length));
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export const isPairedBrowser = (bootstrap: TessellarClientBootstrap) =>
  bootstrap.hostKind === "remote_api" && bootstrap.authMode === "same_origin_cookie";

async function postPushToken(env: WebPushEnvironment, pushToken: string | null): Promise<Response> {
  return env.fetchImpl("/api/v1/devices/push-token", {
    method: "POST",
    credentials: "same-origin",
    headers: { Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify({ pushToken }),
  });
}

async function removeSubscription(env: WebPushEnvironment): Promise<void> {
  try {
    const registration = await env.serviceWorker?.getRegistration("/tessellar-sw.js");
    const current = await registration?.pushManager.getSubscription();
    await current?.unsubscribe();
  } catch {
    // a browser that cannot say still drops the host's copy below
  }
  await postPushToken(env, null);
}

export async function syncWebPush(bootstrap: TessellarClientBootstrap, notificationsEnabled: boolean, env: WebPushEnvironment): Promise<WebPushState> {
  try {
    if (!isPairedBrowser(bootstrap)) {
      return { status: "unsupported", detail: "Background web push is available only in the hosted Tessellar browser session." };
    }
    if (!env.secure) {
      return { status: "unsupported", detail: "Background web push requires HTTPS or localhost because browsers do not allow push on insecure origins." };
    }
    if (!env.notificationPermission || !env.serviceWorker || !env.pushSupported) {
      return { status: "unsupported", detail: "This browser does not support service-worker web push." };
    }
    if (!notificationsEnabled) {
      await removeSubscription(env);
      return { status: "disabled", detail: "Background web push is disabled on this browser because local notifications are turned off." };
    }
    if (env.notificationPermission !== "granted") {
      await removeSubscription(env);
      return {
        status: "permission_required",
        detail:
          env.notificationPermission === "denied"
            ? "Browser notification permission is denied on this device."
            : "Grant browser notification permission to enable background web push on this device.",
      };
    }
    const configAnswer = await env.fetchImpl("/api/v1/devices/push-config", { credentials: "same-origin", headers: { Accept: "application/json" } });
    if (!configAnswer.ok) throw new Error(`Unable to load remote web push config (${configAnswer.status}).`);
    const config = (await configAnswer.json()) as { supported?: boolean; vapidPublicKey?: string | null };
    if (!config.supported || !config.vapidPublicKey) {
      return { status: "unsupported", detail: "The Tessellar host does not currently expose a usable web push configuration." };
    }
    const registration = await env.serviceWorker.register("/tessellar-sw.js");
    const subscription =
      (await registration.pushManager.getSubscription()) ??
      (await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: decodeBase64Url(config.vapidPublicKey) }));
    const answer = await postPushToken(env, JSON.stringify({ kind: "web_push", subscription: subscription.toJSON() }));
    if (!answer.ok) throw new Error(`Unable to update remote web push subscription (${answer.status}).`);
    return { status: "subscribed", detail: "Background web push is subscribed on this browser." };
  } catch (error) {
    const message = error instanceof Error && error.message.trim() ? error.message : "Unable to sync remote web push registration.";
    return { status: "error", detail: message };
  }
}
