// The settings editors and the notes page as an operator meets them: on a phone the panels choose their records
// through a selection header whose floating copy comes back on scrolling up, a long note keeps a compact header; on
// a wide screen the agent editor shows the Pi runtime, the agent's linked skills and its project overlay, and the
// harness settings keep the extra runtime extensions.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test, expect, openPage, openTessellarPage, inWindow, settled, shot, sql, invoke, command, at, harness } from "../harness.mjs";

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
  const menu = page.getByRole("menu", { name: button });
  await expect(async () => {
    if ((await menu.count()) > 0) {
      await page.keyboard.press("Escape");
      await expect(menu).toHaveCount(0);
    }
    await page.getByRole("button", { name: button }).first().click();
    await expect(menu.getByRole("menuitem"), `${button} items`).toHaveText(expected, { timeout: 200 });
  }).toPass({ timeout: 30000 });
  await expect.poll(() => inWindow(menu), `${button} lies inside the window`).toBe(true);
  return menu;
}

// Each panel with a selection header: its tab, the chooser's label, the actions menu and what it lists for the
// first record; the list column it replaces carries the panel's name.
const panels = [
  ["projects", "Project", "Project actions", ["New project"], "Projects"],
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
      if (tab !== "channels") await expect(select, `${tab}: nothing is selected`).not.toHaveValue("");
      if (list) await expect(page.getByRole("navigation", { name: list }), `${tab}: the list column is still shown`).toHaveCount(0);
      const menu = await checkMenu(page, actions, items);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      await shot(page, `settings-${tab}-${themeName(theme)}-390`);
    }

    // Choosing and creating through the header.
    await page.goto(at("?page=settings&settingsTab=projects"));
    const project = page.getByRole("combobox", { name: "Project", exact: true });
    await expect(project, "no project is selected").not.toHaveValue("");
    await page.getByRole("button", { name: "Project actions" }).click();
    await page.getByRole("menuitem", { name: "New project" }).click();
    await page.getByRole("heading", { level: 1, name: "New project" }).waitFor();
    await expect(project.locator("option:checked"), "the chooser does not say a new project is being made").toHaveText("New project");
    await project.selectOption({ label: "Tessellar" });
    await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();

    // Each panel's sections are reached through the Section chooser of its floating dock.
    for (const [tab, chooser, section, shown] of [
      ["general", "General section", "Bridge", page.getByRole("region", { name: "Bridge diagnostics" })],
      ["projects", "Project section", "Automation", page.getByText("Dispatch tasks automatically when creation or unblocking makes them ready for work.")],
      ["harness", "Harness section", "Models", page.getByText("Structured model policies")],
    ]) {
      await page.goto(at(`?page=settings&settingsTab=${tab}`));
      const pick = page.getByRole("combobox", { name: chooser });
      await pick.selectOption({ label: section });
      await shown.first().waitFor();
      await expect.poll(() => inWindow(pick), `${tab}: the dock lies inside the window`).toBe(true);
      await shot(page, `settings-${tab}-dock-${themeName(theme)}-390`);
    }

    // The agent editor is long on a phone: its header floats back once scrolled away and the reader turns up.
    await page.goto(at("?page=settings&settingsTab=agents"));
    const agent = page.getByRole("combobox", { name: "Agent", exact: true });
    await expect(agent, "no agent is selected").not.toHaveValue("");
    await page.getByLabel("System prompt").waitFor();
    const floating = page.getByRole("region", { name: "Floating agent selection" });
    await scrollContent(page, 300, 700);
    await expect(floating, "the floating header shows while scrolling down").toHaveCount(0);
    await scrollContent(page, 680, 650);
    await floating.waitFor();
    await floating.getByRole("combobox", { name: "Agent" }).waitFor();
    await shot(page, `settings-agents-floating-${themeName(theme)}-390`);
    await scrollContent(page, 700);
    await floating.waitFor({ state: "detached" });
    await scrollContent(page, 0);
    await expect(floating, "the floating header shows while the header is in view").toHaveCount(0);
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

