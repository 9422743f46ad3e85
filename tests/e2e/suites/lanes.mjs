// Lanes from the board: an agent works a task's lane through the real Pi and the scripted fake model, the operator
// follows its session in the task detail, approves the review lane, and pauses, resumes and stops another lane.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness, shareOneRoot, tempFolder } from "../harness.mjs";

// A fresh root checks the Pi setup on the first dispatch, which can take a minute or more on a busy machine.
const slow = 180000;

// A project on a fresh git repository.
async function laneProject(page, invoke) {
  const repo = tempFolder("tessellar-lanes-repo-");
  const git = (...args) => execFileSync("git", ["-C", repo, ...args], { encoding: "utf8" });
  git("init", "-q", "-b", "main");
  git("config", "user.email", "lanes@example.test");
  git("config", "user.name", "Lanes");
  writeFileSync(join(repo, "README.md"), "# Lane road\n");
  git("add", ".");
  git("commit", "-q", "-m", "start");
  const project = await invoke(page, "create_project", { input: { name: "Lane Road", taskPrefix: "LRD", description: null } });
  const repository = await invoke(page, "create_repository", { projectId: project.id, input: { name: "app", repositoryPath: repo, defaultBranch: "main" } });
  return { project, repositoryId: repository.id };
}

// An agent of its own on the fake model (so that each test's conversation starts fresh) and a workflow whose first
// lane it owns, in a worktree of its own, followed by the user's review lane.
async function laneFlow(page, invoke, name, directPermissions = ["tasks.read", "tasks.comment", "tasks.transition"]) {
  const agent = await invoke(page, "create_agent", { input: { name: `${name} Builder`, provider: "fake", model: "fake-1", directPermissions } });
  const suffix = String(Date.now());
  const flow = await invoke(page, "create_workflow", {
    input: {
      name: `${name} flow`,
      lanes: [
        { id: `lane-lr-build-${suffix}`, key: "build", name: "Build", order: 1, assignedEntityType: "agent", assignedEntityId: agent.slug, useSeparateWorktree: true,
          successTransitionType: "lane", successTargetLaneId: `lane-lr-review-${suffix}`, failureTransitionType: "end" },
        { id: `lane-lr-review-${suffix}`, key: "review", name: "Review", order: 2, assignedEntityType: "user", successTransitionType: "end", failureTransitionType: "end" },
      ],
    },
  });
  return { agent, flow, build: flow.lanes[0].id, review: flow.lanes[1].id };
}

