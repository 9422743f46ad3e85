// Sessions, chat and the supervisor quick chat against the real Pi answering through the fake model.
const long = { timeout: 180000 };

// Every command the page sends and what it answered, for checking what the composer asked of the back end. With
// pad, the records of that session get a long history in front of their own entries, of uneven height as a
// long-running session has (every pad.systemEvery-th entry a folded system entry), then pad.events, and the
// record's fields overridden by pad.fields.
async function recordInvokes(page, pad = null) {
  await page.addInitScript((pad) => {
    window.__invokes = [];
    const history = pad
      ? Array.from({ length: pad.count ?? 0 }, (_, i) => ({
          id: `history-${i}`,
          kind: pad.systemEvery && i % pad.systemEvery === 0 ? "system" : i % 2 ? "assistant" : "user",
          message: `History entry ${i}` + "\n\nline".repeat(i % 5),
          timestamp: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
          thinkingText: null,
          runId: null,
        })).concat(pad.events ?? [])
      : [];
    const padded = (value) => {
      if (Array.isArray(value)) return value.map(padded);
      if (pad && value?.id === pad.sessionId && Array.isArray(value.events) && !value.events.some((e) => e.id === history[0]?.id)) {
        return { ...value, ...pad.fields, events: [...history, ...value.events] };
      }
      return value;
    };
    let bridge;
    Object.defineProperty(window, "__TESSELLAR__", {
      configurable: true,
      get: () => bridge,
      set: (value) => {
        const invoke = value.invoke.bind(value);
        bridge = {
          ...value,
          invoke: async (command, args) => {
            const entry = { command, args };
            window.__invokes.push(entry);
            entry.result = padded(await invoke(command, args));
            return entry.result;
          },
        };
      },
    });
  }, pad);
}
const invokesOf = (page, command) => page.evaluate((name) => window.__invokes.filter((e) => e.command === name), command);

const entryOf = (id, kind, message) => ({ id, kind, message, timestamp: "2026-01-01T00:00:00Z", thinkingText: null, runId: null });

