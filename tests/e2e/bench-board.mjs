// The task board with 10,000 tasks: time from navigation to the lane columns painted, and frames while scrolling a
// lane, the page and the table, printed against the `list_tasks` command's own time in the same run.
// Usage: node tests/e2e/bench-board.mjs [build dir] [task count]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startApp } from "./launch.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = resolve(process.argv[2] ?? join(root, "build"));
const count = Number(process.argv[3] ?? 10000);
const home = mkdtempSync(join(tmpdir(), "tessellar-bench-board-"));
const app = startApp(home, buildDir);
const launchUrl = await app.url;
const { origin, hash } = new URL(launchUrl);
const at = (query) => `${origin}/${query}${hash}`;
const browser = await launchBrowser();
process.on("exit", () => {
  app.child.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
});

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
const page = await context.newPage();
await page.goto(at("?page=tasks"));
await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();

// The tasks, through the program's own command, spread over the development lanes as the browser tests seed them.
const seeded = Date.now();
const projectId = await page.evaluate(async (count) => {
  const invoke = window.__TESSELLAR__.invoke;
  const projects = await invoke("list_projects");
  const project = projects.find((p) => p.name === "Tessellar") ?? projects[0];
  const flows = await invoke("list_workflows", { includeArchived: false });
  const flow = await invoke("get_workflow", { workflowId: flows.find((w) => w.name === "Development").id });
  const words = ["Refine", "Wire", "Document", "Profile", "Harden", "Sketch", "Review", "Migrate"];
  const things = ["the lane runtime", "session transcript paging", "the board filters", "repository file mentions", "schedule triggers"];
  // No ready task: the dispatcher would start their lanes.
  const statuses = ["in_progress", "blocked", "in_review", "completed", "draft", "canceled"];
  const input = (i) => ({
    title: `${words[i % words.length]} ${things[i % things.length]} (${i})`, description: null, type: i % 17 ? "task" : "epic",
    tags: i % 3 ? ["ui", i % 2 ? "perf" : "docs"] : [], status: statuses[i % statuses.length], priority: `P${i % 5}`, workflowId: flow.id,
    currentLaneId: flow.lanes[i % flow.lanes.length].id, assigneeType: "unassigned", assigneeId: null, repositoryId: null, parentTaskId: null,
    whipMaxAttempts: null, archived: null,
  });
  // A loaded machine drops a request now and then; a batch is sent again rather than the run lost.
  const create = async (i, tries = 3) => {
    try {
      await invoke("create_task", { projectId: project.id, input: input(i) });
    } catch (error) {
      if (tries <= 1) throw error;
      await new Promise((r) => setTimeout(r, 500));
      const listed = await invoke("list_tasks", { projectId: project.id, includeArchived: false });
      if (!listed.some((t) => t.title === input(i).title)) await create(i, tries - 1);
    }
  };
  for (let i = 0; i < count; i += 25) await Promise.all(Array.from({ length: Math.min(25, count - i) }, (_, k) => create(i + k)));
  localStorage.setItem("tessellar.preferences.active-project-id", project.id);
  return project.id;
}, count);
console.log(`seeded ${count} tasks in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);

// The command's own time, as the page calls it.
const listTimes = await page.evaluate(async (projectId) => {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const started = performance.now();
    await window.__TESSELLAR__.invoke("list_tasks", { projectId, includeArchived: false });
    times.push(performance.now() - started);
  }
  return times;
}, projectId);

// Time from navigation start to the frame after the first lane column holds a card.
await context.addInitScript(() => {
  const seen = () => document.querySelector('[role="list"][aria-label^="Lane "] [role="listitem"]');
  const watch = new MutationObserver(() => {
    if (!seen()) return;
    watch.disconnect();
    requestAnimationFrame(() => requestAnimationFrame((t) => (window.__boardPainted = t)));
  });
  watch.observe(document, { childList: true, subtree: true });
});
const paints = [];
for (let i = 0; i < 3; i++) {
  await page.goto(at("?page=tasks"));
  await page.waitForFunction(() => window.__boardPainted !== undefined, null, { timeout: 120000 });
  paints.push(await page.evaluate(() => window.__boardPainted));
}

// Frames while something scrolls by 40 px a frame for two seconds; a frame over 1.5 refresh periods is dropped.
// The page's main-thread and whole-renderer CPU time per frame are printed beside them: a loaded machine stretches
// frames, but not the work each frame costs. With `refresh`, the page's own silent reload (as a change notice or a
// return to the window starts it) lands in the middle of the scroll.
const cdp = await context.newCDPSession(page);
await cdp.send("Performance.enable");
const cpu = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.filter((m) => m.name.endsWith("Time")).map((m) => [m.name, m.value]));
async function scrollFrames(selector, refresh = false) {
  const before = await cpu();
  const result = await page.evaluate(async ([selector, refresh]) => {
    const target = selector ? document.querySelector(selector) : document.querySelector(".content");
    if (!target) return null;
    // The scrolled thing in view, as a user scrolls it.
    if (selector) target.scrollIntoView({ block: "nearest" });
    else target.scrollTop = 0;
    await new Promise((r) => setTimeout(r, 300));
    const gaps = [];
    await new Promise((done) => {
      let last = null;
      const started = performance.now();
      // A refresh is followed until its reload has been drawn (the page's refreshing note gone) and a second more.
      let settled = null;
      const refreshing = () => [...document.querySelectorAll('[role="status"]')].some((el) => el.textContent.includes("Refreshing task data"));
      const step = (t) => {
        if (last !== null) gaps.push(t - last);
        last = t;
        target.scrollTop += 40;
        // A long list scrolls back to its top at its end, so that every frame moves it.
        if (target.scrollTop + target.clientHeight >= target.scrollHeight - 1) target.scrollTop = 0;
        if (refresh && gaps.length === 10) window.dispatchEvent(new Event("focus"));
        if (refresh && gaps.length > 12 && settled === null && !refreshing()) settled = t;
        const end = refresh ? (settled === null ? started + 15000 : Math.max(started + 2000, settled + 1000)) : started + 2000;
        if (t < end) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    const period = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
    return { frames: gaps.length, dropped: gaps.filter((g) => g > period * 1.5).length, worst: Math.max(...gaps), period };
  }, [selector, refresh]);
  const after = await cpu();
  if (!result) return null;
  return { ...result, main: ((after.ThreadTime - before.ThreadTime) * 1000) / result.frames, renderer: ((after.ProcessTime - before.ProcessTime) * 1000) / result.frames };
}
// A moment for the board's first loads to settle before anything is measured.
await page.waitForTimeout(3000);
const lane = await scrollFrames('[role="list"][aria-label^="Lane "]');
const laneRefresh = await scrollFrames('[role="list"][aria-label^="Lane "]', true);
await page.waitForTimeout(3000);
const pageScroll = await scrollFrames(null);
await page.evaluate(() => window.scrollTo(0, 0));
await page.getByRole("button", { name: "☰ Table" }).click();
await page.locator(".task-table .virtual-list").first().waitFor();
await page.waitForTimeout(1000);
const table = await scrollFrames(".task-table .virtual-list");

const list = median(listTimes);
const paint = median(paints);
const frames = (name, r) =>
  console.log(
    `${name.padEnd(18)} ${r ? `${r.frames} frames, ${r.dropped} dropped (${((100 * r.dropped) / r.frames).toFixed(0)} %), worst ${r.worst.toFixed(1)} ms (period ${r.period.toFixed(1)} ms); CPU per frame: main ${r.main.toFixed(1)} ms, renderer ${r.renderer.toFixed(1)} ms` : "not found"}`,
  );
console.log(`list_tasks (${count} tasks)   median ${list.toFixed(0)} ms of ${listTimes.map((t) => t.toFixed(0)).join(", ")}`);
console.log(`board painted      median ${paint.toFixed(0)} ms of ${paints.map((t) => t.toFixed(0)).join(", ")} (from navigation start)`);
console.log(`ratio              ${(paint / list).toFixed(2)}x list_tasks (goal within 2x)`);
frames("lane scroll", lane);
frames("lane + refresh", laneRefresh);
frames("page scroll", pageScroll);
frames("table scroll", table);
await browser.close();
process.exit(0);