// What was typed into a project is not lost without a word: on a phone its Save and Delete are in sight, and leaving
// the edit (another project, a reload or closing the window) asks first, on the phone and on a wide screen alike.
for (const size of [phone, { width: 1440, height: 900 }]) {
  test(`a project's unsaved edit is in sight with its Save and asked about before it is left (${size.width})`, async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", ...size });
    await page.goto(at("?page=settings&settingsTab=projects"));
    await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
    for (const name of ["Save project", "Delete project"]) await expect.poll(() => inWindow(page.getByRole("button", { name })), `${name} is out of sight`).toBe(true);
    const description = page.getByLabel("Description");
    const before = await description.inputValue();
    await description.fill(`${before} Edited on ${size.width}.`);
    await page.getByRole("status").filter({ hasText: "Unsaved changes" }).waitFor();
    await shot(page, `settings-project-unsaved-dark-${size.width}`);
    // Another project (here a new one) asks; Cancel keeps the edit.
    if (size === phone) {
      await page.getByRole("button", { name: "Project actions" }).click();
      await page.getByRole("menuitem", { name: "New project" }).click();
    } else await page.getByRole("button", { name: "New project" }).click();
    const question = page.getByRole("alertdialog", { name: "Unsaved changes" });
    await question.getByRole("heading", { name: "Discard the changes to Tessellar?" }).waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await expect(description, "the edit after Cancel").toHaveValue(`${before} Edited on ${size.width}.`);
    // Closing the page asks the browser's own question, the one a page may ask then.
    const asked = new Promise((resolve) => page.once("dialog", (dialog) => resolve(dialog.type()) && void dialog.accept()));
    await page.close({ runBeforeUnload: true });
    expect(await asked, "the question before closing").toBe("beforeunload");
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

test("on a wide screen the settings panels keep their list column and header buttons", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1440, height: 900 });
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("navigation", { name: "Projects" }).waitFor();
  await page.getByRole("button", { name: "Save project" }).waitFor();
  await expect(page.getByRole("combobox", { name: "Project", exact: true }), "the phone's chooser shows on a wide screen").toHaveCount(0);

  // The section dock floats at the window's bottom edge, steps aside while the reader scrolls down and comes back
  // on the way up; its tabs choose the section.
  await page.setViewportSize({ width: 1440, height: 520 });
  await page.goto(at("?page=settings&settingsTab=general"));
  const dock = page.getByRole("group", { name: "General sections" });
  await dock.getByRole("tab", { name: "Bridge" }).click();
  await page.getByRole("region", { name: "Bridge diagnostics" }).waitFor();
  const bottomGap = () => dock.evaluate((element) => window.innerHeight - element.getBoundingClientRect().bottom);
  await expect.poll(bottomGap, "the dock does not sit at the window's bottom edge").toBeLessThan(40);
  await scrollContent(page, 60, 200);
  await expect(dock, "the dock stays while scrolling down").toHaveClass(/dock-hidden/);
  await scrollContent(page, 150);
  await expect(dock, "the dock does not come back on scrolling up").not.toHaveClass(/dock-hidden/);
  await shot(page, "settings-general-dock-light-1440");
  await page.setViewportSize({ width: 1440, height: 900 });

  // Every list column is dragged wider at its edge, and keeps its width when the page is opened again.
  for (const [tab, list, key] of [
    ["projects", "Projects", "tessellar.layout.projects.secondary-nav-width"],
    ["channels", null, "tessellar.layout.channels.secondary-nav-width"],
    ["agents", "Agents", "tessellar.layout.agents.secondary-nav-width"],
    ["roles", "Roles", "tessellar.layout.roles.secondary-nav-width"],
    ["workflows", "Workflows", "tessellar.layout.workflows.secondary-nav-width"],
    ["skills", "Skills", "tessellar.layout.skills.secondary-nav-width"],
    [null, "Notes tree", "tessellar.notes.secondary-nav-width"],
  ]) {
    await page.goto(at(tab ? `?page=settings&settingsTab=${tab}` : "?page=notes"));
    const handle = page.getByRole("separator", { name: "Resize navigation" });
    const column = () => handle.evaluate((element) => Math.round(element.parentElement.getBoundingClientRect().width));
    const before = await column();
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + 200, { steps: 4 });
    await page.mouse.up();
    await expect.poll(column, `${key}: the list did not widen`).toBe(before + 60);
    expect(await page.evaluate((k) => localStorage.getItem(k), key), `${key} was not kept`).toBe(String(before + 60));
    await page.reload();
    await expect.poll(column, `${key}: the width was not restored`).toBe(before + 60);
    if (list) await page.getByRole("navigation", { name: list }).waitFor();
  }
  await shot(page, "notes-wide-list-light-1440");

  // A task that cannot be read is shown and written to the program's log under the detail's own target.
  await page.goto(at("?page=tasks&selectedTaskId=task-gone"));
  const logged = () => invoke(page, "query_log_viewer_entries", { sourceId: "runtime", minimumLevel: null, textFilter: "task-gone", offset: null, limit: null });
  await expect.poll(async () => (await logged()).entries.map((e) => e.category), "the failed task read was not logged").toContain("client.ui.tasks.detail.load");
  expect(errors, "console errors").toEqual([]);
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
  await expect(runtime, "the Pi runtime line stays loading").not.toContainText("Loading…", { timeout: 90000 });
  await expect(runtime, "the Pi runtime line").toHaveText(/^Pi runtime: (bundled|override|system) runtime( \S+)?: \//);
  await expect(page.getByText("Pi setup required."), `the set-up banner against status ${setup.status}`).toHaveCount(setup.status === "ready" ? 0 : 1);
  await shot(page, "settings-agent-runtime-light-1440");

  await page.getByRole("tab", { name: "Skills" }).click();
  const linked = page.getByRole("region", { name: "Linked skills" });
  await linked.getByText("No inherited role bindings.").waitFor();
  await linked.getByRole("button", { name: "Release Notes" }).click();
  await page.getByRole("heading", { level: 1, name: "Release Notes" }).waitFor();
  await expect(page, "the address after opening the skill").toHaveURL((url) => url.searchParams.get("settingsTab") === "skills");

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
  expect(stored.prompt, "the stored overlay").toBe("Prefer small commits in this project.");
  await page.reload();
  await page.getByRole("tab", { name: "Overlay" }).click();
  await expect(page.getByLabel("Project prompt additions"), "the overlay did not come back").toHaveValue("Prefer small commits in this project.");
  await shot(page, "settings-agent-overlay-light-1440");
  expect(errors, "console errors").toEqual([]);
  await close();
});

