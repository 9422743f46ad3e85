// A message typed into a session is shown at once and delivered, or fails visibly and gives its text back: right
// after "Create session", after models.json is saved in the Harness panel, and on a paired phone whose first
// subscription of the page must stream.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness } from "../harness.mjs";
import { invokesOf, recordInvokes } from "../transcripts.mjs";

const long = { timeout: 180000 };

export async function run({ test, openPage, check, until, shot, at, invoke, wrapBridge }) {
  const reply = (text) => `Hello from fake model. You said: ${text}`;

  await test("a message sent the moment a session is created is shown at once and answered", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440 });
    await recordInvokes(page);
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    await page.getByRole("button", { name: "Create session" }).click();
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "create_session" && e.result), null, long);
    const [{ result: created }] = await invokesOf(page, "create_session");
    await page.getByRole("heading", { level: 2, name: `Session ${created.id.slice(0, 8)}` }).waitFor(long);
    // No wait for Pi to be ready: the user types as soon as the composer is there.
    const composer = page.getByLabel("Message", { exact: true });
    await composer.fill("typed straight away");
    await composer.press("Control+Enter");
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: "typed straight away" }).waitFor({ timeout: 5000 });
    await transcript.getByText(reply("typed straight away")).waitFor(long);
    const sends = await invokesOf(page, "send_session_message");
    check(sends.length === 1 && sends[0].args.sessionId === created.id, `sends: ${JSON.stringify(sends.map((s) => s.args))}`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("after models.json is saved in the Harness panel, sessions send at once and show no stale setup notice", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440 });
    await recordInvokes(page);
    const models = readFileSync(join(harness.home, "runtime/pi/agent/models.json"), "utf8");
    // The window starts while no provider is set up: its sessions say so.
    await page.goto(at("?page=settings&settingsTab=harness"));
    await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
    await invoke(page, "save_pi_models_json", { content: JSON.stringify({ providers: {} }) });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
    await page.getByRole("tab", { name: "Models" }).click();
    const editor = page.getByLabel("models.json");
    await until(async () => (await editor.inputValue()).includes("providers"), "models.json never loaded", 90000);
    // The operator puts the provider back and saves.
    await editor.fill(models);
    await page.getByRole("button", { name: "Save models.json" }).click();
    await page.getByText("Saved models.json.").waitFor(long);

    // In the same page: a reload would read the setup afresh and hide a stale one.
    await page.locator(".nav-item", { hasText: "Sessions" }).first().click();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    await page.getByRole("button", { name: "Create session" }).click();
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "create_session" && e.result), null, long);
    const composer = page.getByLabel("Message", { exact: true });
    await composer.fill("after the models file");
    await composer.press("Control+Enter");
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: "after the models file" }).waitFor({ timeout: 5000 });
    await transcript.getByText(reply("after the models file")).waitFor(long);
    check((await page.getByText("Pi setup required.").count()) === 0, "a stale Pi setup notice shows over a session that answered");
    check((await page.getByText(/was not found/).count()) === 0, "a not-found error shows on the Sessions page");
    await shot(page, "sending-after-models-dark-1440");
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("a session whose provider cannot sign in asks for harness setup, as does a command refused for it, and both lead to the Setup tab", async () => {
    // The provider's key comes from a command that fails: Pi starts, and every model request fails to sign in.
    const modelsFile = join(harness.home, "runtime/pi/agent/models.json");
    const models = JSON.parse(readFileSync(modelsFile, "utf8"));
    models.providers.fake.apiKey = "!false";
    writeFileSync(modelsFile, JSON.stringify(models));
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440 });
    // A refusal of the command itself carries the back end's sign-in record behind its marker.
    await wrapBridge(page, () => async (command, args, invoke) => {
      if (command !== "send_session_message" || args.message !== "refused outright") return invoke(command, args);
      const record = {
        kind: "model_auth_required", code: "model_auth_required", reason: "missing", providerId: "fake", providerName: "fake",
        message: "Connect fake before this model can run.", detail: "Reconnect fake in Settings → Harness → Setup, then retry.",
        settingsTab: "harness", settingsDetailTab: "setup", rawMessage: "No API key found for fake.",
      };
      throw `__TESSELLAR_MODEL_AUTH_ERROR__:${JSON.stringify(record)}`;
    });
    const timings = [];
    page.on("console", (message) => message.text().startsWith("[tessellar][startup.timing]") && timings.push(message.text()));
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    await page.getByRole("button", { name: "Create session" }).click();
    const composer = page.getByLabel("Message", { exact: true });
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
    await composer.fill("anyone there?");
    await composer.press("Control+Enter");
    const refused = page.getByRole("alert").filter({ hasText: "Harness setup required." });
    await refused.waitFor(long);
    await shot(page, "sending-harness-setup-required-light-1440");
    await refused.getByRole("button", { name: "Open Settings → Harness" }).click();
    await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
    await page.getByRole("tab", { name: "Setup", selected: true }).waitFor();

    await page.locator(".nav-item", { hasText: "Sessions" }).first().click();
    await composer.waitFor();
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
    await composer.fill("refused outright");
    await composer.press("Control+Enter");
    const marked = page.getByRole("alert").filter({ hasText: "Connect fake before this model can run." });
    await marked.waitFor(long);
    const text = await marked.textContent();
    check(text.startsWith("Harness setup required.") && !text.includes("__TESSELLAR_MODEL_AUTH_ERROR__") && !text.includes("Something went wrong"), `the refusal reads: ${text}`);
    await marked.getByRole("button", { name: "Open Settings → Harness" }).click();
    await page.getByRole("tab", { name: "Setup", selected: true }).waitFor();

    // The page's start wrote each stage of the shell's own loads, once.
    const stages = ["frontend.app.mounted", "frontend.aux_hydration.ready", "frontend.rpc.get_app_info", "frontend.rpc.list_projects", "frontend.rpc.list_sessions", "frontend.project_unread_counts"];
    const written = (stage) => timings.filter((line) => new RegExp(`stage=${stage.replaceAll(".", "\\.")}( |$)`).test(line)).length;
    check(stages.every((stage) => written(stage) === 1) && timings.length === stages.length, `start-up stages: ${timings.join(" | ")}`);
    check(errors.every((e) => /Unable to send message|Failed to load resource/.test(e)), `console errors: ${errors.join(" | ")}`);
    await close();
  });

  await test("on a paired phone the first session a page follows streams its reply over the socket", async () => {
    const desk = (await openPage()).page;
    await desk.goto(at("?page=tasks"));
    await desk.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await invoke(desk, "update_remote_access_settings", { input: { enabled: true, useTailscale: false, bindHost: "127.0.0.1", port: 0 } });
    const remoteBase = (await invoke(desk, "get_remote_access_status", {})).settings.baseUrl;
    const session = await invoke(desk, "create_session", { title: null, projectSlug: null, agentId: null });

    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    // Every session.stream frame the page's sockets receive, by session.
    const streamed = [];
    page.on("websocket", (socket) => socket.on("framereceived", ({ payload }) => {
      try {
        const frame = JSON.parse(String(payload));
        if (frame.type === "event" && frame.event?.topic === "session.stream") streamed.push(frame.event.payload.sessionId);
      } catch {
        // not a JSON frame
      }
    }));
    await page.goto(`${remoteBase}/?page=tasks`);
    const gate = page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" });
    await Promise.race([gate.waitFor(long), page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long)]);
    if (await gate.isVisible()) {
      await page.getByLabel("Pairing code").fill((await invoke(desk, "create_remote_pairing_code", { input: {} })).code);
      await page.getByRole("button", { name: "Pair browser" }).tap();
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    }
    // The session is opened straight from its address: the first subscription this page makes.
    await page.goto(`${remoteBase}/?page=sessions&selectedSessionId=${session.id}`);
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    const composer = page.getByLabel("Message", { exact: true });
    await composer.waitFor(long);
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
    await composer.fill("from the phone");
    await page.getByRole("button", { name: "Send message with the default behavior" }).tap();
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: "from the phone" }).waitFor({ timeout: 5000 });
    await transcript.getByText(reply("from the phone")).waitFor(long);
    check(streamed.includes(session.id), "the reply reached the phone without a single stream frame: the page's first subscription did not stream");
    await shot(page, "sending-phone-first-subscription-dark-390");
    check(errors.every((e) => /Failed to load resource|WebSocket|net::ERR|status of 40/.test(e)), `console errors: ${errors.join(" | ")}`);
    await close();
  });
}

await run(harness);