export async function run({ test, expect, openPage, settled, inWindow, shot, sql, invoke, at, script: fakeScript }) {
  let road = null;
  const openRoad = async (options) => {
    const view = await openPage(options);
    await view.page.goto(at("?page=tasks"));
    await view.page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    if (!road) road = await laneProject(view.page, invoke);
    await view.page.goto(at(`?page=tasks&projectId=${road.project.id}`));
    await view.page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    return view;
  };
  const taskRow = (title) => sql(`SELECT id, status, current_lane_id FROM tasks WHERE title = '${title}'`).trim().split("|");

  await test("an agent lane dispatched from the board streams into the task's session, takes a follow-up, completes and is approved", async () => {
    const { page, errors, close } = await openRoad({ theme: "tessellar-light" });
    const lanes = await laneFlow(page, invoke, "Paving");
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const title = "Pave the lane road [lane-road-work]";
    await page.getByRole("button", { name: "+ New task" }).click();
    await page.getByLabel("Title").fill(title);
    await page.getByLabel("Workflow").selectOption({ label: "Paving flow" });
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    const [taskId] = taskRow(title);
    expect(sql(`SELECT count(*) FROM task_repositories WHERE task_id = '${taskId}'`).trim(), "the new task did not get the project's repository").toBe("1");
    // The agent reads the task and comments, then waits; the follow-up lets it write a file and complete the lane.
    await fakeScript("lane-road-work", [
      { tool: "get_task_context", arguments: { taskId } },
      { tool: "comment_on_task", arguments: { taskId, author: "worker", message: "Lane comment: on it", interruptAgent: false } },
      { text: "Read the task; waiting for the go-ahead." },
      { tool: "write", arguments: { path: "LANE.md", content: "paved by the lane\n" } },
      { tool: "complete_lane_as_success", arguments: { taskId, summary: "Lane summary: paved" } },
      { text: "Lane finished." },
    ]);
    await page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Dispatch" }).click();
    const session = page.getByRole("region", { name: "Task session" });
    const transcript = session.getByRole("log", { name: "Transcript" });
    // The agent's first turn: its comment reaches the task's conversation.
    await page.getByRole("region", { name: "Task conversation" }).getByText("Lane comment: on it").waitFor({ timeout: slow });
    await session.getByLabel("Message", { exact: true }).waitFor();

    // Between its turns the agent still works the lane: its own page says so in every place, as the task does.
    await transcript.getByText("waiting for the go-ahead", { exact: false }).waitFor({ timeout: slow });
    const workforce = await openPage({ theme: "tessellar-light" });
    await workforce.page.goto(at(`?page=agents&projectId=${road.project.id}`));
    await workforce.page.getByRole("button", { name: /^Paving Builder/ }).click();
    await workforce.page.getByRole("heading", { level: 2, name: "Paving Builder" }).waitFor();
    const dispatched = workforce.page.locator(".metric-card", { hasText: "Dispatched" }).locator("strong");
    await expect(dispatched, "the lanes the agent shows dispatched while it works one").toHaveText("1");
    await workforce.page.locator(".detail-header .badge", { hasText: "running" }).waitFor();
    await expect(workforce.page.getByText("No active work right now."), "the agent shows no active work while it works the lane").toHaveCount(0);
    await workforce.page.locator(".workforce-row", { hasText: title }).waitFor();
    await shot(workforce.page, "agents-lane-work-light-1280");
    await workforce.close();

    // The Sessions page, open while the lane works, follows its session from Active to Closed without a reload.
    const sessionsView = await openPage({ theme: "tessellar-light" });
    await sessionsView.page.goto(at(`?page=sessions&projectId=${road.project.id}`));
    const sessionRows = sessionsView.page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: new RegExp(title.replace(/[[\]]/g, "\\$&")) });
    await sessionRows.first().waitFor({ timeout: slow });

    await session.getByLabel("Message", { exact: true }).fill("Go ahead and finish the lane.");
    await session.getByLabel("Message", { exact: true }).press("Control+Enter");
    await transcript.getByText("Go ahead and finish the lane.").waitFor();
    await expect(session.getByLabel("Message", { exact: true }), "the task session's composer kept the sent text").toHaveValue("");
    await transcript.getByText("complete_lane_as_success", { exact: false }).first().waitFor({ timeout: slow });
    await shot(page, "task-lane-session-light-1280");
    await transcript.getByText("Lane finished.").waitFor({ timeout: slow });
    await transcript.getByText("waiting for the go-ahead", { exact: false }).waitFor();
    await page.locator(".task-detail-header .task-meta dd", { hasText: /^Review$/ }).waitFor({ timeout: slow });
    const [, status, lane] = taskRow(title);
    expect({ status, lane }, "the task after the agent completed").toMatchObject({ lane: lanes.review });
    const worktree = sql(`SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = '${taskId}' AND lane_id = '${lanes.build}'`).trim();
    if (worktree) expect(execFileSync("cat", [join(worktree, "LANE.md")], { encoding: "utf8" }), "the agent's file in its worktree").toBe("paved by the lane\n");
    await page.getByText("Lane summary: paved").first().waitFor();
    // What the user reads names the task by its number and the session by its title, never by their ids: the tool
    // card, the latest activity, the timeline, the lane history, the PR card's review root, and the phone's page.
    const laneSessionId = sql(`SELECT session_id FROM task_lane_assignments WHERE task_id = '${taskId}' AND lane_id = '${lanes.build}'`).trim();
    const [number, sessionTitle] = sql(`SELECT t.number, s.title FROM tasks t, sessions s WHERE t.id = '${taskId}' AND s.id = '${laneSessionId}'`).trim().split("|");
    await transcript.getByText(new RegExp(`^complete_lane_as_success\\(.*\\b${number}\\)$`)).first().waitFor();
    // The agent's briefing gives it the id to call its tools with; the tool cards show the number.
    for (const card of await transcript.locator(".transcript-entry.system").all()) expect(await card.innerText(), "a tool card shows the task's id").not.toContain(taskId);
    const latest = page.locator(".stack-tight", { has: page.getByRole("heading", { name: "Latest activity" }) });
    await expect(latest.getByRole("button", { name: sessionTitle }).first(), "the latest activity's session link").toBeVisible();
    for (const tab of ["Timeline", "Lane history"]) {
      await page.getByRole("tab", { name: tab }).click();
      await page.getByRole("tabpanel").getByRole("button", { name: sessionTitle }).first().waitFor();
      expect(await page.getByRole("tabpanel").innerText(), `the ${tab} shows the session's id`).not.toContain(laneSessionId);
    }
    await page.getByRole("tab", { name: "PR" }).click();
    const reviewRoot = page.locator(".pr-facts div", { hasText: "Review root:" });
    await reviewRoot.waitFor({ timeout: slow });
    expect(await reviewRoot.innerText(), "the PR card prints the absolute review root").not.toContain(worktree || harness.home);
    await expect(page.locator(".pr-facts div", { hasText: "Source:" }).first(), "the review root's source").toContainText("The task's worktree");
    await reviewRoot.scrollIntoViewIfNeeded();
    await shot(page, "task-lane-plain-names-light-1280");
    expect(await page.locator("main").innerText(), "the task page shows the session's id").not.toContain(laneSessionId);
    const phone = await openPage({ theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    await phone.page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${taskId}`));
    await phone.page.getByRole("heading", { level: 1, name: title }).waitFor();
    await phone.page.getByRole("button", { name: sessionTitle }).first().waitFor();
    const phoneText = await phone.page.locator("body").innerText();
    expect(phoneText, "the phone's task page shows the session's id").not.toContain(laneSessionId);
    await shot(phone.page, "task-lane-plain-names-dark-390");
    await phone.close();
    // The finished lane is the agent's finished work, no longer out with it.
    const finished = await openPage({ theme: "tessellar-light" });
    await finished.page.goto(at(`?page=agents&projectId=${road.project.id}`));
    await finished.page.getByRole("button", { name: /^Paving Builder/ }).click();
    await finished.page.getByRole("heading", { level: 2, name: "Paving Builder" }).waitFor();
    await expect(finished.page.locator(".metric-card", { hasText: "Dispatched" }).locator("strong"), "the lanes the agent shows dispatched once it finished one").toHaveText("0");
    await expect(finished.page.locator(".metric-card", { hasText: "Finished" }).locator("strong"), "the lanes the agent shows finished").toHaveText("1");
    await finished.page.getByRole("group", { name: "Work filter" }).getByRole("button", { name: "Completed" }).click();
    await finished.page.locator(".workforce-row", { hasText: title }).waitFor();
    await shot(finished.page, "agents-lane-completed-light-1280");
    await finished.close();
    await expect(sessionRows, "the Active list still shows the closed lane session").toHaveCount(0, { timeout: 30000 });
    await sessionsView.page.getByRole("group", { name: "Session filter" }).getByRole("button", { name: "Closed" }).click();
    // Its lane done, the agent's session is the agent's again, named for it rather than for a task it no longer works.
    await sessionsView.page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /Paving Builder main session/ }).first().waitFor({ timeout: 30000 });
    await shot(sessionsView.page, "sessions-closed-lane-light-1280");
    await sessionsView.close();

    // The card sits in the review lane of the board.
    await page.getByRole("button", { name: "← Back to tasks" }).click();
    await page.getByRole("list", { name: "Lane Review" }).getByRole("button", { name: new RegExp(`Open task LRD-\\d+: ${title.replace(/[[\]]/g, "\\$&")}`) }).click();
    await page.getByRole("heading", { level: 1, name: title }).waitFor();

    const approve = page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Approve" });
    await approve.click();
    const dialog = page.getByRole("dialog");
    if (await dialog.count()) {
      await dialog.getByLabel("Lane summary").fill("Looks right.");
      await dialog.getByRole("button", { name: "Continue" }).click();
    }
    await page.locator(".task-detail-header .badge", { hasText: "completed" }).waitFor({ timeout: slow });
    expect(taskRow(title)[1], "the task's status after approving").toBe("completed");
    // A finished task is in no lane, whichever lane it ran last.
    await expect(page.locator(".task-detail-header .task-meta div", { hasText: /^Lane/ }).locator("dd"), "the lane a completed task shows").toHaveText("No lane");
    await page.getByRole("tab", { name: "Timeline" }).click();
    // Lanes read by their names, never by their ids.
    await page.getByRole("tabpanel").getByText("Lane Build completed").waitFor();
    for (const part of [page.locator(".task-detail-header"), page.getByRole("tabpanel")])
      expect(await part.innerText(), "a lane id shown on the task").not.toContain(lanes.build);
    await shot(page, "task-lane-approved-light-1280");

    // Open session opens the task's own session (the agent's, which its lane ran in), even beside another session
    // that the Sessions list shows first.
    const laneSession = sql(`SELECT session_id FROM task_lane_assignments WHERE task_id = '${taskId}' AND lane_id = '${lanes.build}'`).trim();
    await invoke(page, "create_session", { title: "Someone else's chat", projectSlug: road.project.slug, agentId: null });
    await page.getByRole("button", { name: "Open session" }).first().click();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    await expect.poll(() => new URL(page.url()).searchParams.get("selectedSessionId"), "the session the address holds").toBe(laneSession);
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: "Someone else's chat" }).first().waitFor();
    await settled(page);
    expect(new URL(page.url()).searchParams.get("selectedSessionId"), "the session shown once the list is read").toBe(laneSession);
    await expect(page.getByRole("list", { name: "Sessions" }).locator('[aria-current="true"]'), "the session marked in the list").toContainText("Paving Builder main session");
    await shot(page, "task-own-session-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("an agent left without access is named as unable to work a lane where it is edited, chosen and dispatched", async () => {
    const { page, errors, close } = await openRoad({ theme: "tessellar-light", width: 1280, height: 860 });
    // The agent as Settings > Agents offers it: no policy and no direct permission.
    const lanes = await laneFlow(page, invoke, "Bare", []);
    const lacking = "lacks View tasks, Comment on tasks and Advance task lanes, which a lane worker needs to read its task, comment and finish its lane. A lane it owns is refused at dispatch.";
    await page.goto(at("?page=settings&settingsTab=agents"));
    await page.getByRole("navigation", { name: "Agents" }).getByRole("button", { name: /Bare Builder/ }).click();
    await page.getByRole("heading", { level: 1, name: "Bare Builder" }).waitFor();
    await page.getByRole("note", { name: "Lane worker access" }).getByText(`This agent ${lacking}`).waitFor();
    await shot(page, "settings-agent-lane-access-light-1280");
    // Granting Advance task lanes alone leaves the other two named, and no refusal.
    await page.getByRole("note", { name: "Lane worker access" }).getByRole("button", { name: "Open Access" }).click();
    await page.getByRole("checkbox", { name: /Advance task lanes/ }).check();
    await page.getByRole("note", { name: "Lane worker access" }).getByText("This agent lacks View tasks and Comment on tasks, which a lane worker needs to read its task, comment and finish its lane.", { exact: true }).waitFor();

    await page.goto(at("?page=settings&settingsTab=workflows"));
    await page.getByRole("navigation", { name: "Workflows" }).getByRole("button", { name: /^Bare flow/ }).click();
    await page.getByRole("tab", { name: "Lane" }).click();
    await page.getByText(`Agent Bare Builder ${lacking}`).waitFor();
    await shot(page, "settings-workflow-lane-owner-access-light-1280");

    // The user's dispatch is refused with the back end's words, beside the Dispatch pressed. The tick stays off the
    // ready task meanwhile, so that the Dispatch is the user's.
    const automation = (on) => invoke(page, "update_task_automation_settings", { projectSlug: road.project.slug, autoDispatchOnBlockerCompletion: on });
    await automation(false);
    const title = "Dispatch to an agent without access";
    // A description long enough that the header scrolls away and its compact copy offers the lane actions.
    const description = Array.from({ length: 80 }, (_, i) => `Step ${i + 1} of the long description.`).join("\n\n");
    const task = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title, description, type: "task", tags: [], status: "ready", priority: "P2", workflowId: lanes.flow.id, currentLaneId: lanes.build,
        assigneeType: "unassigned", assigneeId: null, repositoryId: null, parentTaskId: null, whipMaxAttempts: null, archived: null },
    });
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    const refusalText = `Agent Bare Builder (${lanes.agent.slug}) cannot work lane Build of task ${task.number}: it lacks tasks.transition`;
    // Pressed in the header, the refusal shows in the header.
    const header = page.locator(".task-detail-header");
    await header.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Dispatch" }).click();
    await header.getByRole("alert").getByText(refusalText, { exact: false }).waitFor();
    await shot(page, "task-dispatch-refused-light-1280");
    // Pressed in the compact header far down the page, it is brought into view.
    const content = page.locator(".content");
    const compact = page.getByRole("region", { name: "Compact task header" });
    // Down, which tucks the floating parts away, then up, which shows them: each step once the page has seen it, since
    // two scrolls read as one would be a single move down that leaves them tucked.
    const tucked = page.locator(".detail-chrome.tucked");
    await content.evaluate((el) => el.scrollTo({ top: 900 }));
    await expect(tucked).toHaveCount(1);
    await content.evaluate((el) => el.scrollTo({ top: 840 }));
    await expect(tucked).toHaveCount(0);
    await compact.waitFor();
    // The floating parts slide back in: focus taken mid-slide would have the browser scroll the page to where the
    // header is drawn at that instant, far above, and the compact header would go.
    await expect.poll(() => page.locator(".detail-chrome").evaluate((el) => el.getAnimations().length)).toBe(0);
    // By the keyboard: the floating header moves with every scroll, and holds still while it has the focus.
    await compact.getByRole("button", { name: "Lane actions" }).focus();
    await page.keyboard.press("Enter");
    // The menu opens on its first item.
    const focused = () => page.evaluate(() => ({ role: document.activeElement?.getAttribute("role"), text: document.activeElement?.textContent }));
    await expect.poll(focused, "the lane actions menu did not open on Dispatch").toEqual({ role: "menuitem", text: "Dispatch" });
    await page.keyboard.press("Enter");
    const refusal = header.getByRole("alert").filter({ hasText: refusalText });
    await expect.poll(() => inWindow(refusal), "the refusal is out of view of the Dispatch pressed").toBe(true);
    await shot(page, "task-dispatch-refused-compact-light-1280");
    expect(taskRow(title)[1], "the task's status after a refused dispatch").toBe("ready");

    await automation(true);

    // The tick's own dispatch holds the lane for the user, and the task says why.
    const held = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title: "Held for an agent without access", description: null, type: "task", tags: [], status: "ready", priority: "P2", workflowId: lanes.flow.id,
        currentLaneId: lanes.build, assigneeType: "unassigned", assigneeId: null, repositoryId: null, parentTaskId: null, whipMaxAttempts: null, archived: null },
    });
    await expect.poll(() => taskRow("Held for an agent without access")[1], { message: "the automatic dispatch did not hold the lane", timeout: slow }).toBe("in_review");
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${held.id}`));
    await page.getByRole("heading", { level: 1, name: "Held for an agent without access" }).waitFor();
    await page.getByText(`Agent Bare Builder (${lanes.agent.slug}) cannot work lane Build of task ${held.number}`, { exact: false }).first().waitFor();
    // A lane held for the user reads the same in the header, in its runtime and on its board card.
    await expect(page.locator(".task-detail-header .badge-row"), "the held task's header").toContainText("needs user");
    await page.getByRole("tab", { name: "Runtime" }).click();
    await expect(page.locator(".runtime-card .task-meta .badge"), "the held lane's runtime status").toHaveText("needs user");
    await shot(page, "task-lane-held-light-1280");
    await page.getByRole("button", { name: "← Back to tasks" }).click();
    const heldCard = page.getByRole("list", { name: "Lane Build" }).getByRole("button", { name: new RegExp(`Open task ${held.number}: `) });
    await expect(heldCard.locator(".badge-row"), "the held task's board card").toContainText("needs user");
    await shot(page, "board-lane-held-light-1280");
    await page.goto(at(`?page=inbox&projectId=${road.project.id}`));
    const request = page.getByRole("region", { name: "Workflow attention" }).getByRole("article", { name: `${held.number} · Held for an agent without access` });
    await expect(request.locator(".badge-row"), "the held task's Inbox request").toContainText("needs user");
    await shot(page, "inbox-lane-held-light-1280");
    await invoke(page, "delete_task", { taskId: held.id });
    await invoke(page, "delete_task", { taskId: task.id });
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a working lane is paused, resumed and stopped from the task detail, and mail reaches its worker", async () => {
    const { page, errors, close } = await openRoad({ theme: "tessellar-dark" });
    const lanes = await laneFlow(page, invoke, "Holding");
    const title = "Hold the lane road [lane-road-hold]";
    await fakeScript("lane-road-hold", [{ tool: "get_task_context", arguments: { taskId: "any" } }, { text: "Holding here." }]);
    const created = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title, description: null, type: "task", tags: [], status: "ready", priority: "P2", workflowId: lanes.flow.id, currentLaneId: lanes.build,
        assigneeType: "unassigned", assigneeId: null, repositoryIds: [road.repositoryId] },
    });
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${created.id}`));
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    // A ready task on an agent's lane is dispatched by the dispatcher; the button covers a dispatcher that has not yet.
    const actions = page.getByRole("group", { name: "Lane actions" });
    const dispatch = actions.getByRole("button", { name: "Dispatch" });
    if (await dispatch.count()) await dispatch.click().catch(() => undefined);
    await page.getByRole("region", { name: "Task session" }).getByText("Holding here.").waitFor({ timeout: slow });

    await actions.getByRole("button", { name: "Pause" }).click();
    await actions.getByRole("button", { name: "Resume" }).waitFor({ timeout: slow });
    expect(sql(`SELECT status FROM task_lane_assignments WHERE task_id = '${created.id}' AND completed_at IS NULL`).trim(), "the lane was not paused").toBe("paused_by_user");
    await actions.getByRole("button", { name: "Resume" }).click();
    await actions.getByRole("button", { name: "Pause" }).waitFor({ timeout: slow });

    await page.getByRole("tab", { name: "Runtime" }).click();
    const mail = page.getByRole("form", { name: "Send mail to active worker" });
    await mail.getByLabel("Message").fill("Please keep the notes short.");
    await mail.getByRole("button", { name: "Send mail" }).click();
    await page.getByRole("region", { name: "Task mail" }).getByText("Please keep the notes short.").waitFor({ timeout: slow });
    // The runtime names its lane and worker, and its directory from the project on, not the storage root's path.
    const runtime = page.locator(".runtime-card");
    await expect(runtime.locator(".runtime-facts").first(), "the runtime's lane").toContainText("Lane: Build");
    await expect(runtime.locator(".task-meta"), "the runtime's worker").toContainText(lanes.agent.name);
    const runtimeText = await runtime.innerText();
    for (const raw of [lanes.build, lanes.agent.id, harness.home]) expect(runtimeText, "the runtime shows a raw id or path").not.toContain(raw);
    await shot(page, "task-lane-runtime-dark-1280");
    // The lane's open run reads as its runtime does, not as the result it holds until it ends.
    await expect(runtime.locator(".task-meta .badge"), "the working lane's runtime status").toHaveText("active");
    await page.getByRole("tab", { name: "Lane history" }).click();
    await expect(page.getByRole("tabpanel").locator(".timeline-item .badge").first(), "the working lane's open run").toHaveText("active");
    await shot(page, "task-lane-history-dark-1280");

    await actions.getByRole("button", { name: "Stop" }).click();
    await actions.getByRole("button", { name: "Dispatch" }).waitFor({ timeout: slow });
    expect(taskRow(title)[1], "the task's status after stopping").toBe("ready");
    expect(sql(`SELECT count(*) FROM task_lane_assignments WHERE task_id = '${created.id}' AND completed_at IS NULL AND status IN ('active','queued','paused_by_user')`).trim(), "an assignment is still live after Stop").toBe("0");
    // Stop resets the lane's runtime: the program records a reset, not a stop of the task's activity.
    const logged = await invoke(page, "query_log_viewer_entries", { sourceId: "runtime", minimumLevel: null, textFilter: `task runtime for task ${created.id}`, offset: null, limit: null });
    expect(logged.entries.map((e) => e.category), "what was logged after Stop").toContain("task.runtime.reset");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the narrow task detail offers its lane actions, Move to … and its targets in one Actions menu (dark, 900 px)", async () => {
    const { page, errors, close } = await openRoad({ theme: "tessellar-dark", width: 900 });
    const lanes = await laneFlow(page, invoke, "Narrow");
    const flow = lanes.flow;
    // The user's review step: no worker starts on it, and it can move back to the build lane.
    const task = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title: "Review the narrow menu", description: "Checks the **Actions** menu.", type: "task", tags: ["ui"], status: "in_review", priority: "P1", workflowId: flow.id,
        currentLaneId: lanes.review, assigneeType: "user", assigneeId: null, repositoryId: null, parentTaskId: null, whipMaxAttempts: null, archived: null },
    });
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: "Review the narrow menu" }).waitFor();
    // The context bar holds the only way back and the only actions menu: the page repeats neither.
    await expect(page.getByRole("button", { name: "Actions", exact: true }), "the narrow page repeats the actions menu").toHaveCount(0);
    await expect(page.getByRole("button", { name: "← Back to tasks" }), "the narrow page repeats the way back").toHaveCount(0);
    await page.getByRole("button", { name: "Task actions", exact: true }).click();
    const menu = page.getByRole("menu", { name: "Task actions", exact: true });
    await expect(menu.getByRole("menuitem"), "the task actions").toHaveText(["Approve", "Needs work", "Move to …"]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, "the narrow detail overflows").toBe(false);
    await shot(page, "task-detail-actions-dark-900");
    await menu.getByRole("menuitem", { name: "Move to …" }).click();
    await expect(menu.getByRole("menuitem"), "the lanes to move to").toHaveText(["← Back", "Build"]);
    await menu.getByRole("menuitem", { name: "Build" }).click();
    const dialog = page.getByRole("dialog", { name: "Re-lane task" });
    await dialog.getByText("Tessellar will move this task into Build. Worker-owned lanes will auto-dispatch after the move.").waitFor();
    await dialog.getByLabel("Notes").fill("Back to building.");
    await dialog.getByRole("button", { name: "Move to lane" }).click();
    // The move dispatches the worker's lane, which starts its Pi session first.
    await dialog.waitFor({ state: "detached", timeout: slow });
    const lane = () => sql(`SELECT current_lane_id FROM tasks WHERE id = '${task.id}'`).trim();
    await expect.poll(lane, "the task's lane after the move").toBe(lanes.build);
    // Moved on by the operator while its worker works: the lane history says where the task went, not that it failed.
    const openRun = () => sql(`SELECT count(*) FROM task_lane_runs WHERE task_id = '${task.id}' AND lane_id = '${lanes.build}' AND completed_at IS NULL AND session_id IS NOT NULL`).trim();
    await expect.poll(openRun, { message: "the build lane never started", timeout: slow }).toBe("1");
    // The worker streams into the page meanwhile: the menu's button keeps its place under the pointer.
    const boxes = await page.getByRole("button", { name: "Task actions", exact: true }).evaluate((button) => new Promise((done) => {
      const seen = new Set();
      let frames = 0;
      const step = () => {
        const r = button.getBoundingClientRect();
        seen.add(`${r.x},${r.y},${r.width},${r.height}`);
        if (++frames < 30) requestAnimationFrame(step);
        else done([...seen]);
      };
      requestAnimationFrame(step);
    }));
    expect(boxes, "the places of the actions button while the lane ran").toHaveLength(1);
    await page.getByRole("button", { name: "Task actions", exact: true }).click();
    await menu.getByRole("menuitem", { name: "Move to …" }).click();
    await menu.getByRole("menuitem", { name: "Review" }).click();
    await dialog.getByRole("button", { name: "Move to lane" }).click();
    await dialog.waitFor({ state: "detached", timeout: slow });
    await expect.poll(lane, { message: "the task did not move on to review", timeout: slow }).toBe(lanes.review);
    // At 900 px the dock is its Section select.
    await page.getByRole("combobox", { name: "Section", exact: true }).selectOption("history");
    const history = page.getByRole("tabpanel");
    await history.getByText("moved to Review").waitFor();
    await expect(history, "the lane history").not.toContainText("failure");
    await shot(page, "task-lane-history-moved-dark-900");
    await invoke(page, "stop_task_activity", { taskId: task.id }).catch(() => undefined);
    await invoke(page, "delete_task", { taskId: task.id });
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the Agents page reads an agent running while its lane's turn streams and between its turns, as the board does", async () => {
    const view = await openRoad({ theme: "tessellar-light", width: 1280, height: 860 });
    const { page, errors } = view;
    const lanes = await laneFlow(page, invoke, "Watched");
    const title = "Watch the agent work [lane-agents-watch]";
    // The turn's answer is held back a while, for the page to be looked at while it streams (a page slower than that
    // finds the turn over, where the agent reads the same).
    await fakeScript("lane-agents-watch", [{ text: "Still looking into it.", delayMs: 15000 }]);
    const created = await invoke(page, "create_task", {
      projectId: road.project.id,
      input: { title, description: null, type: "task", tags: [], status: "ready", priority: "P2", workflowId: lanes.flow.id, currentLaneId: lanes.build,
        assigneeType: "unassigned", assigneeId: null, repositoryIds: [road.repositoryId] },
    });
    // The dispatcher may take the ready task up first.
    await invoke(page, "dispatch_task_lane", { taskId: created.id }).catch(() => undefined);
    const laneEntry = () => sql(`SELECT status FROM agent_queue_entries WHERE source_task_id = '${created.id}' AND source_type = 'workflow_lane'`).trim();
    await expect.poll(laneEntry, { message: "the lane's work was not handed to the agent", timeout: slow }).toBe("dispatched");

    const check = async (when) => {
      const row = page.getByRole("complementary", { name: "Workers" }).getByRole("button", { name: /Watched Builder/ });
      await row.click();
      await expect(row, `${when}: the agent's row`).toContainText("running");
      const detail = page.locator(".workforce-detail");
      await detail.getByRole("heading", { level: 2, name: "Watched Builder" }).waitFor();
      await expect(detail.locator(".detail-header .badge").first(), `${when}: the agent's state`).toHaveText("running");
      await expect(detail.locator(".metric-card", { hasText: "Dispatched" }).locator("strong"), `${when}: the work out with the agent`).toHaveText("1");
      await expect(detail.locator(".metric-card", { hasText: "Finished" }).locator("strong"), `${when}: its finished work`).toHaveText("0");
      const work = page.getByRole("region", { name: "Work" });
      await expect(work.getByRole("button", { name: "Active", exact: true }), `${when}: the work shown`).toHaveAttribute("aria-pressed", "true");
      await work.getByText(`${created.number} · ${title}`).first().waitFor();
      const terminal = detail.getByRole("button", { name: "Open in terminal" });
      if (await terminal.count()) {
        await expect(terminal, `${when}: a terminal could take over the session the agent works in`).toBeDisabled();
        await detail.getByText("Open in terminal is available once the agent stops running").waitFor();
      }
    };
    await page.goto(at(`?page=agents&projectId=${road.project.id}`));
    await check("while its turn streams");
    // The lane's prompt reads by its first line; its ids and folders are for the agent, one click away.
    const entry = page.getByRole("region", { name: "Work" }).locator(".workforce-row", { hasText: `${created.number} · ${title}` }).first();
    await expect(entry.locator(".work-message-fold > summary"), "the folded prompt").toContainText(`on task ${created.number}`);
    await expect(entry.getByText(/Canonical task ID/), "the prompt's ids while folded").toBeHidden();
    await shot(page, "agents-lane-streaming-light-1280");
    await entry.getByText("Whole message").click();
    await expect(entry.getByText(/Canonical task ID/), "the whole prompt").toBeVisible();

    // The turn ends with the task still in the agent's lane: the agent still works it, and the page reads so again
    // on its own.
    await expect.poll(laneEntry, { message: "the lane's turn did not end", timeout: slow }).toBe("completed");
    expect(sql(`SELECT status FROM tasks WHERE id = '${created.id}'`).trim(), "the task left its lane").toBe("in_progress");
    await check("between its turns");
    await view.restyle({ theme: "tessellar-dark", width: 390, height: 844 });
    await page.goto(at(`?page=agents&projectId=${road.project.id}`));
    await check("on a phone");
    await shot(page, "agents-lane-between-turns-dark-390");

    // Mail typed to the lane's worker while the lane moves on to the user's review stays, saying why it cannot go.
    await view.restyle({ theme: "tessellar-light", width: 1280, height: 860 });
    await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${created.id}`));
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    await page.getByRole("tab", { name: "Runtime" }).click();
    const mail = page.getByRole("form", { name: "Send mail to active worker" });
    await mail.getByLabel("Message").fill("One more thing before you finish.");
    await invoke(page, "complete_lane_as_success", { taskId: created.id, summary: "Finished by hand." });
    const unsent = page.getByRole("group", { name: "Unsent mail" });
    await unsent.getByText("The lane moved on before this mail was sent").waitFor();
    await expect(unsent.getByLabel("Message"), "the typed mail").toHaveValue("One more thing before you finish.");
    await shot(page, "task-unsent-mail-light-1280");

    // Another worker's mail for the agent, whose last run failed: the task's mail says it waits, and why.
    const agentId = sql(`SELECT id FROM agents WHERE name = 'Watched Builder'`).trim();
    sql(`UPDATE agent_runtime_states SET status = 'needs_attention' WHERE agent_id = '${agentId}';
      INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, priority, created_at, updated_at)
        VALUES ('mail-held', '${road.project.id}', '${created.id}', 'role_instance', 'r-1', 'Reviewer', 'The tests fail on main.', 'normal', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
      INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, created_at, updated_at)
        VALUES ('delivery-held', 'mail-held', 'agent', '${agentId}', 'Watched Builder', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');`);
    await page.reload();
    await page.getByRole("tab", { name: "Runtime" }).click();
    const held = page.getByRole("region", { name: "Task mail" }).locator(".mail-item", { hasText: "The tests fail on main." });
    await held.getByText("This mail waits while the agent needs attention").waitFor();
    await held.scrollIntoViewIfNeeded();
    await shot(page, "task-held-mail-light-1280");
    expect(errors, "console errors").toEqual([]);
    await view.close();
  });

  await test("a repository added through the Projects panel is made default, gets a remote, and carries a dispatched lane; a second one is deleted", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-dark" });
    const repo = tempFolder("tessellar-form-repo-");
    const git = (dir, ...args) => execFileSync("git", ["-C", dir, ...args], { encoding: "utf8" }).trim();
    git(repo, "init", "-q", "-b", "main");
    git(repo, "config", "user.email", "form@example.test");
    git(repo, "config", "user.name", "Form");
    writeFileSync(join(repo, "README.md"), "# Form road\n");
    git(repo, "add", ".");
    git(repo, "commit", "-q", "-m", "start");

    await page.goto(at("?page=settings&settingsTab=projects"));
    await page.getByRole("button", { name: "New project" }).click();
    await page.getByLabel("Name").fill("Form Road");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("heading", { level: 1, name: "Form Road" }).waitFor();
    await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
    const projectId = sql("SELECT id FROM projects WHERE name = 'Form Road'").trim();
    const defaultRepository = () => sql(`SELECT r.name FROM projects p JOIN repositories r ON r.id = p.default_repository_id WHERE p.id = '${projectId}'`).trim();

    const form = page.getByRole("form", { name: "Add repository" });
    await expect(form.getByRole("button", { name: "Existing repository" }), "the add form does not start in existing mode").toHaveAttribute("aria-pressed", "true");
    await expect(form.getByLabel("Default branch"), "the default branch is not main").toHaveValue("main");
    await expect(form.getByRole("button", { name: "Add repository" }), "a repository without a path can be added").toBeDisabled();
    await form.getByLabel("Repository name").fill("app");
    await form.getByLabel("Repository Path").fill(repo);
    await form.getByRole("button", { name: "Add repository" }).click();
    const app = page.getByRole("article", { name: "Repository app" });
    await app.getByText("Default", { exact: true }).waitFor();
    await app.getByText("Local only").waitFor();
    await app.getByText(`Source: ${repo}`).waitFor();
    await expect(form.getByLabel("Repository name"), "the add form kept its draft").toHaveValue("");

    // An existing repository must be one: a path that is not there, or a folder without git, is refused with its
    // path in the form, and nothing is stored or made.
    const plain = tempFolder("tessellar-form-plain-");
    for (const [path, text] of [[`${repo}-typo`, `Repository path ${repo}-typo does not exist.`], [plain, `Repository path ${plain} is not a git repository.`]]) {
      await form.getByLabel("Repository name").fill("typo");
      await form.getByLabel("Repository Path").fill(path);
      await form.getByRole("button", { name: "Add repository" }).click();
      await form.getByRole("alert").getByText(text).waitFor();
      await expect(form.getByLabel("Repository Path"), "the refused path was cleared").toHaveValue(path);
    }
    await shot(page, "settings-project-repository-refused-dark-1280");
    expect(sql(`SELECT count(*) FROM repositories WHERE project_id = '${projectId}'`).trim(), "a refused repository was stored").toBe("1");
    const projectSlug = sql(`SELECT slug FROM projects WHERE id = '${projectId}'`).trim();
    expect(existsSync(join(harness.home, "projects", projectSlug, "repositories", "typo")), "a refused repository left a checkout").toBe(false);

    await form.getByRole("button", { name: "New local repository" }).click();
    await form.getByText("Tessellar will create and manage a new git repository for this project.", { exact: false }).waitFor();
    await expect(form.getByLabel("Repository Path"), "a new local repository asks for a path").toHaveCount(0);
    await form.getByLabel("Repository name").fill("scratch");
    await form.getByRole("button", { name: "Add repository" }).click();
    const scratch = page.getByRole("article", { name: "Repository scratch" });
    await scratch.getByText("Mode: New local repository", { exact: false }).waitFor();
    expect(defaultRepository(), "the default after a second repository").toBe("app");
    await scratch.getByRole("button", { name: "Make default" }).click();
    await scratch.getByText("Default", { exact: true }).waitFor();
    expect(defaultRepository(), "the default after Make default").toBe("scratch");
    await app.getByRole("button", { name: "Make default" }).click();
    await app.getByText("Default", { exact: true }).waitFor();

    await app.getByRole("button", { name: "Add remote" }).click();
    await expect(app.getByRole("button", { name: "Attach remote" }), "a blank remote can be attached").toBeDisabled();
    await app.getByLabel("Remote URL").fill("https://example.test/form-road.git");
    await app.getByRole("button", { name: "Attach remote" }).click();
    await app.getByText("Remote attached").waitFor();
    const checkout = sql(`SELECT local_path FROM repositories WHERE project_id = '${projectId}' AND name = 'app'`).trim();
    expect(git(checkout, "remote", "get-url", "origin"), "the checkout's origin").toBe("https://example.test/form-road.git");
    await app.getByRole("button", { name: "Update remote" }).click();
    await expect(app.getByLabel("Remote URL"), "Update remote is not prefilled").toHaveValue("https://example.test/form-road.git");
    await app.getByRole("button", { name: "Cancel" }).click();

    // The question is the interface's own dialog; Cancel keeps the repository.
    const native = [];
    const nativeDialog = (dialog) => {
      native.push(dialog.message());
      void dialog.dismiss();
    };
    page.on("dialog", nativeDialog);
    const question = page.getByRole("alertdialog", { name: "Delete repository" });
    await scratch.getByRole("button", { name: "Delete repository" }).click();
    await question.getByRole("heading", { name: 'Delete repository "scratch" from project "Form Road"?' }).waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    expect(sql(`SELECT count(*) FROM repositories WHERE project_id = '${projectId}'`).trim(), "Cancel deleted the repository").toBe("2");
    await scratch.getByRole("button", { name: "Delete repository" }).click();
    await expect.poll(() => inWindow(question), "the delete question does not fit in the window").toBe(true);
    await shot(page, "settings-project-repository-delete-question-dark-1280");
    await question.getByRole("button", { name: "Delete repository" }).click();
    await scratch.waitFor({ state: "detached" });
    page.off("dialog", nativeDialog);
    expect(native, "what a native dialog asked").toEqual([]);
    expect(sql(`SELECT name FROM repositories WHERE project_id = '${projectId}'`).trim(), "the deleted repository is still stored").toBe("app");
    await shot(page, "settings-project-repositories-dark-1280");

    // A lane of a task in this project works in a worktree of the added repository.
    const lanes = await laneFlow(page, invoke, "Formed");
    const title = "Work in the formed repository [lane-form-repo]";
    await page.goto(at(`?page=tasks&projectId=${projectId}`));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await page.getByRole("button", { name: "+ New task" }).click();
    await page.getByLabel("Title").fill(title);
    await page.getByLabel("Workflow").selectOption({ label: "Formed flow" });
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    const [taskId] = taskRow(title);
    const repositoryId = sql(`SELECT id FROM repositories WHERE project_id = '${projectId}' AND name = 'app'`).trim();
    expect(sql(`SELECT repository_id FROM task_repositories WHERE task_id = '${taskId}'`).trim(), "the task did not get the added repository").toBe(repositoryId);
    await fakeScript("lane-form-repo", [
      { tool: "write", arguments: { path: "FORMED.md", content: "worked in the form's repository\n" } },
      { tool: "complete_lane_as_success", arguments: { taskId, summary: "Formed summary" } },
      { text: "Formed lane finished." },
    ]);
    await page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Dispatch" }).click();
    await page.getByRole("region", { name: "Task session" }).getByText("Formed lane finished.").waitFor({ timeout: slow });
    const worktree = sql(`SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = '${taskId}' AND lane_id = '${lanes.build}'`).trim();
    expect(worktree, "the lane has no working directory").not.toBe("");
    expect(execFileSync("cat", [join(worktree, "README.md")], { encoding: "utf8" }), "the lane's worktree is not of the added repository").toBe("# Form road\n");
    expect(execFileSync("cat", [join(worktree, "FORMED.md")], { encoding: "utf8" }), "the agent's file in its worktree").toBe("worked in the form's repository\n");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  // A menu opened from its button: its box has a background, lies inside the window and holds every item; Escape
  // closes it and gives the focus back to the button.
  const menuFits = async (page, button, name, theme, width) => {
    await page.getByRole("button", { name: button, exact: true }).click();
    const menu = page.getByRole("menu", { name, exact: true });
    await menu.waitFor();
    const box = await menu.evaluate((element) => {
      const outer = element.getBoundingClientRect();
      const inside = (r) => r.left >= outer.left - 1 && r.right <= outer.right + 1 && r.top >= outer.top - 1 && r.bottom <= outer.bottom + 1;
      const items = [...element.querySelectorAll('[role^="menuitem"]')];
      return {
        outer: [outer.left, outer.top, outer.right, outer.bottom],
        fits: outer.left >= 0 && outer.top >= 0 && outer.right <= window.innerWidth && outer.bottom <= window.innerHeight,
        tall: outer.height >= 30,
        held: items.length > 0 && items.every((item) => inside(item.getBoundingClientRect())),
        painted: getComputedStyle(element).backgroundColor !== "rgba(0, 0, 0, 0)",
        focused: items.includes(document.activeElement),
      };
    });
    expect(box, `${name} menu at ${width} px`).toMatchObject({ fits: true, tall: true, held: true, painted: true, focused: true });
    await shot(page, `menu-${name.toLowerCase().replace(/[^a-z]+/g, "-")}-${theme.replace("tessellar-", "")}-${width}`);
    return menu;
  };
  const closesOnEscape = async (page, button, menu) => {
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await page.getByRole("button", { name: button, exact: true }).evaluate((b) => b === document.activeElement), `${button} lost the focus on Escape`).toBe(true);
  };

  for (const [theme, width, height] of [["tessellar-light", 1440, 900], ["tessellar-dark", 390, 844]]) {
    await test(`the drop-down menus open inside the window with their items, and take arrows, Enter and Escape (${width} px)`, async () => {
      const { page, errors, close } = await openRoad({ theme, width, height });
      const lanes = await laneFlow(page, invoke, `Menus ${width}`);
      const task = await invoke(page, "create_task", {
        projectId: road.project.id,
        input: { title: `Check the menus at ${width}`, description: null, type: "task", tags: [], status: "in_review", priority: "P2", workflowId: lanes.flow.id,
          currentLaneId: lanes.review, assigneeType: "user", assigneeId: null, repositoryId: null, parentTaskId: null, whipMaxAttempts: null, archived: null },
      });
      await page.goto(at(`?page=tasks&projectId=${road.project.id}&selectedTaskId=${task.id}`));
      await page.getByRole("heading", { level: 1, name: `Check the menus at ${width}` }).waitFor();
      if (width > 900) {
        const relane = await menuFits(page, "Re-lane", "Re-lane", theme, width);
        await expect(relane.getByRole("menuitem"), "what Re-lane offers").toHaveText(["Build"]);
        await closesOnEscape(page, "Re-lane", relane);
      } else {
        const actions = await menuFits(page, "Task actions", "Task actions", theme, width);
        // Arrows walk the items and wrap; Enter on "Move to …" shows the targets in the same box.
        const focused = () => page.evaluate(() => document.activeElement?.textContent);
        expect(await focused(), "the first item").toBe("Approve");
        await page.keyboard.press("ArrowUp");
        expect(await focused(), "the item ArrowUp from the first leads to").toBe("Move to …");
        await page.keyboard.press("Enter");
        await actions.getByRole("menuitem", { name: "Build" }).waitFor();
        const held = await actions.evaluate((element) => {
          const outer = element.getBoundingClientRect();
          return outer.left >= 0 && outer.right <= window.innerWidth && outer.bottom <= window.innerHeight &&
            [...element.querySelectorAll('[role="menuitem"]')].every((i) => i.getBoundingClientRect().right <= outer.right + 1 && i.getBoundingClientRect().bottom <= outer.bottom + 1);
        });
        expect(held, "the Move to targets spill out of the menu").toBeTruthy();
        await closesOnEscape(page, "Task actions", actions);
      }
      await invoke(page, "delete_task", { taskId: task.id });

      // The session controls of a chat session sit by its composer.
      await page.goto(at("?page=sessions"));
      await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
      // The phone offers Create session only while no session is shown.
      const create = page.getByRole("button", { name: "Create session" });
      await create.or(page.getByRole("button", { name: "Session controls" })).first().waitFor();
      if (await create.count()) await create.click();
      await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor({ timeout: slow });
      const controls = await menuFits(page, "Session controls", "Session controls", theme, width);
      const items = await controls.getByRole("menuitem").allTextContents();
      expect(items, "the session controls").toEqual(expect.arrayContaining(["New session", "Compact"]));
      await page.keyboard.press("ArrowDown");
      expect(await page.evaluate(() => document.activeElement?.textContent), "ArrowDown did not move to the second item").toBe(items[1]);
      await closesOnEscape(page, "Session controls", controls);
      expect(errors, "console errors").toEqual([]);
      await close();
    });
  }
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
