// @vitest-environment jsdom
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import type { SkillDetail } from "../skills/skillModel";
import { host, panelFrame, type Host } from "../testing/panelHost";
import ChannelsPanel from "./ChannelsPanel";
import ProjectsPanel from "./ProjectsPanel";
import SkillsPanel from "./SkillsPanel";
import { WorkerPanel } from "./WorkerPanel";
import WorkflowsPanel from "./WorkflowsPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The wide layout: the list column with its buttons.
window.matchMedia = (() => ({ matches: false, addEventListener: () => {}, removeEventListener: () => {} })) as never;

// The mock host has no skills catalog: two local skills stand in for it.
function skillsCatalog() {
  const skill = (id: string, name: string): SkillDetail => ({
    id, slug: id, name, description: null, sourceKind: "local", sourcePath: null, contentPath: null, relativeSourcePath: null,
    archived: false, status: "active", statusReason: null, shadowedBySkillId: null, runtimeWarnings: [], markdownBody: `# ${name}`,
    bindingSummary: { totalCount: 0, scopeCounts: [] }, bindings: [],
  });
  const skills = [skill("review", "Review"), skill("release", "Release")];
  const find = (args: Record<string, unknown>) => skills.find((s) => s.id === args.skillId)!;
  return {
    list_skills: () => skills,
    get_skill: find,
    get_skills_catalog_diagnostics: () => ({}),
    archive_local_skill: (args: Record<string, unknown>) => Object.assign(find(args), { archived: true }),
  };
}

const channel = (at: Host, name: string) =>
  at.mock.invoke("create_channel", {
    input: {
      kind: "telegram", name, enabled: false, targetAgentId: "agent-supervisor", defaultProjectId: null,
      telegram: { botToken: "", apiBaseUrl: "", chatId: name, chatTitle: name, chatType: "private", commandsEnabled: true, notificationScope: "all_projects", ownerUserId: null },
    },
  });

const { frame, show, button, press, field, type, settle, until } = panelFrame();
const listButton = (name: string) => {
  const found = [...frame().querySelectorAll(".list-column .item")].find((b) => b.querySelector(".item-title")?.textContent === name);
  if (!found) throw new Error(`no list item ${name}`);
  return found as HTMLElement;
};
const heading = () => frame().querySelector(".detail-header h1")?.textContent;

describe("a new record started before the list comes in stays open", () => {
  type Case = { what: string; panel: ReactNode; list: string; start: string | null; name: string; detail: string; seed?: (at: Host) => Promise<unknown> };
  it.each<Case>([
    { what: "New workflow", panel: <WorkflowsPanel activeProjectId={null} />, list: "list_workflows", start: "New workflow", name: "Workflow name", detail: "get_workflow" },
    // The workflow form stands open while the list loads: writing in it starts a new workflow.
    { what: "writing in the workflow form", panel: <WorkflowsPanel activeProjectId={null} />, list: "list_workflows", start: null, name: "Workflow name", detail: "get_workflow" },
    { what: "New agent", panel: <WorkerPanel kind="agent" activeProjectId={null} />, list: "list_agents", start: "New agent", name: "Agent name", detail: "get_agent" },
    { what: "New role", panel: <WorkerPanel kind="role" activeProjectId={null} />, list: "list_roles", start: "New role", name: "Role name", detail: "get_role" },
    { what: "New local skill", panel: <SkillsPanel />, list: "list_skills", start: "New local skill", name: "Skill name", detail: "get_skill" },
    {
      what: "Add channel", panel: <ChannelsPanel />, list: "list_channels", start: "Add channel", name: "Channel name", detail: "get_channel",
      seed: (at) => channel(at, "Ops chat"),
    },
  ])("$what", async ({ panel, list, start, name, detail, seed }) => {
    const at = host(skillsCatalog());
    await seed?.(at);
    const release = at.hold(list);
    await show(at, panel);
    if (start) await press(button(start));
    await type(field(name), "Typed before the list");
    const before = at.calls.length;
    release();
    await until(() => frame().querySelector(".list-column .item"));
    await settle();
    expect(at.calls.slice(before)).not.toContain(detail);
    expect(field(name).value).toBe("Typed before the list");
  });
});

// A change that reads the list again prefers the record it worked on; a record the user chose meanwhile stands.
describe("a record chosen while a change's list read is out stays chosen", () => {
  it.each([
    {
      what: "a workflow, while an archive's list is read",
      panel: <WorkflowsPanel activeProjectId={null} />, list: "list_workflows", other: "Planning",
      change: async () => press(button("Archive")),
    },
    {
      what: "an agent, while an archive's list is read",
      panel: <WorkerPanel kind="agent" activeProjectId={null} />, list: "list_agents", other: "Scout",
      seed: (at: Host) => at.mock.invoke("create_agent", { input: { name: "Scout", scope: "global", policyIds: [], directPermissions: [] } }),
      open: "Data", change: async () => press(button("Archive agent")),
    },
    {
      what: "a skill, while an archive's list is read",
      panel: <SkillsPanel />, list: "list_skills", other: "Release",
      change: async () => press(button("Archive")),
    },
    {
      what: "a project, while a repository's list is read",
      panel: <ProjectsPanel activeProjectId={null} />, list: "list_projects", other: "Tessellar",
      seed: (at: Host) => at.mock.invoke("create_project", { input: { name: "Atlas", taskPrefix: "ATL" } }),
      open: "Atlas", change: async () => {
        await press(button("Repositories"));
        await until(() => frame().querySelector('form[aria-label="Add repository"]'));
        await type(field("Repository name"), "app");
        await type(field("Repository Path"), "/src/app");
        await press(button("Add repository"));
      },
    },
    {
      what: "a channel, while a save's list is read",
      panel: <ChannelsPanel />, list: "list_channels", other: "Ops chat",
      seed: async (at: Host) => {
        for (const name of ["Ops chat", "Alerts"]) await channel(at, name);
      },
      open: "Alerts", change: async () => press(button("Save channel")),
    },
  ])("$what", async ({ panel, list, other, open, seed, change }) => {
    const at = host(skillsCatalog());
    await seed?.(at);
    await show(at, panel);
    await until(() => heading() && !frame().querySelector(".loading-placeholder") && frame().querySelector(".list-column .item"));
    // The record shown has been read too.
    await settle();
    if (open) {
      await press(listButton(open));
      await until(() => heading()?.startsWith(open));
    }
    const release = at.hold(list);
    const count = at.calls.filter((c) => c === list).length;
    await change();
    await until(() => at.calls.filter((c) => c === list).length > count);
    await press(listButton(other));
    release();
    await settle();
    expect(heading()).toBe(other);
  });
});
