import { afterEach, describe, expect, it, vi } from "vitest";
import { markShellMounted, startupTiming } from "./startupTiming";

describe("start-up timing", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes each stage once, with the time since mount except for the counts", () => {
    const lines: string[] = [];
    vi.spyOn(console, "info").mockImplementation((line: string) => void lines.push(line));
    markShellMounted(performance.now() - 40);
    startupTiming("frontend.rpc.get_app_info", 12.4, performance.now());
    startupTiming("frontend.rpc.get_app_info", 99);
    startupTiming("frontend.project_unread_counts", 7);
    expect(lines).toHaveLength(3);
    expect(lines[0]).toMatch(/^\[tessellar\]\[startup\.timing\] stage=frontend\.app\.mounted since_mount_ms=\d+$/);
    expect(lines[1]).toMatch(/^\[tessellar\]\[startup\.timing\] stage=frontend\.rpc\.get_app_info since_mount_ms=\d+ duration_ms=12$/);
    expect(lines[2]).toBe("[tessellar][startup.timing] stage=frontend.project_unread_counts duration_ms=7");
  });
});
