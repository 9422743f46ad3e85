// Local notifications in the desktop window: every notification intent the back end raises is shown by the system's
// notification service through `send_system_notification`, at most once per intent id while the page lives. Nothing
// asks for permission here; delivery happens only while it is already given and local notifications are on.
import { subscribeWindowEvents, type ChangeEvent, type Invoke } from "../data/desktop";

const preferenceKey = "tessellar.preferences.local-notifications-enabled";
const deliverableStates = new Set(["granted", "provisional", "ephemeral"]);

export interface NotificationIntent {
  id?: string;
  eventType?: string;
  title?: string;
  body?: string;
  tag?: string | null;
  action?: { type?: string; sessionId?: string | null } | null;
}

// The switch in Settings → General; other parts of the page (web push) hear of it as a storage change.
export function setLocalNotificationsEnabled(enabled: boolean) {
  try {
    window.localStorage.setItem(preferenceKey, enabled ? "enabled" : "disabled");
    window.dispatchEvent(new StorageEvent("storage", { key: preferenceKey }));
  } catch {
    // Storage refused: the preference stays as it was.
  }
}

export function localNotificationsEnabled(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(preferenceKey) !== "disabled";
  } catch {
    return true;
  }
}

// A finished reply of the session the operator is reading in Chat, in a visible, focused window, needs no banner.
export function isReadingSession(intent: NotificationIntent, search: string, visibleAndFocused: boolean): boolean {
  if (intent.eventType !== "session_reply_completed" || intent.action?.type !== "open_session") return false;
  const params = new URLSearchParams(search);
  return visibleAndFocused && params.get("page") === "chat" && params.get("selectedSessionId") === intent.action.sessionId;
}

export function startLocalNotificationDelivery(invoke: Invoke, target: EventTarget = window): () => void {
  const delivered = new Set<string>();
  const deliver = async (intent: NotificationIntent) => {
    const id = intent.id ?? "";
    if (!id || delivered.has(id)) return;
    if (!localNotificationsEnabled(typeof localStorage === "undefined" ? null : localStorage)) {
      delivered.clear();
      return;
    }
    const page = typeof document === "undefined" ? null : document;
    const focused = !!page && page.visibilityState === "visible" && page.hasFocus();
    const search = typeof window === "undefined" ? "" : window.location.search;
    if (isReadingSession(intent, search, focused)) return;
    delivered.add(id);
    try {
      const permission = await invoke("get_system_notification_permission_state");
      if (typeof permission !== "string" || !deliverableStates.has(permission)) {
        delivered.delete(id);
        return;
      }
      const sent = await invoke("send_system_notification", {
        request: { title: intent.title ?? "", body: intent.body ?? "", tag: intent.tag ?? null, iconPath: "icon.png" },
      });
      if (sent !== true) delivered.delete(id);
    } catch {
      delivered.delete(id);
    }
  };
  return subscribeWindowEvents((event: ChangeEvent) => {
    if (event.kind === "notification.intent") void deliver(event as unknown as NotificationIntent);
  }, target);
}
