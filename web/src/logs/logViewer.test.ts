import { describe, expect, it } from "vitest";
import { createLocalBinding } from "../client/client";
import type { LogViewerEntry } from "../client/records";
import { MockBackend } from "../mock/mockBackend";
import { entryText } from "./LogViewerPanel";

class MemoryStorage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const entry = (fields: Partial<LogViewerEntry>): LogViewerEntry => ({
  id: "e1",
  sourceId: "session-diagnostic:s1",
  sourceKind: "session_diagnostic",
  timestamp: "2026-01-02T10:00:03+00:00",
  level: "error",
  category: "session.command_failed",
  message: "The set_model command failed",
  sessionId: null,
  runId: null,
  detailsPreview: null,
  detailsText: null,
  ...fields,
});

describe("copying a log entry", () => {
  it("lists the fields a line each, session, run and details only when present", () => {
    expect(entryText(entry({ sessionId: "s1", runId: "r1", detailsText: '{\n  "a": 1\n}' }), null)).toBe(
      [
        "Source: session-diagnostic:s1",
        "Timestamp: 2026-01-02T10:00:03+00:00",
        "Level: error",
        "Category: session.command_failed",
        "Session: s1",
        "Run: r1",
        "Message: The set_model command failed",
        "Details:",
        '{\n  "a": 1\n}',
      ].join("\n"),
    );
    const source = { label: "Runtime log" } as Parameters<typeof entryText>[1];
    expect(entryText(entry({}), source).split("\n")).toEqual([
      "Source: Runtime log",
      "Timestamp: 2026-01-02T10:00:03+00:00",
      "Level: error",
      "Category: session.command_failed",
      "Message: The set_model command failed",
    ]);
  });
});

describe("the mock host's log viewer", () => {
  const mock = () => {
    const backend = new MockBackend(new MemoryStorage() as Storage, null);
    return { backend, logs: createLocalBinding("mock", (command, args) => backend.invoke(command, args)).client.hostAdmin.logs };
  };

  it("serves its app log as the runtime source and its sessions' diagnostics through the viewer's own commands", async () => {
    const { backend, logs } = mock();
    for (let i = 0; i < 3; i++) backend.log(i === 1 ? "debug" : "info", "mock.case", `entry ${i}`);
    expect((await logs.listSources()).map((s) => s.id)).toEqual(["runtime", "session-diagnostics"]);
    // After the two entries a fresh store starts with.
    const page = await logs.query({ sourceId: "runtime", minimumLevel: "info", limit: 1 });
    expect([page.entries.map((e) => e.message), page.nextOffset, page.totalCount]).toEqual([["entry 2"], 1, 4]);
    const diagnostics = await logs.query({ sourceId: "session-diagnostics", minimumLevel: "warn" });
    expect(diagnostics.entries.map((e) => [e.level, e.category, e.sessionId])).toEqual([["error", "session.rpc.error", "session-1"], ["warn", "session.context.degraded", "session-2"]]);
    await expect(logs.query({ sourceId: "elsewhere" })).rejects.toThrow("Unknown log viewer source elsewhere");
  });

  it("refuses files and bundles, which only the desktop host has", async () => {
    const { logs } = mock();
    await expect(logs.exportBundle(true)).rejects.toThrow("Log bundle export is only available in the desktop app.");
    await expect(logs.openPath("runtime", true)).rejects.toThrow("No path is available for runtime");
  });
});
