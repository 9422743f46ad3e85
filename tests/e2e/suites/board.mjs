// The board: returning from a task opened far down keeps the board and the card where they were; the wheel over a
// busy lane moves the page until the lane is in view; the floating button starts a task; a stream of task change
// notices reloads the list every so often, one reload at a time.
import { atRest, harness } from "../harness.mjs";

// The card titles any part of whose text lies under the phone's floating chat button, scrolled up (which shows the
// button) until the lanes' first cards pass under its height: the lanes stand side by side, the next one's first
// card right where the button floats.
async function titlesUnderChatButton(page) {
  await page.locator(".lane-columns .task-card-title").first().waitFor();
  const level = await page.evaluate(() => {
    const content = document.querySelector(".content");
    const first = document.querySelector(".lane-columns .task-card-title").getBoundingClientRect();
    const at = content.scrollTop + first.top - (window.innerHeight - 50);
    content.scrollTo(0, at + 300);
    return at;
  });
  const button = page.getByRole("button", { name: "Open Supervisor chat" });
  await page.waitForFunction(() => document.querySelector(".floating-supervisor")?.classList.contains("tucked"));
  await page.evaluate((at) => document.querySelector(".content").scrollTo(0, at), level);
  await page.waitForFunction(() => !document.querySelector(".floating-supervisor")?.classList.contains("tucked"));
  await atRest(button);
  return page.evaluate(() => {
    const box = document.querySelector(".floating-supervisor").getBoundingClientRect();
    const meets = (a, b) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;
    // What shows of a line of text: the parts its scrolling or clipping ancestors cut off are not covered.
    const clip = (rect, title) => {
      let r = { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom };
      for (let at = title; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const c = at.getBoundingClientRect();
        r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
      }
      return r;
    };
    return [...document.querySelectorAll(".task-card-title")].filter((title) => {
      const range = document.createRange();
      range.selectNodeContents(title);
      return [...range.getClientRects()].some((rect) => meets(clip(rect, title), box));
    }).map((title) => title.textContent);
  });
}

