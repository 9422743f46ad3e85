// The interface in a paired browser: a phone pairs with a code made on the desktop, works the board and a live
// session over the REST routes and the WebSocket, rides out a restart of the remote server, and is refused once
// its device is revoked; a desktop-sized browser does the same behind an https proxy on loopback.
import { harness, openBrowser, shareOneRoot } from "../harness.mjs";
import { startHttpsProxy } from "../httpsProxy.mjs";
import { createECDH, randomBytes } from "node:crypto";
import { createServer } from "node:http";

const long = { timeout: 180000 };
// The main pages in a paired browser: address, a heading each shows once loaded, and the screenshot's name.
const mainPages = [
  ["?page=tasks", 1, "Tasks", "tasks"],
  ["?page=inbox", 1, "Inbox", "inbox"],
  ["?page=agents", 1, "Roles in operation", "agents"],
  ["?page=chat", 1, "Chat", "chat"],
  ["?page=sessions", 1, "Sessions", "sessions"],
  ["?page=settings", 1, "Client preferences and diagnostics", "settings"],
  ["?page=settings&settingsTab=harness", 1, "Harness settings", "settings-harness"],
];
// The test switch lets the remote server push to a loopback push service.
shareOneRoot({ TESSELLAR_ENABLE_TEST_AUTHORIZATION: "1" });

