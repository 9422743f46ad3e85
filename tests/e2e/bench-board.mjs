// The task board with 10,000 tasks: time from navigation to the lane columns painted, and frames while scrolling a
// lane, the page and the table, printed against the `list_tasks` command's own time in the same run.
// Usage: node tests/e2e/bench-board.mjs [build dir] [task count]
// BENCH_BOARD_HOME=<dir> keeps the storage root there and seeds it only once, so that repeated runs (before and
// after a change) scroll the same board; BENCH_BOARD_TRACE=1 adds a trace of each scroll, split by kind of work.
// BENCH_BOARD_HOSTED=1 measures the board of a paired browser instead, against GET /api/v1/tasks, and the time from
// the server's sending of a task change to its arrival in that page.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startApp } from "./launch.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = resolve(process.argv[2] ?? join(root, "build"));
const count = Number(process.argv[3] ?? 10000);
const keptHome = process.env.BENCH_BOARD_HOME;
const tracing = process.env.BENCH_BOARD_TRACE === "1";
const hosted = process.env.BENCH_BOARD_HOSTED === "1";
const home = keptHome ? resolve(keptHome) : mkdtempSync(join(tmpdir(), "tessellar-bench-board-"));
if (keptHome) mkdirSync(home, { recursive: true });
const loadAtStart = loadavg();
const app = startApp(home, buildDir);
let appErrors = "";
app.child.stderr.on("data", (chunk) => (appErrors = (appErrors + chunk).slice(-4000)));
app.child.on("exit", (code, signal) => console.error(`the program ended (${code ?? signal}) during the run\n${appErrors}`));
const launchUrl = await app.url;
const { origin, hash } = new URL(launchUrl);
let at = (query) => `${origin}/${query}${hash}`;
const browser = await launchBrowser();
process.on("exit", () => {
  app.child.kill("SIGTERM");
  if (!keptHome) rmSync(home, { recursive: true, force: true });
});

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
let context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
let page = await context.newPage();
// Seeded from another page: the board would reload its list on every task the seeding makes.
await page.goto(at("?page=settings"));
await page.waitForFunction(() => window.__TESSELLAR__?.invoke);

// The tasks, through the program's own command, spread over the development lanes as the browser tests seed them.
const seeded = Date.now();
const projectId = await page.evaluate(async (count) => {
  const invoke = window.__TESSELLAR__.invoke;
  const projects = await invoke("list_projects");
  const project = projects.find((p) => p.name === "Tessellar") ?? projects[0];
  localStorage.setItem("tessellar.preferences.active-project-id", project.id);
  const held = await invoke("list_tasks", { projectId: project.id, includeArchived: false });
  if (held.length >= count) return { projectId: project.id, created: 0 };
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
  // A loaded machine drops a request now and then: a failed batch is checked against the list (whose reading may
  // fail too) and its missing tasks are sent again, rather than the run lost.
  const pause = () => new Promise((r) => setTimeout(r, 1000));
  const titles = new Set(held.map((t) => t.title));
  for (let i = 0; i < count; i += 25) {
    let missing = Array.from({ length: Math.min(25, count - i) }, (_, k) => i + k).filter((n) => !titles.has(input(n).title));
    for (let tries = 0; missing.length; tries += 1) {
      const failed = (await Promise.allSettled(missing.map((n) => invoke("create_task", { projectId: project.id, input: input(n) })))).find((r) => r.status === "rejected");
      if (!failed) break;
      if (tries >= 5) throw new Error(`tasks ${missing[0]}-${missing.at(-1)} could not be created: ${failed.reason}`);
      await pause();
      const listed = await invoke("list_tasks", { projectId: project.id, includeArchived: false }).catch(() => null);
      if (!listed) continue;
      for (const t of listed) titles.add(t.title);
      missing = missing.filter((n) => !titles.has(input(n).title));
    }
  }
  return { projectId: project.id, created: count - held.length };
}, count).then(({ projectId, created }) => {
  console.log(created ? `seeded ${created} tasks in ${((Date.now() - seeded) / 1000).toFixed(1)} s` : `the kept root already holds ${count} tasks`);
  return projectId;
});

// The command's own time, as the page calls it.
let listTimes = await page.evaluate(async (projectId) => {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const started = performance.now();
    await window.__TESSELLAR__.invoke("list_tasks", { projectId, includeArchived: false });
    times.push(performance.now() - started);
  }
  return times;
}, projectId);
let listName = "list_tasks";
let eventLatency = null;

