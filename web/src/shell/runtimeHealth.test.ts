import { describe, expect, it } from "vitest";
import { runtimeHealthBanners } from "./runtimeHealth";

describe("runtime health banners", () => {
  const healthy = { dispatchBlocked: false, dispatchBlockedReason: null, piRuntimeDiagnostics: { runtime: { available: true }, auth: { configured: true, message: "ok" }, addOns: { blockedExtensions: [], message: "" } } };
  it.each([
    ["nothing for a healthy runtime", healthy, []],
    ["nothing before the information is read", null, []],
    ["a blocked dispatcher with its reason", { ...healthy, dispatchBlocked: true, dispatchBlockedReason: "Pi runtime missing." }, [["dispatch", "Dispatching disabled.", "Pi runtime missing."]]],
    ["auth only when the runtime is there", { ...healthy, piRuntimeDiagnostics: { ...healthy.piRuntimeDiagnostics, auth: { configured: false, message: "No credentials." } } }, [["auth", "PI auth setup required.", "No credentials."]]],
    ["no auth banner while the runtime is missing", { ...healthy, piRuntimeDiagnostics: { runtime: { available: false }, auth: { configured: false, message: "x" } } }, []],
    ["blocked add-ons", { ...healthy, piRuntimeDiagnostics: { ...healthy.piRuntimeDiagnostics, addOns: { blockedExtensions: ["/x.ts"], message: "Blocked." } } }, [["addOns", "Unsupported packaged-mode PI add-ons.", "Blocked."]]],
  ])("%s", (_name, info, expected) => {
    expect(runtimeHealthBanners(info).map((b) => [b.kind, b.title, b.text])).toEqual(expected);
  });

  it("keeps the order dispatch, auth, add-ons", () => {
    const all = { dispatchBlockedReason: "r", piRuntimeDiagnostics: { runtime: { available: true }, auth: { configured: false, message: "a" }, addOns: { blockedExtensions: ["e"], message: "m" } } };
    expect(runtimeHealthBanners(all).map((b) => b.action)).toEqual(["Open Settings → Harness", "Open Harness settings", "Review Harness settings"]);
  });
});
