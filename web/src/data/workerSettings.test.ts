import { describe, expect, it } from "vitest";
import type { TessellarClient } from "../client/clientShape";
import { desktopOnlyDiagnostic, piRuntimeHealth, runtimeLine, setupBannerText } from "./workerSettings";

describe("the editor's Pi runtime line", () => {
  it.each([
    ["before the diagnostic arrives", undefined, "Loading…", false],
    ["for a failed diagnostic", null, "Pi runtime error (runtime_diagnostic_unavailable): Unable to load Pi runtime diagnostics.", true],
    [
      "for a healthy runtime",
      { source: "bundled", status: "healthy", version: "1.9.1", resolvedPath: "/opt/pi/bin/pi" },
      "bundled runtime 1.9.1: /opt/pi/bin/pi",
      false,
    ],
    ["without version or path", { source: "system", status: "healthy" }, "system runtime: Unknown path", false],
    [
      "for an unhealthy runtime",
      { source: "override", status: "runtime_error", errorKind: "not_executable", errorMessage: "permission denied" },
      "Pi runtime error (not_executable): permission denied",
      true,
    ],
    ["for an unhealthy runtime without details", { source: "bundled", status: "runtime_error" }, "Pi runtime error: Unknown runtime error.", true],
  ])("%s", (_name, health, text, error) => {
    expect(runtimeLine(health)).toEqual({ text, error });
  });
});

describe("the set-up banner", () => {
  it.each([
    ["hidden while unknown", null, "agent", null],
    ["hidden when ready", { status: "ready", issues: [{ message: "x" }] }, "agent", null],
    ["the first issue", { status: "invalid", issues: [{ message: "auth.json is unreadable" }, { message: "b" }], warnings: [{ message: "w" }] }, "agent", "auth.json is unreadable"],
    ["else the first warning", { status: "needs_setup", issues: [], warnings: [{ message: "No provider" }] }, "role", "No provider"],
    ["else the hint for agents", { status: "needs_setup" }, "agent", "Connect a provider in Settings → Harness before assigning Pi-backed agent models."],
    ["else the hint for roles", { status: "needs_setup" }, "role", "Connect a provider in Settings → Harness before assigning Pi-backed role models."],
  ] as const)("%s", (_name, setup, noun, text) => {
    expect(setupBannerText(setup, noun)).toBe(text);
  });
});

describe("the Pi executable diagnostic", () => {
  const refusing = { settings: { getPiExecutableDiagnostic: () => Promise.reject(new Error("Local Pi executable diagnostics are only available in the desktop host.")) } } as unknown as TessellarClient;

  it("is the fixed desktop-only record in a paired browser, which the runtime line reads as no failure", async () => {
    const health = await piRuntimeHealth(refusing, "remote_api");
    expect(health).toBe(desktopOnlyDiagnostic);
    expect(runtimeLine(health)).toEqual({ text: "Checked in the desktop app on your computer: this browser cannot look at its Pi installation.", error: false });
  });

  it("passes a desktop failure on, for the editor to report", async () => {
    await expect(piRuntimeHealth(refusing, "desktop")).rejects.toThrow("only available in the desktop host");
  });
});
