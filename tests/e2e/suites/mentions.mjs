// Mentions in a transcript, its controls at 900 px and a long history's folded entries, on one session with mentions.
import { harness, shareOneRoot } from "../harness.mjs";
import { entryOf, recordInvokes } from "../transcripts.mjs";
const long = { timeout: 180000 };

export async function run({ test, openPage, openTessellarPage, check, until, settled, shot, at, invoke, command, taskInput, tessellarProject, developmentWorkflow }) {
  let sessionWithMentions = null;

  await test("mentions in a transcript link to their task, agent and role, and a tool's output stays text", async () => {
    const project = tessellarProject();
    const flow = await developmentWorkflow();
    const task = await command("create_task", { projectId: project, input: taskInput({ title: "Mentioned from a transcript", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    const agent = (await command("list_agents", { includeArchived: false, projectId: project })).find((a) => a.id === "agent-supervisor");
    const role = (await command("list_roles", { includeArchived: false }))[0] ?? null;
    const slug = (await command("list_projects", {})).find((p) => p.id === project).slug;
    const created = await command("create_session", { title: "Mentions", projectSlug: slug, agentId: null });

    const mention = `Ask @${agent.slug.toUpperCase()} about @${task.number.toLowerCase()}${role ? ` with @${role.slug}` : ""}.`;
    const tool = "#### Output\n\n```html\n<img src=x onerror=alert(1)> @" + task.number + "\n```";
    const view = await openTessellarPage({ theme: "tessellar-light", width: 1280 });
    await recordInvokes(view.page, { sessionId: created.id, events: [entryOf("mention-user", "user", mention), entryOf("mention-tool", "system", tool)] });
    await view.page.goto(at(`?page=sessions&selectedSessionId=${created.id}`));
    const transcript = view.page.getByRole("log", { name: "Transcript" });
    const said = transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: "Ask" });
    const taskLink = said.getByRole("link", { name: `${task.number} Mentioned from a transcript` });
    await taskLink.waitFor(long);
    await said.getByRole("link", { name: agent.name }).waitFor();
    if (role) await said.getByRole("link", { name: role.name }).waitFor();
    const toolEntry = transcript.locator(".transcript-entry.system").filter({ hasText: "onerror" });
    await toolEntry.getByRole("button", { name: "Expand" }).click();
    await toolEntry.locator("code", { hasText: "onerror" }).waitFor();
    check((await toolEntry.locator("a, img").count()) === 0, "a tool's output was linked or drawn as markup");
    await shot(view.page, "session-mentions-light-1280");

    await taskLink.click();
    await view.page.getByRole("heading", { name: "Mentioned from a transcript" }).first().waitFor(long);
    check(new URL(view.page.url()).searchParams.get("selectedTaskId") === task.id, `the task link opened ${view.page.url()}`);
    await view.page.goBack();
    await said.getByRole("link", { name: agent.name }).click();
    // The agent opens as the selected worker of the Workforce page.
    await view.page.getByText("Agent runtime").waitFor(long);
    await view.page.getByRole("heading", { name: agent.name }).first().waitFor();
    check(new URL(view.page.url()).searchParams.get("page") === "agents", `the agent link opened ${view.page.url()}`);
    if (role) {
      // Page changes replace the history entry: the session is opened again by its address.
      await view.page.goto(at(`?page=sessions&selectedSessionId=${created.id}`));
      await said.getByRole("link", { name: role.name }).click();
      await view.page.getByText("Role operations").waitFor(long);
      await view.page.getByRole("heading", { name: role.name }).first().waitFor();
    }
    check(view.errors.length === 0, `console errors: ${view.errors.join(" | ")}`);
    await view.close();
    sessionWithMentions = { id: created.id, task };
  });

  await test("at 900 px the transcript controls menu opens the task and toggles auto-scroll and wrapping", async () => {
    check(sessionWithMentions, "no session from the test before");
    const { id, task } = sessionWithMentions;
    for (const theme of ["tessellar-dark", "tessellar-light"]) {
      const { page, errors, close } = await openTessellarPage({ theme, width: 900 });
      await recordInvokes(page, { sessionId: id, count: 300, fields: { activeTaskId: task.id, activeTaskNumber: task.number } });
      await page.goto(at(`?page=sessions&selectedSessionId=${id}`));
      const transcript = page.getByRole("log", { name: "Transcript" });
      await transcript.getByText("History entry 299").waitFor(long);
      // The toggles live in the menu beside the switcher, not above the transcript.
      check((await page.locator(".transcript-controls").count()) === 0, "the toggle chips show on a narrow screen");
      const menuButton = page.getByRole("button", { name: "Transcript controls" });
      const switcher = await page.locator(".session-switcher").boundingBox();
      const button = await menuButton.boundingBox();
      check(button && switcher && Math.abs(button.y - switcher.y) < 4 && button.x > switcher.x, "the menu does not sit beside the switcher");
      await menuButton.click();
      const menu = page.getByRole("menu", { name: "Transcript controls" });
      await menu.getByRole("menuitem", { name: "Open task" }).waitFor();
      await shot(page, `session-controls-menu-${theme.replace("tessellar-", "")}-900`);
      await menu.getByRole("menuitemcheckbox", { name: "Disable transcript line wrapping" }).click();
      await page.locator(".transcript.nowrap").waitFor();
      await menuButton.click();
      await menu.getByRole("menuitemcheckbox", { name: "Enable transcript line wrapping" }).waitFor();
      await menu.getByRole("menuitemcheckbox", { name: "Disable auto-scroll" }).click();
      await menuButton.click();
      check((await menu.getByRole("menuitemcheckbox", { name: "Enable auto-scroll and jump to latest" }).getAttribute("aria-checked")) === "false", "auto-scroll did not turn off");
      // Turning it on again jumps to the latest entry.
      await transcript.evaluate((el) => { el.scrollTop = 0; });
      await settled(page);
      await menu.getByRole("menuitemcheckbox", { name: "Enable auto-scroll and jump to latest" }).click();
      await page.waitForFunction(() => { const el = document.querySelector('[role="log"]'); return el && el.scrollHeight - el.scrollTop - el.clientHeight <= 24; }, null, long);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `the narrow session page overflows (${theme})`);
      if (theme === "tessellar-light") {
        await menuButton.click();
        await menu.getByRole("menuitem", { name: "Open task" }).click();
        await page.getByRole("heading", { name: task.title }).first().waitFor(long);
      }
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });

  await test("an unfolded system entry stays unfolded after scrolling out of the transcript window and back", async () => {
    check(sessionWithMentions, "no session from the test before");
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1280 });
    await recordInvokes(page, { sessionId: sessionWithMentions.id, count: 600, systemEvery: 50 });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionWithMentions.id}`));
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByText("History entry 599").waitFor(long);
    await transcript.evaluate((el) => { el.scrollTop = 0; });
    const first = transcript.locator('.transcript-entry[data-key^="history-0:"]');
    await first.getByRole("button", { name: "Expand" }).click();
    await first.getByRole("button", { name: "Collapse" }).waitFor();
    await transcript.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await until(async () => (await first.count()) === 0, "the first entry is still drawn at the end of a long transcript");
    await transcript.evaluate((el) => { el.scrollTop = 0; });
    await first.waitFor();
    check((await first.getByRole("button", { name: "Collapse" }).count()) === 1, "the entry folded again after leaving the window");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
