// System notifications, the same group in every host: the desktop asks its native notification commands, a browser
// (a paired one, or the mock) the Web Notification API.
export type PermissionState = "granted" | "denied" | "not_determined" | "provisional" | "ephemeral" | "unsupported";
export interface NotificationEnvironment {
  platform: string;
  nativeSupported: boolean;
  reason: string | null;
  appBundlePath: string | null;
}
export interface SystemNotification {
  title: string;
  body: string;
  tag?: string | null;
  iconPath?: string | null;
  // Run when the notification is clicked, where the host can tell (a browser notification).
  onClick?: (() => void) | null;
}
export interface NotificationsGroup {
  getEnvironmentStatus(): Promise<NotificationEnvironment>;
  getPermissionState(): Promise<PermissionState>;
  requestPermission(): Promise<PermissionState>;
  send(notification: SystemNotification, options?: { requestPermission?: boolean }): Promise<boolean>;
  // `send` without asking for permission.
  deliver(notification: SystemNotification): Promise<boolean>;
  sendTest(): Promise<boolean>;
}

// Automation: a test page reads what was sent from one list and may stand in for the host's permission and delivery.
export interface NotificationTestDriver {
  permission?: string | null;
  requestPermission?: () => string | Promise<string>;
  notify?: (notification: SystemNotification) => unknown;
}
declare global {
  interface Window {
    __tessellarTestNotifications?: (SystemNotification & { issuedAt: string })[];
    __tessellarNotificationTestDriver?: NotificationTestDriver;
  }
}

const states: ReadonlySet<string> = new Set(["granted", "denied", "not_determined", "provisional", "ephemeral", "unsupported"]);
const deliverable: ReadonlySet<string> = new Set(["granted", "provisional", "ephemeral"]);
export const testNotification: SystemNotification = {
  title: "Tessellar — Test notification",
  body: "Tessellar can reach you through this desktop's notification service.",
  tag: "system-test",
  iconPath: "icon.png",
};

const fallbackEnvironment = (): NotificationEnvironment => ({
  platform: (typeof navigator !== "undefined" && navigator.platform) || "unknown",
  nativeSupported: false,
  reason: "Native Tessellar notifications are unavailable in this environment.",
  appBundlePath: null,
});

export function browserPermission(permission: string | undefined | null): PermissionState {
  return permission === "granted" || permission === "denied" ? permission : "not_determined";
}

type Call = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
type HostGroup = Omit<NotificationsGroup, "deliver" | "sendTest">;

const stateOf = (value: unknown): PermissionState =>
  typeof value === "string" && states.has(value) ? (value as PermissionState) : browserPermission(typeof value === "string" ? value : null);

const testDriver = () => (typeof window !== "undefined" ? window.__tessellarNotificationTestDriver ?? null : null);

function record(notification: SystemNotification): void {
  if (typeof window === "undefined") return;
  (window.__tessellarTestNotifications ??= []).push({ ...notification, issuedAt: new Date().toISOString() });
}

// The driver's answer to a permission request: its own request when it has one, else its permission.
async function driverRequest(driver: NotificationTestDriver): Promise<PermissionState> {
  try {
    return stateOf(driver.requestPermission ? await driver.requestPermission() : driver.permission);
  } catch {
    return "denied";
  }
}

async function sendThrough(driver: NotificationTestDriver, notification: SystemNotification, ask: boolean): Promise<boolean> {
  const state = ask ? await driverRequest(driver) : stateOf(driver.permission);
  try {
    return deliverable.has(state) && (await driver.notify?.(notification)) !== false;
  } catch {
    return false;
  }
}

// The group over a host's own permission and delivery: a test driver, when present, takes the host's place, and every
// notification sent is listed for automation.
function withAutomation(host: HostGroup): NotificationsGroup {
  const group: NotificationsGroup = {
    getEnvironmentStatus: () => host.getEnvironmentStatus(),
    async getPermissionState() {
      const driver = testDriver();
      return driver ? stateOf(driver.permission) : host.getPermissionState();
    },
    async requestPermission() {
      const driver = testDriver();
      return driver ? driverRequest(driver) : host.requestPermission();
    },
    async send(notification, options = {}) {
      const driver = testDriver();
      const sent = driver ? await sendThrough(driver, notification, options.requestPermission !== false) : await host.send(notification, options);
      if (sent) record(notification);
      return sent;
    },
    deliver: (notification) => group.send(notification, { requestPermission: false }),
    sendTest: () => group.send(testNotification),
  };
  return group;
}

export function desktopNotifications(call: Call): NotificationsGroup {
  const permission = async (): Promise<PermissionState> => {
    try {
      const state = await call("get_system_notification_permission_state");
      return typeof state === "string" && states.has(state) ? (state as PermissionState) : "unsupported";
    } catch {
      return "unsupported";
    }
  };
  const request = async (): Promise<PermissionState> => {
    try {
      const state = await call("request_system_notification_permission");
      return typeof state === "string" && states.has(state) ? (state as PermissionState) : "unsupported";
    } catch {
      return "unsupported";
    }
  };
  return withAutomation({
    async getEnvironmentStatus() {
      try {
        return { ...fallbackEnvironment(), ...((await call("get_system_notification_environment_status")) as Partial<NotificationEnvironment>) };
      } catch {
        return fallbackEnvironment();
      }
    },
    getPermissionState: permission,
    requestPermission: request,
    async send(notification, options = {}) {
      try {
        const state = options.requestPermission === false ? await permission() : await request();
        if (!deliverable.has(state)) return false;
        const sent = await call("send_system_notification", {
          request: { title: notification.title, body: notification.body, tag: notification.tag ?? null, iconPath: notification.iconPath ?? "icon.png" },
        });
        return sent === true;
      } catch {
        return false;
      }
    },
  });
}

// The application's icon as the page's own origin serves it (the build puts the rendered icons under /assets/icons).
const browserIcon = "/assets/icons/128x128.png";

export function browserNotifications(): NotificationsGroup {
  const api = () => (typeof window !== "undefined" && "Notification" in window ? window.Notification : null);
  let asking: Promise<PermissionState> | null = null;
  const request = async (): Promise<PermissionState> => {
    const Api = api();
    if (!Api) return "denied";
    if (Api.permission !== "default") return browserPermission(Api.permission);
    asking ??= Api.requestPermission().then(browserPermission, () => "denied" as const).finally(() => (asking = null));
    return asking;
  };
  return withAutomation({
    async getEnvironmentStatus() {
      if (!api()) return fallbackEnvironment();
      return {
        platform: "browser",
        nativeSupported: false,
        reason: "This browser shows Tessellar's notifications itself, with your permission.",
        appBundlePath: null,
      };
    },
    getPermissionState: async () => {
      const Api = api();
      return Api ? browserPermission(Api.permission) : "unsupported";
    },
    requestPermission: request,
    async send(notification, options = {}) {
      const Api = api();
      if (!Api) return false;
      const state = options.requestPermission === false ? browserPermission(Api.permission) : await request();
      if (state !== "granted") return false;
      try {
        const shown = new Api(notification.title, { body: notification.body, tag: notification.tag ?? undefined, icon: browserIcon });
        shown.onclick = () => {
          window.focus();
          notification.onClick?.();
        };
        return true;
      } catch {
        return false;
      }
    },
  });
}
