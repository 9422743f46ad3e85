import { describe, expect, it } from "vitest";
import { createPath, destinationPath, destinationScope } from "./notePaths";

describe("note paths", () => {
  it.each([
    ["plans/2025", "plan", "note", { ok: true, path: "plans/2025/plan.md" }],
    [" /plans\\2025/ ", "Plan.MD", "note", { ok: true, path: "plans/2025/Plan.MD" }],
    ["", "new-folder", "directory", { ok: true, path: "new-folder" }],
    ["plans", "a/b", "note", { ok: false, error: "Name must not include path separators. Choose the parent folder separately." }],
    ["plans/../..", "x", "note", { ok: false, error: "Folder paths must stay inside docs/." }],
    ["", "..", "directory", { ok: false, error: "Name must stay inside docs/." }],
    ["", "  ", "note", { ok: false, error: "A note name is required." }],
  ] as const)("folder %j and name %j (%s)", (folder, name, kind, expected) => {
    expect(createPath(folder, name, kind)).toEqual(expected);
  });

  it("completes and checks destinations", () => {
    expect(destinationPath("archive/a", "a.md")).toEqual({ ok: true, path: "archive/a.md" });
    expect(destinationPath("archive/a", "plans")).toEqual({ ok: true, path: "archive/a" });
    expect(destinationPath("../a", "a.md")).toEqual({ ok: false, error: "Paths must stay inside docs/." });
    expect(destinationScope("", null)).toEqual({ ok: true, scope: "project", repositoryId: null });
    expect(destinationScope("repository", "repo-1")).toEqual({ ok: true, scope: "repository", repositoryId: "repo-1" });
    expect(destinationScope("repository:", null)).toEqual({ ok: false, error: "Repository destinations must include a repository id, e.g. repository:repo-123." });
    expect(destinationScope("elsewhere", null).ok).toBe(false);
  });
});
