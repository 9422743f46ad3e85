// What the shell tells the operator without being asked: runtime-health banners, work waiting in this or another
// project on the navigation and the project switcher, and the notification settings of this client.
import { harness } from "../harness.mjs";

const long = { timeout: 60000 };

export async function run({ test, expect, openPage, inWindow, shot, at, invoke, taskInput, developmentWorkflow, wrapBridge, chooseSection }) {
  await test("a runtime that cannot dispatch says why, with a way to Harness and a check again", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440 });
    // The program's own answer, with the dispatcher reported blocked while the page's flag is set.
    await wrapBridge(page, () => {
      window.__blocked = true;
      return async (command, args, invoke) => {
        if (command === "get_app_info" && window.__failInfo) throw "The application information went missing.";
        const answer = await invoke(command, args);
        return command === "get_app_info" && window.__blocked ? { ...answer, dispatchBlocked: true, dispatchBlockedReason: "The Pi runtime could not be found." } : answer;
      };
    });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const banner = page.locator(".health-banner", { hasText: "Dispatching disabled." });
    await banner.getByText("The Pi runtime could not be found.").waitFor(long);
    await shot(page, "health-banner-light-1440");
    // Create session is held back with the reason beside it, on a desktop and on a phone.
    for (const [width, height] of [[1440, 860], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.goto(at("?page=sessions"));
      const create = page.getByRole("button", { name: "Create session" });
      await expect(create, `Create session at ${width} px while dispatch is blocked`).toBeDisabled(long);
      await expect(create, "the reason beside Create session").toHaveAccessibleDescription(/Sessions cannot start\. The Pi runtime could not be found\./);
      await expect.poll(() => inWindow(page.locator(".create-blocked-reason")), "the reason is off the window").toBe(true);
      await shot(page, `sessions-create-blocked-light-${width}`);
    }
    await page.setViewportSize({ width: 1440, height: 860 });
    await page.goto(at("?page=tasks"));
    // Unblocked and pressed in one step: the banner's own check every 10 s would otherwise find the runtime well
    // between the two and take the button away before the press.
    const retry = banner.getByRole("button", { name: "Retry check" });
    await retry.click({ trial: true });
    await retry.evaluate((button) => {
      window.__blocked = false;
      button.click();
    });
    await banner.waitFor({ state: "hidden", ...long });
    // A check that fails is reported to the program under the shell's own target.
    await page.evaluate(() => {
      window.__failInfo = true;
      window.dispatchEvent(new Event("focus"));
    });
    const reported = () => invoke(page, "query_log_viewer_entries", { sourceId: "runtime", minimumLevel: null, textFilter: "application information went missing", offset: null, limit: null });
    await expect.poll(async () => (await reported()).entries.map((e) => e.category), { message: "the failed check was not reported as ui.app.info", timeout: 30000 }).toContain("client.ui.app.info");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("work waiting in another project shows on the switcher, and its count once chosen", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440 });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const other = await invoke(page, "create_project", { input: { name: "Other Road", taskPrefix: "OTR", description: null } });
    const flow = await developmentWorkflow(page);
    await invoke(page, "create_task", { projectId: other.id, input: taskInput({ title: "Waiting on the operator", status: "blocked", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    await page.reload();
    const switcher = page.getByRole("button", { name: /^Switch project: / }).first();
    await switcher.waitFor();
    await page.getByLabel("Unread activity in other projects").first().waitFor(long);
    await switcher.click();
    await shot(page, "project-switcher-dark-1440");
    await page.getByRole("menuitemradio", { name: /Other Road/ }).click();
    await page.getByRole("button", { name: "Switch project: Other Road" }).first().waitFor();
    await page.getByLabel("1 unread item in Other Road").first().waitFor(long);
    // On a phone the floating chat button keeps its corner as the page scrolls beneath it (a banner above moves the
    // page down), so the Inbox's count of waiting work stays clear of it only outside the button's column.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(at("?page=inbox"));
    const waiting = page.getByRole("region", { name: "Workflow attention" }).getByLabel("1 requests");
    await waiting.waitFor(long);
    const fab = await page.getByRole("button", { name: "Open Supervisor chat" }).boundingBox();
    const badge = await waiting.boundingBox();
    expect(badge.x + badge.width <= fab.x || fab.x + fab.width <= badge.x, `the Inbox count ${JSON.stringify(badge)} runs under the floating button ${JSON.stringify(fab)}`).toBe(true);
    await shot(page, "inbox-attention-dark-390");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the notification settings say what this client can do", async () => {
    const view = await openPage();
    for (const [theme, width] of [["tessellar-light", 1440], ["tessellar-dark", 390]]) {
      await view.restyle({ theme, width });
      const { page, errors } = view;
      await page.goto(at("?page=settings&settingsTab=general"));
      await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
      await chooseSection(page, "General", "Notifications");
      const section = page.getByRole("region", { name: "Local notifications" });
      await section.getByText("Permission status:").waitFor();
      await section.getByText(/Permission status: (Unsupported|Not determined|Denied|Granted)/).waitFor(long);
      const toggle = section.getByRole("checkbox", { name: "Enable local notifications on this device" });
      await toggle.uncheck();
      // An unsupported client says that it cannot deliver them instead, whatever the switch.
      await section.getByText("Local notifications are disabled for this client until you turn them back on here.")
        .or(section.getByText("This client cannot deliver local notifications in the current environment."))
        .first().waitFor();
      expect(await page.evaluate(() => localStorage.getItem("tessellar.preferences.local-notifications-enabled")), "the switch was not stored").toBe("disabled");
      await toggle.check();
      await shot(page, `notifications-${theme.replace("tessellar-", "")}-${width}`);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("a test driver stands in for the notification host, and the sent test notification is listed", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    await page.addInitScript(() => {
      window.__delivered = [];
      window.__tessellarNotificationTestDriver = { permission: "granted", notify: (n) => void window.__delivered.push(n.title) };
    });
    await page.goto(at("?page=settings&settingsTab=general"));
    await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
    await page.getByRole("tab", { name: "Notifications" }).click();
    const section = page.getByRole("region", { name: "Local notifications" });
    await section.getByText("Permission status: Granted").waitFor(long);
    await section.getByRole("button", { name: "Send test notification" }).click();
    await section.getByText("Sent a test notification.").waitFor();
    const listed = await page.evaluate(() => ({ delivered: window.__delivered, sent: (window.__tessellarTestNotifications ?? []).map((n) => [n.title, n.tag, Boolean(n.issuedAt)]) }));
    expect(listed, "the notifications delivered and listed").toEqual({ delivered: ["Tessellar — Test notification"], sent: [["Tessellar — Test notification", "system-test", true]] });
    await shot(page, "notifications-test-driver-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

await run(harness);
