// The agent, role and workflow editors as the operator types: each change is checked by the program at once, the
// errors stand under their fields and in a Validation tab, a save with errors is refused with a notice; the workflow
// editor lists the skills linked to the workflow and to each lane, and says what to do when a lane has no owner to
// choose.
import { test, openTessellarPage, expect, shot, invoke, at, shareOneRoot, chooseSection } from "../harness.mjs";

// The agent test makes an agent and the workflow test its skills; neither reads what the other made, so one started
// program serves both.
shareOneRoot();

const wide = { width: 1440, height: 900 };
const phone = { width: 390, height: 844 };

test("the agent and role editors check each change and refuse to save with errors", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", ...wide });
  await page.goto(at("?page=settings&settingsTab=agents"));
  await page.getByRole("navigation", { name: "Agents" }).getByRole("button", { name: "New agent" }).click();
  await page.getByRole("heading", { level: 1, name: "Create agent" }).waitFor();
  // A new draft is not checked before its first change.
  await expect(page.getByRole("tab", { name: "Validation" }), "a blank new agent shows a Validation tab").toHaveCount(0);

  const name = page.getByLabel("Agent name");
  await name.fill("Scout");
  await name.fill("");
  await page.getByText("Agent name is required.").first().waitFor();
  await page.getByRole("tab", { name: "Validation" }).waitFor();
  await page.getByRole("button", { name: "Create agent" }).click();
  await page.getByText("Fix the agent validation errors before saving.").waitFor();
  // The refused save leaves the fields in view; the Validation tab lists the errors.
  await expect(page.getByRole("tab", { name: "Configuration" }), "the refused save left the fields").toHaveAttribute("aria-selected", "true");
  await page.getByRole("tab", { name: "Validation" }).click();
  await page.getByRole("region", { name: "Validation" }).getByText("name: Agent name is required.").waitFor();
  await shot(page, "settings-agent-validation-light-1440");

  // Fixing the draft clears the errors, the tab and the notice; the save then goes through.
  await page.getByRole("tab", { name: "Configuration" }).click();
  await name.fill("Scout");
  await expect(page.getByRole("tab", { name: "Validation" }), "the Validation tab stays after the fix").toHaveCount(0);
  await expect(page.getByText("Fix the agent validation errors before saving."), "the refused-save notice stays after the fix").toHaveCount(0);
  await page.getByRole("button", { name: "Create agent" }).click();
  await page.getByRole("heading", { level: 1, name: "Scout" }).waitFor();

  // A role's emptied capacity is sent as 0 and refused where the operator typed it.
  await page.goto(at("?page=settings&settingsTab=roles"));
  const capacity = page.getByLabel("Capacity");
  await capacity.waitFor();
  await capacity.fill("");
  await page.getByText("Role capacity must be at least 1.").first().waitFor();
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("Fix the role validation errors before saving.").waitFor();
  await page.getByRole("tab", { name: "Validation" }).click();
  await page.getByRole("region", { name: "Validation" }).getByText("capacity: Role capacity must be at least 1.").waitFor();
  await page.getByRole("tab", { name: "Configuration" }).click();
  await capacity.fill("2");
  await expect(page.getByText("Role capacity must be at least 1."), "the capacity error stays after the fix").toHaveCount(0);
  expect(errors, "console errors").toEqual([]);
  await close();
});

test("the workflow editor checks each change, lists its linked skills and explains a lane without owners", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark", ...wide });
  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
  const flows = await invoke(page, "list_workflows", { includeArchived: false });
  const flow = await invoke(page, "get_workflow", { workflowId: flows.find((w) => w.name === "Development").id });
  const lanes = [...flow.lanes].sort((a, b) => a.order - b.order);
  const skill = await invoke(page, "create_local_skill", { input: { name: "Design Review", slug: null, markdownBody: "# Design Review\n\nReview the design." } });
  const lanesSkill = await invoke(page, "create_local_skill", { input: { name: "Test Plan", slug: null, markdownBody: "# Test Plan\n\nPlan the tests." } });
  const none = { projectId: null, roleId: null, agentId: null, workflowId: null, workflowLaneId: null };
  await invoke(page, "set_skill_bindings", { skillId: skill.id, bindings: [{ ...none, scopeKind: "workflow", workflowId: flow.id }] });
  await invoke(page, "set_skill_bindings", { skillId: lanesSkill.id, bindings: [{ ...none, scopeKind: "workflow_lane", workflowId: flow.id, workflowLaneId: lanes[1].id }] });

  await page.goto(at(`?page=settings&settingsTab=workflows`));
  await page.getByRole("navigation", { name: "Workflows" }).getByRole("button", { name: /^Development/ }).click();
  await page.getByRole("heading", { level: 1, name: "Development" }).waitFor();
  await page.getByRole("tab", { name: "Validation" }).click();
  await page.getByText("No validation issues right now.").waitFor();

  await page.getByRole("tab", { name: "Skills" }).click();
  const linked = page.getByRole("region", { name: "Workflow-linked skills" });
  await linked.getByRole("button", { name: "Design Review" }).waitFor();
  await expect(linked.getByRole("button", { name: "Test Plan" }), "a lane's skill is listed as the workflow's").toHaveCount(0);

  // The lane's own skills on its tab; a lane without any says where they are assigned.
  const board = page.locator(".lane-board");
  await board.getByRole("button", { name: new RegExp(`^Lane 2`) }).click();
  await page.getByRole("tabpanel").getByRole("button", { name: "Test Plan" }).waitFor();
  await board.getByRole("button", { name: new RegExp(`^Lane 1`) }).click();
  await page.getByText("No lane-scoped skills are linked to this lane. Edit assignments in Settings → Skills.").waitFor();
  await shot(page, "settings-workflow-lane-skills-dark-1440");

  // A change is checked at once: the error under the field, in the Validation tab, and a refused save.
  await page.getByRole("tab", { name: "Basics" }).click();
  await page.getByLabel("Workflow name").fill("");
  await page.getByText("Workflow name is required.").first().waitFor();
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("Fix the workflow validation errors before saving.").waitFor();
  await page.getByRole("tabpanel").getByText("name: Workflow name is required.").waitFor();
  await page.getByRole("tab", { name: "Basics" }).click();
  await page.getByLabel("Workflow name").fill("Development");
  await page.getByRole("tab", { name: "Validation" }).click();
  await page.getByText("No validation issues right now.").waitFor();

  // With every role archived a role lane has no owner to choose and says where one is made.
  for (const role of await invoke(page, "list_roles", { includeArchived: false })) await invoke(page, "archive_role", { roleId: role.id });
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Development" }).waitFor();
  await board.getByRole("button", { name: new RegExp(`^Lane 1`) }).click();
  const owner = page.getByLabel("Owner reference");
  await owner.locator("option", { hasText: "No active roles available" }).waitFor({ state: "attached" });
  await page.getByText("Create a role in Settings → Roles before assigning this lane.").waitFor();
  await shot(page, "settings-workflow-no-roles-dark-1440");
  expect(errors, "console errors").toEqual([]);
  await close();

  const small = await openTessellarPage({ theme: "tessellar-light", ...phone });
  await small.page.goto(at("?page=settings&settingsTab=workflows"));
  await chooseSection(small.page, "Workflow", "Skills");
  await small.page.getByRole("region", { name: "Workflow-linked skills" }).getByRole("button", { name: "Design Review" }).waitFor();
  await shot(small.page, "settings-workflow-skills-light-390");
  await small.close();
});
