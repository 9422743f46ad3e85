// A fresh install's first window: its empty pages say what to do next and link there, up to a task with a repository.
import { test, openTessellarPage, check, settled, shot, sql, at, tessellarProject } from "../harness.mjs";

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
  check(new URL(page.url()).searchParams.get("page") === "tasks", `the link went to ${page.url()}`);
  await shot(page, "first-run-board");

  await page.getByRole("button", { name: "Create task", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  await page.getByText("This project has no repository yet.").waitFor();
  await shot(page, "first-run-new-task");
  await page.getByRole("button", { name: "Open Settings → Projects" }).click();
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
  await page.getByText("No repositories yet.", { exact: false }).waitFor();
  const form = page.getByRole("form", { name: "Add repository" });
  await form.getByRole("button", { name: "New local repository" }).click();
  await form.getByLabel("Repository name").fill("app");
  await form.getByRole("button", { name: "Add repository" }).click();
  await page.getByRole("article", { name: "Repository app" }).waitFor();

  // Back on the board, the new task offers the repository instead of the link, and is saved with it.
  await page.getByRole("button", { name: "Tasks", exact: true }).click();
  await page.getByRole("button", { name: "Create task", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  const choice = page.getByRole("group", { name: "Task repositories" }).getByRole("checkbox", { name: "app" });
  await choice.waitFor();
  check(await choice.isChecked(), "the project's only repository is not the new task's");
  check((await page.getByText("This project has no repository yet.").count()) === 0, "the link to add a repository stayed");
  await page.getByLabel("Title").fill("First task");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("heading", { name: "First task" }).first().waitFor();
  const saved = sql(`SELECT t.title, r.name FROM tasks t JOIN repositories r ON r.id = t.repository_id WHERE t.project_id = '${tessellarProject()}'`).trim();
  check(saved === "First task|app", `the saved task: ${saved}`);
  await settled(page);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});
