// What a newcomer reads: refusals in plain words where the button was pressed, counts and times in their own words,
// no text about another platform or the code, and one set of controls for each thing.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test, openPage, openTessellarPage, expect, settled, atRest, inWindow, shot, invoke, at, taskInput, tessellarProject, developmentWorkflow, seedBoard, harness } from "../harness.mjs";

const phone = { theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } };
const isoTime = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

await test("a models.json typo is placed by line and column beside its Save button, and the settings read in a user's words", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280, height: 900 });
  await page.goto(at("?page=settings&settingsTab=harness"));
  await page.getByRole("tab", { name: "Models" }).click();
  const editor = page.getByLabel("models.json");
  await expect(editor, "models.json never loaded").toHaveValue(/providers/, { timeout: 90000 });
  // The provider's key is shown masked, not as the host's placeholder, and saving the text as shown keeps the key.
  const masked = await editor.inputValue();
  expect(masked, "the masked key reads as the placeholder").not.toContain("__TESSELLAR_MASKED_SECRET__");
  expect(JSON.parse(masked).providers.fake.apiKey, "the key is not shown masked").toMatch(/^•{20,}$/);
  await page.getByRole("button", { name: "Save models.json" }).click();
  await page.getByText("Saved models.json.").waitFor();
  const modelsFile = join(harness.home, "runtime/pi/agent/models.json");
  expect(JSON.parse(readFileSync(modelsFile, "utf8")).providers.fake.apiKey, "saving the masked text lost the stored key").toBe("fake-key");
  await shot(page, "plain-models-json-masked-light-1280");
  await editor.fill('{\n  "providers": {x}\n}');
  const save = page.getByRole("button", { name: "Save models.json" });
  await save.click();
  const refusal = page.locator("#models-json-error");
  await refusal.waitFor();
  await expect(refusal, "the refusal").toHaveText(/^models\.json is not valid JSON: line 2, column 17:/);
  await expect(refusal, "the refusal shows the parser's tag").not.toContainText("json.exception");
  await expect(page.locator(".page > .notice-danger"), "the refusal is shown at the top of the page as well").toHaveCount(0);
  // The refusal and the button pressed are in view together.
  await expect(save, "the button pressed is out of view").toBeVisible();
  await expect(refusal, "the refusal is out of view").toBeInViewport();
  await shot(page, "plain-models-json-typo-light-1280");

  // The workflows' lane counts and the project's automation time in plain words.
  await invoke(page, "create_workflow", {
    input: { name: "Single", lanes: [{ id: "lane-single-only", key: "only", name: "Only", order: 1, assignedEntityType: "user", successTransitionType: "end", failureTransitionType: "end" }] },
  });
  await page.goto(at("?page=settings&settingsTab=workflows"));
  await page.getByText(/^1 lane$/).first().waitFor();
  await expect(page.getByText(/^1 lanes/), "a lane count reads 1 lanes").toHaveCount(0);
  await expect(page.getByText("The frontend keeps success"), "the workflow editor speaks of the frontend").toHaveCount(0);
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("tab", { name: "Automation" }).click();
  const updated = page.getByText(/^Last updated:/);
  await updated.waitFor();
  await expect(updated, "the automation's time").not.toHaveText(isoTime);

  await page.goto(at("?page=settings&settingsTab=skills"));
  await page.getByRole("button", { name: "New local skill" }).click();
  await page.getByText("Markdown body").waitFor();
  await expect(page.getByText(/phase-1|Phase 1/), "the new skill page speaks of a phase").toHaveCount(0);
  await shot(page, "plain-new-skill-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the phone's new task and task pages offer each control once, and a draft's facts agree with its Dispatch", async () => {
  const { page, errors, close } = await openTessellarPage(phone);
  await page.goto(at("?page=tasks"));
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  const flow = await developmentWorkflow(page);
  const task = await invoke(page, "create_task", { projectId: tessellarProject(), input: taskInput({ title: "A draft on the phone", status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });

  await page.getByRole("button", { name: "+ New task" }).click();
  await page.getByText("Task creation").waitFor();
  await settled(page);
  // The context bar's arrow is the one way back; the saves are in its Create task menu.
  for (const [name, once] of [["Publish", 0], ["Save changes", 0], ["Back to tasks", 1]]) {
    await expect(page.getByRole("button", { name, exact: true }), `the phone's new task page shows "${name}" beside its Create task menu`).toHaveCount(once);
  }
  await page.getByRole("button", { name: "Create task" }).click();
  await page.getByRole("menuitem", { name: "Publish" }).waitFor();
  await page.getByRole("menuitem", { name: "Save changes" }).waitFor();
  await shot(page, "plain-new-task-menu-dark-390");
  await page.keyboard.press("Escape");

  await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
  await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
  await page.getByText(/· Draft: Dispatch publishes it$/).waitFor();
  await expect(page.getByText(/Not dispatchable/), "the draft reads Not dispatchable beside its Dispatch").toHaveCount(0);
  await page.getByRole("combobox", { name: "Section", exact: true }).waitFor();
  await expect(page.getByRole("tablist", { name: "Task panels" }), "the phone repeats its Section select as a row of tabs").toHaveCount(0);
  await shot(page, "plain-draft-task-dark-390");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the desktop dock marks one section, and the pairing gate and notifications speak of this computer", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280, height: 860 });
  const flow = await developmentWorkflow();
  await page.goto(at("?page=tasks"));
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  const task = await invoke(page, "create_task", { projectId: tessellarProject(), input: taskInput({ title: "A task with a panel open", status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
  await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
  const tabs = page.getByRole("tablist", { name: "Task panels" });
  await tabs.getByRole("tab", { name: "Details" }).waitFor();
  await settled(page);
  const marked = () => tabs.locator(".tab").evaluateAll((all) =>
    all.filter((tab) => tab.classList.contains("active") || getComputedStyle(tab, "::after").content !== "none").map((tab) => tab.textContent),
  );
  expect(await marked(), "the tabs the dock marks").toHaveLength(1);
  await shot(page, "plain-dock-light-1280");
  // A short task cannot scroll its panels up to the dock: the section picked is the one marked all the same.
  for (const name of ["Timeline", "Lane history", "Attachments", "Comments", "Details"]) {
    // As a reader does, the next pick waits for the page to stop moving from the last.
    await atRest(tabs);
    await tabs.getByRole("tab", { name, exact: true }).click();
    await expect(tabs.getByRole("tab", { name, exact: true }), `${name} was not marked once picked`).toHaveAttribute("aria-selected", "true");
    await settled(page);
    expect(await marked(), `the tabs the dock marks after ${name}`).toEqual([name]);
  }
  await atRest(tabs);
  await tabs.getByRole("tab", { name: "Lane history", exact: true }).click();
  await shot(page, "plain-dock-lane-history-light-1280");

  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("tab", { name: "Notifications" }).click();
  await page.getByText("Permission status:").waitFor();
  await page.getByText("Delivery:").waitFor();
  await shot(page, "plain-notifications-light-1280");
  const body = await page.locator("body").innerText();
  expect(body, "the notification settings speak of macOS").not.toMatch(/macOS|App bundle/);
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the floating buttons leave the board's cards and badges readable (light 1280 px, dark 390 px)", async () => {
  await seedBoard(40);
  for (const options of [{ theme: "tessellar-light", width: 1280, height: 860 }, phone]) {
    const { page, errors, close } = await openTessellarPage(options);
    await page.goto(at("?page=tasks"));
    await page.locator(".task-card").first().waitFor();
    await settled(page);
    const tag = options.width === 1280 ? "light-1280" : "dark-390";
    await shot(page, `plain-board-buttons-${tag}`);
    // While the header's "+ New task" is in view no floating "+" stands over the cards.
    if (options.width === 1280) await expect(page.locator(".floating-new-task"), "the floating + is shown beside the header's New task").toHaveCount(0);
    // At the page's end nothing a button covers is left unreadable: each card badge clears both buttons.
    await page.locator("#content").evaluate((content) => content.scrollTo(0, content.scrollHeight));
    await settled(page);
    await shot(page, `plain-board-buttons-end-${tag}`);
    const covered = await page.evaluate(() => {
      const buttons = [...document.querySelectorAll(".floating-supervisor, .floating-new-task")].map((b) => b.getBoundingClientRect());
      const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      return [...document.querySelectorAll(".task-card .badge")].filter((badge) => buttons.some((b) => hit(badge.getBoundingClientRect(), b))).map((b) => b.textContent);
    });
    expect(covered, `the badges the floating buttons cover (${tag})`).toEqual([]);
    const overlap = await page.evaluate(() => {
      const [a, b] = [...document.querySelectorAll(".floating-supervisor, .floating-new-task")].map((x) => x.getBoundingClientRect());
      return Boolean(a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom);
    });
    expect(overlap, `the two floating buttons lie over each other (${tag})`).toBe(false);
    expect(errors, "console errors").toEqual([]);
    await close();
  }
});

await test("a failed model turn says what happened, keeps the provider's raw answer for Expand, and is sent again by Retry", async () => {
  const long = { timeout: 180000 };
  const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280, height: 900 });
  await page.goto(at("?page=sessions"));
  await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
  await page.getByRole("button", { name: "Create session" }).first().click();
  await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor(long);
  const composer = page.getByLabel("Message", { exact: true });
  // The fake model answers this text with a 500 once, then as usual.
  await composer.fill("flaky 500");
  await composer.press("Control+Enter");
  const entry = page.getByRole("listitem", { name: "Request failed" });
  await entry.waitFor(long);
  await expect(entry.locator(".transcript-preview"), "the failed turn").toContainText("The turn had already started");
  await expect(entry.locator(".transcript-preview"), "the failed turn").not.toContainText("Last error:");
  await entry.getByRole("button", { name: "Expand" }).click();
  await entry.getByText("Last error: 500:", { exact: false }).waitFor();
  await entry.getByRole("button", { name: "Collapse" }).click();
  const banner = page.locator(".composer [role=alert]").first();
  await shot(page, "plain-failed-turn-light-1280");
  await banner.getByRole("button", { name: "Retry" }).click();
  await page.getByText("Hello from fake model. You said:", { exact: false }).first().waitFor(long);
  await page.locator(".composer").getByRole("button", { name: "Retry" }).waitFor({ state: "detached", ...long });
  await shot(page, "plain-failed-turn-retried-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("on a phone the menu keeps its Close in reach and the floating chat button covers no settings control", async () => {
  const { page, errors, close } = await openTessellarPage(phone);
  const fabOver = (selector) => page.evaluate((what) => {
    const fab = document.querySelector(".floating-supervisor:not(.tucked)")?.getBoundingClientRect();
    if (!fab) return [];
    const hit = (a) => a.width > 0 && a.left < fab.right && fab.left < a.right && a.top < fab.bottom && fab.top < a.bottom;
    return [...document.querySelectorAll(what)].filter((el) => hit(el.getBoundingClientRect())).map((el) => el.textContent || el.getAttribute("aria-label"));
  }, selector);
  for (const section of ["general", "projects", "prompting"]) {
    await page.goto(at(`?page=settings&settingsTab=${section}`));
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await settled(page);
    await page.locator("#content").evaluate((content) => content.scrollTo(0, content.scrollHeight));
    await settled(page);
    await shot(page, `plain-phone-settings-${section}-end`);
    expect(await fabOver("#content button, #content input, #content select, #content textarea, #content .badge"), `the controls under the chat button (${section})`).toEqual([]);
  }
  await page.getByRole("button", { name: "Open navigation" }).tap();
  const sheet = page.getByRole("dialog", { name: "Tessellar menu" });
  await sheet.evaluate((element) => element.scrollTo(0, element.scrollHeight));
  await settled(page);
  await shot(page, "plain-phone-menu-scrolled");
  await expect.poll(() => inWindow(sheet.getByRole("button", { name: "Close", exact: true })), "the sheet's Close scrolled out of view").toBe(true);
  const closeButton = sheet.getByRole("button", { name: "Close", exact: true });
  const box = await closeButton.boundingBox();
  const sheetBox = await sheet.boundingBox();
  expect(box.y, "the sheet's Close is above the sheet's top").toBeGreaterThanOrEqual(sheetBox.y);
  await closeButton.tap();
  await expect(sheet).toHaveCount(0);
  expect(errors, "console errors").toEqual([]);
  await close();
});
