// A fresh install's first window: its empty pages say what to do next and link there, up to a task with a repository.
import { test, openTessellarPage, expect, settled, shot, sql, at, tessellarProject, wrapBridge } from "../harness.mjs";

// A new local repository through the Repositories tab shown.
async function addRepository(page, name) {
  const form = page.getByRole("form", { name: "Add repository" });
  await form.getByRole("button", { name: "New local repository" }).click();
  await form.getByLabel("Repository name").fill(name);
  await form.getByRole("button", { name: "Add repository" }).click();
  await page.getByRole("article", { name: `Repository ${name}` }).waitFor();
}

await test("on a fresh root the empty Sessions page leads to the board, a first task and the project's first repository", async () => {
  const { page, errors, close } = await openTessellarPage();
  await page.goto(at("?page=sessions"));
  const panel = page.locator(".session-detail");
  await panel.getByRole("heading", { name: "Create or select a session" }).waitFor();
  await page.getByText("No active sessions.").waitFor();
  await settled(page);
  await shot(page, "first-run-sessions");

  await panel.getByRole("button", { name: "Go to Tasks" }).click();
  await page.getByRole("heading", { name: "No tasks yet" }).waitFor();
  await expect(page, "the link went elsewhere").toHaveURL((url) => url.searchParams.get("page") === "tasks");
  await shot(page, "first-run-board");

  await page.getByRole("button", { name: "Create task", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  await page.getByText("This project has no repository yet.").waitFor();
  await shot(page, "first-run-new-task");
  await page.getByRole("button", { name: "Open Settings → Projects" }).click();
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
  await page.getByText("No repositories yet.", { exact: false }).waitFor();
  await addRepository(page, "app");

  // Back on the board, the new task offers the repository instead of the link, and is saved with it.
  await page.getByRole("button", { name: "Tasks", exact: true }).click();
  await page.getByRole("button", { name: "Create task", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  const choice = page.getByRole("group", { name: "Task repositories" }).getByRole("checkbox", { name: "app" });
  await choice.waitFor();
  await expect(choice, "the project's only repository is not the new task's").toBeChecked();
  await expect(page.getByText("This project has no repository yet."), "the link to add a repository stayed").toHaveCount(0);
  await page.getByLabel("Title").fill("First task");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("heading", { name: "First task" }).first().waitFor();
  const saved = sql(`SELECT t.title, r.name FROM tasks t JOIN repositories r ON r.id = t.repository_id WHERE t.project_id = '${tessellarProject()}'`).trim();
  expect(saved, "the saved task").toBe("First task|app");
  await settled(page);
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("after the provider each set-up page names the next step and links to it, and a banner leaves Create session in view (1440x920)", async () => {
  const { page, errors, close } = await openTessellarPage({ width: 1440, height: 920 });
  // A dispatcher reported blocked, as on a first start, until the page's flag says otherwise; and a Pi without
  // models while another flag is set.
  await wrapBridge(page, () => async (command, args, invoke) => {
    const answer = await invoke(command, args);
    const flag = (name) => sessionStorage.getItem(name) === "1";
    if (command === "get_app_info" && !flag("unblocked")) return { ...answer, dispatchBlocked: true, dispatchBlockedReason: "No lane worker can start yet." };
    if (command === "get_pi_setup_state" && flag("noModels")) {
      return { ...answer, status: "needs_setup", availableModels: [], availableProviders: (answer.availableProviders ?? []).map((p) => ({ ...p, connected: false, modelCount: 0 })) };
    }
    return answer;
  });
  await page.goto(at("?page=sessions"));
  const banner = page.locator(".health-banner", { hasText: "Dispatching disabled." });
  await banner.waitFor({ timeout: 60000 });
  const create = page.getByRole("button", { name: "Create session", exact: true });
  await create.waitFor();
  await settled(page);
  await shot(page, "first-run-banner-sessions-1440x920");
  const box = await create.boundingBox();
  expect(box.y + box.height, "where Create session ends in a 920 px window").toBeLessThanOrEqual(920);

  // The banner leads to where providers connect.
  await banner.getByRole("button", { name: "Open Settings → Harness" }).click();
  await page.getByRole("tab", { name: "Setup", selected: true }).waitFor();
  const next = page.getByRole("status", { name: "Next step" });
  await next.getByText("Next: a repository.").waitFor();
  await settled(page);
  await shot(page, "first-run-harness-setup-next");
  await next.getByRole("button", { name: "Open Settings → Projects" }).click();
  await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
  await addRepository(page, "app");

  // With the repository, the agent with its access and a lane to own; then a task.
  await next.getByText("Next: an agent.").waitFor();
  await settled(page);
  await shot(page, "first-run-repositories-next");
  await next.getByRole("button", { name: "Open Settings → Agents" }).click();
  // The list holds the built-in supervisor, which the page selects once it is read; the heading of an empty
  // selection shows only until then.
  await page.getByRole("heading", { level: 1, name: "Supervisor" }).waitFor();
  await settled(page);
  // The Agents page is that step itself: it points past it only once an agent exists.
  await expect(next, "the Agents page points to itself").toHaveCount(0);
  const builder = await page.evaluate(() => window.__TESSELLAR__.invoke("create_agent", { input: { name: "Builder", provider: "fake", model: "fake-1", directPermissions: ["tasks.read", "tasks.comment", "tasks.transition"] } }));
  await page.reload();
  // A new agent works nothing until it owns a lane: that is the next step, in the workflows.
  await next.getByText("Next: a lane for the agent.").waitFor();
  await settled(page);
  await shot(page, "first-run-agents-next-lane");
  await next.getByRole("button", { name: "Open Settings → Workflows" }).click();
  await page.getByRole("navigation", { name: "Workflows" }).waitFor();
  await expect(next, "the Workflows page points to itself").toHaveCount(0);
  await page.evaluate((slug) => window.__TESSELLAR__.invoke("create_workflow", {
    input: { name: "Build flow", lanes: [{ id: "lane-first-build", key: "build", name: "Build", order: 1, assignedEntityType: "agent", assignedEntityId: slug, successTransitionType: "end", failureTransitionType: "end" }] },
  }), builder.slug);
  await page.reload();
  await next.getByText("Next: a task.").waitFor();
  await settled(page);
  await shot(page, "first-run-agents-next");
  await next.getByRole("button", { name: "Go to Tasks" }).click();
  await page.getByRole("heading", { name: "No tasks yet" }).waitFor();

  // Without models, Harness > Models points to Setup and takes the user there.
  await page.evaluate(() => {
    sessionStorage.setItem("noModels", "1");
    sessionStorage.setItem("unblocked", "1");
  });
  await page.goto(at("?page=settings&settingsTab=harness"));
  await page.getByRole("tab", { name: "Models" }).click();
  await page.getByText("Connect a provider or import a Pi setup in Setup before adding model-limit policies.").waitFor();
  await shot(page, "first-run-harness-models-empty");
  await page.getByRole("button", { name: "Open Setup" }).click();
  await page.getByRole("tab", { name: "Setup", selected: true }).waitFor();
  await page.getByText("Harness auth and models").waitFor();
  await expect(next, "a Pi without models points past the provider").toHaveCount(0);
  expect(errors, "console errors").toEqual([]);
  await close();
});