// Below 1100 pixels the agent list stands above the editor; a save reads the list again with the saved agent moved up.
test("a save that moves its agent up the list leaves the page where the reader was", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 1000, height: 760 });
  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
  for (let i = 1; i <= 12; i += 1) await invoke(page, "create_agent", { input: { name: `Lister ${i}`, provider: "fake", model: "fake-1", directPermissions: [] } });
  await page.goto(at("?page=settings&settingsTab=agents"));
  const list = page.getByRole("navigation", { name: "Agents" });
  const names = () => list.locator(".item-title").allInnerTexts();
  await list.getByRole("button", { name: /^Lister 4\b/ }).click();
  await page.getByRole("heading", { level: 1, name: "Lister 4" }).waitFor();
  const before = await names();
  await page.getByLabel("Agent name", { exact: true }).fill("Lister 4 renamed");
  // The reader has scrolled to the Save button with the list's last rows still above it.
  const save = page.getByRole("button", { name: "Save changes" });
  await page.evaluate(() => {
    const content = document.getElementById("content");
    content.scrollTop += document.querySelector(".detail-header").getBoundingClientRect().top - 520;
  });
  await settled(page);
  const place = () => save.evaluate((element) => Math.round(element.getBoundingClientRect().top));
  const shownAt = await place();
  await save.click();
  await list.getByRole("button", { name: /^Lister 4 renamed/ }).waitFor();
  await expect.poll(async () => (await names()).indexOf("Lister 4 renamed"), "the saved agent moved up the list").toBeLessThan(before.indexOf("Lister 4"));
  await settled(page);
  expect(await place(), "the Save button's place after the save").toBe(shownAt);
  await shot(page, "settings-agents-saved-stacked-light-1000");
  expect(errors, "console errors").toEqual([]);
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
  await expect(page.getByRole("combobox", { name: "Provider", exact: true }), "the provider chooser is open without a Pi setup").toBeDisabled();
  await expect(page.getByRole("combobox", { name: "Model", exact: true }), "the model chooser is open without a Pi setup").toBeDisabled();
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
  expect(errors, "console errors").toEqual([]);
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
    await expect(editor, "the note did not load").toHaveValue(markdown);
    // The editor grows with the note, so the page itself scrolls.
    const height = await editor.evaluate((area) => area.getBoundingClientRect().height);
    expect(height, "the editor's height with a long note").toBeGreaterThan(1500);

    const floating = page.getByRole("region", { name: "Floating note header" });
    await scrollContent(page, 400, 1200);
    await expect(floating, "the note header floats while scrolling down").toHaveCount(0);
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

    // A new selection starts the page at its top, once the unsaved edit is given up in the interface's own question.
    const root = chooser.locator("option", { hasText: "· Root" }).first();
    await chooser.selectOption(await root.getAttribute("value"));
    await page.getByRole("alertdialog", { name: "Unsaved note" }).getByRole("button", { name: "Discard changes" }).click();
    await expect.poll(() => page.evaluate(() => document.getElementById("content").scrollTop), "the page did not return to its top").toBe(0);
    await floating.waitFor({ state: "detached" });
    expect(errors, "console errors").toEqual([]);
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
  expect((await invoke(page, "get_pi_runtime_settings", {})).extraExtensions, "a refused entry was stored").toEqual([]);

  await paths.fill(`${extension}\n\n${extension}\n`);
  await page.getByRole("button", { name: "Save Harness settings" }).click();
  await page.getByText("Harness settings saved.").waitFor();
  await section.getByText(/^1 saved: /).waitFor();
  const saved = await invoke(page, "get_pi_runtime_settings", {});
  expect(saved.extraExtensions, "the stored extensions").toEqual([extension]);
  await page.reload();
  await expect(page.getByRole("region", { name: "Extra runtime extensions" }).getByLabel("Extra runtime extensions"), "the saved extension did not come back").toHaveValue(extension);
  await page.getByRole("region", { name: "Extra runtime extensions" }).scrollIntoViewIfNeeded();
  await shot(page, "settings-harness-extensions-dark-1440");
  expect(errors, "console errors").toEqual([]);
  await close();
});

