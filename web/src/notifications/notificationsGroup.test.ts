import { afterEach, describe, expect, it, vi } from "vitest";
import { browserNotifications, browserPermission, desktopNotifications, type SystemNotification } from "./notificationsGroup";

describe("notifications", () => {
  it.each([["granted", "granted"], ["denied", "denied"], ["default", "not_determined"], [undefined, "not_determined"]])("a browser permission %s reads %s", (given, expected) => {
    expect(browserPermission(given)).toBe(expected);
  });

  it.each([
    ["granted", true, true],
    ["provisional", true, true],
    ["denied", false, false],
    ["not_determined", false, false],
  ])("the desktop sends its test only while the permission (%s) allows it", async (state, sends, answer) => {
    const calls: [string, unknown][] = [];
    const group = desktopNotifications(async (command, args) => {
      calls.push([command, args]);
      if (command === "send_system_notification") return true;
      return state;
    });
    expect(await group.sendTest()).toBe(answer);
    const sent = calls.filter(([c]) => c === "send_system_notification");
    expect(sent.length).toBe(sends ? 1 : 0);
    if (sends) expect(sent[0][1]).toEqual({ request: { title: "Tessellar — Test notification", body: "Tessellar can reach you through this desktop's notification service.", tag: "system-test", iconPath: "icon.png" } });
  });

  it("reads a failing host as unsupported and its environment as the fallback", async () => {
    const group = desktopNotifications(async () => Promise.reject("gone"));
    expect(await group.getPermissionState()).toBe("unsupported");
    expect(await group.requestPermission()).toBe("unsupported");
    expect((await group.getEnvironmentStatus()).reason).toBe("Native Tessellar notifications are unavailable in this environment.");
    expect(await group.sendTest()).toBe(false);
  });

  describe("automation", () => {
    afterEach(() => vi.unstubAllGlobals());

    it("lets a test driver stand in for the host and lists every notification sent", async () => {
      const notified: SystemNotification[] = [];
      const page: Record<string, unknown> = {
        __tessellarNotificationTestDriver: { permission: "default", requestPermission: () => "granted", notify: (n: SystemNotification) => void notified.push(n) },
      };
      vi.stubGlobal("window", page);
      const host = vi.fn(async () => "denied");
      for (const group of [browserNotifications(), desktopNotifications(host)]) {
        expect(await group.getPermissionState()).toBe("not_determined");
        // Delivering asks nothing: the driver's permission is still undecided.
        expect(await group.deliver({ title: "Quiet", body: "b" })).toBe(false);
        expect(await group.send({ title: "Loud", body: "b", tag: "t" })).toBe(true);
      }
      expect(host).not.toHaveBeenCalled();
      expect(notified.map((n) => n.title)).toEqual(["Loud", "Loud"]);
      const listed = page.__tessellarTestNotifications as (SystemNotification & { issuedAt: string })[];
      expect(listed.map((n) => [n.title, n.tag, typeof n.issuedAt])).toEqual([["Loud", "t", "string"], ["Loud", "t", "string"]]);
    });
  });
});
