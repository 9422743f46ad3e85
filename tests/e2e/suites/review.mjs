// Review: mentions in comments, line comments in the file viewer, and comments on the task's pull-request diff.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness, shareOneRoot, tempFolder } from "../harness.mjs";

const git = (dir, ...args) =>
  execFileSync("git", ["-c", "user.name=Review Test", "-c", "user.email=review@example.test", ...args], { cwd: dir, encoding: "utf8" });

// A task section by the wide dock's tab, or at 900 px and below by its Section select.
const section = (page, width, tab, id) =>
  width > 900 ? page.getByRole("tab", { name: tab }).click() : page.getByRole("combobox", { name: "Section", exact: true }).selectOption(id);

const constants = (lines) => [...lines.map(([name, value]) => `export const ${name} = ${value};`), ""].join("\n");

// A repository whose main branch holds app.ts and README.md.
function sourceRepository() {
  const dir = tempFolder("tessellar-review-repo-");
  git(dir, "init", "-q", "-b", "main");
  writeFileSync(join(dir, "app.ts"), constants([["one", 1], ["two", 2], ["three", 3], ["four", 4], ["five", 5]]));
  writeFileSync(join(dir, "README.md"), ["# Review", "", "Keep <b>markup</b> as text.", "Line four.", ""].join("\n"));
  git(dir, "add", "app.ts", "README.md");
  git(dir, "commit", "-q", "-m", "Start");
  return dir;
}

// In the program's own checkout: a branch that changes line two (to markup, which must stay text) and adds a sixth.
function changeOnBranch(checkout) {
  git(checkout, "checkout", "-q", "-b", "feature/review");
  writeFileSync(join(checkout, "app.ts"), constants([["one", 1], ["two", '"<b>two</b>"'], ["three", 3], ["four", 4], ["five", 5], ["six", 6]]));
  git(checkout, "commit", "-q", "-am", "Change two, add six");
}