// The section dock at rest, as a settings panel opens: on a narrow screen it is the Section chooser alone, wide
// enough to read the section's name; on no screen does it lie over the text of the panel.
test("the resting section dock covers no text, and on narrow screens is a Section chooser that reads whole", async () => {
  const view = await openTessellarPage();
  for (const [width, height, isMobile] of [[1440, 900, false], [820, 1000, false], [phone.width, phone.height, true]]) {
    await view.restyle({ theme: "tessellar-light", width, height });
    const { page } = view;
    for (const [tab, name, text] of [["general", "General", "Current theme"], ["harness", "Harness", "Runtime"], ["projects", "Project", "Automation"]]) {
      await page.goto(at(`?page=settings&settingsTab=${tab}`));
      const dock = page.getByRole("group", { name: `${name} sections` });
      await dock.waitFor();
      await settled(page);
      await shot(page, `settings-dock-rest-${tab}-${width}`);
      if (width <= 900) {
        const chooser = dock.getByRole("combobox", { name: `${name} section` });
        await expect(dock.getByRole("tab"), `${tab} at ${width}px: the dock repeats its chooser as tabs`).toHaveCount(0);
        // The chosen section's name fits in the chooser beside its arrow.
        const fits = await chooser.evaluate((select) => {
          const probe = document.createElement("span");
          probe.style.font = getComputedStyle(select).font;
          probe.textContent = select.selectedOptions[0].textContent;
          document.body.append(probe);
          const needed = probe.getBoundingClientRect().width + 40;
          probe.remove();
          return [select.getBoundingClientRect().width, needed];
        });
        expect(fits[0], `${tab} at ${width}px: the chooser is narrower than its section's name`).toBeGreaterThanOrEqual(fits[1]);
      }
      // No text the page shows under the dock's box (what the content's scroller clips away is not shown).
      const covered = await dock.evaluate((element) => {
        const content = document.getElementById("content");
        const clip = content.getBoundingClientRect();
        const dockBox = element.getBoundingClientRect();
        const box = { left: dockBox.left, right: dockBox.right, top: dockBox.top, bottom: Math.min(dockBox.bottom, clip.bottom) };
        const under = [];
        const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (!node.textContent.trim() || element.contains(node)) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          // Only the part of a line the scroller shows counts: a line cut by its lower edge is hidden below it.
          for (const r of range.getClientRects()) {
            const top = Math.max(r.top, clip.top);
            const bottom = Math.min(r.bottom, clip.bottom);
            if (r.width && bottom > top && r.left < box.right && r.right > box.left && top < box.bottom && bottom > box.top) under.push(node.textContent.trim().slice(0, 40));
          }
        }
        return under;
      });
      expect(covered, `${tab} at ${width}px: text under the resting dock`).toEqual([]);
    }
  }
  await view.close();
});

