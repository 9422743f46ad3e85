// Moving between the board and a task as the browser's history knows it: a task opened on the board is an entry of
// its own, so the browser's Back and the page's own back both return to the board and Forward opens the task again;
// going from one task to another keeps the first in place under a loading overlay until the next is read; a task that
// cannot be read falls back to a way back to the board.
import { test, openTessellarPage, expect, shot, invoke, command, at, taskInput, tessellarProject, developmentWorkflow, holdDispatch } from "../harness.mjs";

const onBoard = async (page) => {
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  await expect(page, "the board's address names a task").not.toHaveURL(/[?&]selectedTaskId=/);
};

test("Back returns from a task opened on the board, and one task gives way to the next under an overlay", async () => {
  const flow = await developmentWorkflow();
  const projectId = await holdDispatch();
  const make = (fields) => command("create_task", { projectId, input: taskInput({ workflowId: flow.id, currentLaneId: flow.lanes[0].id, ...fields }) });
  const parent = await make({ title: "Ship the importer", type: "epic" });
  const child = await make({ title: "Parse the legacy format", parentTaskId: parent.id });
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1440, height: 900 });
  await page.goto(at("?page=tasks"));

  await page.getByRole("button", { name: `Open task ${child.number}: ${child.title}` }).click();
  await page.getByRole("heading", { level: 1, name: child.title }).waitFor();
  await expect(page, "the address of the open task").toHaveURL((url) => url.searchParams.get("selectedTaskId") === child.id);
  expect(await page.evaluate(() => window.history.state?.tessellarTaskDetailFromOverview), "opening a task from the board pushed no entry").toBe(true);

  await page.goBack();
  await onBoard(page);
  await page.goForward();
  await page.getByRole("heading", { level: 1, name: child.title }).waitFor();
  await page.getByRole("button", { name: "← Back to tasks" }).click();
  await onBoard(page);
  // The page's own back stepped back in history: Forward has the task again.
  await page.goForward();
  await page.getByRole("heading", { level: 1, name: child.title }).waitFor();

  // The parent is read only when this test lets it: until then the child stays under the overlay.
  let release = null;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/invoke", async (route) => {
    const body = route.request().postDataJSON();
    if (body?.command === "get_task" && body.args?.taskId === parent.id) await held;
    await route.continue();
  });
  await page.getByRole("tab", { name: "Hierarchy" }).click();
  await page.getByRole("button", { name: `${parent.number} · ${parent.title}` }).click();
  const overlay = page.getByRole("status").filter({ hasText: "Loading exact task detail" });
  await overlay.waitFor();
  await overlay.getByText("Keeping the current detail shell stable while the selected task hydrates.").waitFor();
  await expect(page.getByRole("heading", { level: 1, name: child.title }), "the task shown before left while the next one loads").toBeVisible();
  await shot(page, "task-detail-loading-overlay-light-1440");
  release();
  await page.getByRole("heading", { level: 1, name: parent.title }).waitFor();
  await expect(overlay, "the overlay stays after the task was read").toHaveCount(0);
  await page.unroute("**/invoke");

  // A task that cannot be read.
  await page.goto(at("?page=tasks&selectedTaskId=task-that-is-gone"));
  await page.getByRole("heading", { name: "Choose a task" }).waitFor();
  await page.getByText("Return to the board to choose a task or create a new one.").waitFor();
  await shot(page, "task-detail-missing-light-1440");
  await page.getByRole("button", { name: "Back to tasks" }).click();
  await onBoard(page);
  expect(errors.filter((e) => !e.includes("task-that-is-gone") && !/Failed to load resource/.test(e)), "console errors").toEqual([]);
  await close();
});

test("the sidebar's Tasks returns from an open task to the board (1440 px, 390 px, light and dark)", async () => {
  const view = await openTessellarPage();
  for (const [theme, width, height, tag] of [["tessellar-light", 1440, 900, "light-1440"], ["tessellar-dark", 390, 844, "dark-390"], ["tessellar-dark", 1440, 900, "dark-1440"], ["tessellar-light", 390, 844, "light-390"]]) {
    await view.restyle({ theme, width, height });
    const { page, errors } = view;
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const flow = await developmentWorkflow(page);
    const task = await invoke(page, "create_task", { projectId: tessellarProject(), input: taskInput({ title: `Reached from the sidebar (${tag})`, status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    // Opened from its address as well as from the board: neither leaves the sidebar's Tasks without effect.
    for (const from of ["address", "board"]) {
      if (from === "address") await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
      else await page.getByRole("button", { name: `Open task ${task.number}: ${task.title}` }).first().click();
      await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
      if (width < 900) await page.getByRole("button", { name: "Open navigation" }).click();
      const nav = width < 900 ? page.getByRole("dialog", { name: "Tessellar menu" }) : page.getByRole("navigation", { name: "Primary" });
      await nav.getByRole("button", { name: /^Tasks/ }).click();
      await onBoard(page);
      await page.getByRole("button", { name: `Open task ${task.number}: ${task.title}` }).first().waitFor();
    }
    await shot(page, `board-after-sidebar-tasks-${tag}`);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});
