// The log viewer in the browser: the logs page and the General settings' Logs tab over the program's real runtime
// log and session diagnostics, the entry detail, and a log bundle exported from the page.
import { existsSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { test, openPage, expect, settled, shot, invoke, at, home, shareOneRoot } from "../harness.mjs";

// The second test only looks for rows the program wrote at its start: one started program serves both.
shareOneRoot();

const sessionId = "5f0c2a9e-1b7d-4c3e-9a8f-0d6b2e4c7a11";

function writeDiagnostics() {
  const dir = join(home, "runtime/session-diagnostics");
  mkdirSync(dir, { recursive: true });
  const event = (level, code, message, details, second) =>
    JSON.stringify({ timestamp: `2026-01-02T10:00:0${second}+00:00`, level, code, sessionId, runId: "run-e2e", message, details });
  writeFileSync(
    join(dir, `${sessionId}.jsonl`),
    [
      event("info", "session.prompt_sent", "Prompt delivered to Pi", { mode: "prompt", bytes: 512 }, 1),
      event("warning", "session.retry", "Model call retried after a timeout", { attempt: 2, reason: "upstream timeout" }, 2),
      event("error", "session.command_failed", "The set_model command failed", { command: "set_model", error: "unknown model" }, 3),
    ].join("\n") + "\n",
  );
}

await test("the logs page filters, inspects and exports the program's logs", async () => {
  writeDiagnostics();
  const { page, errors, close } = await openPage({ width: 1280, height: 860 });
  await page.goto(at("?view=logs"));
  await page.getByRole("heading", { level: 1, name: "Logs" }).waitFor();
  await invoke(page, "report_client_error", { target: "ui.e2e", message: "Rendering the board failed\nat TaskBoard" });

  // The runtime log: the reported error under its client target, found by the text filter.
  await page.getByLabel("Text filter").fill("rendering the board");
  const row = page.locator(".log-row", { hasText: "Rendering the board failed at TaskBoard" });
  await row.waitFor();
  await row.click();
  await page.locator(".log-detail h3", { hasText: "client.ui.e2e" }).waitFor();
  expect(await page.locator(".log-detail pre").first().textContent(), "the message lost its lines").toBe("Rendering the board failed\nat TaskBoard");
  await page.getByRole("button", { name: "Open file" }).waitFor();
  await page.getByLabel("Text filter").fill("");

  // A bundle with the related sessions and the database.
  await page.getByLabel("Include related session files and database snapshot in the zip.").check();
  await page.getByRole("button", { name: "Export zip" }).click();
  const saved = page.locator(".notice-success", { hasText: "Saved log bundle with related sessions and database snapshot to " });
  await saved.waitFor();
  const path = (await saved.textContent()).replace("Saved log bundle with related sessions and database snapshot to ", "");
  expect(dirname(path), "the bundle's folder").toBe(join(home, "exports/log-bundles"));
  expect(basename(path), "the bundle's name").toMatch(/^tessellar-logs-/);
  expect(existsSync(path), `the bundle ${path} exists`).toBe(true);
  expect((statSync(path).mode & 0o777).toString(8), "the bundle's mode").toBe("600");

  // One session's diagnostics: levels and details as the viewer shows them.
  await page.getByLabel("Source").selectOption(`session-diagnostic:${sessionId}`);
  await page.locator(".log-row", { hasText: "The set_model command failed" }).waitFor();
  await expect(page.locator(".log-row"), "the session's three events are not all listed").toHaveCount(3);
  await page.getByLabel("Log level").selectOption("warn");
  await expect(page.locator(".log-row"), "warn still lists the info event").toHaveCount(2);
  await page.locator(".log-row", { hasText: "Model call retried after a timeout" }).click();
  await page.locator(".log-detail pre", { hasText: '"reason": "upstream timeout"' }).waitFor();
  await expect(page.getByRole("button", { name: "Clear logs" }), "a session source offers clearing").toBeHidden();
  await settled(page);
  await shot(page, "logs-page-session-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the General settings' Logs tab shows the viewer refreshed on demand", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1280, height: 900 });
  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
  await page.getByRole("tab", { name: "Logs" }).click();
  await page.getByText("Refresh manually to pick up new entries.", { exact: false }).waitFor();
  await page.locator(".log-row").first().waitFor();
  await page.getByRole("button", { name: "Refresh", exact: true }).waitFor();
  await page.getByRole("button", { name: "Export zip" }).click();
  await page.locator(".notice-success", { hasText: "Saved log bundle to " }).waitFor();
  await settled(page);
  await shot(page, "settings-general-logs-dark-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});
