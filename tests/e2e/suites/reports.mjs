// Failures the user meets are written to the program's log under their own targets, a read that fails while its
// data stays on screen says so, and a page's refresh is announced to assistive technology.
import { test, openTessellarPage, expect, shot, invoke, at, wrapBridge, command, taskInput, developmentWorkflow, holdDispatch } from "../harness.mjs";

const long = { timeout: 180000 };
const logged = (page, text) =>
  invoke(page, "query_log_viewer_entries", { sourceId: "runtime", minimumLevel: null, textFilter: text, offset: null, limit: null }).then((answer) => answer.entries.map((e) => e.category));

await test("a failed save or publish of a new task or schedule is shown and reported under its own target", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280 });
  await wrapBridge(page, () => async (command, args, invoke) => {
    if (command === "create_task" || command === "create_task_schedule") throw `The store refused ${command} (${args.input.title ?? args.input.task?.title})`;
    return invoke(command, args);
  });
  await page.goto(at("?page=tasks"));
  await page.getByRole("button", { name: "+ New task" }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  const cases = [
    ["Save changes", "plain-save", "client.ui.task.create.save.failed"],
    ["Publish", "plain-publish", "client.ui.task.create.publish.failed"],
    ["Save schedule", "schedule-save", "client.ui.task_schedule.create.save.failed"],
    ["Create schedule", "schedule-publish", "client.ui.task_schedule.create.publish.failed"],
  ];
  for (const [button, title, target] of cases) {
    if (button === "Save schedule") await page.getByLabel("Create as a scheduled task definition instead of a one-off task").check();
    await page.getByLabel("Title").first().fill(title);
    await page.getByRole("button", { name: button, exact: true }).click();
    await page.getByRole("alert").filter({ hasText: `(${title})` }).waitFor();
    await expect.poll(() => logged(page, `(${title})`), `${button} was not reported`).toEqual([target]);
  }
  await shot(page, "reports-schedule-create-failed-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a board whose refresh fails keeps its cards and says so, and a refresh is announced without being drawn", async () => {
  const flow = await developmentWorkflow();
  await command("create_task", { projectId: await holdDispatch(), input: taskInput({ title: "Card that stays", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280 });
  // The page's flag holds the next task list until it is let go, then fails it or answers it.
  await wrapBridge(page, () => {
    window.__tasksRead = { hold: false, fail: false, release: null };
    return async (command, args, invoke) => {
      const read = window.__tasksRead;
      if (command !== "list_tasks") return invoke(command, args);
      if (read.hold) await new Promise((done) => (read.release = done));
      if (read.fail) throw "The task store is temporarily unavailable.";
      return invoke(command, args);
    };
  });
  await page.goto(at("?page=tasks"));
  const card = page.getByText("Card that stays").first();
  await card.waitFor();
  const status = page.locator(".tasks-page > p.sr-only[role=status]");
  await expect(status, "the idle page announces something").toHaveText("");

  await page.evaluate(() => (window.__tasksRead.hold = true));
  await command("create_task", { projectId: await holdDispatch(), input: taskInput({ title: "Second card", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  await expect(status, "the refresh was not announced").toHaveText("Refreshing task data…");
  expect(await status.evaluate((element) => element.getBoundingClientRect().width), "the announcement is drawn").toBeLessThanOrEqual(1);
  await page.evaluate(() => {
    window.__tasksRead.fail = true;
    window.__tasksRead.hold = false;
    window.__tasksRead.release();
  });
  const alert = page.getByRole("alert").filter({ hasText: "The task store is temporarily unavailable" });
  await alert.waitFor({ timeout: 60000 });
  await expect(alert, "the block does not say the cards are the last loaded").toContainText("temporarily unavailable. Showing the last loaded data while you retry.");
  await expect(card, "the cards went with the failed read").toBeVisible();
  await expect(status, "a refresh is announced beside its failure").toHaveText("");
  await shot(page, "reports-board-stale-light-1280");

  await expect(alert.getByRole("button", { name: "Retry tasks" }), "the failure's retry").toBeVisible();
  // Once the store answers the board mends by itself, without the retry.
  await page.evaluate(() => (window.__tasksRead.fail = false));
  await expect(alert, "the board did not mend").toHaveCount(0);
  await page.getByText("Second card").first().waitFor();
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the Chat page reports its session's stats read that finds the session gone, and does not show it", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1280 });
  await wrapBridge(page, () => async (command, args, invoke) => {
    if (command === "get_session_stats") throw `Session ${args.sessionId} was not found.`;
    return invoke(command, args);
  });
  await page.goto(at("?page=chat"));
  await page.getByRole("heading", { level: 2, name: "Supervisor chat" }).waitFor(long);
  await expect.poll(() => logged(page, "was not found"), { message: "the stats read was not reported", ...long }).toContain("client.ui.sessions.stats.load");
  await expect(page.getByRole("alert"), "the chat shows the failure").toHaveCount(0);
  await shot(page, "reports-chat-stats-gone-dark-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});
