import { describe, expect, it } from "vitest";
import { agentRoleMentions, projectMentions, tagMentions, taskMentions } from "./mentionSources";

const inserts = (list: { insertText: string }[]) => list.map((c) => c.insertText);

describe("project mentions", () => {
  const projects = [
    { id: "1", slug: "web", name: "Website", taskPrefix: "WEB" },
    { id: "2", slug: "webhooks", name: "Hooks", taskPrefix: "HK" },
    { id: "3", slug: "core", name: "Core web engine", taskPrefix: "CWE" },
    { id: "4", slug: "docs", name: "Docs", taskPrefix: "W" },
  ];

  it("ranks exact prefix, slug and name hits before prefix starts, then fuzzy hits", () => {
    expect(inserts(projectMentions(projects, "w"))).toEqual(["@docs", "@web", "@webhooks", "@core"]);
    expect(inserts(projectMentions(projects, "web"))).toEqual(["@web", "@webhooks", "@core"]);
  });

  it("labels by name with slug and prefix as detail, and yields none for a query with a hyphen", () => {
    expect(projectMentions(projects, "docs")[0]).toMatchObject({ label: "Docs", detail: "Project · docs · W" });
    expect(projectMentions(projects, "we-b")).toEqual([]);
  });
});

describe("task mentions", () => {
  const tasks = [
    { id: "a", number: "TSL-10", title: "Ten things" },
    { id: "b", number: "TSL-2", title: "Fix login page" },
    { id: "c", number: "TSL-1", title: "Login flow" },
  ];

  it("ranks number, number tail and title slug hits in that order, ties by number numerically", () => {
    expect(inserts(taskMentions(tasks, "tsl-1"))).toEqual(["@TSL-1", "@TSL-10"]);
    expect(inserts(taskMentions(tasks, "1"))).toEqual(["@TSL-1", "@TSL-10"]);
    expect(inserts(taskMentions(tasks, "login-flow"))).toEqual(["@TSL-1"]);
    expect(inserts(taskMentions(tasks, "login"))).toEqual(["@TSL-1", "@TSL-2"]);
  });

  it("labels number and title", () => {
    expect(taskMentions(tasks, "tsl-2")[0]).toEqual({ id: "task:b", label: "TSL-2 Fix login page", detail: "Task", insertText: "@TSL-2" });
  });
});

describe("agent, role and tag mentions", () => {
  it("matches agents and roles by name or slug", () => {
    const found = agentRoleMentions([{ id: "a1", slug: "builder", name: "Builder" }], [{ id: "r1", slug: "reviewer", name: "Code reviewer" }], "rev");
    expect(found).toEqual([{ id: "role:r1", label: "Code reviewer", detail: "Role · reviewer", insertText: "@reviewer" }]);
  });

  it("puts the task's own tags first and normalises the rest", () => {
    expect(inserts(tagMentions(["UI"], ["api", " ui ", "Urgent", ""], ""))).toEqual(["#ui", "#api", "#urgent"]);
    expect(inserts(tagMentions(["flaky-ui"], ["ui"], "ui"))).toEqual(["#flaky-ui", "#ui"]);
    expect(inserts(tagMentions([], ["ui"], "#u"))).toEqual(["#ui"]);
  });

  it("keeps at most twelve", () => {
    const many = Array.from({ length: 20 }, (_, i) => `t${i}`);
    expect(tagMentions([], many, "")).toHaveLength(12);
  });
});
