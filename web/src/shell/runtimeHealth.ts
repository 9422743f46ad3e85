// The runtime-health banners the shell shows under the connection banner, from the application information.
export interface AppInfoView {
  dispatchBlocked?: boolean;
  dispatchBlockedReason?: string | null;
  piRuntimeDiagnostics?: {
    runtime?: { available?: boolean; message?: string | null } | null;
    auth?: { configured?: boolean; message?: string | null } | null;
    addOns?: { blockedExtensions?: unknown[] | null; message?: string | null } | null;
  } | null;
}

export type HealthBannerKind = "dispatch" | "auth" | "addOns";
export interface HealthBanner {
  kind: HealthBannerKind;
  title: string;
  text: string;
  action: string;
}

export function runtimeHealthBanners(info: AppInfoView | null | undefined): HealthBanner[] {
  if (!info || typeof info !== "object") return [];
  const banners: HealthBanner[] = [];
  const reason = typeof info.dispatchBlockedReason === "string" ? info.dispatchBlockedReason.trim() : "";
  if (reason) banners.push({ kind: "dispatch", title: "Dispatching disabled.", text: reason, action: "Open Settings → Harness" });
  const diagnostics = info.piRuntimeDiagnostics;
  if (diagnostics?.runtime?.available === true && diagnostics.auth && diagnostics.auth.configured === false) {
    banners.push({ kind: "auth", title: "PI auth setup required.", text: diagnostics.auth.message ?? "", action: "Open Harness settings" });
  }
  const blocked = diagnostics?.addOns?.blockedExtensions;
  if (Array.isArray(blocked) && blocked.length) {
    banners.push({ kind: "addOns", title: "Unsupported packaged-mode PI add-ons.", text: diagnostics?.addOns?.message ?? "", action: "Review Harness settings" });
  }
  return banners;
}