// The app's own navigation asks before it drops an edit not saved yet: the sidebar's pages on a wide screen, the ☰
// menu on a phone, in the project and the role editors; a discarded edit goes, a kept one stays.
test("an unsaved edit is asked about before the app's own navigation drops it", async () => {
  const view = await openTessellarPage();
  for (const [width, height] of [[1440, 900], [phone.width, phone.height]]) {
    await view.restyle({ theme: "tessellar-dark", width, height });
    const { page } = view;
    const narrow = width < 900;
    const goTo = async (name) => {
      if (narrow) {
        await page.getByRole("button", { name: "Open navigation" }).click();
        await page.getByRole("dialog", { name: "Tessellar menu" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
      } else {
        await page.locator(".sidebar").getByRole("button", { name: new RegExp(`^${name}`) }).click();
      }
    };
    const question = page.getByRole("alertdialog", { name: "Unsaved changes" });
    const editors = [
      ["projects", () => page.locator("label.field", { hasText: "Description" }).locator("textarea, input").first()],
      ["roles", () => page.getByLabel("Role name")],
    ];
    for (const [tab, field] of editors) {
      await page.goto(at(`?page=settings&settingsTab=${tab}`));
      await field().waitFor();
      // The form is filled from its record before it is edited.
      await expect(field(), `the ${tab} editor's field`).not.toHaveValue("");
      await field().fill(`Edited in ${tab} at ${width}`);
      await goTo("Tasks");
      await question.waitFor();
      await expect(question, "the question").toContainText("Discard the changes to");
      await shot(page, `unsaved-question-${tab}-${width}`);
      await question.getByRole("button", { name: "Cancel" }).click();
      await expect(field(), "the kept edit").toHaveValue(`Edited in ${tab} at ${width}`);
      await expect(page, "the page after Cancel").toHaveURL(/page=settings/);
      await goTo("Tasks");
      await question.getByRole("button", { name: "Discard changes" }).click();
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      // Nothing unsaved: no question.
      await goTo("Settings");
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      await expect(question, "a question with nothing unsaved").toHaveCount(0);
    }
  }
  await view.close();
});
