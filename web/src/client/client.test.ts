import { describe, expect, it } from "vitest";
import { buildCapabilities, capabilityCommands, landedCommands } from "./capabilities";
import { classifyErrorText, retryDelayMs, TessellarClientError, toClientError, withReadRetry } from "./errors";
import { createLocalBinding, queryRuntimeLog } from "./client";

describe("failure classification", () => {
  it.each([
    ["Command list_tasks not found", "not_found", false],
    ["invalid args `input` for command `create_project`: missing field", "validation", false],
    ["Task prefix TSL is already used by another project.", "conflict", false],
    ["Project project-1 not found", "not_found", false],
    ["Timed out while loading project secrets.", "timeout", true],
    ["database is busy", "unavailable", true],
    ["Failed to fetch", "network", true],
    ["something odd", "unknown", false],
  ])("%s is %s", (text, code, retryable) => {
    const error = toClientError(text, { operation: "projects.createProject", source: "desktop", fallbackMessage: "x" });
    expect(classifyErrorText(text)).toBe(code);
    expect([error.code, error.retryable, error.message, error.operation]).toEqual([code, retryable, text, "projects.createProject"]);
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
    expect([1, 2, 3, 4, 5].map((n) => retryDelayMs(n, {}, () => 0.5))).toEqual([250, 500, 1000, 2000, 2000]);
    expect(retryDelayMs(1, {}, () => 0)).toBe(200);
    expect(retryDelayMs(1, {}, () => 1)).toBe(300);
  });

  it("retries only retryable failures, at most three attempts", async () => {
    const waits: number[] = [];
    let calls = 0;
    const flaky = () => {
      calls += 1;
      return Promise.reject("database is busy");
    };
    await expect(withReadRetry(flaky, { sleep: async (ms) => void waits.push(ms), random: () => 0.5 })).rejects.toMatchObject({
      code: "unavailable",
    });
    expect([calls, waits]).toEqual([3, [250, 500]]);

    calls = 0;
    await expect(withReadRetry(() => (calls++, Promise.reject("Command x not found")), { sleep: async () => {} })).rejects.toMatchObject(
      { code: "not_found" },
    );
    expect(calls).toBe(1);

    let attempt = 0;
    expect(await withReadRetry(() => (++attempt < 2 ? Promise.reject("timed out") : Promise.resolve("ok")), { sleep: async () => {} })).toBe("ok");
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
