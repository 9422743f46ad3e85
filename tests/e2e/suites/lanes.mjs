// Lanes from the board: an agent works a task's lane through the real Pi and the scripted fake model, the operator
// follows its session in the task detail, approves the review lane, and pauses, resumes and stops another lane.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A fresh root checks the Pi setup on the first dispatch, which can take a minute or more on a busy machine.
const slow = 180000;

// A project on a fresh git repository.
async function laneProject(page, invoke) {
  const repo = mkdtempSync(join(tmpdir(), "tessellar-lanes-repo-"));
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
async function laneFlow(page, invoke, name) {
  const agent = await invoke(page, "create_agent", {
    input: { name: `${name} Builder`, provider: "fake", model: "fake-1", directPermissions: ["tasks.read", "tasks.comment", "tasks.transition"] },
  });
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
  return { flow, build: flow.lanes[0].id, review: flow.lanes[1].id };
}

export async function run({ test, openPage, check, shot, sql, invoke, at, script: fakeScript }) {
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
    check(sql(`SELECT count(*) FROM task_repositories WHERE task_id = '${taskId}'`).trim() === "1", "the new task did not get the project's repository");
    // The agent reads the task and comments, then waits; the follow-up lets it write a file and complete the lane.
    await fakeScript("lane-road-work", [
      { tool: "get_task_context", arguments: { taskId } },
      { tool: "comment_on_task", arguments: { taskId, input: { author: "worker", message: "Lane comment: on it", interruptAgent: false } } },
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

    await session.getByLabel("Message", { exact: true }).fill("Go ahead and finish the lane.");
    await session.getByLabel("Message", { exact: true }).press("Control+Enter");
    await transcript.getByText("Go ahead and finish the lane.").waitFor();
    check((await session.getByLabel("Message", { exact: true }).inputValue()) === "", "the task session's composer kept the sent text");
    await transcript.getByText("complete_lane_as_success", { exact: false }).first().waitFor({ timeout: slow });
    await shot(page, "task-lane-session-light-1280");
    await transcript.getByText("Lane finished.").waitFor({ timeout: slow });
    await transcript.getByText("waiting for the go-ahead", { exact: false }).waitFor();
    await page.locator(".task-detail-header .task-meta dd", { hasText: /^Review$/ }).waitFor({ timeout: slow });
    const [, status, lane] = taskRow(title);
    check(lane === lanes.review, `after the agent completed: ${status} ${lane}`);
    const worktree = sql(`SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = '${taskId}' AND lane_id = '${lanes.build}'`).trim();
    check(!worktree || execFileSync("cat", [join(worktree, "LANE.md")], { encoding: "utf8" }) === "paved by the lane\n", "the agent's file is not in its worktree");
    await page.getByText("Lane summary: paved").first().waitFor();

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
    check(taskRow(title)[1] === "completed", `after approving: ${taskRow(title)}`);
    await page.getByRole("tab", { name: "Timeline" }).click();
    await page.getByRole("tabpanel").getByText(`Lane ${lanes.build} completed`).waitFor();
    await shot(page, "task-lane-approved-light-1280");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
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
    check(sql(`SELECT status FROM task_lane_assignments WHERE task_id = '${created.id}' AND completed_at IS NULL`).trim() === "paused_by_user", "the lane was not paused");
    await actions.getByRole("button", { name: "Resume" }).click();
    await actions.getByRole("button", { name: "Pause" }).waitFor({ timeout: slow });

    await page.getByRole("tab", { name: "Runtime" }).click();
    const mail = page.getByRole("form", { name: "Send mail to active worker" });
    await mail.getByLabel("Message").fill("Please keep the notes short.");
    await mail.getByRole("button", { name: "Send mail" }).click();
    await page.getByRole("region", { name: "Task mail" }).getByText("Please keep the notes short.").waitFor({ timeout: slow });
    await shot(page, "task-lane-runtime-dark-1280");

    await actions.getByRole("button", { name: "Stop" }).click();
    await actions.getByRole("button", { name: "Dispatch" }).waitFor({ timeout: slow });
    check(taskRow(title)[1] === "ready", `after stopping: ${taskRow(title)}`);
    check(sql(`SELECT count(*) FROM task_lane_assignments WHERE task_id = '${created.id}' AND completed_at IS NULL AND status IN ('active','queued','paused_by_user')`).trim() === "0", "an assignment is still live after Stop");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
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
    await page.getByRole("button", { name: "Actions", exact: true }).click();
    const menu = page.getByRole("menu", { name: "Actions", exact: true });
    const items = await menu.getByRole("menuitem").allTextContents();
    check(items.join("|") === "Approve|Needs work|Move to …", `menu: ${items}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    check(!overflow, "the narrow detail overflows");
    await shot(page, "task-detail-actions-dark-900");
    await menu.getByRole("menuitem", { name: "Move to …" }).click();
    const targets = await menu.getByRole("menuitem").allTextContents();
    check(targets.join("|") === "← Back|Build", `targets: ${targets}`);
    await menu.getByRole("menuitem", { name: "Build" }).click();
    const dialog = page.getByRole("dialog", { name: "Re-lane task" });
    await dialog.getByText("Tessellar will move this task into Build. Worker-owned lanes will auto-dispatch after the move.").waitFor();
    await dialog.getByLabel("Notes").fill("Back to building.");
    await dialog.getByRole("button", { name: "Move to lane" }).click();
    // The move dispatches the worker's lane, which starts its Pi session first.
    await dialog.waitFor({ state: "detached", timeout: slow });
    const lane = () => sql(`SELECT current_lane_id FROM tasks WHERE id = '${task.id}'`).trim();
    for (let i = 0; i < 50 && lane() !== lanes.build; i++) await page.waitForTimeout(100);
    check(lane() === lanes.build, `the task stayed in ${lane()}`);
    await invoke(page, "stop_task_activity", { taskId: task.id }).catch(() => undefined);
    await invoke(page, "delete_task", { taskId: task.id });
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });
}
