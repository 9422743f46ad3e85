import { describe, expect, it, vi } from "vitest";
import { buildCapabilities, capabilityCommands, landedCommands } from "./capabilities";
import { retryDelayMs, sessionGoneText, TessellarClientError, toClientError } from "./errors";
import { remoteError } from "../hosted/remoteErrors";
import { createLocalBinding, queryRuntimeLog } from "./client";
import { hostedRefusals, hostedRoutes } from "../hosted/hostedRoutes";
import { walkFacade } from "../testing/facadeWalk";

describe("failure classification", () => {
  const gone = sessionGoneText;
  // [text, operation, code, retryable, user text]: the same for a desktop command and a remote answer without status.
  it.each([
    ["Command list_tasks not found", "tasks.list", "not_found", false, null],
    ["Task T-1 was not found", "tasks.get", "not_found", false, null],
    ["Unable to find session s-1", "sessions.get", "not_found", false, gone],
    ["Unable to find session s-1", "tasks.get", "unknown", false, null],
    ["Session ab-12 was not found in canonical session rows for project p", "workers.ensureAgentSession", "not_found", false, gone],
    ["session ab-12 was not found", " sessions.getTranscript ", "not_found", false, gone],
    ["Session ab_12 was not found", "sessions.get", "not_found", false, null],
    ["request timed out", "tasks.list", "timeout", true, null],
    ["Invalid input", "tasks.create", "validation", false, null],
    ["invalid args `input` for command `create_project`: missing field", "projects.createProject", "validation", false, null],
    ["Forbidden: the project was not found", "tasks.get", "forbidden", false, null],
    ["Managed skills are unavailable in the mock host.", "skills.listSkills", "unavailable", true, null],
    ["Pi login is unavailable in this host", "settings.x", "unsupported", false, null],
    ["Failed to fetch", "tasks.list", "offline", true, null],
    ["The operation was aborted.", "tasks.list", "cancelled", false, null],
    ["Remote WebSocket connection closed.", "events.subscribe", "transport", true, null],
    ["Task prefix TSL already exists", "projects.createProject", "conflict", false, null],
    ["Too many requests", "tasks.list", "rate_limited", true, null],
    ["Bearer token expired", "tasks.list", "unauthorized", false, null],
    ["something odd", "tasks.list", "unknown", false, null],
  ])("%j from %s is %s", (text, operation, code, retryable, userMessage) => {
    const desktop = toClientError(new Error(text), { operation, source: "desktop", fallbackMessage: "x" });
    const hosted = remoteError({ message: text, operation });
    for (const error of [desktop, hosted]) {
      expect([error.code, error.retryable, error.message, error.userMessage, error.operation]).toEqual([code, retryable, text, userMessage, operation]);
    }
  });

  it("uses the status only when no row matches, and the caller's code and user text before the table's", () => {
    expect(toClientError("the engine fell over", { operation: "a.b", source: "remote_api", fallbackMessage: "f", status: 503 }).code).toBe("unavailable");
    expect(toClientError("request timed out upstream", { operation: "a.b", source: "remote_api", fallbackMessage: "f", status: 404 }).code).toBe("timeout");
    // The fallback is never classified: an empty text takes the status.
    expect(toClientError("", { operation: "a.b", source: "desktop", fallbackMessage: "Task not found." }).code).toBe("unknown");
    const named = toClientError("Unable to find session s-1", { operation: "sessions.get", source: "desktop", fallbackMessage: "f", code: "offline", userMessage: "Mine." });
    expect([named.code, named.userMessage, named.retryable]).toEqual(["offline", "Mine.", true]);
    const hinted = toClientError("Unable to find session s-1", { operation: "sessions.get", source: "desktop", fallbackMessage: "f", code: "offline" });
    expect(hinted.userMessage).toBe(gone);
  });

  it("keeps a client error as it is and falls back to the given text for an empty one", () => {
    const original = new TessellarClientError({ message: "m", code: "forbidden", source: "mock", operation: "a.b" });
    expect(toClientError(original, { operation: "c.d", source: "desktop", fallbackMessage: "f" })).toBe(original);
    expect(toClientError("", { operation: "c.d", source: "desktop", fallbackMessage: "Unable to load." }).message).toBe(
      "Unable to load.",
    );
  });
});

describe("read retry", () => {
  it("doubles from 250 ms up to 2000 ms with the jitter either way", () => {
    expect([1, 2, 3, 4, 5].map((n) => retryDelayMs(n, () => 0.5))).toEqual([250, 500, 1000, 2000, 2000]);
    expect(retryDelayMs(1, () => 0)).toBe(200);
    expect(retryDelayMs(1, () => 1)).toBe(300);
  });
});

