// The settings editors and the notes page as an operator meets them: on a phone the panels choose their records
// through a selection header whose floating copy comes back on scrolling up, a long note keeps a compact header; on
// a wide screen the agent editor shows the Pi runtime, the agent's linked skills and its project overlay, and the
// harness settings keep the extra runtime extensions.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test, openPage, openTessellarPage, check, until, settled, shot, sql, invoke, command, at, harness } from "../harness.mjs";

const phone = { width: 390, height: 844 };
const themes = ["tessellar-light", "tessellar-dark"];
const themeName = (theme) => theme.replace("tessellar-", "");

// Scrolls the page's content to each position in turn, letting the page see every step.
async function scrollContent(page, ...positions) {
  for (const y of positions) {
    await page.evaluate((top) => {
      document.getElementById("content").scrollTop = top;
    }, y);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
}

// A menu opened from its button: its box lies inside the window and it lists exactly these items once the record it
// acts on has loaded (a menu opened before that is closed and opened again).
async function checkMenu(page, button, expected) {
  const end = Date.now() + 30000;
  for (;;) {
    await page.getByRole("button", { name: button }).first().click();
    const menu = page.getByRole("menu", { name: button });
    await menu.waitFor();
    const box = await menu.boundingBox();
    const viewport = page.viewportSize();
    check(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height, `${button} lies outside the window: ${JSON.stringify(box)}`);
    const items = (await menu.getByRole("menuitem").allTextContents()).map((t) => t.trim());
    if (JSON.stringify(items) === JSON.stringify(expected)) return menu;
    check(Date.now() < end, `${button} items: ${JSON.stringify(items)}`);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await page.waitForTimeout(200);
  }
}

// Each panel with a selection header: its tab, the chooser's label, the actions menu and what it lists for the
// first record; the list column it replaces carries the panel's name.
const panels = [
  ["projects", "Project", "Project actions", ["New project", "Delete project", "Save project"], "Projects"],
  ["agents", "Agent", "Agent actions", ["Show archived agents", "New agent", "Save changes"], "Agents"],
  ["roles", "Role", "Role actions", ["Show archived roles", "New role", "Archive role", "Save changes"], "Roles"],
  ["workflows", "Workflow", "Workflow actions", ["Show archived workflows", "Refresh workflows", "New workflow", "Duplicate", "Archive", "Delete", "Save changes"], "Workflows"],
  ["channels", "Channel", "Channel actions", ["Add channel"], null],
];

for (const theme of themes) {
  test(`on a phone each settings panel chooses its records through the selection header (${themeName(theme)})`, async () => {
    const { page, errors, close } = await openTessellarPage({ theme, ...phone });
    for (const [tab, chooser, actions, items, list] of panels) {
      await page.goto(at(`?page=settings&settingsTab=${tab}`));
      const select = page.getByRole("combobox", { name: chooser, exact: true });
      await select.waitFor();
      if (tab !== "channels") await until(async () => (await select.inputValue()) !== "", `${tab}: nothing is selected`);
      if (list) check((await page.getByRole("navigation", { name: list }).count()) === 0, `${tab}: the list column is still shown`);
      const menu = await checkMenu(page, actions, items);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      await shot(page, `settings-${tab}-${themeName(theme)}-390`);
    }

    // Choosing and creating through the header.
    await page.goto(at("?page=settings&settingsTab=projects"));
    const project = page.getByRole("combobox", { name: "Project", exact: true });
    await until(async () => (await project.inputValue()) !== "", "no project is selected");
    await page.getByRole("button", { name: "Project actions" }).click();
    await page.getByRole("menuitem", { name: "New project" }).click();
    await page.getByRole("heading", { level: 1, name: "New project" }).waitFor();
    check((await project.locator("option:checked").textContent()) === "New project", "the chooser does not say a new project is being made");
    await project.selectOption({ label: "Tessellar" });
    await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();

    // The agent editor is long on a phone: its header floats back once scrolled away and the reader turns up.
    await page.goto(at("?page=settings&settingsTab=agents"));
    const agent = page.getByRole("combobox", { name: "Agent", exact: true });
    await until(async () => (await agent.inputValue()) !== "", "no agent is selected");
    await page.getByLabel("System prompt").waitFor();
    const floating = page.getByRole("region", { name: "Floating agent selection" });
    await scrollContent(page, 300, 700);
    check((await floating.count()) === 0, "the floating header shows while scrolling down");
    await scrollContent(page, 680, 650);
    await floating.waitFor();
    await floating.getByRole("combobox", { name: "Agent" }).waitFor();
    await shot(page, `settings-agents-floating-${themeName(theme)}-390`);
    await scrollContent(page, 700);
    await floating.waitFor({ state: "detached" });
    await scrollContent(page, 0);
    check((await floating.count()) === 0, "the floating header shows while the header is in view");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });
}

test("on a wide screen the settings panels keep their list column and header buttons", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1440, height: 900 });
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("navigation", { name: "Projects" }).waitFor();
  await page.getByRole("button", { name: "Save project" }).waitFor();
  check((await page.getByRole("combobox", { name: "Project", exact: true }).count()) === 0, "the phone's chooser shows on a wide screen");
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});

