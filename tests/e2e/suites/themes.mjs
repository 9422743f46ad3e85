// The themes as the style sheet defines them, read from the page the program serves: every colour token a rule asks
// for resolves in every theme of the General panel's catalogue, the named themes show their own scheme's base colours
// over their base palette's, and the role, workflow and skills editors keep two columns only above 1100 pixels. The
// same pages opened as plain files of a web server, with no program behind them, run on the browser's own back end.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { extname, join } from "node:path";
import { test, openPage, openTessellarPage, expect, settled, shot, at, shareOneRoot, buildDir, command, holdDispatch, developmentWorkflow, taskInput, sql, tempFolder } from "../harness.mjs";

// Nothing here changes what the next test reads (a theme is the browser context's own): one started program serves
// them all.
shareOneRoot();

// Text, page background, raised surface, sidebar and accent of each named theme.
const telling = {
  "vscode-light-plus": ["#1f2328", "#fff", "#f8f8f8", "#f3f3f3", "#005fb8"],
  "gruvbox-light": ["#3c3836", "#f9f5d7", "#fbf1c7", "#f2e5bc", "#346466"],
  "solarized-light": ["#4d6167", "#fdf6e3", "#fffaf0", "#f5efdc", "#1c6599"],
  "catppuccin-latte": ["#4c4f69", "#eff1f5", "#fff", "#e6e9ef", "#1956ce"],
  "vscode-dark-plus": ["#d4d4d4", "#1e1e1e", "#252526", "#181818", "#3b99d8"],
  "one-dark-pro": ["#b0b7c3", "#282c34", "#2f343d", "#21252b", "#64b1ef"],
  dracula: ["#f8f8f2", "#282a36", "#303341", "#21222c", "#bf96f9"],
  "gruvbox-dark": ["#ebdbb2", "#282828", "#32302f", "#1d2021", "#8cab9f"],
  "solarized-dark": ["#abb6b6", "#002b36", "#073642", "#00212b", "#58a6dc"],
  nord: ["#d8dee9", "#2e3440", "#3b4252", "#242933", "#88c0d0"],
  "tokyo-night": ["#c0caf5", "#1a1b26", "#24283b", "#16161e", "#7aa2f7"],
  "catppuccin-mocha": ["#cdd6f4", "#1e1e2e", "#24273a", "#181825", "#89b4fa"],
  monokai: ["#f8f8f2", "#272822", "#2f3129", "#1f201b", "#78dce8"],
};
const lightBased = new Set(["vscode-light-plus", "gruvbox-light", "solarized-light", "catppuccin-latte"]);
const darkBased = ["vscode-dark-plus", "one-dark-pro", "dracula", "gruvbox-dark", "solarized-dark", "nord", "tokyo-night", "catppuccin-mocha", "monokai"];
// Every theme the shell offers: the three complete palettes and the named themes on them.
const offered = ["tessellar-dark", "tessellar-light", "tessellar-high-contrast", ...lightBased, ...darkBased];

