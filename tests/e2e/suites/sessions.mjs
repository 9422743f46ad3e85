// Sessions: the composer and the live transcript.
export async function run({ test, openPage, check, shot, at }) {
  await test("a message sent from the composer streams its reply into the session transcript (light, dark, 900 px)", async () => {
    for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900]]) {
      const { page, errors, close } = await openPage({ theme, width });
      await page.goto(at("?page=sessions"));
      await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
      if ((await page.getByText("This host has no session commands yet", { exact: false }).count()) === 0) return close();
      const tag = `${theme.replace("tessellar-", "")}-${width}`;
      await page.getByRole("button", { name: "New session" }).click();
      await page.getByText("Session is active. Send a message to begin the interaction loop.").waitFor();
      check(new URL(page.url()).searchParams.get("selectedSessionId")?.startsWith("session-"), `address: ${page.url()}`);
      const composer = page.getByLabel("Message", { exact: true });
      await composer.fill("Summarise **the plan** <img src=x onerror=alert(1)>");
      await composer.press("Enter");
      const transcript = page.getByRole("list", { name: "Transcript" });
      await transcript.getByRole("listitem", { name: "Your message" }).waitFor();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await transcript.getByText("Acknowledged:", { exact: false }).waitFor({ timeout: 10000 });
      await shot(page, `session-streaming-${tag}`);
      await transcript.getByText("ready for the real pi backend", { exact: false }).waitFor({ timeout: 20000 });
      await page.getByRole("button", { name: "Stop" }).waitFor({ state: "detached" });
      check((await transcript.locator("img").count()) === 0, "raw HTML in the reply was rendered");
      check((await transcript.getByRole("listitem", { name: "Your message" }).count()) === 1, "the sent message shows twice after the record confirmed it");
      await transcript.locator(".markdown strong", { hasText: "the plan" }).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(!overflow, `the session page overflows (${tag})`);
      await shot(page, `session-${tag}`);
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      await close();
    }
  });
}