test("the agent editor shows the Pi runtime, the agent's linked skills and its project overlay", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1440, height: 900 });
  // The skill is bound before the editor opens, so its first load shows it.
  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
  const agents = await invoke(page, "list_agents", { includeArchived: false, projectId: null });
  const supervisor = agents.find((a) => a.slug === "supervisor");
  const skill = await invoke(page, "create_local_skill", { input: { name: "Release Notes", slug: null, markdownBody: "# Release Notes\n\nWrite the release notes." } });
  await invoke(page, "set_skill_bindings", {
    skillId: skill.id,
    bindings: [{ scopeKind: "agent", projectId: null, roleId: null, agentId: supervisor.id, workflowId: null, workflowLaneId: null }],
  });
  const setup = await invoke(page, "get_pi_setup_state", {});
  await page.goto(at("?page=settings&settingsTab=agents"));

  await page.getByRole("navigation", { name: "Agents" }).getByRole("button", { name: new RegExp(supervisor.name) }).click();
  await page.getByRole("heading", { level: 1, name: supervisor.name }).waitFor();
  const runtime = page.getByRole("status").filter({ hasText: "Pi runtime:" });
  await until(async () => !(await runtime.textContent()).includes("Loading…"), "the Pi runtime line stays loading", 90000);
  const line = await runtime.textContent();
  check(/^Pi runtime: (bundled|override|system) runtime( \S+)?: \//.test(line), `runtime line: ${line}`);
  check((await page.getByText("Pi setup required.").count()) === (setup.status === "ready" ? 0 : 1), `set-up banner against status ${setup.status}`);
  await shot(page, "settings-agent-runtime-light-1440");

  await page.getByRole("tab", { name: "Skills" }).click();
  const linked = page.getByRole("region", { name: "Linked skills" });
  await linked.getByText("No inherited role bindings.").waitFor();
  await linked.getByRole("button", { name: "Release Notes" }).click();
  await page.getByRole("heading", { level: 1, name: "Release Notes" }).waitFor();
  check(new URL(page.url()).searchParams.get("settingsTab") === "skills", `address after opening the skill: ${page.url()}`);

  await page.goto(at("?page=settings&settingsTab=agents"));
  await page.getByRole("heading", { level: 1, name: supervisor.name }).waitFor();
  await page.getByRole("tab", { name: "Overlay" }).click();
  const overlay = page.getByRole("region", { name: "Project overlay" });
  const slug = sql("SELECT slug FROM projects WHERE name = 'Tessellar'").trim();
  await overlay.getByText(slug, { exact: true }).waitFor();
  await overlay.getByLabel("Project prompt additions").fill("Prefer small commits in this project.");
  await overlay.getByRole("button", { name: "Save overlay" }).click();
  await overlay.getByText(/^Last updated /).waitFor();
  const stored = await invoke(page, "get_worker_overlay", { projectSlug: slug, workerType: "agent", workerSlug: "supervisor" });
  check(stored.prompt === "Prefer small commits in this project.", `stored overlay: ${JSON.stringify(stored)}`);
  await page.reload();
  await page.getByRole("tab", { name: "Overlay" }).click();
  await until(async () => (await page.getByLabel("Project prompt additions").inputValue()) === "Prefer small commits in this project.", "the overlay did not come back");
  await shot(page, "settings-agent-overlay-light-1440");
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});

test("while Pi is not set up the role editor says so, keeps its model choosers shut and leads to the harness settings", async () => {
  // A models file without providers leaves Pi with no model to run.
  writeFileSync(join(harness.home, "runtime/pi/agent/models.json"), JSON.stringify({ providers: {} }));
  const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  await page.goto(at("?page=settings&settingsTab=roles"));
  const banner = page.getByRole("alert").filter({ hasText: "Pi setup required." });
  // The set-up state comes from a Pi discovery, which a busy machine can make slow.
  await banner.getByText("No Pi models are configured yet.", { exact: false }).waitFor({ timeout: 90000 });
  check(await page.getByRole("combobox", { name: "Provider", exact: true }).isDisabled(), "the provider chooser is open without a Pi setup");
  check(await page.getByRole("combobox", { name: "Model", exact: true }).isDisabled(), "the model chooser is open without a Pi setup");
  await banner.scrollIntoViewIfNeeded();
  await shot(page, "settings-role-setup-banner-dark-1440");
  // The phone's layout mounts the editor again, which asks Pi again: the banner stays while that answer is slow.
  let release = null;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/invoke", async (route) => {
    if (route.request().postDataJSON()?.command === "get_pi_setup_state") await held;
    await route.continue();
  });
  await page.setViewportSize(phone);
  // The phone's own layout, with its role chooser, has replaced the wide one (and its banner) before it is read.
  await page.getByRole("combobox", { name: "Role", exact: true }).waitFor();
  await banner.scrollIntoViewIfNeeded();
  await shot(page, "settings-role-setup-banner-dark-390");
  release();
  await banner.getByRole("button", { name: "Open Settings → Harness" }).click();
  await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});

