// The task detail's reading aids: mention links in comments, a long file drawn windowed with comments on any of
// its lines, and the compact header, section dock and narrow context bar.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { harness, shareOneRoot } from "../harness.mjs";

const lineCount = 20000;

function longFileRepository() {
  const dir = mkdtempSync(join(tmpdir(), "tessellar-taskview-repo-"));
  const git = (...args) => execFileSync("git", ["-c", "user.name=View Test", "-c", "user.email=view@example.test", ...args], { cwd: dir });
  git("init", "-q", "-b", "main");
  writeFileSync(join(dir, "big.txt"), Array.from({ length: lineCount }, (_, i) => `line ${i + 1}: ${"lorem ipsum ".repeat(1 + (i % 9))}`).join("\n") + "\n");
  writeFileSync(join(dir, "README.md"), "# Notes\n\nRead me.\n");
  git("add", ".");
  git("commit", "-q", "-m", "Start");
  return dir;
}

export async function run({ test, openTessellarPage, check, until, settled, shot, sql, invoke, at, tessellarProject, taskInput, developmentWorkflow }) {
  let fixture = null;
  const viewTask = async (page) => {
    if (fixture) return fixture;
    const projectId = tessellarProject();
    const project = (await invoke(page, "list_projects")).find((p) => p.id === projectId);
    const flow = await developmentWorkflow(page);
    const repository = await invoke(page, "create_repository", { projectId, input: { name: "View Repo", repositoryPath: longFileRepository(), defaultBranch: "main", mode: "existing" } });
    const draft = (title, extra = {}) => taskInput({ title, status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id, ...extra });
    const other = await invoke(page, "create_task", { projectId, input: draft("Mentioned elsewhere") });
    const task = await invoke(page, "create_task", { projectId, input: draft("Read the long file", { repositoryId: repository.id, repositoryIds: [repository.id] }) });
    for (const relativePath of ["big.txt", "README.md"]) await invoke(page, "add_task_file_reference", { taskId: task.id, input: { repositoryId: repository.id, relativePath } });
    const message = `See @${other.number}, $README.md and @${project.slug}; @nobody stays text.`;
    await invoke(page, "comment_on_task", { taskId: task.id, input: { author: "User", message, interruptAgent: false } });
    fixture = { project, repository, task, other };
    return fixture;
  };
  const overflows = (page) => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);

  await test("mentions in a comment are links that open the task, the tracked file and the project", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const { task, other, project } = await viewTask(page);
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    const comment = page.getByRole("region", { name: "Task conversation" }).getByLabel("Comment by User");
    const taskLink = comment.getByRole("link", { name: `${other.number} Mentioned elsewhere` });
    await taskLink.waitFor();
    check((await comment.getByRole("link").count()) === 3, `links: ${await comment.getByRole("link").allTextContents()}`);
    check((await comment.textContent()).includes("@nobody stays text."), "an unknown mention was changed");
    const projectHref = await comment.getByRole("link", { name: project.name, exact: true }).getAttribute("href");
    check(projectHref.includes(`projectId=${project.id}`) && projectHref.includes("page=tasks"), `project link: ${projectHref}`);
    await comment.scrollIntoViewIfNeeded();
    await shot(page, "taskview-mention-links-light-1280");

    await comment.getByRole("link", { name: "README.md", exact: true }).click();
    // The link opens the Repo files panel on the file (the tab marked selected is the section in view).
    await page.getByRole("region", { name: "File preview of README.md" }).getByText("Read me.").waitFor();

    await taskLink.click();
    await page.getByRole("heading", { level: 1, name: "Mentioned elsewhere" }).waitFor();
    check(new URL(page.url()).searchParams.get("selectedTaskId") === other.id, `address after the task link: ${page.url()}`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("a 20,000-line file draws only the lines in view and takes a comment on its last and a middle line", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark" });
    await page.goto(at("?page=tasks"));
    const { task, repository } = await viewTask(page);
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "Repo files" }).click();
    await page.getByRole("button", { name: /big\.txt/ }).click();
    const viewer = page.getByRole("region", { name: "File preview of big.txt" });
    await viewer.getByRole("button", { name: "Comment on line 1", exact: true }).waitFor();
    const drawn = () => viewer.locator(".file-lines li").count();
    check((await drawn()) < 200, `the viewer drew ${await drawn()} lines`);

    await viewer.getByRole("button", { name: "Bottom" }).click();
    const last = viewer.getByRole("button", { name: `Comment on line ${lineCount}`, exact: true });
    await last.waitFor();
    check((await drawn()) < 200, `at the end the viewer drew ${await drawn()} lines`);
    await last.click();
    const popover = viewer.getByRole("dialog", { name: `Comment on line ${lineCount}` });
    await popover.getByRole("combobox", { name: "Comment" }).fill("The last line.");
    await popover.getByRole("button", { name: "Add comment" }).click();
    await popover.waitFor({ state: "detached" });
    await viewer.getByRole("button", { name: `Show comments on line ${lineCount}` }).waitFor();

    // The middle of the file, reached by dragging the scroll bar: the lines there are drawn and commentable.
    await viewer.locator(".file-viewer-body").evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    const middle = viewer.locator(".file-lines li").nth(5);
    await until(async () => Number(await middle.getAttribute("data-line")) > 5000, "the view did not move to the middle").catch(() => {});
    const n = Number(await middle.getAttribute("data-line"));
    check(n > 5000 && n < 15000, `the middle of the view shows line ${n}`);
    await middle.getByRole("button").click();
    await viewer.getByRole("dialog", { name: `Comment on line ${n}` }).getByRole("combobox", { name: "Comment" }).fill("A middle line.");
    await viewer.getByRole("dialog", { name: `Comment on line ${n}` }).getByRole("button", { name: "Add comment" }).click();
    await viewer.getByRole("button", { name: `Show comments on line ${n}` }).waitFor();
    const stored = sql(`SELECT line_start FROM task_comments WHERE task_id = '${task.id}' AND repository_id = '${repository.id}' ORDER BY line_start`).trim().split("\n").map(Number);
    check(stored.join(",") === `${n},${lineCount}`, `stored lines: ${stored}`);
    await viewer.scrollIntoViewIfNeeded();
    await shot(page, "taskview-long-file-dark-1280");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("the task detail floats a compact header and section dock, and the narrow layout has its context bar (light, dark, 900 px)", async () => {
    for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      const { page, errors, close } = await openTessellarPage({ theme, width });
      await page.goto(at("?page=tasks"));
      const { task } = await viewTask(page);
      await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
      await page.getByRole("heading", { level: 1, name: "Read the long file" }).waitFor();
      const summary = page.getByRole("region", { name: "Compact task header" });
      check((await summary.count()) === 0, "the compact header shows at the top");
      // Down past the header, then back up a little: the floating parts come back with the compact header.
      const content = page.locator(".content");
      await content.evaluate((el) => el.scrollTo({ top: 700 }));
      await settled(page);
      await content.evaluate((el) => el.scrollTo({ top: 640 }));
      await summary.waitFor();
      check((await summary.textContent()).includes(task.number), "the compact header misses the task number");
      await page.getByRole("tab", { name: "Comments" }).click();
      await page.getByRole("tab", { name: "Comments", selected: true }).waitFor();
      // A panel tab opens its panel below; the tab marked selected stays the section in view.
      await page.getByRole("tab", { name: "Attachments" }).click();
      await page.getByText("No attachments yet.").waitFor();
      if (width <= 900) {
        const bar = page.getByRole("region", { name: "Task context" });
        check((await bar.textContent()).includes("Read the long file"), `context bar: ${await bar.textContent()}`);
        check((await bar.getByRole("button", { name: "Back to tasks" }).count()) === 1, "the context bar has no way back");
      }
      check(!(await overflows(page)), `the detail overflows (${theme}, ${width})`);
      await shot(page, `taskview-floating-${theme.replace("tessellar-", "")}-${width}`);
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
