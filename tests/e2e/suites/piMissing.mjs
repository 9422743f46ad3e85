// A program whose Pi cannot be found: what the newcomer is told when they create a session and open the harness setup.
import { test, openPage, expect, shot, at, shareOneRoot } from "../harness.mjs";

shareOneRoot({ TESSELLAR_PI_EXECUTABLE: "/nonexistent/pi" });

await test("without Pi, Create session is held back with the reason and the setup says Pi is missing", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280, height: 900 });
  await page.goto(at("?page=sessions"));
  await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
  const create = page.getByRole("button", { name: "Create session" }).first();
  await expect(create, "Create session without Pi").toBeDisabled({ timeout: 60000 });
  const reason = page.locator("#create-session-blocked");
  await expect(reason, "the reason beside Create session").toContainText("Sessions cannot start.");
  const said = await reason.innerText();
  expect(said, "the reason reads as a missing record").not.toMatch(/Not found\./);
  expect(said.replace("Sessions cannot start.", "").trim(), "the reason says nothing of its own").not.toBe("");
  await shot(page, "pi-missing-create-session-light-1280");

  await page.goto(at("?page=settings&settingsTab=harness"));
  await page.getByRole("tab", { name: "Setup" }).click();
  await page.getByText("Pi is not available, so no provider can be connected or used yet.", { exact: false }).waitFor({ timeout: 60000 });
  await expect(page.getByText("Connect a provider or import", { exact: false }), "the setup still says Connect a provider").toHaveCount(0);
  await shot(page, "pi-missing-harness-setup-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});