for (const theme of themes) {
  test(`a long note on a phone keeps a compact header while the reader scrolls up (${themeName(theme)})`, async () => {
    const projectId = sql("SELECT id FROM projects WHERE name = 'Tessellar'").trim();
    const markdown = Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of the release plan.`).join("\n");
    await command("update_project_note", { projectId, location: { scope: "project", repositoryId: null, path: "plans/release.md" }, markdown });
    const { page, errors, close } = await openTessellarPage({ theme, ...phone });
    await page.goto(at("?page=notes"));
    const chooser = page.getByRole("combobox", { name: "Note location" });
    const option = chooser.locator("option", { hasText: "Note · plans/release.md" });
    await option.waitFor({ state: "attached" });
    await chooser.selectOption(await option.getAttribute("value"));
    const editor = page.getByLabel("Markdown");
    await until(async () => (await editor.inputValue()) === markdown, "the note did not load");
    // The editor grows with the note, so the page itself scrolls.
    const height = await editor.evaluate((area) => area.getBoundingClientRect().height);
    check(height > 1500, `the editor did not grow with the note: ${height}px`);

    const floating = page.getByRole("region", { name: "Floating note header" });
    await scrollContent(page, 400, 1200);
    check((await floating.count()) === 0, "the note header floats while scrolling down");
    await scrollContent(page, 1180, 1150);
    await floating.waitFor();
    for (const text of ["release.md", "docs/plans/release.md", "Editing", "Saved"]) await floating.getByText(text, { exact: true }).waitFor();
    await shot(page, `notes-floating-${themeName(theme)}-390`);
    const menu = await checkMenu(page, "Sticky note actions", ["New note", "New folder", "Move / rename", "Copy", "Delete", "Refresh"]);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    // An edit shows in the compact header too.
    await editor.fill(`${markdown}\nEdited.`);
    await scrollContent(page, 400, 1200, 1180, 1150);
    await floating.getByText("Unsaved", { exact: true }).waitFor();

    // A new selection starts the page at its top.
    page.on("dialog", (dialog) => dialog.accept());
    const root = chooser.locator("option", { hasText: "· Root" }).first();
    await chooser.selectOption(await root.getAttribute("value"));
    await until(() => page.evaluate(() => document.getElementById("content").scrollTop === 0), "the page did not return to its top");
    await floating.waitFor({ state: "detached" });
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });
}

test("the harness settings keep extra runtime extensions and refuse a registry entry", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  const extension = join(harness.home, "extensions/review.ts");
  mkdirSync(join(harness.home, "extensions"), { recursive: true });
  writeFileSync(extension, "export default function () {}\n");
  await page.goto(at("?page=settings&settingsTab=harness"));
  const section = page.getByRole("region", { name: "Extra runtime extensions" });
  await section.getByText("None saved: new harness sessions load only the packaged extensions.").waitFor();
  const paths = section.getByLabel("Extra runtime extensions");
  await paths.fill("npm:pi-review");
  await page.getByRole("button", { name: "Save Harness settings" }).click();
  await page.getByRole("alert").filter({ hasText: "Unsupported entries: npm:pi-review" }).waitFor();
  check((await invoke(page, "get_pi_runtime_settings", {})).extraExtensions.length === 0, "a refused entry was stored");

  await paths.fill(`${extension}\n\n${extension}\n`);
  await page.getByRole("button", { name: "Save Harness settings" }).click();
  await page.getByText("Harness settings saved.").waitFor();
  await section.getByText(/^1 saved: /).waitFor();
  const saved = await invoke(page, "get_pi_runtime_settings", {});
  check(JSON.stringify(saved.extraExtensions) === JSON.stringify([extension]), `stored extensions: ${JSON.stringify(saved.extraExtensions)}`);
  await page.reload();
  await until(async () => (await page.getByRole("region", { name: "Extra runtime extensions" }).getByLabel("Extra runtime extensions").inputValue()) === extension, "the saved extension did not come back");
  await page.getByRole("region", { name: "Extra runtime extensions" }).scrollIntoViewIfNeeded();
  await shot(page, "settings-harness-extensions-dark-1440");
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await close();
});