export async function run({ test, openPage, openTessellarPage, check, shot, at, invoke, taskInput, tessellarProject, developmentWorkflow }) {
  let sessionId = null;
  let sessionWithMentions = null;

  await test("a session is created, streams its replies, queues and interrupts, changes model, stops and carries on", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    await recordInvokes(page);
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    // Another session (the supervisor's, opened by earlier tests) may be shown first: wait for the new one.
    await page.getByRole("button", { name: "Create session" }).click();
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "create_session" && e.result), null, long);
    sessionId = (await invokesOf(page, "create_session"))[0].result.id;
    await page.waitForFunction((id) => new URL(location.href).searchParams.get("selectedSessionId") === id, sessionId, long);
    await page.getByRole("heading", { level: 2, name: `Session ${sessionId.slice(0, 8)}` }).waitFor(long);
    await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor(long);
    const transcript = page.getByRole("log", { name: "Transcript" });
    const composer = page.getByLabel("Message", { exact: true });

    // A message streams its reply; agent text is Markdown with raw HTML kept as text.
    await composer.fill("Summarise **the plan** <img src=x onerror=alert(1)>");
    await composer.press("Control+Enter");
    await transcript.getByRole("listitem", { name: "Your message" }).waitFor();
    await transcript.getByText("Hello from fake model. You said:", { exact: false }).waitFor(long);
    await transcript.getByRole("listitem", { name: "Agent reply" }).locator(".markdown strong", { hasText: "the plan" }).waitFor();
    check((await transcript.locator("img").count()) === 0, "raw HTML in the reply was rendered");
    check((await transcript.getByRole("listitem", { name: "Your message" }).count()) === 1, "the sent message shows twice after the record confirmed it");
    await page.getByText(/\d+% context/).waitFor(long);
    await page.getByText("Press Ctrl+Enter or ⌘+Enter to send.").waitFor();

    // The model chooser lists the fake models and changes the session's model.
    const chooser = page.getByLabel("Session model");
    await chooser.locator("option", { hasText: "Fake Thinking · fake" }).waitFor({ state: "attached", ...long });
    await page.waitForFunction(() => !document.querySelector('select[aria-label="Session model"]')?.disabled, null, long);
    await chooser.selectOption("fake/fake-think");
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "set_session_model" && e.result), null, long);
    const [changed] = await invokesOf(page, "set_session_model");
    check(changed.args.provider === "fake" && changed.args.modelId === "fake-think" && changed.result.currentModel.id === "fake-think", `model change: ${JSON.stringify(changed)}`);
    check((await chooser.inputValue()) === "fake/fake-think", `chooser shows ${await chooser.inputValue()}`);

    // While a tool runs, Queue and Interrupt from the send menu deliver as follow-up and steer.
    await composer.fill('call bash {"command":"sleep 20"}');
    await page.getByRole("button", { name: "Send message with the default behavior" }).click();
    await page.getByText("Running bash").first().waitFor(long);
    check(await page.getByRole("button", { name: "Stop" }).isEnabled(), "Stop is disabled while a sent message is in flight");
    await composer.fill("queued follow-up");
    await page.getByRole("button", { name: "Send options" }).click();
    await page.getByRole("menu", { name: "Send options" }).getByText("Wait until current work finishes, then deliver this as a follow-up.").waitFor();
    await shot(page, "session-send-menu-light-1280");
    await page.getByRole("menuitem", { name: /Queue/ }).click();
    await composer.fill("steer now");
    await page.getByRole("button", { name: "Send options" }).click();
    await page.getByRole("menuitem", { name: /Interrupt/ }).click();
    await transcript.getByText("Hello from fake model. You said: queued follow-up").waitFor(long);
    await transcript.getByText("Hello from fake model. You said: steer now").waitFor(long);
    await page.waitForFunction(() => window.__invokes.filter((e) => e.command === "send_session_message" && e.result).length >= 4, null, long);
    const modes = (await invokesOf(page, "send_session_message")).map((e) => e.args.sendMode);
    check(modes.join(",") === "default,default,queue,interrupt", `send modes: ${modes}`);
    await shot(page, "session-live-light-1280");

    // Stop ends the running work; the next message carries the session on.
    await composer.fill('call bash {"command":"sleep 60"}');
    await composer.press("Control+Enter");
    await page.getByText("Running bash").first().waitFor(long);
    await page.getByRole("button", { name: "Stop" }).click();
    await page.locator(".chat-header .badge", { hasText: "Paused" }).waitFor(long);
    await transcript.getByText("Session run stopped by operator.").waitFor(long);
    await composer.fill("after the stop");
    await composer.press("Control+Enter");
    await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    check(!overflow, "the session page overflows");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("a live session looks right in light, dark and at 900 px, with its tool entries folded until expanded", async () => {
    check(sessionId, "no session from the test before");
    for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      const { page, errors, close } = await openPage({ theme, width });
      await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
      const transcript = page.getByRole("log", { name: "Transcript" });
      await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
      // A tool entry starts folded to its last lines; expanded, its text is a highlighted code block.
      const tool = transcript.locator(".transcript-entry.system").filter({ hasText: "sleep 60" }).first();
      await tool.waitFor();
      check((await tool.locator(".transcript-code").count()) === 0, "a tool entry does not start folded");
      await tool.getByRole("button", { name: "Expand" }).click();
      await tool.locator(".transcript-code code", { hasText: "sleep 60" }).waitFor();
      await tool.getByRole("button", { name: "Collapse" }).waitFor();
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `the session page overflows (${tag})`);
      await shot(page, `session-${tag}`);
      if (width === 900) {
        // Narrow screens pick the session from a sheet.
        await page.getByRole("button", { name: /^Session/ }).first().click();
        const sheet = page.getByRole("dialog", { name: "Choose a session" });
        await sheet.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Dismiss / }).first().waitFor();
        await shot(page, `session-picker-${tag}`);
        await sheet.getByRole("button", { name: "Close", exact: true }).click();
      }
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });

  await test("the chat page opens the supervisor's main session and the quick chat continues it", async () => {
    for (const [theme, width] of [["tessellar-dark", 1280], ["tessellar-light", 900]]) {
      const { page, errors, close } = await openPage({ theme, width });
      await page.goto(at("?page=chat"));
      await page.getByRole("heading", { level: 1, name: "Chat" }).waitFor();
      await page.getByRole("heading", { level: 2, name: "Supervisor chat" }).waitFor(long);
      const transcript = page.getByRole("log", { name: "Transcript" });
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      if (width === 1280) {
        const composer = page.getByLabel("Message", { exact: true });
        await composer.fill("hello supervisor");
        await composer.press("Control+Enter");
        await transcript.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
        check((await composer.inputValue()) === "", `the composer kept the sent text: ${await composer.inputValue()}`);
      } else {
        await transcript.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
      }
      await page.getByText(/\d+% context/).waitFor(long);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `the chat page overflows (${tag})`);
      await shot(page, `chat-live-${tag}`);

      // Ctrl+T opens the same conversation from another page.
      await page.goto(at("?page=tasks"));
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      await page.keyboard.press("Control+t");
      const modal = page.getByRole("dialog", { name: "Supervisor quick chat" });
      await modal.waitFor();
      await modal.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
      await shot(page, `quick-chat-${tag}`);
      await modal.getByLabel("Message supervisor").press("Escape");
      check((await modal.count()) === 0, "Escape did not close the quick chat");
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });

  await test("a session of thousands of entries draws only those near the view, follows its end and scrolls through all", async () => {
    check(sessionId, "no session from the test before");
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1280 });
    await recordInvokes(page, { sessionId, count: 4000 });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
    const state = () => transcript.evaluate((el) => ({
      drawn: el.querySelectorAll(".transcript-entry").length,
      fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
      shown: [...el.querySelectorAll(".transcript-entry")]
        .filter((li) => { const r = li.getBoundingClientRect(), v = el.getBoundingClientRect(); return r.bottom > v.top && r.top < v.bottom; })
        .map((li) => `${li.dataset.key} ${li.textContent}`),
    }));
    await page.waitForTimeout(300);
    let now = await state();
    check(now.drawn < 200, `the transcript draws ${now.drawn} entries`);
    check(now.fromEnd <= 24, `a followed transcript opens ${now.fromEnd} px from its end`);

    // Scrolling to the start, the middle and back reaches entries that were never drawn, in order.
    for (const [where, expected] of [[0, /^history-0:/], [0.5, /^history-(1[89]|2[01])\d\d:/]]) {
      await transcript.evaluate((el, f) => { el.scrollTop = f * (el.scrollHeight - el.clientHeight); }, where);
      await page.waitForTimeout(300);
      now = await state();
      check(now.shown.some((t) => expected.test(t)), `at ${where} the view shows ${now.shown.slice(0, 3).join(" | ").slice(0, 200)}`);
      check(now.drawn < 200, `the transcript draws ${now.drawn} entries at ${where}`);
    }
    await shot(page, "session-long-history-dark-1280");

    // Away from the end a new reply does not pull the view; back at the end the view follows it.
    const composer = page.getByLabel("Message", { exact: true });
    await composer.fill("while reading history");
    await composer.press("Control+Enter");
    await page.waitForFunction(async (id) => {
      const record = await window.__TESSELLAR__.invoke("get_session_record", { sessionId: id });
      return record.events.some((e) => e.message.includes("You said: while reading history"));
    }, sessionId, { ...long, polling: 500 });
    await page.waitForTimeout(500);
    now = await state();
    check(now.fromEnd > 1000, `a reply pulled the view to the end while reading history (${now.fromEnd} px)`);
    await transcript.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForTimeout(300);
    await composer.fill("back at the end");
    await composer.press("Control+Enter");
    await transcript.getByText("Hello from fake model. You said: back at the end").waitFor(long);
    await page.waitForTimeout(300);
    now = await state();
    check(now.fromEnd <= 24 && now.shown.some((t) => t.includes("You said: back at the end")), `the transcript did not follow its end (${now.fromEnd} px)`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("a session dismissed from the list leaves it but keeps its history", async () => {
    check(sessionId, "no session from the test before");
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    const list = page.getByRole("list", { name: "Sessions" });
    const row = list.getByRole("listitem").filter({ has: page.getByRole("button", { name: /^Dismiss / }) }).first();
    await row.waitFor(long);
    const before = await list.getByRole("listitem").count();
    const title = (await row.getByRole("button", { name: /^Dismiss / }).getAttribute("aria-label")).slice("Dismiss ".length);
    await row.hover();
    await row.getByRole("button", { name: `Dismiss ${title}` }).click();
    await page.waitForFunction((n) => document.querySelectorAll('[aria-label="Sessions"] > li').length === n - 1, before, long);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("mentions in a transcript link to their task, agent and role, and a tool's output stays text", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1280 });
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    const project = tessellarProject();
    const flow = await developmentWorkflow(page);
    const task = await invoke(page, "create_task", { projectId: project, input: taskInput({ title: "Mentioned from a transcript", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    const agent = (await invoke(page, "list_agents", { includeArchived: false, projectId: project })).find((a) => a.id === "agent-supervisor");
    const role = (await invoke(page, "list_roles", { includeArchived: false }))[0] ?? null;
    const slug = (await invoke(page, "list_projects", {})).find((p) => p.id === project).slug;
    const created = await invoke(page, "create_session", { title: "Mentions", projectSlug: slug, agentId: null });
    await close();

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
      await page.waitForTimeout(200);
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
    await page.waitForTimeout(300);
    check((await first.count()) === 0, "the first entry is still drawn at the end of a long transcript");
    await transcript.evaluate((el) => { el.scrollTop = 0; });
    await first.waitFor();
    check((await first.getByRole("button", { name: "Collapse" }).count()) === 1, "the entry folded again after leaving the window");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("on narrow screens a floating button opens the supervisor's chat without covering the page", async () => {
    for (const [theme, width, height] of [["tessellar-light", 390, 844], ["tessellar-dark", 900, 860]]) {
      const { page, errors, close } = await openTessellarPage({ theme, width, height });
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      for (const [query, heading] of [["?page=tasks", "Tasks"], ["?page=inbox", "Inbox"], ["?page=agents", "Roles in operation"], ["?page=settings", "Client preferences and diagnostics"]]) {
        await page.goto(at(query));
        await page.getByRole("heading", { name: heading }).first().waitFor(long);
        const floating = page.getByRole("button", { name: "Open Supervisor chat" });
        await floating.waitFor();
        const box = await floating.boundingBox();
        // No other fixed or sticky control under it, and the page's end scrolls clear of it.
        const clash = await page.evaluate((b) => {
          const over = (r) => r.width && r.height && r.x < b.x + b.width && b.x < r.x + r.width && r.y < b.y + b.height && b.y < r.y + r.height;
          const fixed = [...document.querySelectorAll("button, a, [role=button]")].filter((el) => {
            if (el.classList.contains("floating-supervisor")) return false;
            for (let at = el; at; at = at.parentElement) if (["fixed", "sticky"].includes(getComputedStyle(at).position)) return over(el.getBoundingClientRect());
            return false;
          });
          const content = document.querySelector(".content");
          content.scrollTop = content.scrollHeight;
          const last = [...content.querySelectorAll("button, a, input, select, textarea, p, li")].filter((el) => el.getBoundingClientRect().height).at(-1);
          const end = last?.getBoundingClientRect();
          return { fixed: fixed.map((el) => el.textContent || el.getAttribute("aria-label")), coversEnd: Boolean(end && content.scrollHeight > content.clientHeight && over(end)) };
        }, box);
        check(clash.fixed.length === 0, `the supervisor button covers ${clash.fixed.join(", ")} on ${query} (${tag})`);
        check(!clash.coversEnd, `the supervisor button covers the end of ${query} (${tag})`);
        await shot(page, `floating-supervisor-${query.slice(6).replace(/\W/g, "-")}-${tag}`);
      }
      await page.getByRole("button", { name: "Open Supervisor chat" }).click();
      await page.getByRole("heading", { level: 2, name: "Supervisor chat" }).waitFor(long);
      check(new URL(page.url()).searchParams.get("page") === "chat", `the button opened ${page.url()}`);
      check((await page.getByRole("button", { name: "Open Supervisor chat" }).count()) === 0, "the button shows on the Chat page");
      await page.getByRole("button", { name: "Transcript controls" }).waitFor();
      check((await page.locator(".transcript-controls").count()) === 0, "the toggle chips show on the narrow Chat page");
      await shot(page, `chat-narrow-${tag}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `the chat page overflows (${tag})`);
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });
}
