// A message typed into a session is shown at once and delivered, or fails visibly and gives its text back: right
// after "Create session", after models.json is saved in the Harness panel, a session whose provider cannot sign in,
// and on a paired phone, in the first session a page follows and in a task's session reached from its task detail.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness } from "../harness.mjs";
import { invokesOf, recordInvokes } from "../transcripts.mjs";

const long = { timeout: 180000 };

export async function run({ test, openPage, expect, shot, at, invoke, wrapBridge, script }) {
  const reply = (text) => `Hello from fake model. You said: ${text}`;
  // The window with remote access on, and the address a phone reaches it at.
  const remoteDesk = async () => {
    const desk = (await openPage()).page;
    await desk.goto(at("?page=tasks"));
    await desk.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await invoke(desk, "update_remote_access_settings", { input: { enabled: true, useTailscale: false, bindHost: "127.0.0.1", port: 0 } });
    return { desk, remoteBase: (await invoke(desk, "get_remote_access_status", {})).settings.baseUrl };
  };
  // A phone paired with the window, on the board at `path`; `frames` records what its sockets send and which
  // session each session.stream event it receives is for.
  const pairedPhone = async (desk, remoteBase, path, theme) => {
    const view = await openPage({ theme, width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
    const { page } = view;
    const frames = [];
    page.on("websocket", (socket) => {
      socket.on("framesent", ({ payload }) => frames.push(`sent ${payload}`));
      socket.on("framereceived", ({ payload }) => {
        try {
          const frame = JSON.parse(String(payload));
          if (frame.type === "event" && frame.event?.topic === "session.stream") frames.push(`stream ${frame.event.payload.sessionId}`);
        } catch {
          // not a JSON frame
        }
      });
    });
    await page.goto(`${remoteBase}${path}`);
    const gate = page.getByRole("heading", { level: 1, name: "Connect this browser to Tessellar" });
    await Promise.race([gate.waitFor(long), page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long)]);
    if (await gate.isVisible()) {
      await page.getByLabel("Pairing code").fill((await invoke(desk, "create_remote_pairing_code", { input: {} })).code);
      await page.getByRole("button", { name: "Pair browser" }).tap();
      await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    }
    return { ...view, frames };
  };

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
    expect(sends.map((s) => s.args.sessionId), "the sessions sent to").toEqual([created.id]);
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("what is typed while Create session is on its way goes, whole and once, to the new session", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1440 });
    // Every command and its answer; a session takes window.__createDelay ms longer to be created, as a busy
    // machine's does.
    await wrapBridge(page, () => {
      window.__invokes = [];
      window.__createDelay = 0;
      return async (command, args, invoke) => {
        const entry = { command, args };
        window.__invokes.push(entry);
        if (command === "create_session" || command === "create_contextual_session") await new Promise((done) => setTimeout(done, window.__createDelay));
        entry.result = await invoke(command, args);
        return entry.result;
      };
    });
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    const createButton = page.getByRole("button", { name: "Create session" });
    const composer = page.getByLabel("Message", { exact: true });
    const created = async (count) => {
      await page.waitForFunction((n) => window.__invokes.filter((e) => e.command === "create_session" && e.result).length === n, count, long);
      return (await invokesOf(page, "create_session"))[count - 1].result;
    };
    await createButton.click();
    const first = await created(1);
    await page.getByRole("heading", { level: 2, name: `Session ${first.id.slice(0, 8)}` }).waitFor(long);

    // The user clicks Create session, then the composer, and types at once: the session comes while they type.
    await page.evaluate(() => (window.__createDelay = 1200));
    const typed = "Third try typed quickly after create.";
    await createButton.click();
    await composer.click();
    await page.keyboard.type(typed, { delay: 70 });
    const second = await created(2);
    await page.getByRole("heading", { level: 2, name: `Session ${second.id.slice(0, 8)}` }).waitFor();
    await expect(composer, `the composer holds "${await composer.inputValue()}"`).toHaveValue(typed);
    await composer.press("Control+Enter");
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: typed }).waitFor({ timeout: 5000 });
    await shot(page, "sending-typed-during-create-dark-1440");

    // Sent before the session is there: it goes to the new session once it is.
    await page.evaluate(() => (window.__createDelay = 4000));
    const early = "Sent before it existed.";
    await createButton.click();
    await composer.click();
    await page.keyboard.type(early, { delay: 20 });
    await composer.press("Control+Enter");
    await shot(page, "sending-sent-while-creating-dark-1440");
    const third = await created(3);
    // The message went the moment the session came, and the session takes its name from it as soon as Pi has it:
    // by the time this looks, the heading may already show that name.
    const heading = (name) => page.getByRole("heading", { level: 2, name, exact: true });
    await heading(`Session ${third.id.slice(0, 8)}`).or(heading(early)).waitFor();
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: early }).waitFor({ timeout: 5000 });
    await transcript.getByText(reply(early)).waitFor(long);

    // The same from the panel's own New session.
    await page.evaluate(() => (window.__createDelay = 1200));
    const carried = "Carried on typed quickly after New session.";
    await page.getByRole("button", { name: "Session controls" }).click();
    await page.getByRole("menu", { name: "Session controls" }).getByRole("menuitem", { name: "New session" }).click();
    await composer.click();
    await page.keyboard.type(carried, { delay: 70 });
    await page.waitForFunction(() => window.__invokes.some((e) => e.command === "create_contextual_session" && e.result), null, long);
    const [{ result: fourth }] = await invokesOf(page, "create_contextual_session");
    await page.getByRole("heading", { level: 2, name: `Session ${fourth.id.slice(0, 8)}` }).waitFor();
    await composer.press("Control+Enter");
    await transcript.getByRole("listitem", { name: "Your message" }).filter({ hasText: carried }).waitFor({ timeout: 5000 });

    const sends = (await invokesOf(page, "send_session_message")).map((e) => `${e.args.sessionId.slice(0, 8)}: ${e.args.message}`);
    const expected = [[second, typed], [third, early], [fourth, carried]].map(([s, text]) => `${s.id.slice(0, 8)}: ${text}`);
    expect(sends, "the messages sent").toEqual(expected);
    // Named after the whole first message.
    await page.getByRole("list", { name: "Sessions" }).getByText(typed, { exact: true }).waitFor(long);
    // Nothing was left behind in the sessions shown before.
    for (const title of [first.title, early]) {
      await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: `Standalone session ${title}`, exact: true }).click();
      await page.getByRole("heading", { level: 2, name: title, exact: true }).waitFor();
      await expect(composer, `the session shown before kept "${await composer.inputValue()}" as its draft`).toHaveValue("");
    }
    expect(errors, "console errors").toEqual([]);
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
    await expect(editor, "models.json never loaded").toHaveValue(/providers/, { timeout: 90000 });
    // With no provider the editor offers one for a model server on this machine, which Pi takes as it stands.
    const example = page.getByRole("region", { name: "Example provider" });
    await example.getByText("openai-completions").waitFor();
    await example.scrollIntoViewIfNeeded();
    await shot(page, "sending-models-example-dark-1440");
    await example.getByRole("button", { name: "Start from this example" }).click();
    await expect(editor, "the example in the editor").toHaveValue(/"baseUrl": "http:\/\/127\.0\.0\.1:8080\/v1"/);
    await expect(example, "the example still offered over a provider").toHaveCount(0);
    await expect(page.getByText("Dispatching disabled."), "the banner before a provider").toHaveCount(1);
    await page.getByRole("button", { name: "Save models.json" }).click();
    await page.getByText("Saved models.json.").waitFor(long);
    // The banner was read again with the setup, not at its next check.
    expect(await page.getByText("Dispatching disabled.").count(), "the banner once the save was done").toBe(0);
    await expect.poll(async () => (await invoke(page, "get_pi_setup_state", {})).availableModels?.map((m) => `${m.provider}/${m.id}`), { message: "Pi did not take the example's model", timeout: 90000 })
      .toContain("local/my-model");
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
    await expect(page.getByText("Pi setup required."), "a stale Pi setup notice shows over a session that answered").toHaveCount(0);
    await expect(page.getByText(/was not found/), "a not-found error shows on the Sessions page").toHaveCount(0);
    await shot(page, "sending-after-models-dark-1440");
    expect(errors, "console errors").toEqual([]);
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
    await expect(marked, "the refusal").toHaveText(/^Harness setup required\./);
    for (const word of ["__TESSELLAR_MODEL_AUTH_ERROR__", "Something went wrong"]) await expect(marked, "the refusal").not.toContainText(word);
    await marked.getByRole("button", { name: "Open Settings → Harness" }).click();
    await page.getByRole("tab", { name: "Setup", selected: true }).waitFor();

    // The page's start wrote each stage of the shell's own loads, once.
    const stages = ["frontend.app.mounted", "frontend.aux_hydration.ready", "frontend.rpc.get_app_info", "frontend.rpc.list_projects", "frontend.rpc.list_sessions", "frontend.project_unread_counts"];
    const written = (stage) => timings.filter((line) => new RegExp(`stage=${stage.replaceAll(".", "\\.")}( |$)`).test(line)).length;
    expect(Object.fromEntries(stages.map((stage) => [stage, written(stage)])), "the start-up stages written").toEqual(Object.fromEntries(stages.map((stage) => [stage, 1])));
    expect(timings, "the start-up lines").toHaveLength(stages.length);
    expect(errors.filter((e) => !/Unable to send message|Failed to load resource/.test(e)), "console errors").toEqual([]);
    await close();
  });

  await test("on a paired phone the first session a page follows streams its reply over the socket", async () => {
    const { desk, remoteBase } = await remoteDesk();
    const session = await invoke(desk, "create_session", { title: null, projectSlug: null, agentId: null });
    const { page, errors, close, frames } = await pairedPhone(desk, remoteBase, "/?page=tasks", "tessellar-dark");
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
    expect(frames, "the reply reached the phone without a single stream frame: the page's first subscription did not stream").toContain(`stream ${session.id}`);
    await shot(page, "sending-phone-first-subscription-dark-390");
    expect(errors.filter((e) => !/Failed to load resource|WebSocket|net::ERR|status of 40/.test(e)), "console errors").toEqual([]);
    await close();
  });

  // A visit of another page lets the session go and follows it again; the phone reads the session's record then,
  // which holds a reply only once it has ended. The next message is often sent before the reply before it ends: that
  // reply must go on where it streamed, not come whole under the new message as the new one's reply.
  test("on a paired phone every reply of a conversation streams, round after round", async () => {
    const { desk, remoteBase } = await remoteDesk();
    const { page, errors, close } = await pairedPhone(desk, remoteBase, "/?page=tasks", "tessellar-dark");
    await page.getByRole("button", { name: "Open navigation" }).tap();
    await page.getByRole("dialog", { name: "Tessellar menu" }).getByRole("button", { name: /^Sessions/ }).tap();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    await page.getByRole("button", { name: "Create session" }).tap();
    await page.getByText("Real pi session ready. Send a message to begin.").first().waitFor(long);
    const composer = page.getByLabel("Message", { exact: true });
    const shown = [];
    const menuTo = async (name) => {
      await page.getByRole("button", { name: "Open navigation" }).tap();
      await page.getByRole("dialog", { name: "Tessellar menu" }).getByRole("button", { name: new RegExp(`^${name}`) }).tap();
    };
    for (let round = 1; round <= 5; round += 1) {
      // Rounds after the second come after a visit of another page: the session is let go and followed again.
      if (round >= 3) {
        await menuTo(round === 5 ? "Chat" : "Tasks");
        await page.getByRole("heading", { level: 1, name: round === 5 ? "Chat" : "Tasks" }).waitFor(long);
        await menuTo("Sessions");
        await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
      }
      await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
      await composer.fill("slow");
      await page.getByRole("button", { name: "Send message with the default behavior" }).tap();
      // The fake model answers "slow" in ten chunks 300 ms apart: the round's reply shows its first while its last
      // is still to come. The round's reply is the one after the transcript's last "slow0".
      const first = await page.waitForFunction((round) => {
        const replies = (document.querySelector('[role="log"][aria-label="Transcript"]')?.innerText ?? "").split("slow0");
        if (replies.length <= round) return null;
        return replies.at(-1).includes("slow9") ? "whole" : "partial";
      }, round, { ...long, polling: "raf" });
      shown.push(`${round}: ${await first.jsonValue()}`);
      if (round === 5) {
        // Left and followed again mid-reply: the reply shown on return is whole so far (its chunks in order, none
        // missed, none twice) until its end. While the page takes the reply so far again it may show none of it.
        await menuTo("Tasks");
        await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
        await menuTo("Sessions");
        await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
        const returned = await page.waitForFunction((round) => {
          const replies = (document.querySelector('[role="log"][aria-label="Transcript"]')?.innerText ?? "").split("slow0");
          if (replies.length === round) return null;
          const words = `slow0${replies.at(-1)}`.match(/slow\d/g) ?? [];
          if (replies.length !== round + 1 || words.some((word, i) => word !== `slow${i}`)) return `broken: ${replies.length - 1} starts, ${words.join(" ")}`;
          return words.length === 10 ? "whole" : null;
        }, round, { ...long, polling: "raf" });
        expect(await returned.jsonValue(), "the reply shown after a visit mid-reply").toBe("whole");
      }
      await page.getByText("Response in progress…").waitFor({ state: "hidden", timeout: 15000 });
      await page.waitForFunction(() => (document.querySelector('[role="log"][aria-label="Transcript"]')?.innerText ?? "").split("slow0").at(-1).includes("slow9"), null, long);
    }
    expect(shown, "how each round's reply first showed").toEqual([1, 2, 3, 4, 5].map((round) => `${round}: partial`));
    // Each reply stays under its own message, also one that ended after the next message was sent.
    const roles = (await page.getByRole("log", { name: "Transcript" }).innerText()).split("\n").filter((line) => line === "User" || line === "Assistant");
    expect(roles.join(" "), "the transcript's order").toBe(Array(5).fill("User Assistant").join(" "));
    await shot(page, "sending-phone-five-rounds-dark-390");
    // A run still at work when the page is left and followed again (a tool that waits for the test) is shown at work
    // again: the subscribe's record marks it in flight, and its end lets it go. The window that opens the session
    // meanwhile shows it at work too. The run calls the tool again in its next turn, which waits for the test too:
    // Pi ends the turn that called the tool before it, and the run is still at work.
    // The script counts the conversation's answers: the five rounds had the first five.
    const release = join(harness.home, "release-phone-run");
    const again = join(harness.home, "release-phone-turn");
    const waitFor = (file, before = "") => ({ tool: "bash", arguments: { command: `${before}while [ ! -e ${file} ]; do sleep 0.1; done; echo released` } });
    await script("slow", [...Array(5).fill({ text: "answered already" }), waitFor(release), waitFor(again, "echo turn two; "), { text: "Both waits are over." }]);
    await composer.fill("wait for the test, twice");
    await page.getByRole("button", { name: "Send message with the default behavior" }).tap();
    const transcript = page.getByRole("log", { name: "Transcript" });
    await transcript.getByText("bash(while", { exact: false }).first().waitFor(long);
    await menuTo("Tasks");
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor(long);
    await menuTo("Sessions");
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    await page.getByText("Response in progress…").waitFor(long);
    await expect(page.getByRole("button", { name: "Stop", exact: true })).toBeEnabled();
    await shot(page, "sending-phone-run-after-visit-dark-390");
    const sessionId = new URL(page.url()).searchParams.get("selectedSessionId");
    await desk.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    await desk.getByText("Response in progress…").waitFor(long);
    writeFileSync(release, "");
    // The next turn's call shows once the turn before it has ended: the run is at work, as it is until it ends.
    for (const view of [page, desk]) {
      const log = view.getByRole("log", { name: "Transcript" });
      await log.getByRole("listitem", { name: /^bash\(echo turn two/ }).waitFor(long);
      expect(await view.getByText("Response in progress…").isVisible(), "the run is shown in progress in the turn after its tool").toBe(true);
      await expect(view.getByRole("button", { name: "Stop", exact: true })).toBeEnabled();
      // The first call has ended, and Pi's end of it carries no arguments: its card keeps the label and input it had.
      await expect(log.getByRole("listitem", { name: "bash()", exact: true }), "a card that lost its call's arguments").toHaveCount(0);
      // Both views read the record while the call ran (the phone on its way back, the window on opening the session):
      // the stream's card of the call took the place of the record's.
      await expect(log.getByRole("listitem", { name: /^bash\(while \[ ! -e / }), "the cards of the first call").toHaveCount(1);
    }
    const ended = desk.getByRole("log", { name: "Transcript" }).getByRole("listitem", { name: /^bash\(while \[ ! -e / });
    await ended.getByRole("button", { name: "Expand" }).click();
    expect(await ended.innerText(), "the ended call's card").toMatch(/Input[\s\S]*release-phone-run[\s\S]*Output[\s\S]*released/);
    await ended.evaluate((el) => el.scrollIntoView({ block: "start" }));
    await shot(desk, "sending-tool-ended-light-1280");
    writeFileSync(again, "");
    await transcript.getByText("Both waits are over.").waitFor(long);
    await page.getByText("Response in progress…").waitFor({ state: "hidden", timeout: 15000 });
    await desk.getByText("Response in progress…").waitFor({ state: "hidden", timeout: 15000 });
    expect(errors.filter((e) => !/Failed to load resource|WebSocket|net::ERR|status of 40/.test(e)), "console errors").toEqual([]);
    await close();
  });

  await test("on a paired phone a task's session opened from its task detail streams its reply over the socket", async () => {
    const { desk, remoteBase } = await remoteDesk();
    // A task on an agent's lane, in a project of its own on a fresh repository (removed with the root).
    const repo = join(harness.home, "phone-lane-repo");
    mkdirSync(repo);
    const git = (...args) => execFileSync("git", ["-C", repo, ...args], { encoding: "utf8" });
    git("init", "-q", "-b", "main");
    git("-c", "user.email=phone@example.test", "-c", "user.name=Phone", "commit", "-q", "--allow-empty", "-m", "start");
    const project = await invoke(desk, "create_project", { input: { name: "Phone Road", taskPrefix: "PHR", description: null } });
    const repository = await invoke(desk, "create_repository", { projectId: project.id, input: { name: "app", repositoryPath: repo, defaultBranch: "main" } });
    const agent = await invoke(desk, "create_agent", {
      input: { name: "Phone Builder", provider: "fake", model: "fake-1", directPermissions: ["tasks.read", "tasks.comment", "tasks.transition"] },
    });
    const flow = await invoke(desk, "create_workflow", {
      input: { name: "Phone flow", lanes: [{ id: "lane-phone-build", key: "build", name: "Build", order: 1, assignedEntityType: "agent", assignedEntityId: agent.slug, successTransitionType: "end", failureTransitionType: "end" }] },
    });
    const title = "Follow the lane from the phone";
    await invoke(desk, "create_task", {
      projectId: project.id,
      input: { title, description: null, type: "task", tags: [], status: "ready", priority: "P2", workflowId: flow.id, currentLaneId: flow.lanes[0].id,
        assigneeType: "unassigned", assigneeId: null, repositoryIds: [repository.id] },
    });

    const { page, errors, close, frames } = await pairedPhone(desk, remoteBase, `/?page=tasks&projectId=${project.id}`, "tessellar-light");
    // The road inside the app: board, task, Dispatch, Open session; no page is loaded by its address on the way.
    await page.getByRole("button", { name: new RegExp(`Open task PHR-\\d+: ${title}`) }).tap();
    await page.getByRole("heading", { level: 1, name: title }).waitFor(long);
    const actions = page.getByRole("button", { name: "Task actions", exact: true });
    const menu = page.getByRole("menu", { name: "Task actions", exact: true });
    await actions.tap();
    // The dispatcher may have started the ready task's lane first.
    const dispatch = menu.getByRole("menuitem", { name: "Dispatch" });
    if (await dispatch.count()) await dispatch.tap();
    else await actions.tap();
    await page.getByRole("region", { name: "Task session" }).getByText("Hello from fake model.", { exact: false }).first().waitFor(long);
    await actions.tap();
    await menu.getByRole("menuitem", { name: "Open session" }).tap();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor(long);
    const sessionId = new URL(page.url()).searchParams.get("selectedSessionId");
    // The window follows the session too, as the operator's desktop does: the phone then has only its socket to go by.
    await desk.goto(at(`?page=sessions&selectedSessionId=${sessionId}`));
    await desk.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    const composer = page.getByLabel("Message", { exact: true });
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Message"]')?.disabled, null, long);
    await composer.fill("slow");
    const sent = frames.length;
    await page.getByRole("button", { name: "Send message with the default behavior" }).tap();
    // The fake model answers "slow" in ten chunks 300 ms apart: the first shows while the last is still to come.
    const partial = await page.waitForFunction(() => {
      const text = document.querySelector('[role="log"][aria-label="Transcript"]')?.innerText ?? "";
      return text.includes("slow0") ? (text.includes("slow9") ? "whole" : "partial") : null;
    }, null, { ...long, polling: "raf" });
    await shot(page, "sending-phone-task-session-streaming-light-390");
    const seen = await partial.jsonValue();
    // The socket's frames with each run of stream events as one entry.
    const socketLog = frames.filter((f) => !f.includes("client.presence")).reduce((runs, f) => {
      const last = runs.at(-1);
      if (last?.frame === f) last.count += 1;
      else runs.push({ frame: f, count: 1 });
      return runs;
    }, []).map(({ frame, count }) => (count > 1 ? `${frame} ×${count}` : frame)).join(" | ");
    expect(seen, `how the reply first showed; the page's socket: ${socketLog}`).toBe("partial");
    expect(frames.slice(sent), `no stream frame reached the phone after the send; the page's socket: ${socketLog}`).toContain(`stream ${sessionId}`);
    await page.getByRole("log", { name: "Transcript" }).getByText("slow9", { exact: false }).waitFor(long);
    await page.getByText("Response in progress…").waitFor({ state: "hidden", timeout: 15000 });
    await shot(page, "sending-phone-task-session-light-390");
    expect(errors.filter((e) => !/Failed to load resource|WebSocket|net::ERR|status of 40/.test(e)), "console errors").toEqual([]);
    await close();
  });
}

await run(harness);