describe("capabilities", () => {
  it("are off on the desktop exactly where the command is missing, with the shell's not-found text", () => {
    const caps = buildCapabilities("desktop", new Set(["list_projects", "get_logs"]));
    expect(caps.catalog.projects).toEqual({ availability: "available" });
    expect(caps.host.runtimeLogs.availability).toBe("available");
    expect(caps.tasks.read).toEqual({ availability: "unavailable", reason: "Command list_tasks not found" });
    expect(caps.host.logsWindow.availability).toBe("available");
  });

  it("name only commands the program has, so every desktop descriptor is available", () => {
    const named = Object.values(capabilityCommands).flatMap((members) => Object.values(members as Record<string, string | null>));
    expect(named.filter((command) => command !== null && !landedCommands.has(command))).toEqual([]);
    const caps = buildCapabilities("desktop");
    const off = Object.entries(caps).flatMap(([group, members]) => Object.entries(members).filter(([, d]) => d.availability !== "available").map(([m]) => `${group}.${m}`));
    expect(off).toEqual([]);
  });

  it("in the mock host leave out only the skills and the task browser", () => {
    const caps = buildCapabilities("mock", new Set());
    expect(caps.tasks.read.availability).toBe("available");
    expect(caps.skills.read).toEqual({ availability: "unavailable", reason: "Managed skills are unavailable in the mock host." });
    expect(caps.tasks.browser.availability).toBe("unavailable");
  });
});

describe("runtime log paging", () => {
  const entries = ["error", "info", "debug", "warn", "info"].map((level, i) => ({
    id: `log-${i}`,
    level,
    target: i === 4 ? "auth.bootstrap" : "app",
    message: `message ${i}`,
    timestamp: "2026-01-01T00:00:00Z",
  }));

  it("filters by level and text and pages with a next offset until the end", () => {
    const first = queryRuntimeLog(entries, { sourceId: "runtime", minimumLevel: "info", offset: 0, limit: 2 });
    expect([first.entries.map((e) => e.id), first.nextOffset, first.totalCount]).toEqual([["log-0", "log-1"], 2, 4]);
    const last = queryRuntimeLog(entries, { sourceId: "runtime", minimumLevel: "info", offset: 2, limit: 2 });
    expect([last.entries.map((e) => e.id), last.nextOffset]).toEqual([["log-3", "log-4"], null]);
    const byTarget = queryRuntimeLog(entries, { sourceId: "runtime", textFilter: " AUTH " });
    expect(byTarget.entries.map((e) => e.id)).toEqual(["log-4"]);
  });
});

describe("task operations", () => {
  const recorder = () => {
    const calls: [string, Record<string, unknown>][] = [];
    return { calls, invoke: async (command: string, args: Record<string, unknown> = {}) => (calls.push([command, args]), command === "list_tasks" ? [] : {}) };
  };

  it("Stop stops the lane's live work and a failure is completed with its summary and no blank notes", async () => {
    const host = recorder();
    const { client } = createLocalBinding("desktop", host.invoke, new Set(["list_tasks", "stop_task_activity"]));
    await client.tasks.stopActivity("task-1");
    await client.tasks.complete("task-1", "failure", "Broke the build", "  ");
    expect(host.calls).toEqual([
      ["stop_task_activity", { taskId: "task-1" }],
      ["complete_lane_as_failure", { taskId: "task-1", summary: "Broke the build", actuallyFailed: true }],
    ]);
  });
});

describe("operation names", () => {
  // The shared list names two routes apart from their operation: the delete impact, and a completion by its outcome.
  const localName = (hosted: string) => (hosted === "tasks.commentDeleteImpact" ? "tasks.getCommentDeleteImpact" : hosted.replace(/^tasks\.complete\..*/, "tasks.complete"));

  it("are the shared operation list's in every failure, as the hosted routes name them", async () => {
    const calls = await walkFacade("desktop");
    // A failure report never fails: a report that cannot be sent is only written to the console.
    expect(calls.filter((c) => c.operation === null && c.path !== "app.reportError")).toEqual([]);
    const differing = calls
      .filter((c) => c.path !== "app.reportError")
      .map((c) => ({ path: c.path, command: c.command, operation: c.operation, shared: (hostedRoutes[c.command] ?? hostedRefusals[c.command])?.operation }))
      .filter((c) => c.shared !== undefined && localName(c.shared) !== c.operation);
    expect(differing).toEqual([]);
    const named = new Set(calls.map((c) => c.operation));
    const wanted = ["workers.getAgent", "settings.listPiModels", "catalog.getWorkflow", "channels.deleteChannel", "projects.listRepositories", "tasks.approveCompletion", "tasks.listTodos", "tasks.listComments", "sessions.getRuntimeDetails", "hostAdmin.logs.list"];
    expect(wanted.filter((name) => !named.has(name))).toEqual([]);
  });

  it("fall back to the operation's name when the failure has no text", async () => {
    const { client } = createLocalBinding("desktop", async () => Promise.reject(""));
    const error = (await client.agents.get("a-1").then(() => null, (e: unknown) => e)) as TessellarClientError;
    expect([error.operation, error.message, error.source]).toEqual(["workers.getAgent", "workers.getAgent failed.", "desktop"]);
  });

  it("write a reported failure to the console and never fail the report itself", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { client } = createLocalBinding("desktop", async () => Promise.reject("bridge gone"));
    await expect(client.app.reportError("ui.tasks.load", new Error("disk full"), "Unable to load tasks.")).resolves.toBe("disk full");
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["[ui.tasks.load] disk full", "[report_client_error.failed] ui.tasks.load"]);
    warn.mockRestore();
  });

  it("give administration the same notifications group", () => {
    const { client } = createLocalBinding("mock", async () => null);
    expect(client.hostAdmin.notifications).toBe(client.notifications);
  });
});
