import { describe, expect, it, vi } from "vitest";
import { isReadingSession, localNotificationsEnabled, startLocalNotificationDelivery } from "./localDelivery";

describe("local notification delivery", () => {
  it("is on unless turned off", () => {
    expect(localNotificationsEnabled({ getItem: () => null })).toBe(true);
    expect(localNotificationsEnabled({ getItem: () => "enabled" })).toBe(true);
    expect(localNotificationsEnabled({ getItem: () => "disabled" })).toBe(false);
    expect(localNotificationsEnabled({ getItem: () => { throw new Error("blocked"); } })).toBe(true);
  });

  it("skips only the reply of the session being read in Chat", () => {
    const reply = { eventType: "session_reply_completed", action: { type: "open_session", sessionId: "s1" } };
    expect(isReadingSession(reply, "?page=chat&selectedSessionId=s1", true)).toBe(true);
    expect(isReadingSession(reply, "?page=chat&selectedSessionId=s1", false)).toBe(false);
    expect(isReadingSession(reply, "?page=sessions&selectedSessionId=s1", true)).toBe(false);
    expect(isReadingSession({ ...reply, eventType: "mailbox_message_received" }, "?page=chat&selectedSessionId=s1", true)).toBe(false);
  });

  it("sends each intent once while permitted, and again after a failed delivery", async () => {
    const target = new EventTarget();
    let fail = true;
    const invoke = vi.fn(async (command: string) => {
      if (command === "get_system_notification_permission_state") return "granted";
      if (fail) throw "service went away";
      return true;
    });
    const stop = startLocalNotificationDelivery(invoke, target);
    const raise = () =>
      target.dispatchEvent(new CustomEvent("tessellar:notification-intent", { detail: { id: "n1", title: "T", body: "B", tag: "mailbox:d1" } }));
    raise();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("send_system_notification", expect.anything()));
    fail = false;
    raise();
    raise();
    await vi.waitFor(() => expect(invoke.mock.calls.filter(([c]) => c === "send_system_notification")).toHaveLength(2));
    expect(invoke).toHaveBeenLastCalledWith("send_system_notification", {
      request: { title: "T", body: "B", tag: "mailbox:d1", iconPath: "icon.png" },
    });
    stop();
  });
});