// "#abc" or "#aabbcc" as the browser writes a resolved colour.
function rgb(hex) {
  const full = hex.length === 4 ? hex.replace(/[0-9a-f]/gi, (c) => c + c) : hex;
  const [r, g, b] = [1, 3, 5].map((i) => Number.parseInt(full.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}

// Tokens this test compares, whether or not a style sheet of the page loaded so far asks for them (the terminal's
// and the code view's come with their pages).
const compared = [
  "--color-app-background", "--color-surface-1", "--color-sidebar-background", "--color-accent", "--color-success", "--color-warning", "--color-danger",
  "--color-syntax-keyword", "--color-transcript-user-background", "--color-code-background", "--color-terminal-background", "--color-terminal-error-text",
];

// What one theme resolves to on the root: every token asked for without a fallback and every compared one, resolved
// to a computed colour where it is one, and the root's own text colour.
async function readTheme(page, theme) {
  return page.evaluate(([id, extra]) => {
    const root = document.documentElement;
    if (id === null) delete root.dataset.theme;
    else root.dataset.theme = id;
    const names = new Set(extra);
    const walk = (rules) => {
      for (const rule of rules) {
        for (const match of rule.cssText.matchAll(/var\(\s*(--[\w-]+)\s*\)/g)) names.add(match[1]);
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    const probe = document.createElement("span");
    document.body.append(probe);
    const style = getComputedStyle(root);
    const tokens = {};
    for (const name of [...names].sort()) {
      const raw = style.getPropertyValue(name).trim();
      probe.style.color = "";
      probe.style.color = `var(${name})`;
      tokens[name] = raw === "" ? "" : /^#|^rgb/.test(raw) ? getComputedStyle(probe).color : raw;
    }
    probe.remove();
    return { tokens, color: style.color, background: style.backgroundColor };
  }, [theme, compared]);
}

test("every theme of the catalogue resolves every token the style sheet uses, with its own base colours", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  await page.goto(at("?page=settings&settingsTab=general"));
  const chooser = page.getByRole("combobox", { name: "Current theme" });
  await chooser.waitFor();
  const catalogue = await chooser.locator("option").evaluateAll((options) => options.map((o) => o.value));
  expect([...catalogue].sort(), "the themes the catalogue offers").toEqual([...offered].sort());

  const read = {};
  for (const id of catalogue) {
    read[id] = await readTheme(page, id);
    const missing = Object.entries(read[id].tokens).filter(([, value]) => value === "").map(([name]) => name);
    expect(missing, `what ${id} leaves unresolved`).toEqual([]);
  }
  expect(Object.keys(read["tessellar-dark"].tokens).length, "the style sheet's tokens were not found").toBeGreaterThan(40);

  for (const [id, [text, page0, surface, sidebar, accent]] of Object.entries(telling)) {
    const { tokens, color, background } = read[id];
    const seen = [color, tokens["--color-app-background"], tokens["--color-surface-1"], tokens["--color-sidebar-background"], tokens["--color-accent"]];
    const want = [text, page0, surface, sidebar, accent].map(rgb);
    expect(seen, `${id}: text, page, surface, sidebar and accent`).toEqual(want);
    expect(background, `${id}: root background`).toBe(rgb(page0));
    // What a named theme leaves is its base palette's.
    const base = read[lightBased.has(id) ? "tessellar-light" : "tessellar-dark"].tokens;
    for (const name of ["--color-syntax-keyword", "--color-transcript-user-background", "--color-code-background", "--color-terminal-background"]) {
      expect(tokens[name], `${id}: ${name}, as its base's`).toBe(base[name]);
    }
  }
  for (const name of ["--color-success", "--color-warning", "--color-danger"]) {
    expect(read["vscode-dark-plus"].tokens[name], `vscode-dark-plus changes ${name}`).toBe(read["tessellar-dark"].tokens[name]);
    expect(read["vscode-light-plus"].tokens[name], `vscode-light-plus changes ${name}`).toBe(read["tessellar-light"].tokens[name]);
  }
  expect(read["tessellar-light"].tokens["--color-terminal-background"], "light terminal background").toBe(rgb("#111318"));
  expect(read["tessellar-dark"].tokens["--color-terminal-background"], "dark terminal background").toBe(rgb("#111318"));
  expect(read["tessellar-high-contrast"].tokens["--color-terminal-background"], "high-contrast terminal background").toBe(rgb("#000"));

  // No theme at all is the dark palette; leaving dracula for the light palette changes every token dracula set.
  const bare = await readTheme(page, null);
  expect(bare.tokens, "a root without a theme is not the dark palette").toEqual(read["tessellar-dark"].tokens);
  await readTheme(page, "dracula");
  const after = await readTheme(page, "tessellar-light");
  expect(after.tokens, "tessellar-light after dracula keeps some of dracula").toEqual(read["tessellar-light"].tokens);

  // Choosing a theme in the panel applies it and its kind.
  await chooser.selectOption("nord");
  await expect(page.locator("body"), "nord was not applied").toHaveAttribute("data-theme", "nord");
  await expect(page.locator("html"), "nord's kind was not applied").toHaveAttribute("data-theme-kind", "dark");
  expect(errors, "console errors").toEqual([]);
  await close();
});

// The board and an editor in a light and a dark named theme, on a wide screen and a phone.
for (const theme of ["solarized-light", "dracula"]) {
  test(`the board and the role editor read well in ${theme}`, async () => {
    const view = await openTessellarPage();
    for (const [width, height] of [[1440, 900], [390, 844]]) {
      await view.restyle({ theme, width, height });
      const { page } = view;
      await page.goto(at("?page=tasks"));
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
      await settled(page);
      await shot(page, `theme-${theme}-tasks-${width}`);
      await page.goto(at("?page=settings&settingsTab=roles"));
      await page.getByLabel("Role name").waitFor();
      await settled(page);
      await shot(page, `theme-${theme}-roles-${width}`);
    }
    await view.close();
  });
}

test("the role, workflow and skills editors keep two columns only above 1100 pixels", async () => {
  const columns = (page) => page.locator(".split-layout").first().evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
  const view = await openTessellarPage();
  for (const [width, expected] of [[1440, 2], [1100, 1], [1024, 1]]) {
    await view.restyle({ theme: "tessellar-light", width, height: 860 });
    const { page } = view;
    for (const tab of ["roles", "workflows", "skills"]) {
      await page.goto(at(`?page=settings&settingsTab=${tab}`));
      await page.locator(".split-layout").first().waitFor();
      await expect.poll(() => columns(page), `${tab} at ${width}px: columns`).toBe(expected);
    }
    if (width === 1024) await shot(page, "settings-skills-1024");
    // Projects keep their list beside the detail down to the narrow layout.
    await page.goto(at("?page=settings&settingsTab=projects"));
    await page.locator(".split-layout").first().waitFor();
    await expect.poll(() => columns(page), `projects at ${width}px: columns`).toBe(2);
  }
  await view.close();
});

test("the sidebar's mark and the address browsers ask for by themselves show the application's icon", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  await page.goto(at("?page=tasks"));
  const mark = page.locator(".brand-mark").first();
  await expect.poll(() => mark.evaluate((img) => img.complete && img.naturalWidth), { message: "the mark is not the icon" }).toBe(128);
  const [favicon, icon] = await page.evaluate(() =>
    Promise.all(["/favicon.ico", "/assets/icons/32x32.png"].map(async (path) => {
      const answer = await fetch(path);
      return [answer.headers.get("content-type"), [...new Uint8Array(await answer.arrayBuffer())].join(",")];
    })),
  );
  expect(favicon[0], "the favicon's type").toBe("image/png");
  expect(favicon[1], "the favicon is not the small icon").toBe(icon[1]);
  await shot(page, "brand-mark-dark-1440");
  expect(errors, "console errors").toEqual([]);
  await close();
});

test("in a plain browser with no program behind it the pages run on the browser's own back end", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  // The built pages served as files from an address of their own: nothing there answers a desktop command.
  const dist = join(buildDir, "web-dist");
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".json": "application/json" };
  await page.context().route("http://tessellar-mock.test/**", (route) => {
    const wanted = new URL(route.request().url()).pathname;
    // The desktop shell's bridge script is the program's own: without it the page is empty of one.
    if (wanted === "/shell.js") return route.fulfill({ body: "", contentType: types[".js"] });
    const file = join(dist, wanted === "/" || !existsSync(join(dist, wanted)) ? "index.html" : wanted);
    return route.fulfill({ path: file, contentType: types[extname(file)] ?? "application/octet-stream" });
  });
  await page.addInitScript(() => {
    window.__intents = [];
    window.addEventListener("tessellar:notification-intent", (event) => window.__intents.push(event.detail));
  });
  const mock = (query) => `http://tessellar-mock.test/${query}`;

  // The starter workspace's rollup plan waits on the foundation shell, so it reads blocked, not ready.
  await page.goto(mock("?page=tasks"));
  await page.getByText("Plan hierarchy rollups").first().click();
  await page.getByRole("heading", { level: 1, name: "Plan hierarchy rollups" }).waitFor();
  await page.getByText(/^blocked$/i).first().waitFor();
  await shot(page, "mock-blocked-task-dark-1440");

  // Secrets need a secure store, which a browser has not.
  await page.goto(mock("?page=settings&settingsTab=projects"));
  await page.getByRole("tab", { name: "Secrets" }).click();
  await page.getByText("Project secrets require a secure Tessellar host and are unavailable in the browser/mock host.").first().waitFor();
  await page.getByText("Unsupported", { exact: true }).first().waitFor();
  await expect(page.getByRole("button", { name: "Create secret" }), "a secret can be created without a store").toBeDisabled();
  await shot(page, "mock-secrets-dark-1440");

  // The supervisor's reply is announced as the program announces it.
  await page.goto(mock("?page=chat"));
  const composer = page.getByLabel("Message", { exact: true });
  await composer.fill("Hello from a plain browser");
  await composer.press("Control+Enter");
  await page.getByText("Acknowledged: Hello from a plain browser").first().waitFor();
  await expect.poll(() => page.evaluate(() => window.__intents.map((i) => [i.title, i.action?.type])), "the reply raised no notification").toEqual([["Tessellar — New reply", "open_session"]]);
  expect(errors, "console errors").toEqual([]);
  await close();
});

