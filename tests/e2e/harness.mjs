// What the browser tests share: each test runs the real program on a storage root of its own, with a scripted fake
// model of its own as the Pi provider, and opens its pages in the worker's chromium. A suite whose tests build on one
// another calls shareOneRoot(), and its tests then run in order on one root.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startApp } from "./launch.mjs";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = resolve(process.env.TESSELLAR_E2E_BUILD_DIR ?? join(root, "build"));
const shots = join(buildDir, "e2e-screenshots");
const { test: runnerTest, expect: runnerExpect } = createRequire(join(root, "web/package.json"))("@playwright/test");

// The runner's assertions. A locator's waits until it holds (15 s, playwright.config.mjs); expect.poll asks its
// function again every 50 ms, as a test's own wait did, rather than backing off to once a second.
export const expect = runnerExpect.configure({});
const pollEvery = expect.poll;
expect.poll = (actual, options = {}) => pollEvery(actual, { intervals: [50], ...(typeof options === "string" ? { message: options } : options) });

// The scripted fake model, the provider the packaged Pi is pointed at, so that sessions and lanes answer.
function startFakeModel() {
  const child = spawn(join(buildDir, "tests/fixtures/tessellar_fake_model"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
    for (let end = out.indexOf("\n"); end >= 0; end = out.indexOf("\n")) {
      const line = out.slice(0, end);
      out = out.slice(end + 1);
      waiting.shift()?.(line);
    }
  });
  const nextLine = () => new Promise((resolveLine) => waiting.push(resolveLine));
  const ready = nextLine().then((line) => JSON.parse(line));
  // A conversation whose first user message holds `marker` is answered by `steps` in order
  // ({tool, arguments} for a tool call, {text} for a reply, {status} for an HTTP error).
  const script = async (marker, steps) => {
    const answer = nextLine();
    child.stdin.write(`${JSON.stringify({ marker, steps })}\n`);
    const line = await answer;
    if (line !== `scripted ${marker}`) throw new Error(`the fake model refused the script: ${line}`);
  };
  return { child, ready, script };
}

const exited = (child) =>
  child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((done) => {
        child.once("exit", done);
        setTimeout(done, 15000);
      });

// Removes a folder the tests made once nothing writes into it; a late write never turns a passing test into a failure.
function removeFolder(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch (error) {
    console.log(`e2e: could not remove ${dir}: ${error.message}`);
  }
}