export async function run({ test, expect, openPage, openTessellarPage, inWindow, shot, at, invoke, sql, tessellarProject, taskInput, developmentWorkflow }) {
  let desk = null;
  let remoteBase = null;
  let port = 0;

  const remoteSettings = (enabled) => invoke(desk, "update_remote_access_settings", { input: { enabled, useTailscale: false, bindHost: "127.0.0.1", port } });
  const newCode = async () => (await invoke(desk, "create_remote_pairing_code", { input: {} })).code;
  const serverAnswers = async () => {
    try {
      return (await fetch(`${remoteBase}/api/v1/health`)).ok;
    } catch {
      return false;
    }
  };
  // A draft on the desktop side: drafts start no lane.
  async function createTask(title) {
    const flow = await developmentWorkflow(desk);
    return invoke(desk, "create_task", { projectId: tessellarProject(), input: taskInput({ title, status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  }
  // Waits, once called, until the page has had no request in flight for `quietMs` (half a second by default).
  function requestsSettled(page) {
    let open = 0;
    let changed = Date.now();
    const step = (by) => () => {
      open += by;
      changed = Date.now();
    };
    page.on("request", step(1));
    page.on("requestfinished", step(-1));
    page.on("requestfailed", step(-1));
    return (quietMs = 500) => expect.poll(() => open <= 0 && Date.now() - changed >= quietMs, { message: "the page's requests never settled", timeout: 60000 }).toBe(true);
  }
  // The desktop page that drives the host, and the remote server it turned on.
  async function ensureRemote() {
    // Each test's pages close with it: a later test drives the host from a page of its own.
    desk = (await openTessellarPage()).page;
    await desk.goto(at("?page=tasks"));
    await desk.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    if (remoteBase) return;
    await remoteSettings(true);
    remoteBase = (await invoke(desk, "get_remote_access_status", {})).settings.baseUrl;
    port = Number(new URL(remoteBase).port);
    expect(remoteBase, "the remote server's address").toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  }
  // Every main page loads over the routes and shows no error block.
  async function tour(page, base, name) {
    for (const [query, level, heading, shotName] of mainPages) {
      await page.goto(`${base}/${query}`);
      await page.getByRole("heading", { level, name: heading }).first().waitFor(long);
      await page.waitForLoadState("networkidle");
      await shot(page, `hosted-${shotName}-${name}`);
      expect(await page.locator(".notice-danger").allTextContents(), `the errors ${query} shows`).toEqual([]);
    }
  }
  async function pair(page, code, tap) {
    await page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" }).waitFor();
    // The gate tells the user what to do, not how the pairing works inside.
    await expect(page.locator(".pairing-gate"), "the pairing gate").not.toHaveText(/hosted-web|same-origin|HttpOnly|bootstrap/i);
    await page.getByLabel("Pairing code").fill(code.toLowerCase());
    await expect(page.getByLabel("Pairing code"), "the code was not turned to upper case").toHaveValue(code.toUpperCase());
    const button = page.getByRole("button", { name: "Pair browser" });
    await (tap ? button.tap() : button.click());
  }

  await test("a phone pairs, works the board and a live session, rides out a restart and is refused once revoked", async () => {
    await ensureRemote();
    // The desktop's Remote panel is open before the phone pairs: its Devices tab shows the phone when opened.
    await desk.goto(at("?page=settings&settingsTab=remote"));
    await desk.getByRole("heading", { level: 1, name: "Hosted Tessellar web app + mobile pairing" }).waitFor();
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    const settled = requestsSettled(page);
    await page.goto(`${remoteBase}/?page=tasks`);
    await page.getByText(`to use Tessellar from this browser at ${remoteBase}.`).waitFor();
    await expect(page.getByRole("button", { name: "Pair browser" }), "Pair browser is enabled without a code").toBeDisabled();
    await shot(page, "hosted-pairing-gate-dark-390");
    await pair(page, "WRON-GCOD", true);
    await page.getByRole("alert").waitFor();
    await shot(page, "hosted-pairing-refused-dark-390");

    await pair(page, await newCode(), true);
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    const cookies = await page.context().cookies();
    expect(cookies, "the device cookie").toContainEqual(expect.objectContaining({ httpOnly: true, sameSite: "Lax", secure: false }));
    expect(page.url(), "the address holds a token").not.toContain("token");
    const device = (await invoke(desk, "get_remote_access_status", {})).devices.find((d) => !d.revokedAt && d.label.startsWith("Tessellar Browser ("));
    expect(device, "the paired device").toMatchObject({ platform: "browser" });
    // The page's socket is live and says the page is in front.
    await expect.poll(async () => (await invoke(desk, "get_remote_access_status", {})).activeClients, "the page's socket never showed up in front")
      .toContainEqual(expect.objectContaining({ deviceId: device.id, foregrounded: true }));

    // The board, a task made on the phone, and a comment on it.
    await page.getByRole("button", { name: /New task$/ }).first().tap();
    await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
    await page.getByLabel("Title").fill("Phone-made task");
    // The phone's saves are in the context bar's Create task menu.
    await page.getByRole("button", { name: "Create task" }).tap();
    await page.getByRole("menuitem", { name: "Save changes" }).tap();
    await page.getByRole("heading", { level: 1, name: "Phone-made task" }).waitFor(long);
    const comment = page.getByRole("region", { name: "Task conversation" }).getByRole("combobox", { name: "Add comment" });
    await comment.fill("Typed on a phone.");
    await comment.press("Control+Enter");
    await page.getByRole("region", { name: "Task conversation" }).getByLabel("Comment by User").waitFor(long);
    expect(sql("SELECT message FROM task_comments c JOIN tasks t ON t.id = c.task_id WHERE t.title = 'Phone-made task'"), "the comment was not stored").toContain("Typed on a phone.");
    await shot(page, "hosted-task-detail-dark-390");

    // A session's reply streams in over the socket.
    await page.goto(`${remoteBase}/?page=sessions`);
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    await page.getByRole("button", { name: "Create session" }).tap();
    await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor(long);
    const composer = page.getByLabel("Message", { exact: true });
    await composer.fill("Hello from the phone");
    await composer.press("Control+Enter");
    await page.getByRole("log", { name: "Transcript" }).getByText("Hello from fake model. You said: Hello from the phone", { exact: false }).waitFor(long);
    await shot(page, "hosted-session-dark-390");

    // The remote server stops: live updates reconnect with back-off, and come back by themselves when it is up.
    await page.goto(`${remoteBase}/?page=tasks`);
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    // The page's own loads end first: one that meets the stopped server shows the host offline instead, which waits
    // for the user's retry (below).
    await settled();
    await remoteSettings(false);
    await page.getByText("Reconnecting live updates.").waitFor(long);
    await shot(page, "hosted-banner-reconnecting-dark-390");
    // Made while the phone cannot hear: the board learns of it from the catch-up after the reconnect.
    await createTask("Made while away");
    await remoteSettings(true);
    await expect.poll(serverAnswers, { message: "the remote server did not come back", timeout: 60000 }).toBe(true);
    await page.getByText("Reconnecting live updates.").waitFor({ state: "hidden", ...long });
    await page.getByRole("button", { name: /Made while away/ }).first().waitFor(long);

    // A request that finds the host gone shows it offline; the retry after it is back restores everything.
    await settled();
    await remoteSettings(false);
    await page.getByText("Reconnecting live updates.").waitFor(long);
    await page.getByRole("button", { name: "Retry connection" }).tap();
    await page.getByText("Offline.").waitFor(long);
    await shot(page, "hosted-banner-offline-dark-390");
    // The failed reads are retried a few times, up to 2.4 s apart: one that met the server back up would bring the
    // host online by itself, before the retry below.
    await settled(3000);
    await remoteSettings(true);
    await expect.poll(serverAnswers, { message: "the remote server did not come back", timeout: 60000 }).toBe(true);
    await page.getByRole("button", { name: "Retry connection" }).tap();
    await page.getByRole("status").filter({ hasText: /Offline|Reconnecting|disconnected/ }).waitFor({ state: "hidden", ...long });

    await tour(page, remoteBase, "dark-390");

    // Revoked from the desktop's Remote panel, after a question: the phone is told at once and shows the pairing
    // gate; its calls are refused, and a new start asks to pair again.
    await desk.getByRole("tab", { name: "Devices" }).click();
    const row = desk.getByRole("row").filter({ hasText: device.label });
    await row.getByText("Trusted").waitFor();
    // The question is the interface's own dialog, not the browser's, whose title is the page's address.
    const native = [];
    const nativeDialog = (dialog) => {
      native.push(dialog.message());
      void dialog.dismiss();
    };
    desk.on("dialog", nativeDialog);
    await row.getByRole("button", { name: "Revoke" }).click();
    const question = desk.getByRole("alertdialog", { name: "Revoke device" });
    await question.getByRole("heading", { name: `Revoke remote device "${device.label}"?` }).waitFor();
    await question.getByText("It is disconnected at once and must pair again with a new code.").waitFor();
    await expect.poll(() => inWindow(question), "the revoke question does not fit in the window").toBe(true);
    await shot(desk, "settings-remote-devices-revoke-question-light-1280");
    await question.getByRole("button", { name: "Revoke" }).click();
    await row.getByText(/^Revoked /).waitFor();
    desk.off("dialog", nativeDialog);
    expect(native, "what a native dialog asked").toEqual([]);
    await shot(desk, "settings-remote-devices-revoked-light-1280");
    await page.getByText("This device was disconnected.", { exact: false }).waitFor(long);
    await page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" }).waitFor();
    await shot(page, "hosted-device-disconnected-dark-390");
    const refused = await page.evaluate(async () => (await fetch("/api/v1/tasks", { credentials: "same-origin" })).status);
    expect(refused, "a revoked device's request's answer").toBe(401);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" }).waitFor(long);
    await expect(page.getByText("This device was disconnected.", { exact: false }), "a fresh start of an unpaired browser says it was disconnected").toHaveCount(0);
    // The reads that met the stopped server report their failure.
    expect(errors.filter((e) => !/Failed to load resource|WebSocket|net::ERR|Unable to|status of 40|status of 50|Failed to fetch/.test(e)), "console errors").toEqual([]);
    await close();
  });

  await test("on a phone whose reads fail the last board stays marked as old with a retry, and no text names a call of the client", async () => {
    await ensureRemote();
    await createTask("Kept through a failure");
    const { page, close } = await openPage({ theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    await page.goto(`${remoteBase}/?page=tasks`);
    await pair(page, await newCode(), true);
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    await page.getByRole("button", { name: /Kept through a failure/ }).first().waitFor(long);
    const internal = /Remote request|Remote response|tasks\.list|workers\.\w+|\w+\.get\w+/;
    // The host's reads of tasks fail while `failing` says how; a change made on the desktop makes the board read again.
    let failing = null;
    await page.route(/\/api\/v1\/(tasks|agents\/[^/]+\/operations)(\?|$)/, (route) => {
      if (!failing || route.request().method() !== "GET") return route.fallback();
      if (failing === "refused") return route.abort("connectionrefused");
      return route.fulfill({ status: 503, contentType: "application/json", body: failing });
    });
    const failure = page.getByRole("alert").filter({ hasText: "Showing the last loaded data while you retry." });
    for (const [body, said] of [[JSON.stringify({ error: "The service is busy; try again." }), "The service is busy; try again."], [JSON.stringify({ other: 1 }), "could not answer (503)"]]) {
      failing = body;
      await createTask(`Made while failing ${said.length}`);
      await failure.waitFor(long);
      await expect(failure, "the failed refresh").toContainText(said);
      expect(await page.locator("main").innerText(), "a text names a call of the client").not.toMatch(internal);
      await expect(page.getByRole("button", { name: /Kept through a failure/ }).first(), "the last board").toBeVisible();
      await shot(page, `hosted-board-failed-refresh-${said.length}-dark-390`);
      await expect(failure.getByRole("button", { name: "Retry tasks" }), "the failed refresh's retry").toBeVisible();
      // Once the host answers the board mends by itself, without the retry.
      failing = null;
      await failure.waitFor({ state: "hidden", ...long });
    }
    // With the host gone, a worker's detail says it could not be read, with a retry, instead of loading for ever.
    await page.goto(`${remoteBase}/?page=agents`);
    await page.getByRole("heading", { level: 1, name: "Roles in operation" }).waitFor(long);
    await page.getByRole("heading", { level: 2 }).first().waitFor(long);
    failing = "refused";
    await page.getByRole("complementary", { name: "Workers" }).getByRole("button", { name: /^Supervisor/ }).tap();
    const detail = page.locator(".workforce-detail");
    const offline = detail.getByRole("alert");
    await offline.waitFor(long);
    await expect(detail.getByText("Loading worker operations…"), "the worker's detail is still loading").toHaveCount(0);
    expect(await page.locator("main").innerText(), "a text names a call of the client").not.toMatch(internal);
    await shot(page, "hosted-agents-refused-dark-390");
    await expect(offline.getByRole("button", { name: "Retry" }), "the detail's retry").toBeVisible();
    failing = null;
    await detail.getByRole("heading", { level: 2, name: "Supervisor" }).waitFor(long);
    await close();
  });

  await test("on a phone the pages keep what they showed through an outage and a 503, marked old with a retry, and mend themselves", async () => {
    await ensureRemote();
    await createTask("Seen before the outage");
    const { page, close } = await openPage({ theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    await page.goto(`${remoteBase}/?page=sessions`);
    await pair(page, await newCode(), true);
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    // The address a browser asks for by itself is the application's icon here too, not the page.
    expect(await page.evaluate(async () => (await fetch("/favicon.ico")).headers.get("content-type")), "the remote server's favicon").toBe("image/png");
    // A session of its own, made on the desktop: a page of earlier tests may list others.
    const slug = sql("SELECT slug FROM projects WHERE name = 'Tessellar'").trim();
    const made = await invoke(desk, "create_session", { title: "Kept through the outage", projectSlug: slug, agentId: null });
    await page.goto(`${remoteBase}/?page=sessions&selectedSessionId=${made.id}`);
    await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor(long);
    const composer = page.getByLabel("Message", { exact: true });
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
    await composer.fill("Before the outage");
    await composer.press("Control+Enter");
    const transcript = page.getByRole("log", { name: "Transcript" });
    const reply = transcript.getByText("You said: Before the outage", { exact: false });
    await reply.waitFor(long);
    const model = page.getByRole("combobox", { name: /model/i }).first();
    await expect(model, "the model chooser").not.toHaveText(/Loading models/);
    const old = page.getByRole("alert").filter({ hasText: "Showing the last loaded data while you retry." });

    // The app gone: the transcript and the board stay, each marked old with a retry, under one offline notice.
    const menuTo = async (name) => {
      await page.getByRole("button", { name: "Open navigation" }).tap();
      await page.getByRole("dialog", { name: "Tessellar menu" }).getByRole("button", { name: new RegExp(`^${name}`) }).tap();
    };
    await menuTo("Tasks");
    await page.getByRole("button", { name: /Seen before the outage/ }).first().waitFor(long);
    await remoteSettings(false);
    await page.getByText("Offline.").first().waitFor(long);
    await createTask("Made during the outage");
    await page.getByRole("button", { name: "Retry tasks" }).tap();
    await old.waitFor(long);
    await shot(page, "hosted-outage-tasks-dark-390");
    await expect(page.getByRole("button", { name: /Seen before the outage/ }).first(), "the board under the outage").toBeVisible();
    await expect(page.getByText(/Tessellar is offline right now/), "the offline notices").toHaveCount(1);
    // The page's reads on its return meet the stopped server: what it showed stays, marked old.
    await menuTo("Sessions");
    await old.first().waitFor(long);
    await shot(page, "hosted-outage-sessions-dark-390");
    await expect(reply, "the transcript under the outage").toBeVisible();
    await expect(page.getByText("Loading context…"), "the context under the outage").toHaveCount(0);
    await expect(page.getByText(/Tessellar is offline right now/), "the offline notices").toHaveCount(1);

    // Back: every notice goes by itself, the composer and the model chooser with it.
    await remoteSettings(true);
    await expect.poll(serverAnswers, { message: "the remote server did not come back", timeout: 60000 }).toBe(true);
    await page.getByRole("status").filter({ hasText: /Offline|Reconnecting|disconnected/ }).waitFor({ state: "hidden", ...long });
    await expect(page.getByText(/Tessellar is offline right now/), "an offline text after the host came back").toHaveCount(0);
    await expect(model, "the model chooser after the outage").not.toHaveText(/Loading models/);
    await shot(page, "hosted-outage-mended-dark-390");

    // A 503 spell: the transcript stays, the failure offers a retry, and goes by itself when the host answers.
    let failing = false;
    await page.route(/\/api\/v1\//, (route) => (failing ? route.fulfill({ status: 503, contentType: "application/json", body: "{}" }) : route.fallback()));
    failing = true;
    await menuTo("Tasks");
    await menuTo("Sessions");
    await old.first().waitFor(long);
    await expect(old.first(), "the failure under a 503").toContainText("could not answer (503)");
    await shot(page, "hosted-503-sessions-dark-390");
    await expect(reply, "the transcript under a 503").toBeVisible();
    failing = false;
    await expect(old, "the failures once the host answers").toHaveCount(0, { timeout: 10000 });
    // A reload under a 503 offers a retry and comes back by itself.
    failing = true;
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Tessellar frontend bootstrap failed" }).waitFor(long);
    await page.getByRole("button", { name: "Retry" }).waitFor();
    await shot(page, "hosted-503-reload-dark-390");
    failing = false;
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    await reply.waitFor(long);
    await close();
  });

  await test("in a paired browser the agent, role and workflow editors show their linked skills, the Pi runtime line and the project overlay", async () => {
    await ensureRemote();
    const supervisor = (await invoke(desk, "list_agents", { includeArchived: false, projectId: null })).find((a) => a.slug === "supervisor");
    const role = (await invoke(desk, "list_roles", { includeArchived: false }))[0];
    const flow = await developmentWorkflow(desk);
    const skill = await invoke(desk, "create_local_skill", { input: { name: "Paired Review", slug: null, markdownBody: "# Paired Review\n\nReview from anywhere." } });
    const binding = (fields) => ({ projectId: null, roleId: null, agentId: null, workflowId: null, workflowLaneId: null, ...fields });
    await invoke(desk, "set_skill_bindings", {
      skillId: skill.id,
      bindings: [
        binding({ scopeKind: "agent", agentId: supervisor.id }),
        binding({ scopeKind: "role", roleId: role.id }),
        binding({ scopeKind: "workflow", workflowId: flow.id }),
        binding({ scopeKind: "workflow_lane", workflowId: flow.id, workflowLaneId: flow.lanes[0].id }),
      ],
    });
    // This browser pairs by the link the desktop's Pairing tab shows (its QR code holds the same), typing nothing.
    await desk.goto(at("?page=settings&settingsTab=remote"));
    await desk.getByRole("tab", { name: "Pairing", exact: true }).click();
    await desk.getByRole("button", { name: "Create pairing code" }).click();
    const link = (await desk.locator("figcaption").filter({ hasText: "#pair=" }).textContent()).trim();
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440, height: 900 });
    await page.goto(link);
    await page.getByRole("navigation").first().waitFor(long);
    await expect(page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" }), "the pairing link left the gate").toHaveCount(0);
    expect(new URL(page.url()).hash, "the code stayed in the address bar").not.toContain("pair=");

    // The agent: the runtime line says why this browser cannot look at Pi, the skills and the overlay come over the routes.
    await page.goto(`${remoteBase}/?page=settings&settingsTab=agents`);
    await page.getByRole("navigation", { name: "Agents" }).getByRole("button", { name: new RegExp(supervisor.name) }).click();
    await page.getByRole("heading", { level: 1, name: supervisor.name }).waitFor(long);
    const runtime = page.getByRole("status").filter({ hasText: "Pi runtime:" });
    await runtime.getByText("Checked in the desktop app on your computer: this browser cannot look at its Pi installation.").waitFor(long);
    await expect(runtime, "the runtime line reads as a failure").not.toHaveClass(/error/);
    await shot(page, "hosted-agent-runtime-dark-1440");
    await page.getByRole("tab", { name: "Skills" }).click();
    await page.getByRole("region", { name: "Linked skills" }).getByRole("button", { name: "Paired Review" }).waitFor(long);
    await page.getByRole("tab", { name: "Overlay" }).click();
    const overlay = page.getByRole("region", { name: "Project overlay" });
    await overlay.getByLabel("Project prompt additions").fill("Answer the phone briefly.");
    await overlay.getByRole("button", { name: "Save overlay" }).click();
    await overlay.getByText(/^Last updated /).waitFor(long);
    const slug = sql("SELECT slug FROM projects WHERE name = 'Tessellar'").trim();
    const stored = await invoke(desk, "get_worker_overlay", { projectSlug: slug, workerType: "agent", workerSlug: "supervisor" });
    expect(stored.prompt, "the stored overlay").toBe("Answer the phone briefly.");
    await shot(page, "hosted-agent-overlay-dark-1440");

    await page.goto(`${remoteBase}/?page=settings&settingsTab=roles`);
    await page.getByRole("navigation", { name: "Roles" }).getByRole("button", { name: new RegExp(role.name) }).click();
    await page.getByRole("heading", { level: 1, name: role.name }).waitFor(long);
    await page.getByRole("status").filter({ hasText: "Checked in the desktop app on your computer" }).waitFor(long);
    await page.getByRole("tab", { name: "Skills" }).click();
    await page.getByRole("region", { name: "Linked skills" }).getByRole("button", { name: "Paired Review" }).waitFor(long);

    await page.goto(`${remoteBase}/?page=settings&settingsTab=workflows`);
    await page.getByRole("navigation", { name: "Workflows" }).getByRole("button", { name: new RegExp(flow.name) }).click();
    await page.getByRole("tab", { name: "Skills" }).click();
    await page.getByRole("region", { name: "Workflow-linked skills" }).getByRole("button", { name: "Paired Review" }).waitFor(long);
    await shot(page, "hosted-workflow-skills-dark-1440");
    expect(errors.filter((e) => !/Failed to load resource|WebSocket|net::ERR|status of 40/.test(e)), "console errors").toEqual([]);
    await close();
  });

  await test("a desktop-sized browser pairs through an https proxy on loopback, gets live updates over wss and web push", async () => {
    await ensureRemote();
    const proxy = await startHttpsProxy(remoteBase);
    // The push service: this headless browser has none, so its subscription names one on loopback.
    const pushed = [];
    const pushService = createServer((req, res) => {
      let length = 0;
      req.on("data", (chunk) => (length += chunk.length));
      req.on("end", () => {
        pushed.push({ encoding: req.headers["content-encoding"], vapid: req.headers.authorization ?? "", length });
        res.writeHead(201).end();
      });
    });
    await new Promise((ready) => pushService.listen(0, "127.0.0.1", ready));
    // A service worker is registered only from a certificate the browser trusts: this browser trusts them all. Only the
    // full browser grants notification permission, without which there is no push subscription.
    const trusting = await openBrowser({ args: ["--ignore-certificate-errors"], full: true });
    try {
      const context = await trusting.newContext({ viewport: { width: 1280, height: 860 } });
      await context.addInitScript(() => window.localStorage.setItem("tessellar.preferences.theme", "tessellar-light"));
      const page = await context.newPage();
      const close = () => context.close();
      await page.context().grantPermissions(["notifications"], { origin: proxy.url });
      const subscription = {
        endpoint: `http://127.0.0.1:${pushService.address().port}/push/browser-1`,
        expirationTime: null,
        keys: { p256dh: createECDH("prime256v1").generateKeys().toString("base64url"), auth: randomBytes(16).toString("base64url") },
      };
      await page.context().addInitScript((subscription) => {
        let current = null;
        const made = { ...subscription, toJSON: () => subscription, unsubscribe: async () => ((current = null), true) };
        PushManager.prototype.getSubscription = async () => current;
        PushManager.prototype.subscribe = async () => (current = made);
      }, subscription);
      const pushStates = [];
      page.on("console", (message) => message.text().startsWith("[tessellar][web-push]") && pushStates.push(message.text()));
      await page.goto(`${proxy.url}/?page=tasks`);
      await shot(page, "hosted-pairing-gate-light-1280");
      await pair(page, await newCode(), false);
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
      const boot = await page.evaluate(async () => (await fetch("/api/v1/frontend/bootstrap", { credentials: "same-origin" })).json());
      expect(boot, "the bootstrap behind the proxy").toMatchObject({ authMode: "same_origin_cookie", urls: { apiBaseUrl: proxy.url, websocketUrl: `${proxy.url.replace("https", "wss")}/api/v1/ws` } });
      const cookies = await page.context().cookies();
      expect(cookies, "the device cookie behind https is not Secure").toContainEqual(expect.objectContaining({ httpOnly: true, secure: true }));
      // Web push: the subscription is registered with the host, a message for the user is pushed to it, and the
      // worker shows a pushed intent and opens its task on a click.
      const device = () => invoke(desk, "get_remote_access_status", {}).then((s) => s.devices.find((d) => !d.revokedAt && d.pushTokenConfigured));
      await expect.poll(async () => ((await device()) ? "registered" : pushStates), { message: "the browser's push subscription never reached the host", timeout: 60000 }).toBe("registered");
      await invoke(desk, "send_mailbox_message", { input: { projectId: tessellarProject(), recipientType: "user", body: "Pushed to the browser" } });
      await expect.poll(() => pushed.length, { message: "nothing was pushed to the browser's push service", timeout: 60000 }).toBeGreaterThan(0);
      expect(pushed[0], "the push request").toMatchObject({ encoding: "aes128gcm", vapid: expect.stringMatching(/^vapid t=/) });
      expect(pushed[0].length, "the push request's length").toBeGreaterThan(0);
      const worker = page.context().serviceWorkers()[0] ?? (await page.context().waitForEvent("serviceworker"));
      // Pages opened after the worker's registration are its own: only those can it send to another address.
      await page.reload();
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, long);
      const task = await createTask("Opened from a notification");
      const shown = await worker.evaluate(async (taskId) => {
        const intent = { title: "Review waiting", body: "A task needs you.", tag: `task-${taskId}`, action: { type: "open_task", taskId } };
        // The handler's own work is awaited, and its failure shows: the browser drops a notification that
        // getNotifications is asked for while it is still being shown, so polling lost it on a busy machine.
        const push = new PushEvent("push", { data: JSON.stringify({ version: 1, intent, icon: "/assets/icons/128x128.png" }) });
        let shownOnce = null;
        push.waitUntil = (work) => (shownOnce = work);
        self.dispatchEvent(push);
        await shownOnce;
        const found = await self.registration.getNotifications({ tag: intent.tag });
        if (!found.length) return null;
        self.dispatchEvent(new NotificationEvent("notificationclick", { notification: found[0] }));
        return { title: found[0].title, body: found[0].body, url: found[0].data.url, icon: found[0].icon };
      }, task.id);
      expect(shown, "the notification shown").toEqual({ title: "Review waiting", body: "A task needs you.", url: `${proxy.url}/?page=tasks&selectedTaskId=${task.id}`, icon: `${proxy.url}/assets/icons/128x128.png` });
      await expect(page, "where the click left the page").toHaveURL(`${proxy.url}/?page=tasks&selectedTaskId=${task.id}`);
      await page.getByRole("heading", { level: 1, name: task.title }).waitFor(long);

      // A task made on the desktop reaches the board through the socket.
      await page.goto(`${proxy.url}/?page=tasks`);
      await page.getByRole("button", { name: /Opened from a notification/ }).first().waitFor(long);
      await createTask("Seen through the proxy");
      await page.getByRole("button", { name: /Seen through the proxy/ }).first().waitFor(long);
      await shot(page, "hosted-board-light-1280");
      // The application's icon is the favicon of the hosted page and of the desktop's own, in the sizes it names.
      const favicons = (view) =>
        view.evaluate(() =>
          Promise.all(
            [...document.querySelectorAll('link[rel="icon"]')].map(async (link) => {
              const answer = await fetch(link.href);
              const bytes = new DataView(await answer.arrayBuffer());
              return { sizes: link.sizes.value, type: answer.headers.get("content-type"), png: `${bytes.getUint32(16)}x${bytes.getUint32(20)}` };
            }),
          ),
        );
      const named = [{ sizes: "32x32", type: "image/png", png: "32x32" }, { sizes: "256x256", type: "image/png", png: "256x256" }];
      expect(await favicons(page), "the hosted page's favicons").toEqual(named);
      expect(await favicons(desk), "the desktop page's favicons").toEqual(named);
      await tour(page, proxy.url, "light-1280");
      await close();
    } finally {
      await trusting.close();
      await proxy.close();
      pushService.closeAllConnections();
      pushService.close();
    }
  });
}

await run(harness);