// A paired browser on the remote server: its route's time takes the command's place.
if (hosted) {
  const desk = page;
  const invoke = (command, args) => desk.evaluate(([c, a]) => window.__TESSELLAR__.invoke(c, a), [command, args]);
  await invoke("update_remote_access_settings", { input: { enabled: true, useTailscale: false, bindHost: "127.0.0.1", port: 0 } });
  const remote = (await invoke("get_remote_access_status", {})).settings.baseUrl;
  const { code } = await invoke("create_remote_pairing_code", { input: {} });
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  page = await context.newPage();
  await page.goto(`${remote}/api/v1/health`);
  await page.evaluate(async ([code, projectId]) => {
    const answer = await fetch("/api/v1/pair/complete", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ code, label: "Bench", platform: "browser", pushToken: null }) });
    if (!answer.ok) throw new Error(`pairing failed: ${answer.status} ${await answer.text()}`);
    localStorage.setItem("tessellar.preferences.active-project-id", projectId);
  }, [code, projectId]);
  at = (query) => `${remote}/${query}`;
  listName = "GET /api/v1/tasks";
  listTimes = await page.evaluate(async (projectId) => {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const started = performance.now();
      await (await fetch(`/api/v1/tasks?projectId=${encodeURIComponent(projectId)}&includeArchived=false`, { credentials: "same-origin" })).json();
      times.push(performance.now() - started);
    }
    return times;
  }, projectId);

  // Every frame of the page's socket, with its arrival time on the machine's clock (the server's is the same).
  await context.addInitScript(() => {
    window.__frames = [];
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (m) => window.__frames.push({ at: performance.timeOrigin + performance.now(), data: m.data }));
      }
    };
  });
  await page.goto(at("?page=inbox"));
  await page.waitForFunction(() => window.__frames.some((f) => f.data.includes('"connected"')), null, { timeout: 60000 });
  const [sample] = await desk.evaluate((projectId) => window.__TESSELLAR__.invoke("list_tasks", { projectId, includeArchived: false }), projectId);
  const gaps = [];
  for (let i = 0; i < 40; i++) {
    const seen = await page.evaluate(() => window.__frames.length);
    await invoke("comment_on_task", { taskId: sample.id, input: { author: "User", message: `bench ${i}`, interruptAgent: false } });
    await page.waitForFunction((seen) => window.__frames.slice(seen).some((f) => f.data.includes('"task.change"')), seen, { timeout: 30000 });
    const frame = await page.evaluate((seen) => window.__frames.slice(seen).find((f) => f.data.includes('"task.change"')), seen);
    gaps.push(frame.at - Date.parse(JSON.parse(frame.data).event.timestamp));
  }
  eventLatency = gaps;
}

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
// A trace of the scroll, kept to the measured window (between the page's marks), summed per main-thread event name
// and per thread, per frame.
async function traced(work) {
  if (!tracing) return { result: await work(), trace: null };
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { categories: "devtools.timeline,blink.user_timing,v8,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  const result = await work();
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", collect);
  return { result, trace: events };
}
function traceSummary(events, frames) {
  const mark = (name) => events.find((e) => e.name === name && e.cat.includes("user_timing"));
  const from = mark("bench-scroll-start")?.ts ?? -Infinity;
  const to = mark("bench-scroll-end")?.ts ?? Infinity;
  const threads = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const main = mark("bench-scroll-start") ? `${mark("bench-scroll-start").pid}:${mark("bench-scroll-start").tid}` : null;
  const byName = new Map();
  const byThread = new Map();
  let longTasks = 0;
  for (const e of events) {
    if (e.ph !== "X" || !e.dur || e.ts < from || e.ts > to) continue;
    const thread = threads.get(`${e.pid}:${e.tid}`) ?? "?";
    if (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") {
      byThread.set(thread, (byThread.get(thread) ?? 0) + e.dur);
      if (`${e.pid}:${e.tid}` === main && e.dur > 50000) longTasks += 1;
    }
    if (`${e.pid}:${e.tid}` === main) byName.set(e.name, (byName.get(e.name) ?? 0) + e.dur);
  }
  const perFrame = (us) => (us / 1000 / frames).toFixed(2);
  const top = [...byName].filter(([n]) => !/RunTask/.test(n)).sort((a, b) => b[1] - a[1]).slice(0, 12);
  return [
    `  long tasks ${longTasks}; busy per frame by thread: ${[...byThread].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([t, d]) => `${t} ${perFrame(d)} ms`).join(", ")}`,
    `  main thread per frame: ${top.map(([n, d]) => `${n} ${perFrame(d)}`).join(", ")}`,
  ].join("\n");
}
async function scrollFrames(selector, refresh = false) {
  const before = await cpu();
  const { result, trace } = await traced(() => page.evaluate(async ([selector, refresh]) => {
    const target = selector ? document.querySelector(selector) : document.querySelector(".content");
    if (!target) return null;
    // The scrolled thing in view, as a user scrolls it.
    if (selector) target.scrollIntoView({ block: "nearest" });
    else target.scrollTop = 0;
    await new Promise((r) => setTimeout(r, 300));
    const gaps = [];
    // The rows a frame mounts: the React work of a step past the drawn range.
    let mounted = 0;
    const rows = new MutationObserver((list) => {
      for (const m of list) mounted += m.addedNodes.length;
    });
    rows.observe(target, { childList: true, subtree: true });
    performance.mark("bench-scroll-start");
    await new Promise((done) => {
      let last = null;
      const started = performance.now();
      // A refresh is followed until its reload has been drawn (the page's refreshing note seen, then gone) and a
      // second more; the page may wait for its debounce before it starts.
      let settled = null;
      let seen = false;
      const refreshing = () => [...document.querySelectorAll('[role="status"]')].some((el) => el.textContent.includes("Refreshing task data"));
      const step = (t) => {
        if (last !== null) gaps.push(t - last);
        last = t;
        target.scrollTop += 40;
        // A long list scrolls back to its top at its end, so that every frame moves it.
        if (target.scrollTop + target.clientHeight >= target.scrollHeight - 1) target.scrollTop = 0;
        if (refresh && gaps.length === 10) window.dispatchEvent(new Event("focus"));
        if (refresh && gaps.length > 10 && refreshing()) seen = true;
        if (refresh && seen && settled === null && !refreshing()) settled = t;
        const end = refresh ? (settled === null ? started + 15000 : Math.max(started + 2000, settled + 1000)) : started + 2000;
        if (t < end) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    performance.mark("bench-scroll-end");
    rows.disconnect();
    const period = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
    return { frames: gaps.length, dropped: gaps.filter((g) => g > period * 1.5).length, worst: Math.max(...gaps), period, mounted };
  }, [selector, refresh]));
  const after = await cpu();
  if (!result) return null;
  return {
    ...result, main: ((after.ThreadTime - before.ThreadTime) * 1000) / result.frames, renderer: ((after.ProcessTime - before.ProcessTime) * 1000) / result.frames,
    trace: trace ? traceSummary(trace, result.frames) : null,
  };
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
const share = (r) => (r ? `${((100 * r.dropped) / r.frames).toFixed(0)} %` : "not found");
const frames = (name, r) => {
  console.log(
    `${name.padEnd(18)} ${r ? `${r.frames} frames, ${r.dropped} dropped (${share(r)}), worst ${r.worst.toFixed(1)} ms (period ${r.period.toFixed(1)} ms); CPU per frame: main ${r.main.toFixed(1)} ms, renderer ${r.renderer.toFixed(1)} ms; ${(r.mounted / r.frames).toFixed(1)} nodes mounted per frame` : "not found"}`,
  );
  if (r?.trace) console.log(r.trace);
};
const fixed = (l) => l.map((v) => v.toFixed(2)).join(" ");
console.log(`${listName} (${count} tasks)   median ${list.toFixed(0)} ms of ${listTimes.map((t) => t.toFixed(0)).join(", ")}`);
console.log(`board painted      median ${paint.toFixed(0)} ms of ${paints.map((t) => t.toFixed(0)).join(", ")} (from navigation start)`);
frames("lane scroll", lane);
frames("lane + refresh", laneRefresh);
frames("page scroll", pageScroll);
frames("table scroll", table);
// The figures of the goal on one line each, with the machine's load beside them.
console.log("summary");
console.log(`  board painted / ${listName}   ${(paint / list).toFixed(2)}x (goal within 2x)`);
if (eventLatency) console.log(`  task change, sent to arrived  median ${median(eventLatency).toFixed(1)} ms, worst ${Math.max(...eventLatency).toFixed(1)} ms of ${eventLatency.length} (goal median within 50 ms)`);
console.log(`  dropped frames               lane ${share(lane)}, page ${share(pageScroll)}, table ${share(table)} (lane during a refresh ${share(laneRefresh)})`);
console.log(`  load average (1, 5, 15 min)  ${fixed(loadAtStart)} at start, ${fixed(loadavg())} at end`);
await browser.close();
process.exit(0);
