// Sessions, chat and the supervisor quick chat against the real Pi answering through the fake model.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness, shareOneRoot } from "../harness.mjs";
import { invokesOf, recordInvokes } from "../transcripts.mjs";
const long = { timeout: 180000 };

export async function run({ test, openPage, openTessellarPage, expect, settled, shot, at, invoke, taskInput, tessellarProject, developmentWorkflow }) {
  let sessionId = null;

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
    await expect(transcript.locator("img"), "raw HTML in the reply was rendered").toHaveCount(0);
    await expect(transcript.getByRole("listitem", { name: "Your message" }), "the sent message shows twice after the record confirmed it").toHaveCount(1);
    await page.getByText(/\d+% context/).waitFor(long);
    await page.getByText("Press Ctrl+Enter or ⌘+Enter to send.").waitFor();

    // The model chooser lists the fake models and changes the session's model.
    const chooser = page.getByLabel("Session model");
    await chooser.locator("option", { hasText: "Fake Thinking · fake" }).waitFor({ state: "attached", ...long });
    await page.waitForFunction(() => !document.querySelector('select[aria-label="Session model"]')?.disabled, null, long);
    await chooser.selectOption("fake/fake-think");
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "set_session_model" && e.result), null, long);
    const [changed] = await invokesOf(page, "set_session_model");
    expect({ ...changed.args, answered: changed.result.currentModel.id }, "the model change").toMatchObject({ provider: "fake", modelId: "fake-think", answered: "fake-think" });
    await expect(chooser, "the model the chooser shows").toHaveValue("fake/fake-think");

    // While a tool runs, Queue and Interrupt from the send menu deliver as follow-up and steer. The tool runs until
    // both are sent, and not a fixed time that a slow machine may spend before the second one.
    const release = join(harness.home, "release-tool");
    await composer.fill(`call bash {"command":"until [ -e ${release} ]; do sleep 0.1; done"}`);
    await page.getByRole("button", { name: "Send message with the default behavior" }).click();
    await page.getByText("Running bash").first().waitFor(long);
    // The list's row can say so a moment before the open session's own record does.
    await expect(page.getByRole("button", { name: "Stop" }), "Stop is disabled while a sent message is in flight").toBeEnabled();
    await composer.fill("queued follow-up");
    await page.getByRole("button", { name: "Send options" }).click();
    await page.getByRole("menu", { name: "Send options" }).getByText("Wait until current work finishes, then deliver this as a follow-up.").waitFor();
    await shot(page, "session-send-menu-light-1280");
    await page.getByRole("menuitem", { name: /Queue/ }).click();
    await composer.fill("steer now");
    await page.getByRole("button", { name: "Send options" }).click();
    await page.getByRole("menuitem", { name: /Interrupt/ }).click();
    await page.waitForFunction(() => window.__invokes.filter((e) => e.command === "send_session_message" && e.result).length >= 4, null, long);
    await expect(page.getByText("Running bash").first(), "the tool ended before the follow-up and the steer were sent").toBeVisible();
    writeFileSync(release, "");
    await transcript.getByText("Hello from fake model. You said: queued follow-up").waitFor(long);
    await transcript.getByText("Hello from fake model. You said: steer now").waitFor(long);
    const modes = (await invokesOf(page, "send_session_message")).map((e) => e.args.sendMode);
    expect(modes, "the send modes").toEqual(["default", "default", "queue", "interrupt"]);
    await shot(page, "session-live-light-1280");

    // Stop ends the running work; the next message carries the session on.
    await composer.fill('call bash {"command":"sleep 60"}');
    await composer.press("Control+Enter");
    // Stop is pressed once the open session's own record has the tool running (the list's row can say so first), so
    // that the transcript keeps the tool's entry the next test unfolds.
    await page.locator(".chat-header .badge", { hasText: "Running bash" }).waitFor(long);
    await page.getByRole("button", { name: "Stop" }).click();
    await page.locator(".chat-header .badge", { hasText: "Paused" }).waitFor(long);
    await transcript.getByText("Session run stopped by operator.").waitFor(long);
    await composer.fill("after the stop");
    await composer.press("Control+Enter");
    await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, "the session page overflows").toBe(false);
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a live session looks right in light, dark and at 900 px, with its tool entries folded until expanded", async () => {
    expect(sessionId, "no session from the test before").toBeTruthy();
    const view = await openPage();
    for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
      await view.restyle({ theme, width });
      const { page, errors } = view;
      await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
      const transcript = page.getByRole("log", { name: "Transcript" });
      await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
      // A tool entry starts folded to its last lines; expanded, it shows the call's input and output as code.
      const tool = transcript.locator(".transcript-entry.system").filter({ hasText: "sleep 60" }).first();
      await tool.waitFor();
      await expect(tool.locator(".transcript-code"), "a tool entry does not start folded").toHaveCount(0);
      await tool.getByRole("button", { name: "Expand" }).click();
      await tool.locator("pre code", { hasText: "sleep 60" }).first().waitFor();
      await tool.getByRole("button", { name: "Collapse" }).waitFor();
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `the session page overflows (${tag})`).toBe(false);
      await shot(page, `session-${tag}`);
      if (width === 900) {
        // Narrow screens pick the session from a sheet.
        await page.getByRole("button", { name: /^Session/ }).first().click();
        const sheet = page.getByRole("dialog", { name: "Choose a session" });
        await sheet.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Dismiss / }).first().waitFor();
        await shot(page, `session-picker-${tag}`);
        await sheet.getByRole("button", { name: "Close", exact: true }).click();
      }
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("a reloaded transcript shows its tool entries as the live one did", async () => {
    expect(sessionId, "no session from the test before").toBeTruthy();
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByText("Hello from fake model. You said: after the stop").waitFor(long);
    const composer = page.getByLabel("Message", { exact: true });
    await composer.fill('call bash {"command":"echo reload-check"}');
    await composer.press("Control+Enter");
    const live = transcript.getByRole("listitem", { name: "bash(echo reload-check)" });
    await live.waitFor(long);
    await transcript.getByText("TOOL RESULT SEEN: reload-check", { exact: false }).waitFor(long);
    const toolLabels = () => transcript.locator(".transcript-entry.system .transcript-label").allInnerTexts();
    const liveLabels = await toolLabels();
    await shot(page, "session-tools-live-light-1280");

    await page.reload();
    await transcript.getByText("TOOL RESULT SEEN: reload-check", { exact: false }).waitFor(long);
    const reloaded = transcript.getByRole("listitem", { name: "bash(echo reload-check)" });
    await reloaded.waitFor(long);
    await expect(reloaded, "the tool entry after the reload").toHaveCount(1);
    expect(await toolLabels(), "the tool entries after the reload, against those shown live").toEqual(expect.arrayContaining(["bash(echo reload-check)", ...liveLabels]));
    for (const internal of ["Tool call:", "tool result:", "System entry"]) {
      await expect(transcript.getByText(internal, { exact: false }), `the reloaded transcript shows "${internal}"`).toHaveCount(0);
    }
    // The entry holds the call's input and what the tool gave back, as it did live.
    await reloaded.getByRole("button", { name: "Expand" }).click();
    await reloaded.getByRole("button", { name: "Collapse" }).waitFor();
    expect(await reloaded.innerText(), "the reloaded tool entry").toMatch(/Input[\s\S]*"command": "echo reload-check"[\s\S]*Output[\s\S]*reload-check/);
    await shot(page, "session-tools-reloaded-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a session's row and header say one state in the same words, with one task's number and title", async () => {
    expect(sessionId, "no session from the test before").toBeTruthy();
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    // The session now works on another task than the one it was made for, and its last turn failed.
    const fields = { taskId: "task-old", taskNumber: "TSL-2", taskTitle: "Add a loyalty discount", activeTaskId: "task-new", activeTaskNumber: "TSL-6", activeTaskTitle: "Lab builder page", workerName: "Lab Builder", status: "failed", activityState: "error" };
    await recordInvokes(page, { sessionId, count: 0, fields });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    const row = page.getByRole("list", { name: "Sessions" }).locator(".session-row", { hasText: "Lab Builder" });
    await row.waitFor(long);
    for (const part of ["TSL-6 · Lab Builder", "Lab builder page", "Failed"]) await expect(row, "the session's row").toContainText(part);
    for (const part of ["loyalty", "Error"]) await expect(row, "the session's row").not.toContainText(part);
    const header = page.locator(".chat-header .badge-row");
    await expect(header, "the header's state").toContainText("Failed");
    await expect(header, "the header's state").not.toContainText("Error");
    await shot(page, "session-state-words-light-1280");
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the chat page opens the supervisor's main session and the quick chat continues it", async () => {
    const view = await openPage();
    await recordInvokes(view.page);
    for (const [theme, width] of [["tessellar-dark", 1280], ["tessellar-light", 900]]) {
      await view.restyle({ theme, width });
      const { page, errors } = view;
      await page.goto(at("?page=chat"));
      await page.getByRole("heading", { level: 1, name: "Chat" }).waitFor();
      await page.getByRole("heading", { level: 2, name: "Supervisor chat" }).waitFor(long);
      const transcript = page.getByRole("log", { name: "Transcript" });
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      // The agent's briefing is for the agent: the chat opens on the conversation, not on its prompt.
      await transcript.getByRole("listitem").first().waitFor(long);
      for (const internal of ["inside Tessellar", "Agent prompt:", "Direct Tessellar permissions"]) {
        await expect(transcript.getByText(internal, { exact: false }), `the chat shows the agent's briefing ("${internal}")`).toHaveCount(0);
      }
      if (width === 1280) {
        const composer = page.getByLabel("Message", { exact: true });
        await composer.fill("hello supervisor");
        await composer.press("Control+Enter");
        await transcript.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
        await expect(composer, `the composer kept the sent text: ${await composer.inputValue()}`).toHaveValue("");
      } else {
        await transcript.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
      }
      await page.getByText(/\d+% context/).waitFor(long);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `the chat page overflows (${tag})`).toBe(false);
      await shot(page, `chat-live-${tag}`);

      // Ctrl+T opens the same conversation from another page.
      await page.goto(at("?page=tasks"));
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      await page.keyboard.press("Control+t");
      const modal = page.getByRole("dialog", { name: "Supervisor quick chat" });
      await modal.waitFor();
      await modal.getByText("Hello from fake model. You said: hello supervisor").waitFor(long);
      // Opened before the shell named the project, it keeps the conversation through the project's session list.
      await page.waitForFunction(() => window.__invokes.some((e) => e.command === "list_sessions" && e.result), null, long);
      await expect(modal.getByText("Hello from fake model. You said: hello supervisor"), "the quick chat lost its conversation").toBeVisible();
      await shot(page, `quick-chat-${tag}`);
      await modal.getByLabel("Message supervisor").press("Escape");
      await expect(modal, "Escape did not close the quick chat").toHaveCount(0);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("a session of thousands of entries draws only those near the view, follows its end and scrolls through all", async () => {
    expect(sessionId, "no session from the test before").toBeTruthy();
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1280 });
    await recordInvokes(page, { sessionId, count: 4000 });
    // What the page hears from the program, to know when it has a reply.
    const heard = [];
    page.on("websocket", (socket) => socket.on("framereceived", (frame) => heard.push(String(frame.payload))));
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
    await expect.poll(async () => (await state()).fromEnd, "how far from its end a followed transcript opens").toBeLessThanOrEqual(24);
    expect((await state()).drawn, "the entries the transcript draws").toBeLessThan(200);

    // Scrolling to the start, the middle and back reaches entries that were never drawn, in order.
    for (const [where, expected] of [[0, /^history-0:/], [0.5, /^history-(1[89]|2[01])\d\d:/]]) {
      await transcript.evaluate((el, f) => { el.scrollTop = f * (el.scrollHeight - el.clientHeight); }, where);
      await expect.poll(async () => (await state()).shown.map((t) => t.slice(0, 70)), `the entries the view shows at ${where}`).toContainEqual(expect.stringMatching(expected));
      expect((await state()).drawn, `the entries the transcript draws at ${where}`).toBeLessThan(200);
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
    // Once the page has heard the whole reply and drawn it, a view that followed would be at the end.
    await expect.poll(() => heard.some((frame) => frame.includes("You said: while reading history")), { message: "the page never heard the reply", ...long }).toBe(true);
    await settled(page);
    expect((await state()).fromEnd, "how far from the end a reply left the view while reading history").toBeGreaterThan(1000);
    await transcript.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await expect.poll(async () => (await state()).fromEnd, "the transcript did not reach its end").toBeLessThanOrEqual(24);
    await composer.fill("back at the end");
    await composer.press("Control+Enter");
    await transcript.getByText("Hello from fake model. You said: back at the end").waitFor(long);
    await expect.poll(async () => {
      const now = await state();
      return { atEnd: now.fromEnd <= 24, showsReply: now.shown.some((t) => t.includes("You said: back at the end")) };
    }, "the transcript did not follow its end").toEqual({ atEnd: true, showsReply: true });
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a session dismissed from the list leaves it but keeps its history", async () => {
    expect(sessionId, "no session from the test before").toBeTruthy();
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1280 });
    await page.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    const list = page.getByRole("list", { name: "Sessions" });
    const row = list.getByRole("listitem").filter({ has: page.getByRole("button", { name: /^Dismiss / }) }).first();
    await row.waitFor(long);
    const title = (await row.getByRole("button", { name: /^Dismiss / }).getAttribute("aria-label")).slice("Dismiss ".length);
    await row.hover();
    await row.getByRole("button", { name: `Dismiss ${title}` }).click();
    // Other sessions may come and go meanwhile: the dismissed row itself is what must leave.
    await list.getByRole("button", { name: `Dismiss ${title}`, exact: true }).waitFor({ ...long, state: "detached" });
    expect(errors, "console errors").toEqual([]);
    await close();
  });


  await test("on narrow screens a floating button opens the supervisor's chat without covering the page", async () => {
    const view = await openTessellarPage();
    for (const [theme, width, height] of [["tessellar-light", 390, 844], ["tessellar-dark", 900, 860]]) {
      await view.restyle({ theme, width, height });
      const { page, errors } = view;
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
        expect(clash.fixed, `what the supervisor button covers on ${query} (${tag})`).toEqual([]);
        expect(clash.coversEnd, `the supervisor button covers the end of ${query} (${tag})`).toBe(false);
        await shot(page, `floating-supervisor-${query.slice(6).replace(/\W/g, "-")}-${tag}`);
      }
      await page.getByRole("button", { name: "Open Supervisor chat" }).click();
      await page.getByRole("heading", { level: 2, name: "Supervisor chat" }).waitFor(long);
      await expect(page, "the button opened another page").toHaveURL((url) => url.searchParams.get("page") === "chat");
      await expect(page.getByRole("button", { name: "Open Supervisor chat" }), "the button shows on the Chat page").toHaveCount(0);
      await page.getByRole("button", { name: "Transcript controls" }).waitFor();
      await expect(page.locator(".transcript-controls"), "the toggle chips show on the narrow Chat page").toHaveCount(0);
      await shot(page, `chat-narrow-${tag}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `the chat page overflows (${tag})`).toBe(false);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });
}

// Its tests build on one another: one root for all of them, in order.
shareOneRoot();
await run(harness);
