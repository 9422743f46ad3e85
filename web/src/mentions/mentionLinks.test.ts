import { describe, expect, it } from "vitest";
import { mentionResolver, splitMentions, type MentionLinkCatalog } from "./mentionLinks";

// One key claimed by several kinds of record, so each precedence rule shows.
const catalog: MentionLinkCatalog = {
  projects: [
    { id: "p1", slug: "tessellar", name: "Tessellar", taskPrefix: "TSL" },
    { id: "p2", slug: "shared", name: "Shared", taskPrefix: "OPS" },
    { id: "p3", slug: "docs-site", name: "Docs site", taskPrefix: "REV" },
  ],
  tasks: [
    { id: "t1", number: "TSL-1", title: "Wire the board" },
    { id: "t2", number: "reviewer", title: "A task numbered like a role" },
  ],
  agents: [
    { id: "a1", slug: "reviewer", name: "Agent Reviewer" },
    { id: "a2", slug: "shared", name: "Agent Shared" },
    { id: "a3", slug: "tsl-1", name: "Agent over task" },
    { id: "a4", slug: "ops", name: "Agent Ops" },
  ],
  roles: [{ id: "r1", slug: "reviewer", name: "Role Reviewer" }],
  files: [
    { id: "f1", repositorySlug: "app", relativePath: "src/Main.ts" },
    { id: "f2", repositorySlug: "app", relativePath: "README.md" },
    { id: "f3", repositorySlug: "docs", relativePath: "README.md" },
  ],
};
const resolve = mentionResolver(catalog);

describe("resolving a mention", () => {
  it.each([
    ["@", "reviewer", "role", "r1"], // a role over an agent and a task number
    ["@", "tsl-1", "agent", "a3"], // an agent over a task number
    ["@", "shared", "project", "p2"], // a project slug over everything
    ["@", "TESSELLAR", "project", "p1"], // any case
    ["@", "rev", "project", "p3"], // a task prefix nobody else claims
    ["@", "tsl", "project", "p1"],
    ["@", "ops", "agent", "a4"], // a task prefix another record claims
    ["@", "src/main.ts", "file", "f1"], // a bare path held once
    ["$", "src/main.ts", "file", "f1"],
    ["$", "docs:readme.md", "file", "f3"], // a shared path with its repository
    ["@", "app:README.md", "file", "f2"],
  ])("%s%s is the %s %s", (trigger, key, kind, id) => {
    expect(resolve(trigger as "@" | "$", key)).toMatchObject({ kind, id });
  });

  it.each([
    ["$", "readme.md"], // two repositories hold it: only with the slug
    ["$", "tessellar"], // "$" names files only
    ["@", "nobody"],
  ])("%s%s stays text", (trigger, key) => {
    expect(resolve(trigger as "@" | "$", key)).toBeNull();
  });

  it("labels tasks with number and title and files as written", () => {
    expect(resolve("@", "tsl-1")?.label).toBe("Agent over task");
    expect(mentionResolver({ ...catalog, agents: [] })("@", "TSL-1")?.label).toBe("TSL-1 Wire the board");
    expect(resolve("$", "src/main.ts")?.label).toBe("src/Main.ts");
    expect(resolve("$", "app:src/main.ts")?.label).toBe("app:src/Main.ts");
  });
});

describe("cutting text at mentions", () => {
  const labels = (text: string) => splitMentions(text, resolve).map((p) => (typeof p === "string" ? p : `[${p.target.label}]`));

  it("links resolved mentions and keeps trailing punctuation as text", () => {
    expect(labels("Ask @reviewer, then @Shared. See $docs:README.md!")).toEqual([
      "Ask ", "[Role Reviewer]", ", then ", "[Shared]", ". See ", "[docs:README.md]", "!",
    ]);
    expect(labels("(@tessellar)")).toEqual(["(", "[Tessellar]", ")"]);
  });

  it("leaves unresolved mentions, addresses and lone triggers as they are", () => {
    expect(labels("mail me@example.com or @nobody about $readme.md, $ and @")).toEqual(["mail me@example.com or @nobody about $readme.md, $ and @"]);
  });
});
