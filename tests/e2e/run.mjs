// Browser tests of the embedded interface against the real program on a fresh storage root, in Debian's chromium.
// Usage: node tests/e2e/run.mjs [build dir]. Screenshots go to <build dir>/e2e-screenshots.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = resolve(process.argv[2] ?? join(root, "build"));
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");
const shots = join(buildDir, "e2e-screenshots");
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });

function startApp(home) {
  const child = spawn(join(buildDir, "src/app/tessellar"), ["--headless", "--tessellar-home", home], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const url = new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed within 20 s\n${stderr}`)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /Tessellar listening at (\S+)/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolveUrl(found[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}) before printing its address\n${stderr}`)));
  });
  return { child, url };
}

const home = mkdtempSync(join(tmpdir(), "tessellar-e2e-"));
const app = startApp(home);
const launchUrl = await app.url;
const origin = new URL(launchUrl).origin;
const fragment = new URL(launchUrl).hash;
const at = (query) => `${origin}/${query}${fragment}`;

process.on("exit", () => app.child.kill("SIGTERM"));

// The driver gives every launch a fresh profile folder of its own (it refuses --user-data-dir for that reason).
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

let current = null;
let currentErrors = [];

// One page per test, with its console errors collected; the theme is chosen before the interface starts.
async function openPage({ theme = "tessellar-light", width = 1280, height = 860 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript((id) => window.localStorage.setItem("tessellar.preferences.theme", id), theme);
  const page = await context.newPage();
  current = page;
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  currentErrors = errors;
  return { page, errors, close: () => context.close() };
}

function check(condition, text) {
  if (!condition) throw new Error(text);
}

const results = [];
async function test(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    if (currentErrors.length) console.log(`     console errors: ${currentErrors.join(" | ")}`);
    await current?.screenshot({ path: join(shots, `FAILED-${results.length}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
  }
}

const pages = [
  ["tasks", "Tasks"],
  ["inbox", "Inbox"],
  ["agents", "Agents"],
  ["chat", "Chat"],
  ["sessions", "Sessions"],
  ["settings", "Client preferences and diagnostics"],
];

await test("the app loads on its default page with no console error and keeps the secret in the address", async () => {
  const { page, errors, close } = await openPage();
  await page.goto(launchUrl);
  await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
  await page.getByRole("combobox", { name: "Active project" }).locator("option", { hasText: "Tessellar" }).waitFor({ state: "attached" });
  const address = new URL(page.url());
  check(address.searchParams.get("page") === "sessions", `page parameter: ${address.search}`);
  check(address.hash === fragment, "the fragment with the secret was lost");
  await page.waitForTimeout(300);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});

for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
  await test(`every page opens from its address (${theme}, ${width} px)`, async () => {
    const { page, errors, close } = await openPage({ theme, width });
    for (const [id, heading] of pages) {
      await page.goto(at(`?page=${id}`));
      await page.getByRole("heading", { level: 1, name: heading }).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `${id} overflows the window horizontally`);
      await page.screenshot({ path: join(shots, `${id}-${theme.replace("tessellar-", "")}-${width}.png`) });
    }
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });
}

await test("a project created in the settings panel is stored in the database", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark" });
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("button", { name: "New project" }).click();
  await page.getByLabel("Name").fill("Web Launch Plan");
  const suggested = await page.getByLabel("Task prefix").inputValue();
  check(suggested === "WLP", `suggested prefix ${suggested}`);
  await page.getByLabel("Description").fill("Created by the browser tests.");
  await page.getByRole("button", { name: "Create project" }).click();
  await page.getByRole("heading", { level: 1, name: "Web Launch Plan" }).waitFor();
  await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
  await page.screenshot({ path: join(shots, "settings-projects-dark-1280.png") });
  const stored = execFileSync("sqlite3", [join(home, "tessellar.db"), "SELECT name, task_prefix FROM projects ORDER BY name"], {
    encoding: "utf8",
  });
  check(/Web Launch Plan\|WLP/.test(stored), `projects in the database: ${stored}`);

  await page.getByRole("tab", { name: "General" }).click();
  await page.getByLabel("Task prefix").fill("TSL");
  await page.getByText("Task prefix TSL is already used by another project.").waitFor();
  check(await page.getByRole("button", { name: "Save project" }).isDisabled(), "save allowed with a taken prefix");
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});

await test("the logs window shows the program's real log entries", async () => {
  for (const theme of ["tessellar-light", "tessellar-dark"]) {
    const { page, errors, close } = await openPage({ theme, width: 980, height: 760 });
    await page.goto(at("?view=logs&window=logs"));
    await page.getByRole("heading", { level: 1, name: "Logs" }).waitFor();
    await page.locator(".log-row", { hasText: "Ensured default install baseline project, roles, and workflows" }).waitFor();
    await page.getByText("Auto-refreshing in the detached logs window.", { exact: false }).waitFor();
    await page.getByLabel("Log level").selectOption("warn");
    await page.waitForTimeout(200);
    const rows = await page.locator(".log-row").allTextContents();
    check(rows.every((row) => row.startsWith("[W]") || row.startsWith("[E]")), `rows under warn: ${rows.slice(0, 3)}`);
    await page.getByLabel("Log level").selectOption("info");
    await page.locator(".log-row").first().waitFor();
    await page.screenshot({ path: join(shots, `logs-${theme.replace("tessellar-", "")}-980.png`) });
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  }
});

await browser.close();
app.child.kill("SIGTERM");
rmSync(home, { recursive: true, force: true });
const failed = results.filter((r) => !r.ok).length;
console.log(`screenshots: ${readdirSync(shots).length} in ${shots}`);
console.log(`e2e: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
