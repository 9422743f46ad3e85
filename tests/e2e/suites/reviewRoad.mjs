// The road after an agent's lane, in the browser with the real Pi and the scripted fake model: the review's file panel
// reads the files the agent left in its worktree, "Needs work" sends the task back with the reviewer's words, and
// "Open session" from a task in review shows the agent's session as it is before anyone types into it.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness, shareOneRoot, tempFolder } from "../harness.mjs";

// A fresh root checks the Pi setup on the first dispatch, which can take a minute or more on a busy machine.
const slow = 180000;
const phone = { theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } };

export async function run({ test, expect, openPage, openPanel, settled, shot, sql, invoke, at, script: fakeScript }) {
  let road = null;
  // A project on a fresh repository.
  const reviewRoad = async (page) => {
    if (road) return road;
    const repo = tempFolder("tessellar-review-road-");
    const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=Road", "-c", "user.email=road@example.test", ...args], { encoding: "utf8" });
    git("init", "-q", "-b", "main");
    writeFileSync(join(repo, "README.md"), "# Review road\n");
    git("add", ".");
    git("commit", "-q", "-m", "start");
    const project = await invoke(page, "create_project", { input: { name: "Review Road", taskPrefix: "RVR", description: null } });
    await invoke(page, "update_task_automation_settings", { projectSlug: project.slug, autoDispatchOnBlockerCompletion: false });
    const repository = await invoke(page, "create_repository", { projectId: project.id, input: { name: "app", repositoryPath: repo, defaultBranch: "main" } });
    road = { project, repository };
    return road;
  };
  // An agent of its own (so that each test's conversation starts fresh) whose Build lane, in a worktree of its own,
  // leads to the user's Review, whose failure sends the task back to Build; and a task in its Build lane.
  const agentTask = async (page, name, title, { hold = false } = {}) => {
    await reviewRoad(page);
    const agent = await invoke(page, "create_agent", { input: { name: `${name} Builder`, provider: "fake", model: "fake-1", directPermissions: ["tasks.read", "tasks.comment", "tasks.transition"] } });
    const key = name.toLowerCase();
    const flow = await invoke(page, "create_workflow", {
      input: {
        name: `${name} flow`,
        lanes: [
          { id: `lane-${key}-build`, key: "build", name: "Build", order: 1, assignedEntityType: "agent", assignedEntityId: agent.slug, useSeparateWorktree: true,
            requireUserApprovalOnSuccess: hold, successTransitionType: "lane", successTargetLaneId: `lane-${key}-review`, failureTransitionType: "end" },
          { id: `lane-${key}-review`, key: "review", name: "Review", order: 2, assignedEntityType: "user", successTransitionType: "end",
            failureTransitionType: "lane", failureTargetLaneId: `lane-${key}-build` },
        ],
      },
    });
    const task = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title, description: null, type: "task", tags: [], status: "ready", priority: "P2", currentLaneId: flow.lanes[0].id, workflowId: flow.id,
               assigneeType: "unassigned", assigneeId: null, repositoryId: road.repository.id, repositoryIds: [road.repository.id], parentTaskId: null, whipMaxAttempts: null, archived: null },
    });
    return { agent, flow, task, build: flow.lanes[0].id, review: flow.lanes[1].id };
  };
  const laneOf = (taskId) => sql(`SELECT current_lane_id FROM tasks WHERE id = '${taskId}'`).trim();
  const inLane = (taskId, laneId) => expect.poll(() => laneOf(taskId), { message: "the task did not reach its lane", timeout: slow }).toBe(laneId);

  await test("in Review the file panel reads the agent's files from its worktree, and Needs work sends the task back with the reviewer's words", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440 });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const { task, build, review } = await agentTask(page, "Paver", "Pave the review road [review-road-files]");
    await fakeScript("review-road-files", [
      { tool: "bash", arguments: { command: "printf 'paved by the agent\\n' > PAVED.md && printf 'more\\n' >> README.md && printf '\\377\\376' > logo.bin && printf 'PNG\\000\\001\\002binary' > logo-nul.bin" } },
      { tool: "complete_lane_as_success", arguments: { taskId: task.id, summary: "Paved" } },
      { text: "Lane finished." },
      { tool: "mark_task_comments_read", arguments: { taskId: task.id } },
      { text: "Reworking." },
    ]);
    await invoke(page, "dispatch_task_lane", { taskId: task.id });
    await inLane(task.id, review);
    const worktree = sql(`SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = '${task.id}'`).trim();
    for (const relativePath of ["PAVED.md", "README.md", "logo.bin", "logo-nul.bin"]) await invoke(page, "add_task_file_reference", { taskId: task.id, input: { repositoryId: road.repository.id, relativePath } });

    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
    const linked = page.getByRole("region", { name: "Linked repositories" });
    await openPanel(page, "Repo files", linked);
    // The worktree reads as ready, its full path one click away rather than printed.
    await expect(linked, "the task's worktree in Review").toContainText("Task worktree: Ready");
    await expect(linked, "the linked repository's card").not.toContainText(worktree);
    const copyWorktree = linked.getByRole("button", { name: "Copy the full path of the task's worktree of app" });
    await expect(copyWorktree, "the worktree's full path").toHaveAttribute("title", worktree);
    await copyWorktree.click();
    await expect(copyWorktree, "the copy done").toHaveText("Copied");
    const card = (path) => page.getByRole("region", { name: `Tracked file ${path}` });
    await page.getByLabel("View file").selectOption({ label: "app · PAVED.md" });
    await card("PAVED.md").getByText("paved by the agent").waitFor();
    await expect(card("PAVED.md"), "where the new file is read from").toContainText("Read from: the task's worktree, PAVED.md");
    await expect(card("PAVED.md").getByRole("button", { name: "Copy the full path of PAVED.md" }), "the new file's full path").toHaveAttribute("title", `${worktree}/PAVED.md`);
    await expect(card("PAVED.md"), "the tracked file's card").not.toContainText(worktree);
    await page.getByLabel("View file").selectOption({ label: "app · README.md" });
    await card("README.md").getByText("more").waitFor();
    await page.getByLabel("View file").selectOption({ label: "app · logo.bin" });
    await card("logo.bin").getByText("it is a binary file of 2 bytes, not UTF-8 text", { exact: false }).waitFor();
    // UTF-8 all through but binary to git, as the pull request's diff of it says: a NUL near its start.
    await page.getByLabel("View file").selectOption({ label: "app · logo-nul.bin" });
    await card("logo-nul.bin").getByText("it is a binary file of 12 bytes", { exact: false }).waitFor();
    await page.getByLabel("View file").selectOption({ label: "app · logo.bin" });
    await card("logo.bin").scrollIntoViewIfNeeded();
    await shot(page, "review-road-binary-file-light-1440");
    await page.getByLabel("View file").selectOption({ label: "app · README.md" });
    await card("README.md").scrollIntoViewIfNeeded();
    await shot(page, "review-road-edited-file-light-1440");

    // Needs work: the dialog says where the task goes and where the words go.
    await page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Needs work" }).click();
    const dialog = page.getByRole("dialog", { name: "Lane transition summary" });
    await dialog.getByRole("heading", { name: /^Send RVR-\d+ back to Build\?$/ }).waitFor();
    await expect(dialog, "what the send-back does").toContainText("reaches its worker in its next prompt");
    await dialog.getByLabel("What needs work").fill("The pavement is too narrow.");
    await dialog.getByLabel("Notes for the worker (optional)").fill("Widen it to two lanes.");
    await shot(page, "review-road-send-back-light-1440");
    await dialog.getByRole("button", { name: "Send back" }).click();
    await expect.poll(() => laneOf(task.id), "the task after the send-back").toBe(build);
    const conversation = page.getByRole("region", { name: "Task conversation" });
    await conversation.getByText("Needs work (sent back from Review):", { exact: false }).waitFor();
    await expect(conversation, "the reviewer's words on the task").toContainText("Widen it to two lanes.");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("Needs work on a lane held for approval asks for the worker's notes, which reach its session and the task", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1280 });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const { task } = await agentTask(page, "Holder", "Hold the review road [review-road-held]", { hold: true });
    await fakeScript("review-road-held", [
      { tool: "complete_lane_as_success", arguments: { taskId: task.id, summary: "Held once" } },
      { text: "Waiting for approval." },
      { tool: "mark_task_comments_read", arguments: { taskId: task.id } },
      { tool: "complete_lane_as_success", arguments: { taskId: task.id, summary: "Held twice" } },
      { text: "Waiting again." },
    ]);
    await invoke(page, "dispatch_task_lane", { taskId: task.id });
    const held = (summary) => expect.poll(() => sql(`SELECT completion_summary FROM task_lane_assignments WHERE task_id = '${task.id}' AND status = 'awaiting_user_approval'`).trim(), { message: "the lane was not held", timeout: slow }).toBe(summary);
    await held("Held once");
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
    await page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Needs work" }).click();
    const dialog = page.getByRole("dialog", { name: "Lane transition summary" });
    await dialog.getByRole("heading", { name: /^Send RVR-\d+ back for more work\?$/ }).waitFor();
    await expect(dialog, "what the send-back does").toContainText("The lane goes on in the same session.");
    await dialog.getByLabel("Notes for the worker (optional)").fill("Held-notes: straighten the kerb.");
    await shot(page, "review-road-held-send-back-dark-1280");
    await dialog.getByRole("button", { name: "Send back" }).click();
    await held("Held twice");
    await page.getByRole("region", { name: "Task conversation" }).getByText("Held-notes: straighten the kerb.").waitFor();
    await page.getByRole("region", { name: "Task session" }).getByText("The reviewer's words (also a comment on the task):", { exact: false }).first().waitFor();
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("Open session from a task in review shows the agent's session as it is and where a message goes, which is where it goes (1280, phone)", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light" });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const first = await agentTask(page, "Surveyor", "Survey the review road [review-road-session]");
    const reviewed = first.task;
    const running = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title: "Survey the far end", description: null, type: "task", tags: [], status: "ready", priority: "P2", currentLaneId: first.build, workflowId: first.flow.id,
               assigneeType: "unassigned", assigneeId: null, repositoryId: road.repository.id, repositoryIds: [road.repository.id], parentTaskId: null, whipMaxAttempts: null, archived: null },
    });
    // The agent's one conversation: the first task's lane, the desktop's question, then the second task's lane, whose
    // first turn ends waiting for word, and the phone's question, which the agent answers by completing that lane.
    await fakeScript("review-road-session", [
      { tool: "complete_lane_as_success", arguments: { taskId: reviewed.id, summary: "Surveyed" } },
      { text: "Lane finished." },
      { text: "Answer to the desktop." },
      { text: "Far end: waiting for word." },
      { tool: "complete_lane_as_success", arguments: { taskId: running.id, summary: "Far end surveyed" } },
      { text: "Far end done." },
    ]);
    await invoke(page, "dispatch_task_lane", { taskId: reviewed.id });
    await inLane(reviewed.id, first.review);
    const sessionId = sql(`SELECT session_id FROM task_lane_assignments WHERE task_id = '${reviewed.id}'`).trim();

    // Desktop: the agent works no task; the page says so and a question goes to it alone.
    const openFromReview = async (view) => {
      await view.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${reviewed.id}`));
      await view.getByRole("heading", { level: 1, name: reviewed.title }).waitFor();
      // The narrow task detail keeps it in its actions menu.
      const actions = view.getByRole("button", { name: "Task actions" });
      if (await actions.count()) {
        await actions.click();
        await view.getByRole("menuitem", { name: "Open session" }).click();
      } else {
        await view.getByRole("button", { name: "Open session" }).first().click();
      }
      await view.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
      await expect.poll(() => new URL(view.url()).searchParams.get("selectedSessionId"), "the session Open session showed").toBe(sessionId);
      // The header is the agent's, whatever task's name the session was made under.
      return view.getByRole("region", { name: "Session Surveyor Builder" });
    };
    let chat = await openFromReview(page);
    // Its lane done, the agent's Pi is stopped; the session still takes a message, and says so.
    await chat.locator(".chat-header .badge", { hasText: "Stopped" }).waitFor({ timeout: slow });
    const where = chat.getByRole("note", { name: "Where a message goes" });
    await expect(where, "what the stopped session says").toContainText("Its Pi has stopped and starts again when you send.");
    await expect(where, "where the desktop's message goes").toContainText("Surveyor Builder works no task now: a message goes to the agent alone");
    await expect(chat.getByText("no longer accepts new messages"), "the agent's session shown as historical").toHaveCount(0);
    await expect(page.getByRole("list", { name: "Sessions" }).locator('[aria-current="true"]'), "the session's row").toContainText("Surveyor Builder main session");
    await expect(page.getByRole("list", { name: "Sessions" }).locator('[aria-current="true"]'), "the session's row names a task it does not work").not.toContainText(reviewed.title);
    await expect(chat.getByLabel("Task it works"), "the header between tasks").toHaveText("Works no task now");
    // Asked from the reviewed task's page, the question is about that task, and reaches the agent naming it.
    await expect(chat.getByRole("note", { name: "What a message is about" }), "what the desktop's question is about").toHaveText(
      `You came from ${reviewed.number} · ${reviewed.title}: a message sent here names that task, so Surveyor Builder knows it is about it.`,
    );
    await shot(page, "review-road-open-session-light-1280");
    await chat.getByLabel("Message", { exact: true }).fill("A question about the survey.");
    await chat.getByLabel("Message", { exact: true }).press("Control+Enter");
    await chat.getByText("Answer to the desktop.").waitFor({ timeout: slow });
    await expect(chat.getByRole("listitem", { name: "Your message" }).last(), "the question as the agent has it").toContainText(`About task ${reviewed.number} (${reviewed.title}):`);
    await expect(chat.getByText("no longer accepts new messages"), "the session after its answer").toHaveCount(0);
    await expect(chat.getByLabel("Message", { exact: true }), "the composer after the answer").toBeEditable();
    await shot(page, "review-road-open-session-answered-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();

    // Phone: the agent now works the second task, whose lane the page names before the question is typed, and the
    // question goes into that lane.
    const handset = await openPage(phone);
    await handset.page.goto(at("?page=tasks"));
    await handset.page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await invoke(handset.page, "dispatch_task_lane", { taskId: running.id });
    chat = await openFromReview(handset.page);
    await chat.getByText("Far end: waiting for word.").waitFor({ timeout: slow });
    await expect(chat.getByRole("note", { name: "Where a message goes" }), "where the phone's message goes").toHaveText(`Surveyor Builder works ${running.number} · Survey the far end now: a message goes into that task's lane.`);
    // The phone's header names the agent and the task it works; the switcher above it the same.
    await expect(chat.getByLabel("Task it works"), "the phone's header").toHaveText(`Works ${running.number} · Survey the far end`);
    await expect(handset.page.locator(".session-switcher .item-title"), "the phone's switcher").toHaveText(`Surveyor Builder · Works ${running.number} · Survey the far end`);
    await expect(chat.getByRole("note", { name: "What a message is about" }), "what the phone's question is about").toContainText(`You came from ${reviewed.number}`);
    await chat.locator(".chat-header").scrollIntoViewIfNeeded();
    await shot(handset.page, "review-road-open-session-header-dark-390");
    expect(sql(`SELECT status FROM task_lane_assignments WHERE task_id = '${running.id}'`).trim(), "the second task's lane").toBe("active");
    await chat.getByRole("note", { name: "Where a message goes" }).scrollIntoViewIfNeeded();
    await shot(handset.page, "review-road-open-session-dark-390");
    await chat.getByLabel("Message", { exact: true }).fill("How far is the far end?");
    await chat.getByRole("button", { name: "Send message with the default behavior" }).click();
    await chat.getByText("Far end done.").waitFor({ timeout: slow });
    await expect(chat.getByRole("listitem", { name: "Your message" }).last(), "the phone's question as the agent has it").toContainText(`About task ${reviewed.number} (${reviewed.title}):`);
    await expect.poll(() => laneOf(running.id), "the second task after the question went into its lane").toBe(first.review);
    expect(sql(`SELECT session_id FROM task_lane_assignments WHERE task_id = '${running.id}'`).trim(), "the session that worked the second lane").toBe(sessionId);
    await expect(chat.getByText("no longer accepts new messages"), "the session on the phone").toHaveCount(0);
    await shot(handset.page, "review-road-open-session-sent-dark-390");
    expect(handset.errors, "console errors on the phone").toEqual([]);
    await handset.close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