export async function run({ test, expect, openTessellarPage, settled, shot, sql, at, tessellarProject, seedBoard, command, holdDispatch, taskInput, developmentWorkflow }) {
  await test("returning from a task opened far down the board puts the board and its card back in place", async () => {
    if (Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}'`).trim()) < 150) await seedBoard(200);
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const lane = page.getByRole("list", { name: "Lane Plan" });
    await lane.getByRole("listitem").first().waitFor();
    // Far down: the page scrolled to the lanes, and the lane's own list scrolled past its first cards.
    await lane.scrollIntoViewIfNeeded();
    await page.evaluate(() => document.querySelector(".content").scrollBy(0, 140));
    await lane.evaluate((el) => (el.scrollTop = 700));
    await settled(page);
    // nth() is resolved again at every use and the lane redraws its rows as it scrolls: pin the card by its name.
    const name = await lane.getByRole("button", { name: /^Open task/ }).nth(3).getAttribute("aria-label");
    const card = page.getByRole("button", { name, exact: true });
    await card.scrollIntoViewIfNeeded();
    await settled(page);
    const before = await card.evaluate((el) => el.getBoundingClientRect().top);
    await card.click();
    await page.getByRole("button", { name: "← Back to tasks" }).click();
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const again = page.getByRole("button", { name, exact: true });
    await again.waitFor();
    // The board redraws over several frames and the restore follows it: give it a few seconds to settle.
    const off = async () => Math.abs((await again.evaluate((el) => el.getBoundingClientRect().top)) - before);
    await expect.poll(off, `the card was at ${before} px: how far from it it came back`).toBeLessThanOrEqual(4);

    // The floating "+" stands in for the header's button once that has scrolled away.
    await page.getByRole("button", { name: "New task", exact: true }).or(page.getByRole("button", { name: "+ New task" })).first().click();
    await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the wheel over a big Drafts section moves the page, and every draft and attention task can be reached (1440 px, 390 px)", async () => {
    const view = await openTessellarPage();
    for (const [theme, width, height, tag] of [["tessellar-light", 1440, 900, "light-1440"], ["tessellar-dark", 390, 844, "dark-390"], ["tessellar-dark", 1440, 900, "dark-1440"], ["tessellar-light", 390, 844, "light-390"]]) {
      if (Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}'`).trim()) < 120) await seedBoard(150);
      await view.restyle({ theme, width, height });
      const { page, errors } = view;
      await page.goto(at("?page=tasks"));
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      const drafts = page.getByRole("list", { name: "Drafts" });
      await drafts.getByRole("listitem").first().waitFor();
      const total = Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}' AND status = 'draft'`).trim());
      const drawn = () => drafts.getByRole("listitem").count();
      const first = await drawn();
      expect(first, `the drafts drew some of ${total} cards at first`).toBeGreaterThan(0);
      expect(first, `the drafts drew some of ${total} cards at first`).toBeLessThan(total);
      expect(await drafts.evaluate((el) => el.scrollHeight - el.clientHeight), "the drafts scroll by themselves").toBeLessThanOrEqual(1);
      if (width < 900) {
        expect(await titlesUnderChatButton(page), "card titles under the floating chat button").toEqual([]);
        await shot(page, `board-chat-button-${tag}`);
      }

      // Twenty notches over the drafts move the page, not a grid of their own.
      await drafts.scrollIntoViewIfNeeded();
      await settled(page);
      await shot(page, `board-drafts-${tag}`);
      const scrolled = () => page.evaluate(() => document.querySelector(".content").scrollTop + window.scrollY);
      const before = await scrolled();
      const box = await drafts.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 100));
      for (let i = 0; i < 20; i += 1) await page.mouse.wheel(0, 100);
      await expect.poll(async () => (await scrolled()) - before, "20 notches over the drafts moved the page").toBeGreaterThanOrEqual(600);

      // Every draft is reachable: more rows on request, all of them in the end.
      await page.getByRole("button", { name: "Show more" }).first().click();
      await expect.poll(drawn, "Show more drew more cards").toBeGreaterThan(first);
      while ((await drawn()) < total) await page.getByRole("button", { name: "Show more" }).first().click();
      await page.getByText(`Showing ${total} of ${total}`).first().waitFor();
      await page.getByRole("button", { name: "Show fewer" }).first().click();
      await expect(drafts.getByRole("listitem"), "Show fewer kept the rows").toHaveCount(first);

      // Six cards of the tasks that need attention, and a way to all of them.
      const all = page.getByRole("button", { name: /^Show all \d+ in lanes$/ });
      await all.scrollIntoViewIfNeeded();
      const attention = Number((await all.textContent()).match(/\d+/)[0]);
      expect(attention, "the way to all attention tasks names their number").toBeGreaterThan(6);
      await page.getByText(`Showing 6 of ${attention}`).waitFor();
      await settled(page);
      await shot(page, `board-attention-${tag}`);
      await all.click();
      if (width < 900) await expect(page.getByLabel("Task board filter"), "the Attention filter was not chosen").toHaveValue("attention");
      else await expect(page.getByRole("button", { name: /^Attention/, pressed: true })).toBeVisible();
      await expect(all, "the way to all attention tasks still shows under their own filter").toHaveCount(0);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("the wheel over a busy lane moves the page until the lane is in view, then the lane, then the page again (1440x900, 1024x640)", async () => {
    if (Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}'`).trim()) < 150) await seedBoard(200);
    const view = await openTessellarPage();
    for (const [theme, width, height, tag] of [["tessellar-light", 1440, 900, "light-1440"], ["tessellar-dark", 1024, 640, "dark-1024"]]) {
      await view.restyle({ theme, width, height });
      const { page, errors } = view;
      await page.goto(at("?page=tasks"));
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      await page.getByRole("list", { name: /^Lane / }).first().getByRole("listitem").first().waitFor();
      // The busiest lane, at full height and scrolling by itself, its top 200 px above the bottom of the page's view.
      const name = await page.evaluate(() => {
        const lists = [...document.querySelectorAll('[role="list"][aria-label^="Lane "]')];
        const busy = lists.sort((a, b) => b.scrollHeight - a.scrollHeight)[0];
        return busy.scrollHeight > busy.clientHeight + 1 ? busy.getAttribute("aria-label") : null;
      });
      expect(name, "no lane scrolls by itself").toBeTruthy();
      const lane = page.getByRole("list", { name, exact: true });
      const place = () => lane.evaluate((el) => {
        const page = document.querySelector(".content");
        const own = el.getBoundingClientRect();
        const box = page.getBoundingClientRect();
        return { page: page.scrollTop, list: el.scrollTop, top: own.top - box.top, bottom: own.bottom - box.bottom, end: el.scrollHeight - el.clientHeight, room: page.scrollHeight - page.clientHeight };
      });
      await lane.evaluate((el) => {
        const page = document.querySelector(".content");
        el.scrollTop = 0;
        page.scrollTop += el.getBoundingClientRect().top - (page.getBoundingClientRect().bottom - 200);
      });
      const start = await place();
      expect(start.bottom, "how far the lane's bottom is past the view at the start").toBeGreaterThan(100);
      const box = await lane.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 100);

      // The page takes the wheel until the lane's bottom is in view (a lane taller than the view: its top leaves it),
      // and the lane the rest.
      for (let i = 0; i < 12; i += 1) await page.mouse.wheel(0, 100);
      await expect.poll(async () => {
        const at = await place();
        return { laneBottomInView: at.bottom <= 1, laneScrolled: at.list > 0, pageMoved: at.page - start.page };
      }, `12 notches over ${name}`).toMatchObject({ laneBottomInView: true, laneScrolled: true });
      const inView = await place();
      expect(inView.page - start.page, `the page's move toward the lane's bottom ${start.bottom} px away`).toBeGreaterThanOrEqual(Math.min(start.bottom, start.room - start.page) - 2);
      await settled(page);
      await shot(page, `board-lane-wheel-${tag}`);

      // At the lane's end the page goes on, and above the lane's start too.
      await lane.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await expect.poll(async () => (await place()).list, "the lane did not reach its end").toBeGreaterThanOrEqual(inView.end - 1);
      const atEnd = await place();
      const below = Math.min(200, atEnd.room - atEnd.page);
      expect(below, "the room the page has left under the lane").toBeGreaterThan(20);
      for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, 100);
      await expect.poll(async () => (await place()).page - atEnd.page, `3 notches at the lane's end moved the page (of ${below} px)`).toBeGreaterThanOrEqual(below - 1);
      await lane.evaluate((el) => (el.scrollTop = 0));
      await expect.poll(async () => (await place()).list, "the lane did not go back to its start").toBe(0);
      const atStart = await place();
      for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, -100);
      await expect.poll(async () => atStart.page - (await place()).page, "3 notches up at the lane's start moved the page").toBeGreaterThanOrEqual(200);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });

  await test("a stream of task change notices reloads the board's list every so often, never twice at once", async () => {
    if (Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}'`).trim()) < 12) await seedBoard(12);
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    // The shell reads the lists once more for its unread counts when it is idle, and writes a line when it has.
    const countsRead = page.waitForEvent("console", { predicate: (m) => m.text().includes("stage=frontend.project_unread_counts"), timeout: 30000 });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await page.getByRole("list", { name: /^Lane / }).first().waitFor();
    await countsRead;
    // Each list reload of the page, once it has ended: when it started and ended by the browser's own clock. The test
    // runner hears of requests late and out of turn on a busy machine (one's end after the next one's start), so
    // whether two were open at once is read from those times, not from the order the events came in.
    const reloads = [];
    let open = 0;
    const isList = (r) => (r.postData() ?? "").includes('"list_tasks"') || r.url().includes("list_tasks");
    // Only requests seen starting count as ending: a reload already under way when counting began is not one.
    const started = new Map();
    page.on("request", (r) => {
      if (!isList(r)) return;
      open += 1;
      const reload = { at: null, until: null };
      started.set(r, reload);
      reloads.push(reload);
    });
    const ended = (r) => {
      const reload = started.get(r);
      if (!reload) return;
      started.delete(r);
      open -= 1;
      const timing = r.timing();
      reload.at = timing.startTime;
      // A failed read has no response's end: it counts as open until the runner heard of its failure.
      reload.until = timing.responseEnd >= 0 ? timing.startTime + timing.responseEnd : Date.now();
    };
    page.on("requestfinished", ended);
    page.on("requestfailed", ended);
    // A notice every 20 ms for two seconds: a debounce that waits for a quiet moment would never reload during them,
    // and a reload per notice would reload a hundred times.
    const lastNotice = await page.evaluate(async () => {
      let sent = 0;
      for (let i = 0; i < 100; i += 1) {
        sent = Date.now();
        window.dispatchEvent(new CustomEvent("tessellar:task-change", { detail: { taskIds: [], reason: "task.updated" } }));
        await new Promise((r) => setTimeout(r, 20));
      }
      return sent;
    });
    // The debounce owes a reload after the last notice (one that comes during a reload asks for one after it): once
    // that one has ended and none is open, no notice is left unanswered and the tail is complete.
    await expect.poll(() => open === 0 && reloads.some((r) => r.at >= lastNotice), "the reload after the last notice").toBe(true);
    const tail = reloads.filter((r) => r.at >= lastNotice).length;
    const during = reloads.length - tail;
    // Reloads run back to back while notices keep coming (one more for those that arrive during a reload), so
    // their number follows the reload's own time; what must hold is fewer reloads than notices and a short tail.
    expect(during, "list reloads during two seconds of notices").toBeGreaterThanOrEqual(2);
    expect(reloads.length, "list reloads for a hundred notices").toBeLessThan(100);
    expect(tail, "list reloads after the notices ended").toBeLessThanOrEqual(2);
    const openAt = (r) => reloads.filter((other) => other.at <= r.at && r.at < other.until).length;
    expect(reloads.map(openAt), "reloads open at once").toEqual(reloads.map(() => 1));
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("a task whose stored status names none is shown marked among the drafts, and its status is set from there", async () => {
    const projectId = await holdDispatch();
    const flow = await developmentWorkflow();
    const input = taskInput({ title: "Shelved by another build", status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id });
    const made = await command("create_task", { projectId, input });
    sql(`UPDATE tasks SET status = 'shelved' WHERE id = '${made.id}'`);
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at("?page=tasks"));
    const card = page.getByRole("button", { name: `Open task ${made.number}: Shelved by another build` });
    await card.scrollIntoViewIfNeeded();
    await expect(card.getByText("unknown status “shelved”")).toBeVisible();
    await shot(page, "board-unknown-status");
    await card.getByRole("button", { name: "Set to draft" }).click();
    await expect(card.getByText("unknown status “shelved”")).toHaveCount(0);
    expect(sql(`SELECT status FROM tasks WHERE id = '${made.id}'`).trim()).toBe("draft");
    await command("delete_task", { taskId: made.id });
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

await run(harness);