// What a page draws in one theme, measured as drawn: each text's computed colour over its own background and those
// under it, laid down to the first opaque one, by the relative luminance of the standard. `chips` measures the chips
// and badges; otherwise every element that draws text of its own, except disabled controls (which the standard leaves
// out) and text kept for assistive technology.
function contrasts(page, theme, chips) {
  return page.evaluate(([id, onlyChips]) => {
    document.documentElement.dataset.theme = id;
    // A control's colours ease from one theme to the next: the measure is of where they come to rest. A layout
    // read brings every element's style up to date, so that each has begun its easing before it is finished.
    void document.body.offsetHeight;
    for (const easing of document.getAnimations()) easing.finish();
    // rgb() in 0-255, or the color(srgb ...) in 0-1 that a mixed colour (a hovered control's) resolves to.
    const channels = (text) => {
      const [r, g, b, a = 1] = (text.replace(/^color\(srgb/, "").match(/[\d.]+(e-?\d+)?/g) ?? []).map(Number);
      const scale = text.startsWith("color(") ? 1 : 255;
      return [r / scale, g / scale, b / scale, a];
    };
    const over = ([r, g, b, a], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
    const luminance = ([r, g, b]) => {
      const linear = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const ownText = (element) => [...element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("").trim();
    const drawn = (element) => {
      if (!element.getClientRects().length || element.closest(".sr-only, option, [hidden]")) return false;
      if (element.closest(":disabled, [aria-disabled='true']")) return false;
      const style = getComputedStyle(element);
      return style.visibility === "visible" && Number(style.opacity) > 0;
    };
    const found = [];
    const elements = onlyChips ? document.querySelectorAll(".badge, .chip") : document.body.querySelectorAll("*");
    for (const element of elements) {
      const text = onlyChips ? element.textContent.trim() : ownText(element);
      if (!text || !drawn(element)) continue;
      const layers = [];
      for (let at = element; at; at = at.parentElement) {
        const layer = channels(getComputedStyle(at).backgroundColor);
        if (layer[3] > 0) layers.push(layer);
        if (layer[3] === 1) break;
      }
      const ground = layers.reduceRight((below, layer) => over(layer, below), [1, 1, 1, 1]);
      const [hi, lo] = [luminance(over(channels(getComputedStyle(element).color), ground)), luminance(ground)].sort((x, y) => y - x);
      const where = element.className && typeof element.className === "string" ? `.${element.className.trim().split(/\s+/).join(".")}` : element.tagName.toLowerCase();
      found.push([text.slice(0, 40), (hi + 0.05) / (lo + 0.05), where]);
    }
    return found;
  }, [theme, chips]);
}
const lowOnes = (found) => found.filter(([, ratio]) => ratio < 4.5).map(([text, ratio, where]) => `${text} (${where}): ${ratio.toFixed(2)}:1`);

// Every chip and badge the board and a task's page draw reads at 4.5:1.
test("every chip and badge reads at 4.5:1 in every theme", async () => {
  const projectId = await holdDispatch();
  const flow = await developmentWorkflow();
  const statuses = ["draft", "ready", "in_progress", "blocked", "in_review", "completed"];
  const made = [];
  for (const [i, status] of statuses.entries()) {
    made.push(await command("create_task", { projectId, input: taskInput({ title: `Chip ${status}`, status, tags: ["ui"], workflowId: flow.id, currentLaneId: flow.lanes[i % flow.lanes.length].id }) }));
  }
  const { page, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  const looks = [
    [at("?page=tasks"), () => page.getByText("Chip in_review").first().waitFor()],
    [at(`?page=tasks&selectedTaskId=${made[2].id}`), () => page.getByRole("heading", { level: 1, name: "Chip in_progress" }).waitFor()],
  ];
  for (const [url, shown] of looks) {
    await page.goto(url);
    await shown();
    await settled(page);
    for (const theme of offered) {
      const chips = await contrasts(page, theme, true);
      expect(chips.map(([text]) => text), `${url}: no status chips were measured`).toEqual(expect.arrayContaining(["in progress"]));
      expect(lowOnes(chips), `${theme} on ${url}`).toEqual([]);
      if (["catppuccin-latte", "nord"].includes(theme)) await shot(page, `chips-${theme}-${looks.findIndex(([u]) => u === url)}`);
    }
  }
  await close();
});

// The other texts, the destructive actions' red, the warnings' and the muted ones among them, on every ground they
// are drawn on: a task's page with its delete action and Repo files, and the Agents page with a running agent chosen
// (its row's own selected ground) and the work it is given.
test("every text reads at 4.5:1 in every theme, on the ground it is drawn on", async () => {
  const projectId = await holdDispatch();
  const flow = await developmentWorkflow();
  const { page, close } = await openTessellarPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  const task = await command("create_task", { projectId, input: taskInput({ title: "Readable work", status: "in_progress", tags: ["ui"], workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  const folder = tempFolder("tessellar-contrast-repo-");
  const git = (...args) => execFileSync("git", ["-c", "user.name=Theme Test", "-c", "user.email=theme@example.test", ...args], { cwd: folder });
  git("init", "-q", "-b", "main");
  writeFileSync(join(folder, "README.md"), "Read me.\n");
  git("add", ".");
  git("commit", "-q", "-m", "Start");
  const repository = await command("create_repository", { projectId, input: { name: "Theme Repo", repositoryPath: folder, defaultBranch: "main", mode: "existing" } });
  await command("add_task_file_reference", { taskId: task.id, input: { repositoryId: repository.id, relativePath: "README.md" } });
  // The task's lane waits for its role (a warning of its own on the task's page).
  const [workerType, workerId] = sql(`SELECT assignee_type, assignee_id FROM tasks WHERE id = '${task.id}'`).trim().split("|");
  const queuedAt = new Date().toISOString();
  sql(`INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, started_at, created_at, updated_at)
         VALUES ('assignment-readable', '${task.id}', '${flow.id}', '${flow.lanes[0].id}', '${workerType}', '${workerId}', 'queued', '${queuedAt}', '${queuedAt}', '${queuedAt}')`);
  const agent = await command("create_agent", { input: { name: "Readable Builder", provider: "fake", model: "fake-1", directPermissions: ["tasks.read"] } });
  const now = new Date().toISOString();
  sql(`INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES ('${projectId}', '${agent.id}', 'running', '${now}', '${now}')
         ON CONFLICT (project_id, agent_id) DO UPDATE SET status = 'running';
       INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, delivery_mode, title, message, dispatched_at, created_at, updated_at)
         VALUES ('entry-readable', '${projectId}', '${agent.id}', 'dispatched', 'workflow_lane', '${task.id}', 'prompt', 'Readable work', 'Work the lane.', '${now}', '${now}', '${now}');`);
  const looks = [
    ["board", at("?page=tasks"), () => page.getByRole("button", { name: /Readable work/ }).first().waitFor(), null],
    ["task", at(`?page=tasks&selectedTaskId=${task.id}`), async () => {
      await page.getByRole("heading", { level: 1, name: "Readable work" }).waitFor();
      await page.getByRole("region", { name: "Current context" }).getByRole("button", { name: "Delete" }).waitFor();
      // A queued lane says what it waits for, and has nobody at it to whip.
      await page.getByRole("status").filter({ hasText: /^Queued for .+: the lane starts when one of its instances is free\.$/ }).waitFor();
      await expect(page.getByRole("group", { name: "Lane actions" }).getByRole("button"), "the queued lane's actions").toHaveText(["Pause", "Stop"]);
    }, "Delete"],
    ["repo-files", at(`?page=tasks&selectedTaskId=${task.id}`), async () => {
      await page.getByRole("heading", { level: 1, name: "Readable work" }).waitFor();
      await page.getByRole("tab", { name: "Repo files" }).click();
      await page.getByRole("button", { name: "Remove" }).first().waitFor();
    }, "Remove"],
    ["project settings", at("?page=settings&settingsTab=projects"), () => page.getByRole("button", { name: "Delete project" }).waitFor(), "Delete project"],
    ["sessions", at("?page=sessions"), () => page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(), null],
    ["harness", at("?page=settings&settingsTab=harness"), () => page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor(), null],
    ["roles", at("?page=settings&settingsTab=roles"), () => page.getByLabel("Role name").waitFor(), null],
    ["inbox", at("?page=inbox"), () => page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor(), null],
    ["agents", at(`?page=agents&projectId=${projectId}`), async () => {
      await page.getByRole("button", { name: /^Readable Builder/ }).click();
      await page.getByRole("heading", { level: 2, name: "Readable Builder" }).waitFor();
      await page.getByRole("button", { name: "Cancel item" }).waitFor();
    }, "Cancel item"],
  ];
  // Every low one of every page and theme at once: a shade is chosen against all the grounds its colour meets.
  const low = [];
  for (const [name, url, shown, destructive] of looks) {
    await page.goto(url);
    await shown();
    await settled(page);
    for (const theme of offered) {
      const found = await contrasts(page, theme, false);
      if (destructive) expect(found.map(([text]) => text), `${name}: the destructive action was not measured`).toContain(destructive);
      low.push(...lowOnes(found).map((reading) => `${theme} on the ${name} page: ${reading}`));
      if (["nord", "solarized-dark"].includes(theme)) await shot(page, `texts-${name}-${theme}`);
    }
  }
  expect(low, "texts below 4.5:1").toEqual([]);
  // The running chip on the chosen agent's own row; a new start of the page comes back to that agent.
  const chosen = page.locator(".item.selected .badge", { hasText: "running" });
  await expect(chosen, "the chosen agent's row shows it running").toHaveCount(1);
  await page.reload();
  await page.getByRole("heading", { level: 2, name: "Readable Builder" }).waitFor();
  await expect(page.locator(".item.selected"), "the agent chosen after a new start").toContainText("Readable Builder");
  await close();
});

// Every page and dialog, on a wide screen and a phone, in every theme: the pages with the records that draw their
// grounds of their own (a chosen note, a comment and a missing default file on a task, a transcript and a failed
// session, the supervisor's locked prompt), every settings section, and the palette, a page's dialog, the question
// before an unsaved edit is dropped and the phone's menu.
test("every page and dialog reads at 4.5:1 in every theme, on a wide screen and a phone", async () => {
  const projectId = await holdDispatch();
  const flow = await developmentWorkflow();
  const task = await command("create_task", { projectId, input: taskInput({ title: "Every page readable", status: "in_progress", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  await command("comment_on_task", { taskId: task.id, input: { interruptAgent: false, author: "user", message: "A comment with its reply and menu." } });
  const folder = tempFolder("tessellar-readable-repo-");
  const git = (...args) => execFileSync("git", ["-c", "user.name=Theme Test", "-c", "user.email=theme@example.test", ...args], { cwd: folder });
  git("init", "-q", "-b", "main");
  writeFileSync(join(folder, "README.md"), "Read me.\n");
  git("add", ".");
  git("commit", "-q", "-m", "Start");
  const repository = await command("create_repository", { projectId, input: { name: "Readable Repo", repositoryPath: folder, defaultBranch: "main", mode: "existing" } });
  // The default file, missing: its amber notice holds a Copy path.
  await command("add_task_file_reference", { taskId: task.id, input: { repositoryId: repository.id, relativePath: "docs/not-there.md" } });
  await command("update_project_note", { projectId, location: { scope: "project", repositoryId: null, path: "plans/readable.md" }, markdown: "# Readable\n\nA note." });
  const slug = sql(`SELECT slug FROM projects WHERE id = '${projectId}'`).trim();
  const session = await command("create_session", { title: "Readable session", projectSlug: slug, agentId: null });
  const failed = await command("create_session", { title: "Failed session", projectSlug: slug, agentId: null });
  sql(`UPDATE sessions SET session_status = 'failed' WHERE id = '${failed.id}'`);
  const supervisor = (await command("list_agents", { includeArchived: false, projectId: null })).find((a) => a.slug === "supervisor");

  const view = await openTessellarPage({ theme: "tessellar-dark", width: 1440, height: 900 });
  const { page } = view;
  const heading = (level, name) => () => page.getByRole("heading", { level, name }).first().waitFor();
  const settingsTabs = ["general", "projects", "agents", "roles", "workflows", "skills", "channels", "remote", "source_control", "prompting", "harness"];
  const looks = (narrow) => [
    ["board", "?page=tasks", heading(1, "Tasks")],
    ["task", `?page=tasks&selectedTaskId=${task.id}`, async () => {
      await heading(1, "Every page readable")();
      await page.getByText("A comment with its reply and menu.").first().waitFor();
      await page.getByText("File is currently missing", { exact: false }).first().waitFor();
    }],
    ["inbox", "?page=inbox", heading(1, "Inbox")],
    ["agents", "?page=agents", heading(1, "Roles in operation")],
    ["chat", "?page=chat", heading(1, "Chat")],
    ["sessions", `?page=sessions&selectedSessionId=${session.id}`, async () => {
      await page.getByRole("log", { name: "Transcript" }).getByRole("button", { name: "Copy" }).first().waitFor();
      if (!narrow) await page.getByText("Failed session").first().waitFor();
    }],
    ["notes", "?page=notes", async () => {
      if (narrow) return page.locator(".tree-item", { hasText: "plans" }).first().waitFor({ state: "attached" });
      await page.locator(".tree-item", { hasText: "plans" }).first().click();
      await page.locator(".tree-item", { hasText: "readable" }).first().click();
      await page.locator(".tree-item.selected").first().waitFor();
    }],
    ...settingsTabs.map((tab) => [`settings ${tab}`, `?page=settings&settingsTab=${tab}`, async () => {
      await page.locator("#content h1, #content h2").first().waitFor();
      await expect(page.locator(".loading-placeholder"), `${tab} still loading`).toHaveCount(0);
    }]),
    ["the supervisor", "?page=settings&settingsTab=agents", async () => {
      await page.evaluate(([key, id]) => window.localStorage.setItem(key, id), [`tessellar.settings.agents.selected.${projectId}`, supervisor.id]);
      await page.reload();
      await page.getByRole("heading", { level: 1, name: supervisor.name }).waitFor();
    }],
    ["the palette", "?page=tasks", async () => {
      await heading(1, "Tasks")();
      await page.keyboard.down("Control");
      await page.keyboard.press("o");
      await page.keyboard.up("Control");
      await page.getByRole("dialog", { name: "Command palette" }).waitFor();
    }],
    ...(narrow ? [] : [["a page's dialog", "?page=notes", async () => {
      await page.getByRole("button", { name: "New note" }).first().click();
      await page.getByRole("dialog").getByLabel("Note name").waitFor();
    }]]),
    ["the unsaved question", "?page=settings&settingsTab=roles", async () => {
      await page.getByLabel("Role name").fill("Changed and not saved");
      if (narrow) {
        await page.getByRole("button", { name: "Open navigation" }).click();
        await page.getByRole("dialog", { name: "Tessellar menu" }).getByRole("button", { name: /^Tasks/ }).click();
      } else await page.locator(".sidebar").getByRole("button", { name: /^Tasks/ }).click();
      await page.getByRole("alertdialog", { name: "Unsaved changes" }).waitFor();
    }],
    ...(narrow ? [["the menu", "?page=settings", async () => {
      await page.getByRole("button", { name: "Open navigation" }).click();
      await page.getByRole("dialog", { name: "Tessellar menu" }).waitFor();
    }]] : []),
  ];
  const low = [];
  for (const [width, height] of [[1440, 900], [390, 844]]) {
    await view.restyle({ theme: "tessellar-dark", width, height });
    await page.context().addInitScript((id) => window.localStorage.setItem("tessellar.preferences.active-project-id", id), projectId);
    for (const [name, query, shown] of looks(width < 900)) {
      await page.goto(at(query));
      await shown();
      await settled(page);
      for (const theme of offered) {
        low.push(...lowOnes(await contrasts(page, theme, false)).map((reading) => `${theme} on ${name} at ${width}: ${reading}`));
        if (theme === "nord") await shot(page, `readable-${name.replace(/\W+/g, "-")}-${width}`);
      }
    }
  }
  expect(low, "texts below 4.5:1").toEqual([]);
  await view.close();
});
