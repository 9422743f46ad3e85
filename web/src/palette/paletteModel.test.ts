import { describe, expect, it } from "vitest";
import { buildPaletteEntries, rankPaletteEntries, scoreText, type PaletteHost, type PaletteSources } from "./paletteModel";
import { settingsSections } from "../shell/navigation";

const host: PaletteHost = { activeProjectId: "p1", hasLogsWindow: true, hasAgentTerminal: false, notesReadable: true, sections: settingsSections };
const sources: PaletteSources = {
  tasks: [{ id: "t1", number: "TSL-7", title: "Fix the tasks list", status: "in_review", projectId: "p1" }],
  sessions: [{ id: "s1", title: "Tasks triage", status: "idle" }],
  agents: [{ agent: { id: "a1", name: "Scout" }, runtimeState: { status: "busy", mainSessionId: "s9" } }],
  roles: [{ role: { id: "r1", name: "QA" }, queuedCount: 2, activeInstanceCount: 1 }],
  workflows: [{ id: "w1", name: "Development" }],
  projects: [
    { id: "p1", slug: "tessellar", name: "Tessellar" },
    { id: "p2", slug: "docs", name: "Docs", description: "Handbook" },
  ],
};

describe("palette scoring", () => {
  it.each([
    ["", "anything", 0],
    ["go to tasks", "Go to Tasks", 200],
    ["go", "Go to Tasks", 140 - 9],
    ["go", "go to the very long page title here", 120],
    ["tasks", "Go to Tasks", 110 - 6],
    ["asks", "Go to Tasks", 90 - 7],
    // in order: g(0) t(3) s(8): 10 + ((50 - 8) + (25 - 0)) * 39 / 75, below the lowest whole-query score (50)
    ["gts", "Go to Tasks", 44],
    ["xyz", "Go to Tasks", null],
  ])("scores %j against %j as %j", (query, text, expected) => {
    expect(scoreText(query, text)).toBe(expected);
  });

  it("ranks a title that starts with or has the query as a word above one that contains it later", () => {
    const entries = buildPaletteEntries(sources, host);
    const ranked = rankPaletteEntries("  TASKS ", entries).map((e) => e.id);
    expect(ranked.indexOf("page-tasks")).toBeLessThan(ranked.indexOf("task-t1"));
    expect(ranked[0]).toBe("page-tasks");
    expect(rankPaletteEntries("gts", entries).map((e) => e.id)).toContain("page-tasks");
  });

  it("ranks a task whose title holds the words typed above a command that matches their letters in order", () => {
    const [command] = buildPaletteEntries(sources, host);
    const entries = [
      { ...command, id: "command", title: "Open file listers", keywords: ["file listers"] },
      { ...command, id: "task", group: "Tasks", title: "TSL-9 · Polish the lane view filters", keywords: ["Polish the lane view filters"] },
    ];
    expect(rankPaletteEntries("filters", entries).map((e) => e.id)).toEqual(["task", "command"]);
  });

  it("shows the first 18 entries in catalogue order for an empty query and breaks score ties by title", () => {
    const entries = buildPaletteEntries(sources, host);
    expect(rankPaletteEntries("", entries)).toEqual(entries.slice(0, 18));
    const tied = rankPaletteEntries("zz", [
      { ...entries[0], id: "b", title: "B zz", keywords: [] },
      { ...entries[0], id: "a", title: "A zz", keywords: [] },
    ]);
    expect(tied.map((e) => e.id)).toEqual(["a", "b"]);
  });
});

describe("palette catalogue", () => {
  it("builds the entries of every source with their texts, leaving out the active project", () => {
    const entries = buildPaletteEntries(sources, host);
    const byId = new Map(entries.map((e) => [e.id, e]));
    expect(byId.get("task-t1")).toMatchObject({ title: "TSL-7 · Fix the tasks list", subtitle: "Task · in review", group: "Tasks" });
    expect(byId.get("agent-launch-a1")).toMatchObject({ group: "Actions", subtitle: "Reopen the persistent agent session" });
    expect(byId.has("agent-terminal-a1")).toBe(false);
    expect(byId.get("role-r1")?.subtitle).toBe("Role · 2 queued · 1 active");
    expect(byId.get("settings-source-control")?.title).toBe("Open Settings → Source Control");
    expect(byId.get("settings-source-control")?.keywords).toContain("git");
    expect(byId.has("project-switch-p1")).toBe(false);
    expect(byId.get("project-switch-p2")?.subtitle).toBe("Project · docs · Handbook");
    const noLogs = buildPaletteEntries(sources, { ...host, hasLogsWindow: false, notesReadable: false });
    expect(noLogs.some((e) => e.id === "action-open-logs" || e.id === "page-notes")).toBe(false);
  });
});
