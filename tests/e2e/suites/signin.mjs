// Provider sign-in from the Harness panel, through the program's own sign-in helper against a stand-in for the Pi
// package's credential modules: a device code shown, an input asked for and sent, success, a refusal tried again,
// and a browser sign-in cancelled.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { harness, shareOneRoot, tempFolder, chooseSection } from "../harness.mjs";

const long = { timeout: 120000 };

// The stand-in's providers: GitHub Copilot shows a device code and asks for the code the page gave, accepting only
// "good" (which it stores as a sign-in credential); Anthropic sends the browser to its page and waits until cancelled.
function piStandIn() {
  const standIn = tempFolder("tessellar-e2e-signin-");
  mkdirSync(join(standIn, "dist/core"), { recursive: true });
  writeFileSync(join(standIn, "package.json"), JSON.stringify({ name: "pi-stand-in", type: "module" }));
  writeFileSync(join(standIn, "dist/core/auth-storage.js"), "export const AuthStorage = { create() { return {}; } };\n");
  writeFileSync(join(standIn, "dist/core/model-runtime.js"), `
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
export const ModelRuntime = { async create() { return { async login(provider, type, io) {
  if (provider === "github-copilot") {
    io.notify({ type: "device_code", verificationUri: "https://github.example/login/device", userCode: "WXYZ-1234" });
    const value = await io.prompt({ type: "text", message: "Paste the confirmation the page shows.", placeholder: "confirmation" });
    if (value !== "good") throw new Error("The confirmation was refused.");
    io.notify({ type: "progress", message: "Storing the credential" });
    const file = join(process.env.PI_CODING_AGENT_DIR, "auth.json");
    let auth = {};
    try { auth = JSON.parse(readFileSync(file, "utf8")); } catch {}
    auth[provider] = { type: "oauth", access: "stand-in", refresh: "stand-in", expires: Date.now() + 3600000 };
    writeFileSync(file, JSON.stringify(auth));
    return;
  }
  io.notify({ type: "auth_url", url: "https://auth.example/authorize?client=stand-in" });
  await new Promise((resolve, reject) => io.signal.addEventListener("abort", () => reject(new Error("Login cancelled"))));
} }; } };
`);
  return standIn;
}

shareOneRoot(() => ({ TESSELLAR_PI_PACKAGE_DIR: piStandIn(), TESSELLAR_NODE_EXECUTABLE: process.execPath, TESSELLAR_OPEN_COMMAND: "/bin/true" }));

export async function run({ test, expect, openPage, shot, at }) {
  await test("a provider signs in with a device code, a refused code is tried again, and a browser sign-in is cancelled", async () => {
    const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440, height: 1000 });
    await page.goto(at("?page=settings&settingsTab=harness"));
    await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
    await page.getByRole("tab", { name: "Setup" }).click();
    const section = page.getByRole("region", { name: "OAuth providers" });
    await section.getByRole("heading", { name: "Subscription and OAuth-backed providers" }).waitFor(long);
    const copilot = section.getByRole("group", { name: "GitHub Copilot sign-in" });
    await copilot.getByText("Use the verification page and device code to connect this provider.").waitFor();
    const anthropic = section.getByRole("group", { name: "Anthropic sign-in" });
    await anthropic.getByRole("button", { name: "Connect subscription" }).waitFor();

    // A refused confirmation fails the flow; Try again starts it once more.
    await copilot.getByRole("button", { name: "Connect", exact: true }).click();
    await copilot.getByText("Device code:").waitFor(long);
    await expect(copilot.locator(".sign-in-code strong"), "the device code is not shown").toHaveText("WXYZ-1234");
    await copilot.getByText("Waiting for input").waitFor(long);
    await copilot.getByText("Connecting with a device code").waitFor();
    await expect(copilot.getByRole("link", { name: "Open verification page" }), "no verification link").toHaveAttribute("href", /./);
    await copilot.getByRole("button", { name: "Continue" }).click();
    await section.getByText("Enter a value before continuing.").waitFor();
    await copilot.getByLabel("Input").fill("bad");
    await shot(page, "signin-device-code-light-1440");
    await copilot.getByRole("button", { name: "Continue" }).click();
    await copilot.getByText("Sign-in needs attention").waitFor(long);
    await copilot.getByText("The confirmation was refused.").waitFor();
    await copilot.getByText("Couldn’t connect").waitFor();
    // The ended flow says its end only, not its stale "Starting … sign-in…" news.
    await expect(copilot.getByText(/^Starting /), "the failed sign-in still reads Starting").toHaveCount(0);
    await shot(page, "signin-refused-light-1440");
    await copilot.getByRole("button", { name: "Try again" }).click();
    await copilot.getByText("Waiting for input").waitFor(long);
    await copilot.getByLabel("Input").fill("good");
    await copilot.getByRole("button", { name: "Continue" }).click();
    // The flow leaves by itself once it succeeded; the provider then reads as connected by sign-in.
    await copilot.getByText("Connected", { exact: true }).first().waitFor(long);
    await copilot.getByRole("button", { name: "Reset" }).waitFor(long);

    // A browser sign-in waits on its page until cancelled, then can be dismissed.
    await anthropic.getByRole("button", { name: "Connect subscription" }).click();
    await anthropic.getByText("Connecting", { exact: true }).first().waitFor(long);
    await anthropic.getByRole("link", { name: "Open browser sign-in" }).waitFor(long);
    await anthropic.getByRole("button", { name: "Cancel" }).click();
    await anthropic.getByText("Sign-in cancelled").waitFor(long);
    await anthropic.getByRole("button", { name: "Dismiss" }).click();
    await anthropic.getByRole("button", { name: "Connect subscription" }).waitFor(long);
    expect(errors, "console errors").toEqual([]);
    await close();
  });

  await test("the sign-in cards read well in dark and on a phone", async () => {
    const view = await openPage();
    for (const [theme, width] of [["tessellar-dark", 1440], ["tessellar-light", 390], ["tessellar-dark", 390]]) {
      await view.restyle({ theme, width, height: 900 });
      const { page, errors } = view;
      await page.goto(at("?page=settings&settingsTab=harness"));
      await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
      await chooseSection(page, "Harness", "Setup");
      const section = page.getByRole("region", { name: "OAuth providers" });
      await section.getByRole("group", { name: "GitHub Copilot sign-in" }).getByText("Connected", { exact: true }).first().waitFor(long);
      await section.scrollIntoViewIfNeeded();
      await shot(page, `signin-cards-${theme.replace("tessellar-", "")}-${width}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `the harness page overflows at ${width}`).toBe(false);
      expect(errors, "console errors").toEqual([]);
    }
    await view.close();
  });
}

await run(harness);
