// The Channels settings panel against the real program and a scripted Bot API on loopback: a channel is set up the
// way an operator does it (validate the bot, detect the chat, enable it), its polling answers a command in the chat,
// and the panel shows the channel's state and activity. The token stays out of the database.
import { createServer } from "node:http";
import { test, openPage, expect, shot, sql, at } from "../harness.mjs";

// The program takes a loopback Bot API only with this switch.
process.env.TESSELLAR_TELEGRAM_TEST_API = "1";

const token = "424242:e2e-secret-token";

// getMe, getUpdates (one group chat message from member 31337, then whatever the test queues), sendMessage.
function startFakeBotApi() {
  const updates = [{ update_id: 10, message: { message_id: 1, date: 1765000000, chat: { id: -100777, type: "supergroup", title: "Ops room" }, from: { id: 31337, first_name: "Op" }, text: "/start" } }];
  const sent = [];
  let nextId = 11;
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const [, bot, method] = /^\/bot([^/]+)\/(\w+)$/.exec(request.url) ?? [];
      const input = body ? JSON.parse(body) : {};
      const answer = (status, document) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(document));
      };
      if (bot !== token) return answer(401, { ok: false, error_code: 401, description: "Unauthorized" });
      if (method === "getMe") return answer(200, { ok: true, result: { id: 4242, is_bot: true, first_name: "Ops Bot", username: "ops_bot" } });
      if (method === "getUpdates") {
        const offset = input.offset ?? 0;
        return answer(200, { ok: true, result: updates.filter((u) => u.update_id >= offset) });
      }
      if (method === "sendMessage") {
        sent.push(input);
        return answer(200, { ok: true, result: { message_id: sent.length } });
      }
      return answer(200, { ok: true, result: true });
    });
  });
  const ready = new Promise((done) => server.listen(0, "127.0.0.1", () => done(`http://127.0.0.1:${server.address().port}`)));
  const push = (text, from = 31337) => updates.push({ update_id: nextId++, message: { message_id: nextId, date: 1765000100, chat: { id: -100777, type: "supergroup", title: "Ops room" }, from: { id: from }, text } });
  return { ready, sent, push, close: () => server.close() };
}

test("a Telegram channel is set up in the Channels panel, polls its chat and shows its activity", async () => {
  const api = startFakeBotApi();
  const base = await api.ready;
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  try {
    await page.goto(at("?page=settings&settingsTab=channels"));
    await page.getByRole("heading", { level: 2, name: "Channels" }).waitFor();
    await page.getByRole("button", { name: "Add channel" }).click();
    await page.getByLabel("Channel name").fill("Ops room");

    await page.getByRole("tab", { name: "Bot" }).click();
    await page.getByLabel("Bot token").fill(token);
    await page.getByLabel("API base URL (optional)").fill(base);
    await page.getByRole("button", { name: "Validate bot" }).click();
    await page.getByText("Validated bot: @ops_bot").waitFor();

    await page.getByRole("tab", { name: "Chat" }).click();
    await page.getByRole("button", { name: "Detect chats" }).click();
    await page.getByLabel("Detected chat").selectOption({ label: "Ops room" });
    await page.getByText("In a group, only the member who wrote the detected message").waitFor();

    await page.getByRole("tab", { name: "Behavior" }).click();
    await page.getByLabel("Enable channel runtime").check();
    await page.getByRole("button", { name: "Create channel" }).click();
    await page.getByText("Running", { exact: true }).waitFor();

    const row = sql("SELECT status, enabled, config_json FROM channels");
    expect(row, "the channel's status, switch and config").toMatch(/^ready\|1\|/);
    expect(row, "the channel's status, switch and config").toContain('"chatId":"-100777"');
    expect(row, "the channel's status, switch and config").toContain('"ownerUserId":"31337"');
    expect(sql("SELECT secret_json FROM channel_secrets"), "the token was written to the database").not.toContain(token);

    // The running channel answers a command from the owner in its chat.
    api.push("/help");
    await expect.poll(() => api.sent.some((m) => m.chat_id === "-100777" && m.text.startsWith("Ops room\n")), { message: "the channel did not answer /help", timeout: 30000 }).toBe(true);
    await page.reload();
    await page.locator(".item", { hasText: "Ops room" }).first().click();
    await page.getByRole("tab", { name: "Activity" }).click();
    await page.locator(".message-list .card", { hasText: "inbound · command" }).first().waitFor();
    await page.getByText("Ready", { exact: true }).waitFor();
    await page.getByRole("tab", { name: "Bot" }).click();
    await page.getByText("A token is stored in the system's secret store.").waitFor();
    await page.getByRole("tab", { name: "Activity" }).click();
    await shot(page, "settings-channels-activity-light-1280");

    // Commands can be turned off again.
    await page.getByRole("tab", { name: "Behavior" }).click();
    await page.getByLabel(/Enable Telegram supervisor commands/).uncheck();
    await page.getByRole("button", { name: "Save channel" }).click();
    await expect.poll(() => sql("SELECT config_json FROM channels"), "commands stayed on").toContain('"commandsEnabled":false');
    await shot(page, "settings-channels-behavior-light-1280");
    expect(errors, "console errors").toEqual([]);
  } finally {
    await close();
    api.close();
  }
});
