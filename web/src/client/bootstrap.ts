// The bootstrap of a local host (desktop or mock): its feature flags and capabilities.
import { contractVersion, type TessellarClientBootstrap } from "./clientShape";
import { buildCapabilities, landedCommands } from "./capabilities";

const featureFlagNames = [
  "sharedCatalog",
  "sharedTasks",
  "sharedInbox",
  "sharedSessions",
  "sharedSkills",
  "sharedNotes",
  "taskSchedules",
  "sessionStreaming",
  "sessionControls",
  "taskComments",
  "taskFiles",
  "taskBrowser",
  "taskPullRequests",
  "desktopWindows",
  "agentTerminal",
] as const;

export function buildLocalBootstrap(hostKind: "desktop" | "mock", commands = landedCommands): TessellarClientBootstrap {
  const featureFlags: Record<string, boolean> = {};
  for (const flag of featureFlagNames) {
    featureFlags[flag] = hostKind === "desktop" || (flag !== "sharedSkills" && flag !== "taskBrowser");
  }
  return {
    contractVersion,
    bootstrappedAt: new Date().toISOString(),
    hostKind,
    authMode: hostKind === "desktop" ? "desktop_session" : "none",
    urls: { apiBaseUrl: null, websocketUrl: null },
    featureFlags,
    capabilities: buildCapabilities(hostKind, commands),
    appInfo: null,
  };
}
