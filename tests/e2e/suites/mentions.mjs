// Mentions in a transcript, its controls at 900 px and a long history's folded entries, on one session with mentions.
import { harness, shareOneRoot } from "../harness.mjs";
import { entryOf, recordInvokes } from "../transcripts.mjs";
const long = { timeout: 180000 };

export async function run({ test, expect, openPage, openTessellarPage, settled, shot, at, invoke, command, taskInput, developmentWorkflow, holdDispatch }) {
  let sessionWithMentions = null;

  await test("mentions in a transcript link to their task, agent and role, and a tool's output stays text", async () => {
    const project = await holdDispatch();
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
    await expect(toolEntry.locator("a, img"), "a tool's output was linked or drawn as markup").toHaveCount(0);
    await shot(view.page, "session-mentions-light-1280");

    await taskLink.click();
    await view.page.getByRole("heading", { name: "Mentioned from a transcript" }).first().waitFor(long);
    await expect(view.page, "the task link opened another page").toHaveURL((url) => url.searchParams.get("selectedTaskId") === task.id);
    await view.page.goBack();
    await said.getByRole("link", { name: agent.name }).click();
    // The agent opens as the selected worker of the Workforce page.
    // Its detail comes after the lists, each read on a root other tests write to at the same time.
    await view.page.getByText("Agent runtime").waitFor(long);
    await view.page.getByRole("heading", { name: agent.name }).first().waitFor(long);
    await expect(view.page, "the agent link opened another page").toHaveURL((url) => url.searchParams.get("page") === "agents");
    if (role) {
      // Page changes replace the history entry: the session is opened again by its address.
      await view.page.goto(at(`?page=sessions&selectedSessionId=${created.id}`));
      await said.getByRole("link", { name: role.name }).click();
      await view.page.getByText("Role operations").waitFor(long);
      await view.page.getByRole("heading", { name: role.name }).first().waitFor(long);
    }
    expect(view.errors, "console errors").toEqual([]);
    await view.close();
    sessionWithMentions = { id: created.id, task };
  });

  await test("at 900 px the transcript controls menu opens the task and toggles auto-scroll and wrapping", async () => {
    expect(sessionWithMentions, "no session from the test before").toBeTruthy();
    const { id, task } = sessionWithMentions;
    for (const theme of ["tessellar-dark", "tessellar-light"]) {
      const { page, errors, close } = await openTessellarPage({ theme, width: 900 });
      await recordInvokes(page, { sessionId: id, count: 300, fields: { activeTaskId: task.id, activeTaskNumber: task.number } });
      await page.goto(at(`?page=sessions&selectedSessionId=${id}`));
      const transcript = page.getByRole("log", { name: "Transcript" });
      await transcript.getByText("History entry 299").waitFor(long);
      // The toggles live in the menu beside the switcher, not above the transcript.
      await expect(page.locator(".transcript-controls"), "the toggle chips show on a narrow screen").toHaveCount(0);
      const menuButton = page.getByRole("button", { name: "Transcript controls" });
      const switcher = await page.locator(".session-switcher").boundingBox();
      const button = await menuButton.boundingBox();
      expect(Math.abs(button.y - switcher.y), "the menu sits level with the switcher").toBeLessThan(4);
      expect(button.x, "the menu sits right of the switcher").toBeGreaterThan(switcher.x);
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
      await expect(menu.getByRole("menuitemcheckbox", { name: "Enable auto-scroll and jump to latest" }), "auto-scroll did not turn off").toHaveAttribute("aria-checked", "false");
      // Turning it on again jumps to the latest entry.
      await transcript.evaluate((el) => { el.scrollTop = 0; });
      await settled(page);
      await menu.getByRole("menuitemcheckbox", { name: "Enable auto-scroll and jump to latest" }).click();
      await page.waitForFunction(() => { const el = document.querySelector('[role="log"]'); return el && el.scrollHeight - el.scrollTop - el.clientHeight <= 24; }, null, long);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `the narrow session page overflows (${theme})`).toBe(false);
      if (theme === "tessellar-light") {
        await menuButton.click();
        await menu.getByRole("menuitem", { name: "Open task" }).click();
        await page.getByRole("heading", { name: task.title }).first().waitFor(long);
      }
      expect(errors, "console errors").toEqual([]);
      await close();
    }
  });

  // The session of the first test behind a long history, at its end, and the history's first entry.
  const openLongHistory = async (theme) => {
    expect(sessionWithMentions, "no session from the test before").toBeTruthy();
    const view = await openTessellarPage({ theme, width: 1280 });
    await recordInvokes(view.page, { sessionId: sessionWithMentions.id, count: 600, systemEvery: 50 });
    await view.page.goto(at(`?page=sessions&selectedSessionId=${sessionWithMentions.id}`));
    const transcript = view.page.getByRole("log", { name: "Transcript" });
    await transcript.getByText("History entry 599").waitFor(long);
    return { ...view, transcript, first: transcript.locator('.transcript-entry[data-key^="history-0:"]') };
  };

  await test("an unfolded system entry stays unfolded after scrolling out of the transcript window and back", async () => {
    const { errors, close, transcript, first } = await openLongHistory("tessellar-dark");
    await transcript.evaluate((el) => { el.scrollTop = 0; });
    await first.getByRole("button", { name: "Expand" }).click();
    await first.getByRole("button", { name: "Collapse" }).waitFor();
    await transcript.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await expect(first, "the first entry is still drawn at the end of a long transcript").toHaveCount(0);
    await transcript.evaluate((el) => { el.scrollTop = 0; });
    await first.waitFor();
    await expect(first.getByRole("button", { name: "Collapse" }), "the entry folded again after leaving the window").toHaveCount(1);
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a scroll back to the top soon after the end was reached draws the top", async () => {
    const { errors, close, transcript, first } = await openLongHistory("tessellar-light");
    // The virtualizer reads the offset again 150 ms after the last scroll event. A scroll made in a frame before that
    // read, at each moment around it, can reach it before the list's own scroll event does.
    for (let after = 110; after <= 160; after += 5) {
      await transcript.evaluate((el) => { el.scrollTop = 0; });
      await expect(first, "the top drawn after a scroll from the end").toHaveCount(1);
      await transcript.evaluate((el, after) => new Promise((done) => {
        let last = 0;
        const scrolled = () => { last = performance.now(); };
        el.addEventListener("scroll", scrolled);
        el.scrollTop = el.scrollHeight;
        const frame = () => {
          if (!last || performance.now() - last < after) return requestAnimationFrame(frame);
          el.removeEventListener("scroll", scrolled);
          el.scrollTop = 0;
          done();
        };
        requestAnimationFrame(frame);
      }), after);
      await expect(first, `the top drawn after a scroll back ${after} ms after the end`).toHaveCount(1);
    }
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
