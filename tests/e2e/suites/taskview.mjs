// The task detail's reading aids: mention links in comments, a long file drawn windowed with comments on any of
// its lines, and the compact header, section dock and narrow context bar.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { atRest, harness, shareOneRoot, tempFolder } from "../harness.mjs";

const lineCount = 20000;

function longFileRepository() {
  const dir = tempFolder("tessellar-taskview-repo-");
  const git = (...args) => execFileSync("git", ["-c", "user.name=View Test", "-c", "user.email=view@example.test", ...args], { cwd: dir });
  git("init", "-q", "-b", "main");
  writeFileSync(join(dir, "big.txt"), Array.from({ length: lineCount }, (_, i) => `line ${i + 1}: ${"lorem ipsum ".repeat(1 + (i % 9))}`).join("\n") + "\n");
  writeFileSync(join(dir, "README.md"), "# Notes\n\nRead me.\n");
  git("add", ".");
  git("commit", "-q", "-m", "Start");
  return dir;
}

export async function run({ test, openTessellarPage, expect, openPanel, settled, shot, sql, invoke, at, tessellarProject, taskInput, developmentWorkflow }) {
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
    await expect(comment.getByRole("link"), "the comment's links").toHaveCount(3);
    await expect(comment, "an unknown mention was changed").toContainText("@nobody stays text.");
    const projectLink = comment.getByRole("link", { name: project.name, exact: true });
    await expect(projectLink, "the project link").toHaveAttribute("href", new RegExp(`projectId=${project.id}`));
    await expect(projectLink, "the project link").toHaveAttribute("href", /page=tasks/);
    await comment.scrollIntoViewIfNeeded();
    await shot(page, "taskview-mention-links-light-1280");

    await comment.getByRole("link", { name: "README.md", exact: true }).click();
    // The link opens the Repo files panel on the file (the tab marked selected is the section in view).
    await page.getByRole("region", { name: "File preview of README.md" }).getByText("Read me.").waitFor();

    await taskLink.click();
    await page.getByRole("heading", { level: 1, name: "Mentioned elsewhere" }).waitFor();
    await expect(page, "the address after the task link").toHaveURL((url) => url.searchParams.get("selectedTaskId") === other.id);
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a 20,000-line file draws only the lines in view and takes a comment on its last and a middle line", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark" });
    await page.goto(at("?page=tasks"));
    const { task, repository } = await viewTask(page);
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("tab", { name: "Repo files" }).click();
    await page.getByLabel("View file").selectOption({ label: "View Repo · big.txt" });
    const viewer = page.getByRole("region", { name: "File preview of big.txt" });
    await viewer.getByRole("button", { name: "Comment on line 1", exact: true }).waitFor();
    const drawn = () => viewer.locator(".file-lines li").count();
    expect(await drawn(), "the lines the viewer drew").toBeLessThan(200);

    await viewer.getByRole("button", { name: "Bottom" }).click();
    const last = viewer.getByRole("button", { name: `Comment on line ${lineCount}`, exact: true });
    await last.waitFor();
    expect(await drawn(), "the lines the viewer drew at the end").toBeLessThan(200);
    await last.click();
    const popover = viewer.getByRole("dialog", { name: `Comment on line ${lineCount}` });
    await popover.getByRole("combobox", { name: "Comment" }).fill("The last line.");
    await popover.getByRole("button", { name: "Add comment" }).click();
    await popover.waitFor({ state: "detached" });
    await viewer.getByRole("button", { name: `Show comments on line ${lineCount}` }).waitFor();

    // The middle of the file, reached by dragging the scroll bar straight after "Bottom": the reader's own scroll
    // ends the viewer's stay at the end, and the lines there are drawn and commentable.
    await viewer.getByRole("button", { name: "Bottom" }).click();
    await viewer.locator(".file-viewer-body").evaluate((el) => {
      // The scroll bar itself is hidden in this browser: its press and release stand around the scroll.
      el.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      el.scrollTop = el.scrollHeight / 2;
      el.dispatchEvent(new PointerEvent("pointerup", { bubbles: true }));
    });
    const middle = viewer.locator(".file-lines li").nth(5);
    // The lines of the end stay drawn until the scroll is seen: wait for those of the middle, which lie below the
    // end's as well as above the start's.
    const line = async () => Number(await middle.getAttribute("data-line"));
    const inMiddle = async () => {
      const at = await line();
      return at > 5000 && at < 15000;
    };
    await expect.poll(inMiddle, "the viewer did not draw the middle of the file").toBe(true);
    const n = await line();
    // By its line: the drawn window may still shift after the scroll, and the sixth drawn row with it.
    await viewer.getByRole("button", { name: `Comment on line ${n}`, exact: true }).click();
    await viewer.getByRole("dialog", { name: `Comment on line ${n}` }).getByRole("combobox", { name: "Comment" }).fill("A middle line.");
    await viewer.getByRole("dialog", { name: `Comment on line ${n}` }).getByRole("button", { name: "Add comment" }).click();
    await viewer.getByRole("button", { name: `Show comments on line ${n}` }).waitFor();
    const stored = sql(`SELECT line_start FROM task_comments WHERE task_id = '${task.id}' AND repository_id = '${repository.id}' ORDER BY line_start`).trim().split("\n").map(Number);
    expect(stored, "the stored lines").toEqual([n, lineCount]);
    await viewer.scrollIntoViewIfNeeded();
    await shot(page, "taskview-long-file-dark-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the task detail floats a compact header and section dock, and the narrow layout has its context bar (light, dark, 900 px)", async () => {
    const view = await openTessellarPage();
    for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      await view.restyle({ theme, width });
      const { page, errors } = view;
      await page.goto(at("?page=tasks"));
      const { task } = await viewTask(page);
      await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
      await page.getByRole("heading", { level: 1, name: "Read the long file" }).waitFor();
      const summary = page.getByRole("region", { name: "Compact task header" });
      await expect(summary, "the compact header shows at the top").toHaveCount(0);
      // Down past the header, then back up a little: the floating parts come back with the compact header.
      const content = page.locator(".content");
      await content.evaluate((el) => el.scrollTo({ top: 700 }));
      await settled(page);
      await content.evaluate((el) => el.scrollTo({ top: 640 }));
      // The floating parts touch, so that nothing scrolls through between them: on a wide screen the compact header
      // over the dock, in the narrow layout the dock under the context bar, which names the task there alone.
      const dock = page.getByRole("navigation", { name: "Task sections" });
      const gap = (above) => page.evaluate(([a, b]) => document.querySelector(b).getBoundingClientRect().top - document.querySelector(a).getBoundingClientRect().bottom, [above, ".section-dock"]);
      if (width > 900) {
        await summary.waitFor();
        await expect(summary, "the compact header misses the task number").toContainText(task.number);
        await atRest(dock);
        expect(await gap(".compact-header"), "the gap between the compact header and the dock").toBeCloseTo(0, 0);
      } else {
        await page.locator(".detail-chrome.stuck").waitFor();
        await atRest(dock);
        expect(await gap(".task-context-bar"), "the gap between the context bar and the dock").toBeCloseTo(0, 0);
        await expect(summary, "the narrow layout repeats the title in a compact header").toHaveCount(0);
      }
      if (width <= 900) {
        // The narrow dock is its Section select alone, which follows the section in view.
        const section = page.getByRole("combobox", { name: "Section", exact: true });
        await section.selectOption("comments");
        await expect(section, "the Section select left Comments").toHaveValue("comments");
        await expect(page.getByRole("tablist", { name: "Task panels" }), "the narrow dock repeats its select as tabs").toHaveCount(0);
        await section.selectOption("attachments");
      } else {
        await openPanel(page, "Comments", page.getByRole("tab", { name: "Comments", selected: true }));
        // A panel tab opens its panel below; the tab marked selected stays the section in view.
        await page.getByRole("tab", { name: "Attachments" }).click();
      }
      await page.getByText("No attachments yet.").waitFor();
      if (width <= 900) {
        const bar = page.getByRole("region", { name: "Task context" });
        await expect(bar, "the context bar").toContainText("Read the long file");
        await expect(bar.getByRole("button", { name: "Back to tasks" }), "the context bar has no way back").toHaveCount(1);
      }
      expect(await overflows(page), `the detail overflows (${theme}, ${width})`).toBe(false);
      await shot(page, `taskview-floating-${theme.replace("tessellar-", "")}-${width}`);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("the overview keeps the default file and the lane's open todos; Repo files lists the repositories, sets the default and removes a file; media attachments preview (1440, 390)", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1440 });
    await page.goto(at("?page=tasks"));
    const { repository } = await viewTask(page);
    const projectId = tessellarProject();
    const flow = await developmentWorkflow(page);
    const lane = flow.lanes[0].id;
    const task = await invoke(page, "create_task", {
      projectId,
      input: taskInput({ title: "Keep the context", status: "draft", workflowId: flow.id, currentLaneId: lane, repositoryId: repository.id, repositoryIds: [repository.id] }),
    });
    for (const relativePath of ["README.md", "gone.md"]) await invoke(page, "add_task_file_reference", { taskId: task.id, input: { repositoryId: repository.id, relativePath } });
    const todo = await invoke(page, "add_task_todo", { taskId: task.id, input: { description: "Check the context panel", laneId: lane } });
    await invoke(page, "add_task_todo", { taskId: task.id, input: { description: "Another lane's item", laneId: flow.lanes[1].id } });
    const files = [["clip.webm", "video/webm"], ["song.mp3", "audio/mpeg"], ["bundle.zip", "application/octet-stream"]];
    for (const [fileName, mediaType] of files) {
      await invoke(page, "add_task_attachment", { taskId: task.id, input: { fileName, mediaType, base64Data: Buffer.from(`bytes of ${fileName}`).toString("base64"), caption: null } });
    }
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    const overview = page.getByRole("region", { name: "Current context" });
    const todos = overview.getByRole("region", { name: "Current lane todos" });
    await todos.getByText("Check the context panel").waitFor();
    await expect(todos, "the current lane's todos").toContainText("1 open");
    await expect(todos, "the current lane's todos").not.toContainText("Another lane");
    // Without a default the first file stands in, read into the same viewer as the Repo files panel's.
    const defaultFile = overview.getByRole("region", { name: "Default repo file", exact: true });
    await defaultFile.getByRole("region", { name: "Default repo file: README.md" }).getByText("Read me.").waitFor();
    await expect(defaultFile.locator(".badge", { hasText: "Default" }), "the stand-in file is marked as the default").toHaveCount(0);
    await todos.scrollIntoViewIfNeeded();
    await shot(page, "taskview-current-context-light-1440");

    const linked = page.getByRole("region", { name: "Linked repositories" });
    await openPanel(page, "Repo files", linked);
    await linked.getByText("View Repo").waitFor();
    for (const fact of [`Repository slug: ${repository.slug}`, "Task worktree: Not materialized yet", "Source path:"]) await expect(linked, "the linked repositories").toContainText(fact);
    await page.getByLabel("View file").selectOption({ label: "View Repo · gone.md" });
    const card = page.getByRole("region", { name: "Tracked file gone.md" });
    await card.getByText("File not available").waitFor();
    await expect(card, "a missing file is not marked missing").toContainText("Missing");
    await card.getByRole("button", { name: "Set as default" }).click();
    await page.getByRole("option", { name: "View Repo · gone.md (default)" }).waitFor({ state: "attached" });
    const stored = () => sql(`SELECT relative_path || ':' || is_default FROM task_file_references WHERE task_id = '${task.id}' ORDER BY relative_path`).trim().split("\n").join(",");
    expect(stored(), "the stored defaults").toBe("README.md:0,gone.md:1");
    await defaultFile.getByText("File is currently missing: gone.md is not in", { exact: false }).waitFor();
    await card.scrollIntoViewIfNeeded();
    await shot(page, "taskview-repo-files-light-1440");
    await card.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("region", { name: "Tracked file README.md" }).waitFor();
    expect(stored(), "the stored files after removing one").toBe("README.md:0");
    await defaultFile.getByRole("region", { name: "Default repo file: README.md" }).waitFor();

    const browse = page.getByRole("button", { name: "Browse" });
    await openPanel(page, /Attachments/, browse);
    const viewer = page.getByRole("region", { name: "Attachment viewer" });
    const pick = async (name) => {
      await browse.click();
      await page.getByRole("option", { name }).click();
    };
    await pick(/clip\.webm/);
    const video = viewer.getByLabel("Video clip.webm");
    await video.waitFor();
    await expect(video, "the video has no object address").toHaveAttribute("src", /^blob:/);
    await expect(video, "the video has no controls").toHaveAttribute("controls");
    await pick(/song\.mp3/);
    await viewer.getByText("Audio attachment").waitFor();
    await pick(/bundle\.zip/);
    await viewer.getByText("Archives are stored and downloadable as-is.", { exact: false }).waitFor();
    await viewer.scrollIntoViewIfNeeded();
    await shot(page, "taskview-attachment-kinds-light-1440");

    // A finished todo leaves the overview once the task's change reaches the page.
    await invoke(page, "mark_task_todo_finished", { todoId: todo.id });
    await todos.waitFor({ state: "detached" });
    expect(await overflows(page), "the detail overflows at 1440").toBe(false);
    expect(errors, "console errors").toEqual([]);
    await close();

    const narrow = await openTessellarPage({ theme: "tessellar-dark", width: 390 });
    await narrow.page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await narrow.page.getByRole("region", { name: "Default repo file: README.md" }).getByText("Read me.").waitFor();
    await narrow.page.getByRole("region", { name: "Default repo file", exact: true }).scrollIntoViewIfNeeded();
    expect(await overflows(narrow.page), "the overview overflows at 390").toBe(false);
    await shot(narrow.page, "taskview-current-context-dark-390");
    await narrow.page.getByRole("combobox", { name: "Section", exact: true }).selectOption("files");
    await narrow.page.getByRole("region", { name: "Linked repositories" }).scrollIntoViewIfNeeded();
    expect(await overflows(narrow.page), "the Repo files panel overflows at 390").toBe(false);
    await shot(narrow.page, "taskview-repo-files-dark-390");
    expect(narrow.errors, "console errors").toEqual([]);
    await narrow.close();
  });
  await test("the editor's tags are chips committed by Enter, a comma or a paste and worked by keyboard; the attachment browser searches, ranks and takes a row by the arrows", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280 });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const flow = await developmentWorkflow(page);
    const task = await invoke(page, "create_task", {
      projectId: tessellarProject(),
      input: taskInput({ title: "Tag and attach", status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id, tags: ["ui"] }),
    });
    const attach = (fileName, mediaType, bytes, caption = null) =>
      invoke(page, "add_task_attachment", { taskId: task.id, input: { fileName, mediaType, base64Data: Buffer.from(bytes).toString("base64"), caption } });
    await attach("checklist.md", "text/markdown", "# Release checklist\n\nShip the tag chips before the board.");
    await attach("board.png", "image/png", Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64"), "Board after the change");
    await attach("run.log", "text/plain", "started\nfinished without errors");
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: "Tag and attach" }).waitFor();

    await page.getByRole("group", { name: "Overview actions" }).getByRole("button", { name: "Edit Task" }).click();
    const tags = page.getByLabel("Tags", { exact: true });
    const chip = (tag) => page.getByRole("button", { name: `Remove tag ${tag}` });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);
    await tags.fill("Perf");
    await tags.press("Enter");
    await chip("perf").waitFor();
    await tags.fill("docs");
    await tags.press(",");
    await chip("docs").waitFor();
    await expect(tags, "the input keeps a committed tag").toHaveValue("");
    // A paste with commas and line breaks is a tag per piece; a blank inside a piece is no separator.
    await tags.evaluate((input) => {
      const data = new DataTransfer();
      data.setData("text/plain", "A-1, b_2\nc");
      input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await chip("c").waitFor();
    await tags.fill("front end");
    await tags.press("Enter");
    const refused = page.getByRole("alert").filter({ hasText: "Tags must use lower-case letters, numbers, - or _" });
    await refused.waitFor();
    await expect(tags, "a refused tag lost its text").toHaveValue("front end");
    await page.evaluate(() => document.querySelector(".tag-field")?.scrollIntoView({ block: "center" }));
    await shot(page, "taskview-tag-chips-light-1280");
    await tags.press("Escape");
    await refused.waitFor({ state: "detached" });
    // The keyboard walks from the input into the chips and back; Backspace on a chip removes it.
    await tags.fill("");
    await tags.press("Backspace");
    expect(await focused(), "the focus after Backspace in the empty input").toBe("Tag ui");
    await page.keyboard.press("ArrowLeft");
    expect(await focused(), "the focus after ArrowLeft").toBe("Tag perf");
    await page.keyboard.press("Backspace");
    await chip("perf").waitFor({ state: "detached" });
    // The focus moves to the chip before it once the removal has been drawn.
    await expect.poll(focused, "the focus after removing a chip").toBe("Tag docs");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await focused(), "the focus past the last chip").toBe("INPUT");
    await chip("c").click();
    await page.getByRole("group", { name: "Edit actions" }).getByRole("button", { name: "Save changes" }).click();
    await expect.poll(async () => (await invoke(page, "get_task", { taskId: task.id })).tags, "the tags were not saved").toEqual(["a-1", "b_2", "docs", "ui"]);

    // Saving leaves the editor.
    await page.getByRole("group", { name: "Overview actions" }).getByRole("button", { name: "Edit Task" }).waitFor();
    const browse = page.getByRole("button", { name: "Browse" });
    await openPanel(page, /Attachments/, browse);
    const search = page.getByRole("combobox", { name: "Search attachments" });
    const summary = page.locator(".attachment-summary");
    // Closed, the field names the selected file: the newest.
    await expect(search, "the closed field").toHaveValue("run.log");
    await expect(summary, "the closed field's summary").toContainText("Selected: run.log");
    await browse.click();
    const options = page.getByRole("listbox", { name: "Attachments" }).getByRole("option");
    await expect(options, "the list does not show the three attachments").toHaveCount(3);
    for (const part of ["run.log", "text", "started finished without errors"]) await expect(options.nth(0), "the first row").toContainText(part);
    for (const part of ["board.png", "image", "Board after the change"]) await expect(options.nth(1), "the second row").toContainText(part);
    await shot(page, "taskview-attachment-browser-light-1280");
    await page.getByRole("button", { name: "Hide list" }).click();
    await options.first().waitFor({ state: "detached" });
    // A word of the preview text finds the checklist, which the arrows and Enter then take.
    await search.fill("chips");
    await expect(options, "the search does not narrow the list").toHaveCount(1);
    await expect(summary, "the summary").toContainText("1 of 3 attachments");
    await search.press("ArrowDown");
    await search.press("Enter");
    await options.first().waitFor({ state: "detached" });
    await expect(search, "the field after Enter").toHaveValue("checklist.md");
    await page.getByRole("region", { name: "Attachment viewer" }).getByRole("heading", { name: "Release checklist" }).waitFor();
    // The whole query ranks: a name starting with it comes before a caption that holds it.
    await search.fill("board");
    await expect(options, "board does not find two attachments").toHaveCount(2);
    await expect(options, "the ranked attachments").toContainText(["board.png", "checklist.md"]);
    await search.press("ArrowDown");
    await search.press("ArrowDown");
    await search.press("ArrowUp");
    await search.press("Enter");
    await page.getByRole("region", { name: "Attachment viewer" }).getByRole("img", { name: "board.png" }).waitFor();
    await search.fill("nothing like it");
    await page.getByText("No attachments match that search yet.").waitFor();
    await page.getByText("No attachments match that search.", { exact: true }).waitFor();
    await search.press("Escape");
    await page.getByText("No attachments match that search yet.").waitFor({ state: "detached" });
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
