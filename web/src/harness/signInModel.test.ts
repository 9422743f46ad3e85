import { describe, expect, it } from "vitest";
import type { PiOAuthFlowState, PiProviderState } from "./harnessRecords";
import { laterFlow, launcherAddress, signInCard } from "./signInModel";

const browser = { id: "browser_oauth", label: "Browser sign-in", kind: "browser", isDefault: true };
const device = { id: "device_code", label: "Device code auth", kind: "device_code", isDefault: true };
const provider = (fields: Partial<PiProviderState>): PiProviderState => ({ id: "p", name: "P", authModes: ["oauth"], oauthMethods: [browser], ...fields });
const flow = (status: string, fields: Partial<PiOAuthFlowState> = {}): PiOAuthFlowState => ({ providerId: "p", status, methodId: "browser_oauth", methodKind: "browser", ...fields });

describe("sign-in card", () => {
  it.each([
    ["a provider nobody connected", provider({}), null, ["Not connected", "Finish sign-in in your browser to connect this provider.", null]],
    ["one connected by sign-in", provider({ connected: true, usingOauth: true }), null, ["Connected", "Finish sign-in in your browser to connect this provider.", null]],
    ["one connected by key", provider({ connected: true }), null, ["Connected via API key", "Finish sign-in in your browser to connect this provider.", null]],
    ["a provider whose models Pi already serves", provider({ modelCount: 3 }), null, ["Configured in models.json", "Finish sign-in in your browser to connect this provider.", null]],
    ["a callback server", provider({ usesCallbackServer: true }), null, ["Not connected", "Finish sign-in in your browser. If needed, you can paste the redirect URL back here.", null]],
    ["a device code provider", provider({ oauthMethods: [device] }), null, ["Not connected", "Use the verification page and device code to connect this provider.", null]],
    ["both methods", provider({ oauthMethods: [browser, { ...device, isDefault: false }] }), null, ["Not connected", "Choose a browser sign-in flow or use a device code on the verification page.", null]],
    ["a device flow waiting for input", provider({ oauthMethods: [device] }), flow("awaiting_input", { methodKind: "device_code" }), ["Connecting with a device code", "Use the verification page and device code to connect this provider.", "Waiting for input"]],
    ["a running browser flow", provider({}), flow("running"), ["Connecting", "Finish sign-in in your browser to connect this provider.", "Connecting"]],
    ["a success", provider({}), flow("succeeded"), ["Connected", "Connected. Finishing setup…", "Connected"]],
    ["a failure", provider({}), flow("failed"), ["Sign-in needs attention", "Finish sign-in in your browser to connect this provider.", "Couldn’t connect"]],
    ["a cancel", provider({}), flow("cancelled"), ["Sign-in cancelled", "Finish sign-in in your browser to connect this provider.", "Cancelled"]],
    ["another provider's flow", provider({}), flow("running", { providerId: "other" }), ["Not connected", "Finish sign-in in your browser to connect this provider.", null]],
  ])("%s", (_name, p, f, [title, text, badge]) => {
    const card = signInCard(p, f);
    expect([card.title, card.text, card.badge]).toEqual([title, text, badge]);
  });

  it("offers a subscription only for the browser sign-in of that one provider", () => {
    expect(signInCard(provider({ id: "anthropic" }), null).connectLabel).toBe("Connect subscription");
    expect(signInCard(provider({ id: "anthropic", oauthMethods: [device] }), null).connectLabel).toBe("Connect");
    expect(signInCard(provider({ id: "openai-codex" }), null).connectLabel).toBe("Connect");
  });

  it("sends the popup through this application's launcher page", () => {
    expect(launcherAddress("https://host:1", "https://auth.example/a?b=c&d")).toBe("https://host:1/?view=pi-oauth-launcher#authUrl=https%3A%2F%2Fauth.example%2Fa%3Fb%3Dc%26d");
  });

  it("keeps an ended flow over a late answer of the same flow, and takes any other news", () => {
    const failed = flow("failed", { startedAt: "t1", finishedAt: "t2" });
    expect(laterFlow(failed, flow("running", { startedAt: "t1" }))).toBe(failed);
    const retried = flow("running", { startedAt: "t3" });
    expect(laterFlow(failed, retried)).toBe(retried);
    expect(laterFlow(failed, null)).toBeNull();
    const waiting = flow("awaiting_input", { startedAt: "t1" });
    expect(laterFlow(flow("running", { startedAt: "t1" }), waiting)).toBe(waiting);
  });
});
