import { describe, expect, it } from "vitest";
import {
  assignmentsChanged,
  bindingsFromDraft,
  deriveSlug,
  draftProblem,
  filterSkills,
  previewDescription,
  type AssignmentDraft,
  type SkillSummary,
} from "./skillModel";

const none: AssignmentDraft = { global: false, projectIds: [], roleIds: [], agentIds: [], workflowIds: [], workflowLaneBindings: [] };

describe("skill drafts", () => {
  it.each([
    ["Code Review", "code-review"],
    ["  Déjà  vu!! 2 ", "d-j-vu-2"],
    ["%%%", "project"],
  ])("derives the slug of %j as %j", (name, slug) => expect(deriveSlug(name)).toBe(slug));

  it.each([
    [{ name: " ", slug: "", markdownBody: "x" }, "Skill name is required."],
    [{ name: "A", slug: "Bad_Slug", markdownBody: "x" }, "Use lowercase letters, numbers, and single dashes only."],
    [{ name: "A", slug: "a--b", markdownBody: "x" }, "Use lowercase letters, numbers, and single dashes only."],
    [{ name: "A", slug: "", markdownBody: " \n " }, "Skill markdown body must contain non-empty markdown content."],
    [{ name: "Code Review", slug: "", markdownBody: "Body" }, null],
  ])("checks %j", (draft, problem) => expect(draftProblem(draft)).toBe(problem));

  it("previews the first plain paragraph outside code, headings and rules", () => {
    const body = "# Title\n\n---\n\n```\nnot this\n```\n\nReview  the\r\nchanges   carefully.\n\nSecond.";
    expect(previewDescription(body)).toBe("Review the changes carefully.");
    expect(previewDescription("# Only a heading\n")).toBeNull();
  });
});

describe("skill list filters", () => {
  const skill = (id: string, sourceKind: string, status: string, archived = false): SkillSummary => ({
    id, slug: id, name: id.toUpperCase(), description: null, sourceKind, sourcePath: `/skills/${id}`, contentPath: null,
    relativeSourcePath: null, archived, status, statusReason: null, shadowedBySkillId: null, runtimeWarnings: [],
  });
  const skills = [skill("alpha", "local", "active"), skill("beta", "external", "unloadable"), skill("gamma", "local", "active", true)];
  it.each([
    [{ search: "", source: "all", status: "all" }, ["alpha", "beta", "gamma"]],
    [{ search: "", source: "all", status: "active" }, ["alpha"]],
    [{ search: "", source: "all", status: "archived" }, ["gamma"]],
    [{ search: "", source: "all", status: "invalid" }, ["beta"]],
    [{ search: "", source: "external", status: "all" }, ["beta"]],
    [{ search: "SKILLS/GAM", source: "all", status: "all" }, ["gamma"]],
  ] as const)("%j keeps %j", (filters, ids) => expect(filterSkills(skills, filters).map((s) => s.id)).toEqual(ids));
});

describe("skill assignments", () => {
  it("sends only the global binding when global, else distinct sorted ids in scope order", () => {
    expect(bindingsFromDraft({ ...none, global: true, projectIds: ["p"] })).toEqual({
      bindings: [{ scopeKind: "global", projectId: null, roleId: null, agentId: null, workflowId: null, workflowLaneId: null }],
    });
    const result = bindingsFromDraft({
      ...none,
      agentIds: ["a2", "a1", "a2"],
      projectIds: ["p1"],
      workflowLaneBindings: [{ workflowId: "w", workflowLaneId: "l2" }, { workflowId: "", workflowLaneId: "" }, { workflowId: "w", workflowLaneId: "l1" }],
    });
    expect("bindings" in result && result.bindings.map((b) => `${b.scopeKind}:${b.projectId ?? b.agentId ?? b.workflowLaneId}`)).toEqual([
      "project:p1", "agent:a1", "agent:a2", "workflow_lane:l1", "workflow_lane:l2",
    ]);
  });

  it("refuses a lane row with a workflow but no lane, naming its position", () => {
    const draft = { ...none, workflowLaneBindings: [{ workflowId: "w", workflowLaneId: "l" }, { workflowId: "w", workflowLaneId: "" }] };
    expect(bindingsFromDraft(draft)).toEqual({ error: "Lane binding 2 must include both a workflow and lane." });
  });

  it("counts a draft as changed only when its bindings differ from the stored ones", () => {
    const stored = [{ id: "b", scopeKind: "project", projectId: "p1", roleId: null, agentId: null, workflowId: null, workflowLaneId: null }];
    expect(assignmentsChanged({ ...none, projectIds: ["p1", "p1"] }, stored)).toBe(false);
    expect(assignmentsChanged({ ...none, projectIds: ["p1"], roleIds: ["r"] }, stored)).toBe(true);
  });
});