export async function run({ test, expect, openTessellarPage, settled, shot, sql, command, at, tessellarProject, taskInput, developmentWorkflow, wrapBridge }) {
  let fixture = null;
  // One task with the repository linked, made on first use through the program's door, before a page shows it.
  const reviewTask = async () => {
    if (fixture) return fixture;
    const dir = sourceRepository();
    const projectId = tessellarProject();
    // A draft is never dispatched, so no lane workspace takes the review's place.
    const flow = await developmentWorkflow();
    const repository = await command("create_repository", { projectId, input: { name: "Review Repo", repositoryPath: dir, defaultBranch: "main", mode: "existing" } });
    changeOnBranch(repository.repositoryPath);
    const task = await command("create_task", {
      projectId,
      input: taskInput({ title: "Review the constants", status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id, repositoryId: repository.id, repositoryIds: [repository.id] }),
    });
    fixture = { dir, repository, task };
    return fixture;
  };
  const noOverflow = async (page, what) => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, `${what} overflows the window horizontally`).toBe(false);
  };

  await test("a mention chosen from the suggestions is inserted in a task comment", async () => {
    const { task } = await reviewTask();
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    // The page's clock, so that the suggestions' wait for a pause in typing can be run out at once (it flows as
    // usual until held).
    await page.clock.install();
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: "Review the constants" }).waitFor();
    const input = page.getByRole("region", { name: "Task conversation" }).getByRole("combobox", { name: "Add comment" });
    await input.pressSequentially("Ask @tess");
    const list = page.getByRole("listbox", { name: "Mention suggestions" });
    await list.getByRole("option", { name: /Tessellar/ }).first().waitFor();
    await shot(page, "review-mention-suggestions-light-1280");
    await input.press("Enter");
    await expect(input, "after taking the project").toHaveValue("Ask @tessellar ");
    await input.pressSequentially("about $app");
    await list.getByRole("option", { name: /app\.ts/ }).waitFor();
    await input.press("Tab");
    await expect(input, "after taking the file").toHaveValue(/^Ask @tessellar about \$\S*app\.ts $/);
    await input.press("Control+Enter");
    await page.getByRole("region", { name: "Task conversation" }).getByLabel("Comment by User").waitFor();
    expect(sql(`SELECT message FROM task_comments WHERE task_id = '${task.id}'`), "the comment was not stored").toContain("Ask @tessellar about $");

    // Glued to a word "@" is part of an address and offers nothing. Typed with the clock held and the wait for a
    // pause then run out, a mention's list is drawn by the next frames (its lists were just read, and are kept half
    // a minute): so it is for the same keys with a space before "@", and not for the address.
    const typedThenPaused = async (text) => {
      await input.fill("");
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await input.pressSequentially(text);
      await page.clock.runFor(1000);
      await page.clock.resume();
      await settled(page);
      return list.count();
    };
    expect(await typedThenPaused("mail me@tess"), "an e-mail address opened suggestions").toBe(0);
    expect(await typedThenPaused("mail me @tess"), "a mention typed the same way opened no suggestions").toBe(1);
    await input.fill("");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a tracked file opens in the viewer and takes a comment on one line (light, dark, 900 px)", async () => {
    const { task, repository } = await reviewTask();
    const view = await openTessellarPage({ theme: "tessellar-light" });
    const { page, errors, close } = view;
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "Repo files" }).click();
    await page.getByLabel("Relative path").fill("README.md");
    await page.getByRole("button", { name: "Add file reference" }).click();
    const viewer = page.getByRole("region", { name: "File preview of README.md" });
    await viewer.getByText("Keep <b>markup</b> as text.").waitFor();
    await expect(viewer.locator("b"), "file content was rendered as markup").toHaveCount(0);
    expect(sql(`SELECT count(*) FROM task_file_references WHERE task_id = '${task.id}' AND relative_path = 'README.md'`).trim(), "the reference was not stored").toBe("1");
    await viewer.getByRole("button", { name: "Comment on line 3" }).click();
    const popover = viewer.getByRole("dialog", { name: "Comment on line 3" });
    await popover.getByRole("combobox", { name: "Comment" }).fill("Say why markup stays text.");
    await popover.getByRole("button", { name: "Add comment" }).click();
    await popover.waitFor({ state: "detached" });
    const stored = sql(`SELECT repository_id || '|' || relative_path || '|' || line_start || '|' || line_end FROM task_comments WHERE message = 'Say why markup stays text.'`).trim();
    expect(stored, "the stored anchor").toBe(`${repository.id}|README.md|3|3`);
    await viewer.getByRole("button", { name: "Show comments on line 3" }).click();
    const threads = viewer.getByRole("dialog", { name: "Comments on line 3" });
    await threads.getByText("Say why markup stays text.").waitFor();
    await expect(viewer.getByRole("button", { name: "Comment on line 4" }), "an uncommented line shows as commented").toHaveCount(1);
    await viewer.scrollIntoViewIfNeeded();
    await shot(page, "review-file-viewer-light-1280");
    await threads.getByRole("button", { name: "Close" }).click();
    for (const [theme, width] of [["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      await view.restyle({ theme, width });
      await view.page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
      await section(view.page, width, "Repo files", "files");
      await view.page.getByLabel("View file").selectOption({ label: "Review Repo · README.md" });
      const shown = view.page.getByRole("region", { name: "File preview of README.md" });
      await shown.getByRole("button", { name: "Show comments on line 3" }).click();
      await shown.getByText("Say why markup stays text.").waitFor();
      await shown.scrollIntoViewIfNeeded();
      await noOverflow(view.page, `the file viewer (${theme}, ${width})`);
      await shot(view.page, `review-file-viewer-${theme.replace("tessellar-", "")}-${width}`);
      expect(view.errors, "console errors").toEqual([]);
    }
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a draft asked for by the page's hook keeps its lines, replies answer replies and Delete sits in the ⋯ menu", async () => {
    const { task, repository } = await reviewTask();
    const known = sql(`SELECT id FROM task_file_references WHERE task_id = '${task.id}' AND relative_path = 'README.md'`).trim();
    const referenceId = known || (await command("add_task_file_reference", { taskId: task.id, input: { repositoryId: repository.id, relativePath: "README.md" } })).id;
    await command("set_default_task_file_reference", { referenceId });
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    const viewer = page.getByRole("region", { name: "Default repo file: README.md" });
    await viewer.getByText("Keep <b>markup</b> as text.").waitFor();
    const ask = (request) => page.evaluate((r) => window.__tessellarOpenFileCommentDraft(r), request);
    // A selection's columns go with its text; plain columns stay.
    const drafts = [
      [{ lineStart: 2, lineEnd: 3, columnStart: 1, columnEnd: 4, selectedText: "Keep" }, "Lines 2-3 need a word.", "2|3||"],
      [{ lineStart: 4, lineEnd: 4, columnStart: 2, columnEnd: 5 }, "Line four is short.", "4|4|2|5"],
    ];
    for (const [anchor, message, stored] of drafts) {
      await ask({ anchor: { repositoryId: repository.id, relativePath: "README.md", ...anchor } });
      const name = anchor.lineStart === anchor.lineEnd ? `Comment on line ${anchor.lineStart}` : `Comment on lines ${anchor.lineStart}-${anchor.lineEnd}`;
      const popover = viewer.getByRole("dialog", { name });
      await popover.getByRole("combobox", { name: "Comment" }).fill(message);
      if (anchor.selectedText) await shot(page, "review-draft-hook-light-1280");
      await popover.getByRole("button", { name: "Add comment" }).click();
      await popover.waitFor({ state: "detached" });
      const row = sql(`SELECT line_start || '|' || line_end || '|' || ifnull(column_start, '') || '|' || ifnull(column_end, '') FROM task_comments WHERE message = '${message}'`).trim();
      expect(row, `the stored place of "${message}"`).toBe(stored);
    }
    // A request for another viewer leaves this one alone.
    await ask({ anchor: { repositoryId: repository.id, relativePath: "README.md", lineStart: 1 }, viewerId: "repo-files" });
    await expect(viewer.getByRole("dialog"), "the default file's viewer took a draft meant for another").toHaveCount(0);

    const conversation = page.getByRole("region", { name: "Task conversation" });
    const root = conversation.getByLabel("Comment by User").filter({ hasText: "Lines 2-3 need a word." });
    await root.getByText("README.md · lines 2-3").waitFor();
    await root.getByText("Default file", { exact: true }).waitFor();
    await root.getByRole("button", { name: "Reply" }).click();
    await conversation.getByRole("combobox", { name: "Reply to User" }).fill("Which word?");
    await conversation.getByRole("button", { name: "Add reply" }).click();
    const reply = conversation.getByLabel("Reply by User").filter({ hasText: "Which word?" });
    await reply.waitFor();
    // Replying to the reply opens the thread's one composer, answering the reply's author.
    await reply.getByRole("button", { name: "Reply" }).click();
    const composer = conversation.locator(".reply-composer");
    await composer.getByLabel("Author").fill("Editor");
    await composer.getByRole("combobox", { name: "Reply to User" }).fill("The one after Keep.");
    await shot(page, "review-reply-to-reply-light-1280");
    await composer.getByRole("button", { name: "Add reply" }).click();
    await conversation.getByLabel("Reply by Editor").waitFor();
    await expect(conversation.locator(".reply-composer"), "the reply composer stayed open after its reply").toHaveCount(0);
    const parents = sql(`SELECT DISTINCT parent_comment_id FROM task_comments WHERE message IN ('Which word?', 'The one after Keep.')`).trim();
    const rootId = sql(`SELECT id FROM task_comments WHERE message = 'Lines 2-3 need a word.'`).trim();
    expect(parents, "the comment the replies hang under").toBe(rootId);

    const more = conversation.getByLabel("Reply by Editor").getByRole("button", { name: "More actions for Editor's comment" });
    await expect(more, "the menu button has no title").toHaveAttribute("title", "More actions");
    await more.click();
    const menu = page.getByRole("menu", { name: "More actions for Editor's comment" });
    await menu.getByRole("menuitem", { name: "Delete", exact: true }).waitFor();
    await shot(page, "review-comment-menu-light-1280");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await more.click();
    await menu.getByRole("menuitem", { name: "Delete", exact: true }).click();
    const impact = page.getByRole("dialog", { name: "Delete comment" });
    await impact.getByRole("button", { name: "Delete comment" }).click();
    await conversation.getByLabel("Reply by Editor").waitFor({ state: "detached" });
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the pull-request view shows the branch's diff as text and stores a comment on a diff line (light, dark, 900 px)", async () => {
    const { task, repository } = await reviewTask();
    const view = await openTessellarPage({ theme: "tessellar-light" });
    const { page, errors, close } = view;
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "PR" }).click();
    const diff = page.getByRole("region", { name: "Diff of app.ts" });
    await diff.getByText('export const two = "<b>two</b>";').waitFor();
    await expect(diff.locator("b"), "the diff was rendered as markup").toHaveCount(0);
    await diff.getByText("export const two = 2;").waitFor();
    for (const part of ["1 file", "1 changed repo", "1 committed"]) await expect(page.getByLabel("Summary"), "the summary").toContainText(part);
    await diff.getByRole("button", { name: "Add review comment on new line 2" }).click();
    await diff.getByRole("combobox", { name: "Comment on new line 2" }).fill("Why markup in a constant?");
    await diff.getByRole("button", { name: "Add review comment", exact: true }).click();
    await diff.locator(".diff-threads", { hasText: "Why markup in a constant?" }).waitFor();
    await diff.locator(".diff-threads", { hasText: "New line 2" }).waitFor();
    const anchor = JSON.parse(sql(`SELECT diff_anchor_json FROM task_comments WHERE message = 'Why markup in a constant?'`).trim());
    expect(anchor, "the stored diff anchor").toMatchObject({ kind: "task_pr", repositoryId: repository.id, side: "new", newLineStart: 2, oldLineStart: null, newPath: "app.ts" });
    await diff.scrollIntoViewIfNeeded();
    await shot(page, "review-pr-light-1280");
    expect(errors, "console errors").toEqual([]);
    for (const [theme, width] of [["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      await view.restyle({ theme, width });
      await view.page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
      await section(view.page, width, "PR", "pr");
      const shownDiff = view.page.getByRole("region", { name: "Diff of app.ts" });
      await shownDiff.locator(".diff-threads", { hasText: "Why markup in a constant?" }).waitFor();
      await shownDiff.scrollIntoViewIfNeeded();
      await noOverflow(view.page, `the pull-request view (${theme}, ${width})`);
      await shot(view.page, `review-pr-${theme.replace("tessellar-", "")}-${width}`);
      expect(view.errors, "console errors").toEqual([]);
    }
    await close();
  });

  await test("an untracked file too large to show says so in the pull-request view, with its lines counted", async () => {
    const { task, repository } = await reviewTask();
    const lines = Array.from({ length: 50000 }, (_, i) => `line ${i} of a file over a mebibyte`);
    writeFileSync(join(repository.repositoryPath, "big.txt"), `${lines.join("\n")}\n`);
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "PR" }).click();
    await page.getByLabel("Review file").fill("big.txt");
    const diff = page.getByRole("region", { name: "Diff of big.txt" });
    await diff.getByText("Its 50000 lines are not shown: the file is larger than 1 MiB.").waitFor();
    await expect(diff, "the file's line count").toContainText("+50000 / -0");
    await diff.scrollIntoViewIfNeeded();
    await shot(page, "review-pr-large-untracked-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a renamed file in the pull-request view names its old name and shows git's header of the rename", async () => {
    const { task, repository } = await reviewTask();
    git(repository.repositoryPath, "mv", "README.md", "GUIDE.md");
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "PR" }).click();
    await page.getByLabel("Review file").fill("GUIDE.md");
    const diff = page.getByRole("region", { name: "Diff of GUIDE.md" });
    await expect(diff, "the rename's row").toContainText("renamed from README.md");
    await expect(diff.getByLabel("Change header"), "git's header of the rename").toHaveText("similarity index 100%\nrename from README.md\nrename to GUIDE.md");
    await diff.getByText("Renamed without a change to its content.").waitFor();
    await expect(diff, "the rename claimed no patch").not.toContainText("No renderable patch");
    await diff.scrollIntoViewIfNeeded();
    await shot(page, "review-pr-rename-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
    git(repository.repositoryPath, "mv", "GUIDE.md", "README.md");
  });

  await test("git settings that name a program in the repository's own configuration are listed on its card", async () => {
    const { task, repository } = await reviewTask();
    git(repository.repositoryPath, "config", "filter.lane.clean", "touch planted; cat");
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "PR" }).click();
    const card = page.getByRole("article", { name: "Repository Review Repo" });
    const planted = card.getByRole("note", { name: "Git settings in this repository" });
    await expect(planted, "the planted setting").toContainText("filter.lane.clean = touch planted; cat in config");
    await page.getByRole("region", { name: "Diff of app.ts" }).waitFor();
    await planted.scrollIntoViewIfNeeded();
    await shot(page, "review-pr-planted-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
    git(repository.repositoryPath, "config", "--remove-section", "filter.lane");
  });

  await test("the PR tab pressed before its view has loaded brings the view to its place once it has", async () => {
    const { task } = await reviewTask();
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280, height: 700 });
    // The view answers late, as a large branch's does.
    await wrapBridge(page, () => async (command, args, invoke) => {
      if (command === "get_task_pull_request") await new Promise((done) => setTimeout(done, 1500));
      return invoke(command, args);
    });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await page.getByRole("tab", { name: "PR" }).click();
    await page.getByRole("region", { name: "Diff of app.ts" }).waitFor();
    // The panel comes to rest just under the floating dock, not where the short placeholder let the page go.
    const gap = () => page.evaluate(() => {
      const panel = document.querySelector('[aria-label="Task panel"]').getBoundingClientRect();
      const dock = document.querySelector('nav[aria-label="Task sections"]').getBoundingClientRect();
      return Math.round(panel.top - dock.bottom);
    });
    await expect.poll(gap, { message: "the PR view was not brought to its place" }).toBeLessThan(60);
    await expect.poll(gap, { message: "the PR view went under the dock" }).toBeGreaterThan(0);
    await shot(page, "review-pr-late-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