// A storage root with the program and its fake model running on it.
async function startRoot(env = {}) {
  const home = mkdtempSync(join(tmpdir(), "tessellar-e2e-"));
  const fakeModel = startFakeModel();
  const stop = async () => {
    app?.child.kill("SIGTERM");
    fakeModel.child.kill("SIGTERM");
    // The app still writes its logs while it shuts down: wait for both to exit before removing their folders.
    await Promise.all([app ? exited(app.child) : null, exited(fakeModel.child)]);
    removeFolder(home);
  };
  let app = null;
  try {
    const { models } = await fakeModel.ready;
    const agentDir = join(home, "runtime/pi/agent");
    mkdirSync(agentDir, { recursive: true });
    writeFileSync(join(agentDir, "models.json"), JSON.stringify(models));
    writeFileSync(join(agentDir, "auth.json"), "{}");
    writeFileSync(join(agentDir, "settings.json"), JSON.stringify({ defaultProvider: "fake", defaultModel: "fake-1", retry: { enabled: false } }));
    // The packaged Pi extensions stay off: loading them costs every Pi start seconds on a fresh root's cold caches.
    writeFileSync(join(home, "settings.json"), JSON.stringify({ harness: { pi: { enableBundledSubagents: false, enableBundledProcesses: false } } }));
    // A home of its own, as the whole-process tests give theirs: the login shell Pi's environment comes from then reads
    // no user profile, which here waited on a version manager's lock until the program gave up on it after 10 s.
    app = startApp(home, buildDir, { HOME: join(home, "home"), SHELL: "/bin/false", ...env });
    const launchUrl = await app.url;
    return { home, launchUrl, script: fakeModel.script, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The root the running test works on; bodies read it through these bindings.
export let home = null;
export let launchUrl = null;
export let origin = null;
export let fragment = null;
let current = null;
function enter(started) {
  current = started;
  home = started.home;
  launchUrl = started.launchUrl;
  origin = new URL(launchUrl).origin;
  fragment = new URL(launchUrl).hash;
}

export const at = (query) => `${origin}/${query}${fragment}`;
export const at0 = at;
export const script = (marker, steps) => current.script(marker, steps);

// Per running test: its worker's browser, the pages it opened and the last of them, and their console errors.
let browser = null;
let contexts = [];
let browsers = [];
let lastPage = null;
let lastErrors = [];

const chooseTheme = (id) => window.localStorage.setItem("tessellar.preferences.theme", id);

// One page per call, with its console errors collected; the theme is chosen before the interface starts. A phone is
// asked for with `contextOptions` ({ isMobile, hasTouch }), as are headers or certificate leniency.
// restyle() makes the page over in another theme and size, with the empty storage of a new one, for its next load:
// a new page would start a renderer of its own, which costs about as much again as the load itself.
export async function openPage({ theme = "tessellar-light", width = 1280, height = 860, contextOptions = {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, ...contextOptions });
  contexts.push(context);
  let themed = await context.addInitScript(chooseTheme, theme);
  const page = await context.newPage();
  lastPage = page;
  const errors = [];
  // On the blank page a restyle passes through, the init scripts find no storage: their errors are not the interface's.
  let blank = false;
  page.on("console", (message) => {
    if (message.type() === "error" && !blank) errors.push(message.text());
  });
  page.on("pageerror", (error) => blank || errors.push(String(error)));
  lastErrors = errors;
  const restyle = async ({ theme: nextTheme = "tessellar-light", width: nextWidth = 1280, height: nextHeight = 860 } = {}) => {
    // Off the interface first, so that nothing it writes as it leaves outlives the clearing.
    blank = true;
    await page.goto("about:blank");
    const devtools = await context.newCDPSession(page);
    await devtools.send("Storage.clearDataForOrigin", { origin, storageTypes: "all" });
    await devtools.detach();
    await page.setViewportSize({ width: nextWidth, height: nextHeight });
    await themed.dispose();
    themed = await context.addInitScript(chooseTheme, nextTheme);
    blank = false;
  };
  return { page, errors, restyle, close: () => context.close() };
}

// A browser of the test's own (launchBrowser's options), closed when the test ends, however it ends: the full
// browser removes its temporary folder only when it is closed, not when it is killed with the worker.
export async function openBrowser(options) {
  const launched = await launchBrowser(options);
  browsers.push(launched);
  return launched;
}

// Scrolling a task's tab into view moves the floating section dock under the pointer, so a click can land beside
// it: the tab is pressed again until its panel shows.
export const openPanel = (page, tab, shown) => expect(async () => {
  if ((await shown.count()) === 0) await page.getByRole("tab", { name: tab }).click();
  await expect(shown, `the ${tab} panel did not open`).not.toHaveCount(0, { timeout: 1000 });
}).toPass({ timeout: 30000 });

// A settings panel's section chosen through its dock: the tab of a wide screen, or a narrow screen's Section chooser.
export async function chooseSection(page, panel, name) {
  const dock = page.getByRole("group", { name: `${panel} sections` });
  const chooser = dock.getByRole("combobox", { name: `${panel} section` });
  const tab = dock.getByRole("tab", { name, exact: true });
  await chooser.or(tab).first().waitFor();
  if (await chooser.count()) await chooser.selectOption({ label: name });
  else await tab.click();
}

// Whether the element is drawn wholly inside the window.
export const inWindow = (locator) => locator.evaluate((element) => {
  const box = element.getBoundingClientRect();
  return box.height > 0 && box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight;
});

// The page has drawn what its last change asked for: two animation frames have passed since.
export const settled = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
// Once the page's scroll and the element's place have stayed as they are for some frames in a row: a smooth scroll,
// and a panel that grows under it, have ended. A click on something still moving may press and let go on two
// different things, which clicks neither.
export const atRest = (locator, frames = 8) =>
  locator.evaluate(
    (element, frames) =>
      new Promise((done) => {
        const scroller = document.querySelector(".content");
        let last = "";
        let still = 0;
        const look = () => {
          const box = element.getBoundingClientRect();
          const now = `${scroller?.scrollTop}:${box.x}:${box.y}:${box.width}:${box.height}`;
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= frames) return done();
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }),
    frames,
  );

// Waits for the program's own writes (a fresh root's start-up makes some) rather than failing on their lock.
export const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 15000", join(home, "tessellar.db"), query], { encoding: "utf8" });
// A look of a page kept for a person to read, taken only when E2E_SHOTS is set: a run that only checks the pages has
// no reader for them, and each cost the browser a frame captured and encoded and the runner a file.
const keepShots = Boolean(process.env.E2E_SHOTS);
export const shot = async (page, name) => {
  if (keepShots) await page.screenshot({ path: join(shots, `${name}.png`) });
};

// Calls of the program's own commands from inside a page, as the interface makes them.
export const invoke = (page, command, args) => page.evaluate(([c, a]) => window.__TESSELLAR__.invoke(c, a), [command, args]);

// Runs in the page before its scripts: the bridge the program puts in, with every call going through wrap.
function wrapPageBridge(wrap) {
  let bridge;
  Object.defineProperty(window, "__TESSELLAR__", {
    configurable: true,
    get: () => bridge,
    set: (value) => {
      const invoke = value.invoke.bind(value);
      bridge = { ...value, invoke: (command, args) => wrap(command, args, invoke) };
    },
  });
}
// Stands between the page and the program from its first script on: setup(arg) runs in the page and returns the
// wrapper, async (command, args, invoke) => answer, which may call the program's own invoke.
export const wrapBridge = (page, setup, arg = null) => page.addInitScript(`(${wrapPageBridge})((${setup})(${JSON.stringify(arg)}));`);
// Read through the page when one is given, else through the door (command below).
export async function developmentWorkflow(page = null) {
  const call = (name, args) => (page ? invoke(page, name, args) : command(name, args));
  const flows = await call("list_workflows", { includeArchived: false });
  return call("get_workflow", { workflowId: flows.find((w) => w.name === "Development").id });
}
export const taskInput = (fields) => ({
  description: null, type: "task", tags: [], status: "ready", priority: "P2", currentLaneId: null, assigneeType: "unassigned", assigneeId: null,
  repositoryId: null, parentTaskId: null, whipMaxAttempts: null, archived: null, ...fields,
});

export const tessellarProject = () => sql("SELECT id FROM projects WHERE name = 'Tessellar'").trim();
export async function openTessellarPage(options) {
  const view = await openPage(options);
  await view.page.context().addInitScript((id) => window.localStorage.setItem("tessellar.preferences.active-project-id", id), tessellarProject());
  return view;
}

// A command of the program's own, sent to its door from the test rather than from a page: many records made this
// way spare each open page a reload per change notice (the board and the shell's counts read every list again).
export async function command(name, args) {
  const secret = /(?:^#|&)secret=([0-9a-f]{64})/.exec(fragment)?.[1] ?? "";
  // A connection of its own for each call: the tests' synchronous sqlite3 reads can hold this process past the
  // door's idle time, and a kept-alive connection the door closed meanwhile fails the next call unsent.
  const text = await new Promise((resolve, reject) => {
    const call = request(`${origin}/invoke`, { method: "POST", agent: false, headers: { "Content-Type": "application/json", "X-Tessellar-Secret": secret } }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve(body));
      response.on("error", reject);
    });
    call.on("error", reject);
    call.end(JSON.stringify({ command: name, args }));
  });
  const answer = JSON.parse(text);
  if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
  return answer.result;
}

// Tasks over the development lanes, created through the program's own commands before a page shows them.
export async function seedBoard(count) {
  const flow = await developmentWorkflow();
  const words = ["Refine", "Wire", "Document", "Profile", "Harden", "Sketch", "Review", "Migrate"];
  const things = ["the lane runtime", "session transcript paging", "the board filters", "repository file mentions", "schedule triggers", "the command palette"];
  const statuses = ["ready", "ready", "in_progress", "blocked", "completed", "draft"];
  const inputs = Array.from({ length: count }, (_, i) => taskInput({
    title: `${words[i % words.length]} ${things[i % things.length]} (${i})`, description: "Seeded by the browser tests.",
    type: i % 17 === 0 ? "epic" : "task", tags: i % 3 ? ["ui", i % 2 ? "perf" : "docs"] : [], status: statuses[i % statuses.length],
    priority: `P${i % 5}`, workflowId: flow.id, currentLaneId: flow.lanes[i % flow.lanes.length].id,
  }));
  const projectId = await holdDispatch();
  for (const input of inputs) await command("create_task", { projectId, input });
}

// The Tessellar project's ready tasks stay where they are made, and its id: the dispatcher would otherwise start the
// role lanes of the Development workflow on them, with a Pi each working beside the test, and move their cards
// between lanes while it reads them (the lane tests keep the project's default). A board seeded for its looks, and a
// test that only needs a task in a lane, stay still.
export async function holdDispatch() {
  const projectId = tessellarProject();
  const projectSlug = sql(`SELECT slug FROM projects WHERE id = '${projectId}'`).trim();
  await command("update_task_automation_settings", { projectSlug, autoDispatchOnBlockerCompletion: false });
  return projectId;
}

const fileName = (title) => title.replace(/[^a-z0-9]+/gi, "-").slice(0, 80);

// A worker runs the tests of a suite that shares its root in order and nothing else between them.
let sharedRoot = null;

// The roots still shutting down: the program may take seconds to end (a Pi it started has that long to go), which the
// next test need not wait for; the worker waits for all of them before it ends.
const stopping = new Set();
function stopLater(started) {
  const stopped = started.stop().finally(() => stopping.delete(stopped));
  stopping.add(stopped);
}

// The next test's root is started while the test before it runs, so that a test finds its program answering.
let spare = null;
function takeRoot() {
  const taken = spare ?? startRoot();
  spare = startRoot();
  // A spare that failed to start fails the test that takes it, not the run before then.
  spare.catch(() => {});
  return taken;
}

// The folders tests made for the programs (a repository, a stand-in package), which a root shared by a suite may use
// until it stops: they go when the worker ends, once every root it started has.
const madeFolders = [];
export function tempFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeFolders.push(dir);
  return dir;
}

// Every test starts on a root of its own, or its suite's, and leaves a screenshot of its last page when it fails.
export const test = runnerTest.extend({
  tessellarRoots: [
    async ({}, use) => {
      await use(null);
      const left = spare;
      spare = null;
      if (left) await left.then((started) => started.stop(), () => {});
      await Promise.all(stopping);
      madeFolders.splice(0).forEach(removeFolder);
    },
    { scope: "worker", auto: true },
  ],
  tessellarRoot: [
    async ({ browser: workerBrowser }, use, info) => {
      browser = workerBrowser;
      contexts = [];
      browsers = [];
      lastPage = null;
      lastErrors = [];
      const own = sharedRoot ? null : await takeRoot();
      enter(sharedRoot ?? own);
      try {
        await use(current);
        if (info.status !== info.expectedStatus) {
          if (lastErrors.length) console.log(`console errors: ${lastErrors.join(" | ")}`);
          await lastPage?.screenshot({ path: join(shots, `FAILED-${fileName(info.title)}.png`) }).catch(() => {});
        }
      } finally {
        await Promise.all(contexts.map((context) => context.close().catch(() => {})));
        await Promise.all(browsers.map((launched) => launched.close().catch(() => {})));
        if (own) stopLater(own);
      }
    },
    { auto: true },
  ],
});

// The tests of the calling file run in order on one root, each building on what the one before left; `env` is added
// to the program's environment. A function for `env` is called only when the root starts, so that what it makes is
// made only in a worker that runs the suite.
export function shareOneRoot(env = {}) {
  test.describe.configure({ mode: "serial" });
  test.beforeAll(async () => {
    test.setTimeout(120000);
    sharedRoot = await startRoot(typeof env === "function" ? env() : env);
  });
  test.afterAll(async () => {
    if (sharedRoot) stopLater(sharedRoot);
    sharedRoot = null;
  });
}

// What the suites' run() functions take; home and origin are read when a test asks for them.
export const harness = {
  test, expect, openPage, openTessellarPage, openPanel, chooseSection, settled, inWindow, shot, sql, invoke, command, at, root, buildDir, taskInput, tessellarProject,
  developmentWorkflow, seedBoard, holdDispatch, script, wrapBridge,
  get origin() { return origin; },
  get home() { return home; },
};
