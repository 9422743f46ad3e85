// The pages and panels of the interface, each test on a storage root of its own with the real program.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { invokesOf, recordInvokes } from "../transcripts.mjs";
import {
  test, expect, openPage, openTessellarPage, openPanel, settled, shot, sql, invoke, at, at0, home, origin, fragment, launchUrl, taskInput, tessellarProject,
  developmentWorkflow, seedBoard, holdDispatch, command, chooseSection,
} from "../harness.mjs";

// Each page's address, a heading it shows once loaded, and the screenshot's name.
const pages = [
  ["?page=tasks", 1, "Tasks", "tasks"],
  ["?page=inbox", 1, "Inbox", "inbox"],
  ["?page=agents", 1, "Roles in operation", "agents"],
  ["?page=chat", 1, "Chat", "chat"],
  ["?page=sessions", 1, "Sessions", "sessions"],
  ["?page=settings", 1, "Client preferences and diagnostics", "settings"],
  ["?page=settings&settingsTab=agents", 2, "Agents", "settings-agents"],
  ["?page=settings&settingsTab=roles", 2, "Roles", "settings-roles"],
  ["?page=settings&settingsTab=workflows", 2, "Workflows", "settings-workflows"],
  ["?page=notes", 2, "Notes", "notes"],
  ["?page=settings&settingsTab=harness", 1, "Harness settings", "settings-harness"],
  ["?page=settings&settingsTab=skills", 2, "Skills", "settings-skills"],
  ["?page=settings&settingsTab=source_control", 1, "Global git identity defaults", "settings-source-control"],
  ["?page=settings&settingsTab=prompting", 1, "Task session context prompt", "settings-prompting"],
  ["?page=settings&settingsTab=channels", 2, "Channels", "settings-channels"],
];

await test("the app loads on its default page with no console error, keeps the secret in the address, and opens again on the page left", async () => {
  const { page, errors, close } = await openPage();
  await page.goto(launchUrl);
  await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
  await page.getByRole("button", { name: /^Switch project: / }).first().waitFor();
  const address = new URL(page.url());
  expect(address.searchParams.get("page"), "the page parameter").toBe("sessions");
  expect(address.hash, "the fragment with the secret was lost").toBe(fragment);
  // An error would come with the page's loading: once it has loaded and drawn, none is left to come.
  await page.waitForLoadState("load");
  await settled(page);
  // The window after a restart loads the launch address, which names no page: the page left last shows.
  await page.getByRole("button", { name: "Agents", exact: true }).first().click();
  await page.getByRole("heading", { level: 1, name: "Roles in operation" }).waitFor();
  await page.goto(launchUrl);
  await page.getByRole("heading", { level: 1, name: "Roles in operation" }).waitFor();
  expect(new URL(page.url()).searchParams.get("page"), "the page opened again").toBe("agents");
  expect(errors, "console errors").toEqual([]);
  await close();
});

const narrowChoosers = {
  notes: "Note location", "settings-agents": "Agent", "settings-roles": "Role", "settings-workflows": "Workflow",
  "settings-skills": "Skill", "settings-channels": "Channel",
};

for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
  await test(`every page opens from its address (${theme}, ${width} px)`, async () => {
    const { page, errors, close } = await openPage({ theme, width });
    for (const [query, level, heading, id] of pages) {
      await page.goto(at(query));
      // Narrow Notes and the settings editors trade their list column, with its heading, for a chooser.
      const chooser = width <= 900 ? narrowChoosers[id] : undefined;
      if (chooser) await page.getByRole("combobox", { name: chooser, exact: true }).waitFor();
      else await page.getByRole("heading", { level, name: heading }).waitFor();
      await settled(page);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow, `${id} overflows the window horizontally`).toBe(false);
      await shot(page, `${id}-${theme.replace("tessellar-", "")}-${width}`);
    }
    expect(errors, "console errors").toEqual([]);
    await close();
  });
}

await test("General shows the tool bridge's diagnostics and sends the reader on to Prompting", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark" });
  await page.goto(at("?page=settings&settingsTab=general"));
  await page.getByRole("heading", { level: 1, name: "Client preferences and diagnostics" }).waitFor();
  await page.getByText("Prompt settings moved").waitFor();
  await page.getByRole("tab", { name: "Bridge" }).click();
  const section = page.getByRole("region", { name: "Bridge diagnostics" });
  await section.getByText("Listener details").waitFor();
  // The listener is the program's own bridge on loopback.
  await section.getByText(/URL: http:\/\/127\.0\.0\.1:\d+/).waitFor();
  await shot(page, "settings-general-bridge-dark-1280");
  await page.getByRole("tab", { name: "Appearance" }).click();
  await page.getByRole("button", { name: "Open Prompting" }).click();
  await page.getByRole("heading", { level: 1, name: "Task session context prompt" }).waitFor();
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a project created in the settings panel is stored in the database", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark" });
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("button", { name: "New project" }).click();
  await page.getByLabel("Name").fill("Web Launch Plan");
  await expect(page.getByLabel("Task prefix"), "the suggested prefix").toHaveValue("WLP");
  await page.getByLabel("Description").fill("Created by the browser tests.");
  await page.getByRole("button", { name: "Create project" }).click();
  await page.getByRole("heading", { level: 1, name: "Web Launch Plan" }).waitFor();
  await page.getByRole("tab", { name: "Repositories", selected: true }).waitFor();
  await shot(page, "settings-projects-dark-1280");
  const stored = execFileSync("sqlite3", [join(home, "tessellar.db"), "SELECT name, task_prefix FROM projects ORDER BY name"], {
    encoding: "utf8",
  });
  expect(stored, "the projects in the database").toMatch(/Web Launch Plan\|WLP/);

  await page.getByRole("tab", { name: "General" }).click();
  await page.getByLabel("Task prefix").fill("TSL");
  await page.getByText("Task prefix TSL is already used by another project.").waitFor();
  await expect(page.getByRole("button", { name: "Save project" }), "save allowed with a taken prefix").toBeDisabled();
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the logs window shows the program's real log entries", async () => {
  const view = await openPage();
  for (const theme of ["tessellar-light", "tessellar-dark"]) {
    await view.restyle({ theme, width: 980, height: 760 });
    const { page, errors } = view;
    await page.goto(at("?view=logs&window=logs"));
    await page.getByRole("heading", { level: 1, name: "Logs" }).waitFor();
    await page.locator(".log-row", { hasText: "Ensured default install baseline project, roles, and workflows" }).waitFor();
    await page.getByText("Auto-refreshing in the detached logs window.", { exact: false }).waitFor();
    await page.getByLabel("Log level").selectOption("warn");
    const lower = async () => (await page.locator(".log-row").allTextContents()).filter((row) => !row.startsWith("[W]") && !row.startsWith("[E]")).slice(0, 3);
    await expect.poll(lower, "the rows below warn the warn level still shows").toEqual([]);
    await page.getByLabel("Log level").selectOption("info");
    await page.locator(".log-row").first().waitFor();
    await shot(page, `logs-${theme.replace("tessellar-", "")}-980`);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("an agent and a role are created and edited through the settings panels", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  await page.goto(at("?page=settings&settingsTab=agents"));
  await page.getByRole("heading", { level: 2, name: "Agents" }).waitFor();
  await page.getByRole("button", { name: "New agent" }).click();
  // A project's own agent names its project, not the project's id.
  await expect(page.getByLabel("Owning project"), "a global agent's project").toHaveValue("All projects");
  await page.getByLabel("Scope").selectOption("project");
  const projectName = sql(`SELECT name FROM projects WHERE id = '${tessellarProject()}'`).trim();
  await expect(page.getByLabel("Owning project"), "a project agent's project").toHaveValue(projectName);
  await page.getByLabel("Scope").selectOption("global");
  await page.getByLabel("Agent name").fill("Release Scout");
  await page.getByLabel("Thinking").selectOption("high");
  await page.getByLabel("Description").fill("Watches the release notes.");
  await page.getByRole("button", { name: "Create agent" }).last().click();
  await page.getByRole("heading", { level: 1, name: "Release Scout" }).waitFor();
  expect(sql("SELECT name, thinking_level FROM agents"), "the agents stored").toMatch(/Release Scout\|high/);
  await page.getByRole("tab", { name: "Access" }).click();
  await page.getByLabel("Search permissions").fill("secret");
  await expect(page.locator(".permission-group .mono"), "what the secret search shows").toHaveText(["projects.secrets.read", "projects.secrets.use", "projects.secrets.write"]);
  await page.getByLabel("Search permissions").fill("View notes");
  await page.getByRole("checkbox", { name: /View notes/ }).check();
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("button", { name: "Remove View notes" }).waitFor();
  await expect.poll(() => sql("SELECT direct_permissions FROM agents WHERE name = 'Release Scout'"), "the direct grant was not stored").toContain("notes.read");
  await shot(page, "settings-agents-access-light-1280");

  await page.goto(at("?page=settings&settingsTab=roles"));
  await page.getByRole("heading", { level: 2, name: "Roles" }).waitFor();
  await page.getByRole("button", { name: "New role" }).click();
  await page.getByLabel("Role name").fill("Docs Keeper");
  await page.getByLabel("Capacity").fill("");
  await page.getByRole("button", { name: "Create role" }).last().click();
  await page.getByRole("alert").filter({ hasText: "Fix the role validation errors before saving." }).waitFor();
  await page.locator(".field", { has: page.getByLabel("Capacity") }).getByText("Role capacity must be at least 1.").waitFor();
  await page.getByLabel("Capacity").fill("2");
  await page.getByRole("button", { name: "Create role" }).last().click();
  await page.getByRole("heading", { level: 1, name: "Docs Keeper" }).waitFor();
  await page.getByLabel("Role name").fill("Docs Steward");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("heading", { level: 1, name: "Docs Steward" }).waitFor();
  await expect.poll(() => sql("SELECT name, capacity FROM roles"), "the renamed role was not stored").toMatch(/Docs Steward\|2/);
  await shot(page, "settings-roles-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a workflow is created and edited, and saving keeps a success target the user did not change", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-dark" });
  // The list is answered only after New workflow is pressed, as a fresh root may answer it: it must leave the draft.
  let release = null;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/invoke", async (route) => {
    if (route.request().postDataJSON()?.command === "list_workflows") await held;
    await route.continue();
  });
  await recordInvokes(page);
  await page.goto(at("?page=settings&settingsTab=workflows"));
  await page.getByRole("heading", { level: 2, name: "Workflows" }).waitFor();
  await page.getByRole("button", { name: "New workflow" }).click();
  await page.getByLabel("Workflow name").fill("Docs Review");
  const opened = (await invokesOf(page, "get_workflow")).length;
  release();
  // A stored workflow opened over the draft would be asked for as the list that names it is drawn: once it is drawn
  // and its effects have run, the page has asked for none.
  await page.getByRole("navigation", { name: "Workflows" }).getByRole("button", { name: /^Development/ }).waitFor();
  await page.unroute("**/invoke");
  await settled(page);
  expect((await invokesOf(page, "get_workflow")).length, "the list read after New workflow opened a stored workflow over the draft").toBe(opened);
  await expect(page.getByLabel("Workflow name"), "the draft's name").toHaveValue("Docs Review");
  // A new lane is named as the board shows it, and its key follows its name until one is typed.
  const laneFields = async (name, key, what) => {
    await expect(page.getByLabel("Lane name"), `${what}: its name`).toHaveValue(name);
    await expect(page.getByLabel("Lane key"), `${what}: its key`).toHaveValue(key);
  };
  await page.getByRole("button", { name: "Add lane" }).click();
  await laneFields("Lane 2", "lane-2", "a new lane");
  await page.getByLabel("Lane name").fill("Review");
  await expect(page.getByLabel("Lane key"), "the key of a renamed lane").toHaveValue("review");
  await page.locator(".lane-card").first().click();
  await laneFields("Lane 1", "lane-1", "the first lane");
  await page.getByLabel("Lane name").fill("Draft");
  await page.getByLabel("Owner type").selectOption("role");
  // A lane whose key repeats another's and whose name is emptied is refused in plain words, at its fields.
  await page.getByRole("button", { name: "Add lane" }).click();
  await page.getByLabel("Lane key").fill("review");
  await page.getByLabel("Lane name").fill("");
  await page.getByRole("tabpanel").getByText("Lane keys must be unique within a workflow.").waitFor();
  await page.getByRole("tabpanel").getByText("Lane name is required.").waitFor();
  await page.getByRole("button", { name: "Create workflow" }).click();
  await page.getByText("Fix the workflow validation errors before saving.").waitFor();
  const listed = page.getByRole("tabpanel").locator(".validation-list");
  await listed.getByText("Lane 3 (review) · Lane key: Lane keys must be unique within a workflow.").waitFor();
  await expect(listed, "the errors name raw paths").not.toContainText("lanes[");
  await shot(page, "settings-workflow-lane-errors-dark-1280");
  await listed.getByRole("button", { name: /Lane name: Lane name is required\./ }).click();
  await expect(page.getByLabel("Lane key"), "the error did not open its lane").toHaveValue("review");
  await page.getByRole("button", { name: "Remove lane" }).click();
  await page.getByRole("button", { name: "Create workflow" }).click();
  await page.getByRole("heading", { level: 1, name: "Docs Review" }).waitFor();
  const lanes = () => sql("SELECT l.lane_key, l.assigned_entity_type, l.success_transition_type FROM workflow_lanes l JOIN workflows w ON w.id = l.workflow_id WHERE w.name = 'Docs Review' ORDER BY l.lane_order");
  await expect.poll(() => lanes().trim(), "the lanes stored").toBe("draft|role|lane\nreview|user|end");

  // A stored success target that is not the next lane is kept through an unrelated edit.
  sql("UPDATE workflow_lanes SET success_transition_type = 'user_intervention', success_target_lane_id = NULL WHERE lane_key = 'draft' AND workflow_id = (SELECT id FROM workflows WHERE name = 'Docs Review')");
  await page.reload();
  await page.getByRole("button", { name: /Docs Review/ }).click();
  await page.getByText("Success → Requires user intervention").waitFor();
  await page.getByRole("tab", { name: "Basics" }).click();
  await page.getByLabel("Description").fill("Edited by the browser tests.");
  await page.getByRole("button", { name: "Save changes" }).click();
  // Once the description is stored, the save has written the lanes too.
  await expect.poll(() => sql("SELECT description FROM workflows WHERE name = 'Docs Review'"), "the description was not stored").toContain("Edited by the browser tests.");
  expect(lanes(), "an unchanged success target was rewritten").toContain("draft|role|user_intervention");
  await shot(page, "settings-workflows-dark-1280");
  await page.setViewportSize({ width: 900, height: 860 });
  await shot(page, "settings-workflows-dark-900");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("notes are created, edited and moved, and creating never overwrites an existing note", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  // The destination is asked for by prompts; every question before a loss is the interface's own dialog.
  const native = [];
  page.on("dialog", (dialog) => {
    const text = dialog.message();
    if (text.startsWith("Destination scope")) return dialog.accept("project");
    if (text.startsWith("Destination path")) return dialog.accept("archive/plan");
    native.push(text);
    return dialog.dismiss();
  });
  await page.goto(at("?page=notes"));
  await page.getByRole("heading", { level: 2, name: "Notes" }).waitFor();
  const createNote = async (folder, name) => {
    await page.getByRole("button", { name: "New note" }).click();
    await page.getByLabel("Folder under docs/").fill(folder);
    await page.getByLabel("Note name").fill(name);
    await page.getByRole("button", { name: "Create note" }).click();
  };
  await createNote("plans/2025", "plan");
  await page.getByText("Created note plans/2025/plan.md.").waitFor();
  await page.getByLabel("Markdown").fill("# Plan\n\nShip the notes page.");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Note saved.").waitFor();

  // The preview renders the Markdown; Edit note goes back to the text.
  await page.getByRole("button", { name: "Show preview" }).click();
  await page.getByRole("region", { name: "Preview" }).getByRole("heading", { level: 1, name: "Plan" }).waitFor();
  await page.getByRole("button", { name: "Edit note" }).click();
  await page.getByLabel("Markdown").waitFor();

  await createNote("plans/2025", "plan.md");
  await page.getByRole("dialog").getByText("A note named docs/plans/2025/plan.md already exists.", { exact: false }).waitFor();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("dialog"), "Escape did not close the create dialog").toHaveCount(0);
  const notesDir = join(home, "projects");
  const found = execFileSync("grep", ["-rl", "Ship the notes page.", home], { encoding: "utf8" });
  expect(found, "the note's text is gone").toContain("plans/2025/plan.md");

  await page.getByRole("button", { name: "Move / rename" }).click();
  await page.getByText("Moved note to archive/plan.md.").waitFor();
  await page.getByLabel("Markdown").fill("# Plan\n\nMoved and edited.");
  // Ctrl+S in the editor saves as the Save button does.
  await page.getByLabel("Markdown").press("Control+s");
  await page.getByText("Note saved.").waitFor();
  const moved = execFileSync("grep", ["-rl", "Moved and edited.", home], { encoding: "utf8" });
  expect(moved, `the moved note under ${notesDir}`).toContain("archive/plan.md");
  expect(moved, `the moved note under ${notesDir}`).not.toContain("2025");
  await shot(page, "notes-light-1280");

  // Leaving unsaved text asks first; Cancel keeps the note and its text.
  await page.getByLabel("Markdown").fill("# Plan\n\nNot saved yet.");
  await page.getByRole("navigation", { name: "Notes tree" }).getByRole("button", { name: "archive", exact: true }).click();
  const discard = page.getByRole("alertdialog", { name: "Unsaved note" });
  await discard.getByRole("heading", { name: "Discard unsaved note changes?" }).waitFor();
  await discard.getByRole("button", { name: "Cancel" }).click();
  await expect(page.getByLabel("Markdown"), "Cancel lost the unsaved text").toHaveValue("# Plan\n\nNot saved yet.");
  await page.getByRole("button", { name: "Revert" }).click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  const question = page.getByRole("alertdialog", { name: "Delete note" });
  await question.getByRole("heading", { name: "Delete note archive/plan.md?" }).waitFor();
  await shot(page, "notes-delete-question-light-1280");
  await question.getByRole("button", { name: "Delete note" }).click();
  await page.getByText("Deleted note archive/plan.md.").waitFor();
  expect(native, "what native dialogs asked").toEqual([]);
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the command palette opens with Ctrl+O, ranks by the query and runs the chosen entry", async () => {
  const view = await openPage();
  for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900]]) {
    await view.restyle({ theme, width });
    const { page, errors } = view;
    await page.goto(at("?page=sessions"));
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    await page.keyboard.down("Control");
    await page.keyboard.press("o");
    await expect(page.getByRole("dialog", { name: "Command palette" }), "opened before the key release").toHaveCount(0);
    await page.keyboard.up("Control");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await palette.waitFor();
    // The list is drawn as a window of rows: the first settings entry shows that the commands are there.
    await palette.getByRole("option", { name: /Open Settings → / }).first().waitFor();
    await palette.getByText("Loading commands…").waitFor({ state: "detached" });
    const tag = theme.replace("tessellar-", "");
    await shot(page, `palette-${tag}-${width}`);
    await page.keyboard.type("developm");
    await palette.getByRole("option", { name: /^Development\s*Workflow/ }).waitFor();
    await page.getByLabel("Search commands").fill("");
    await page.keyboard.type("gts");
    await palette.getByRole("option", { name: /^Go to Tasks/ }).waitFor();
    await page.getByLabel("Search commands").fill("tasks");
    await expect(palette.getByRole("option").first(), "the first entry for tasks").toHaveText(/^Go to Tasks/);
    await shot(page, `palette-query-${tag}-${width}`);
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    await expect(palette, "the palette stayed open after running an entry").toHaveCount(0);

    // From the board itself a task chosen in the palette opens its detail, and Back returns to the board.
    const flow = await developmentWorkflow(page);
    const title = `Opened from the palette (${tag}, ${width})`;
    await invoke(page, "create_task", { projectId: tessellarProject(), input: taskInput({ title, status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    await page.getByRole("button", { name: "Open command palette" }).click();
    await page.getByLabel("Search commands").fill(title.toLowerCase());
    await palette.getByRole("option", { name: new RegExp(`^[A-Z]+-\\d+ · ${title.replace(/[()]/g, "\\$&")}`) }).waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    await expect(page, "the address after opening a task").toHaveURL(/[?&]selectedTaskId=/);
    await shot(page, `palette-opened-task-${tag}-${width}`);
    await page.goBack();
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();

    await page.getByRole("button", { name: "Open command palette" }).click();
    await page.getByLabel("Search commands").fill("senior developer");
    await palette.getByRole("option", { name: /^Senior Developer/ }).click();
    await page.getByRole("heading", { level: 1, name: "Senior Developer" }).waitFor();
    await expect(page, "the address after opening a role").toHaveURL((url) => url.searchParams.get("settingsTab") === "roles");
    await page.getByRole("button", { name: "Open command palette" }).click();
    await page.getByLabel("Search commands").fill("zzqqxx");
    await palette.getByText("No matches yet.").waitFor();
    await page.keyboard.press("Escape");
    await expect(palette, "Escape did not close the palette").toHaveCount(0);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("the inbox archives exactly the visible messages and disarms when the view changes", async () => {
  const view = await openPage();
  for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-light", 900]]) {
    await view.restyle({ theme, width });
    const { page, errors } = view;
    // The operator's mail is seeded afresh into the real database for each run: two unread, one read.
    const at = (minutes) => new Date(Date.UTC(2026, 0, 1, 9, minutes)).toISOString();
    const seeded = [
      ["d-1", "Scout", "The release notes are drafted.\nPlease look at the second section.", null, at(1)],
      ["d-2", "QA", "Tests pass on the branch.", null, at(2)],
      ["d-3", "Supervisor", "Weekly summary sent.", at(4), at(3)],
    ];
    const quote = (text) => (text === null ? "NULL" : `'${text.replaceAll("'", "''")}'`);
    sql(
      [
        "BEGIN",
        "DELETE FROM mailbox_message_deliveries WHERE recipient_type = 'user'",
        "DELETE FROM mailbox_messages WHERE id NOT IN (SELECT message_id FROM mailbox_message_deliveries)",
        ...seeded.flatMap(([deliveryId, sender, body, readAt, createdAt]) => [
          `INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, priority, created_at, updated_at) ` +
            `SELECT 'm-${deliveryId}', id, NULL, 'agent', NULL, ${quote(sender)}, ${quote(body)}, 'normal', ${quote(createdAt)}, ${quote(createdAt)} FROM projects WHERE name = 'Tessellar'`,
          `INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, read_at, read_session_id, created_at, updated_at) ` +
            `VALUES ('${deliveryId}', 'm-${deliveryId}', 'user', NULL, 'You', ${quote(readAt)}, ${readAt ? "'desktop-user'" : "NULL"}, ${quote(createdAt)}, ${quote(createdAt)})`,
        ]),
        "COMMIT",
      ].join(";\n"),
    );
    // The mail belongs to the Tessellar project, so that project is the active one whatever others exist.
    const projectId = sql("SELECT id FROM projects WHERE name = 'Tessellar'").trim();
    await page.context().addInitScript((id) => window.localStorage.setItem("tessellar.preferences.active-project-id", id), projectId);
    await page.goto(at0("?page=inbox"));
    await page.getByRole("heading", { level: 1, name: "User Inbox 2 unread" }).waitFor();
    await expect(page.getByText("This host has no mailbox yet", { exact: false }), "the preview notice shows over the real mailbox").toHaveCount(0);
    const tag = `${theme.replace("tessellar-", "")}-${width}`;
    await shot(page, `inbox-messages-${tag}`);
    await page.getByRole("button", { name: "Unread", exact: true }).click();
    await page.getByRole("button", { name: "Archive all" }).click();
    await page.getByRole("button", { name: "Confirm archive 2 messages" }).waitFor();
    await page.getByRole("button", { name: "Read", exact: true }).click();
    await page.getByRole("button", { name: "Archive all" }).waitFor();
    await page.getByRole("button", { name: "Unread", exact: true }).click();
    await page.getByRole("button", { name: "Archive all" }).click();
    await page.getByRole("button", { name: "Confirm archive 2 messages" }).click();
    await page.getByText("No active user messages right now.").waitFor();
    await page.getByRole("button", { name: "All mail" }).click();
    await expect(page.locator(".message-card .item-title"), "what is left after archiving the unread").toHaveText(["Supervisor"]);
    await page.getByRole("button", { name: "Show archived" }).click();
    await expect(page.locator(".message-card"), "archived messages are not shown").toHaveCount(3);
    await page.getByRole("button", { name: "Compose" }).click();
    await page.getByLabel("Message", { exact: true }).fill("Please rebase onto main.");
    await shot(page, `inbox-compose-${tag}`);
    await page.getByRole("button", { name: "Send message" }).click();
    // Exact: "Hide compose" would match at once, before the message is stored.
    await page.getByRole("button", { name: "Compose", exact: true }).waitFor();
    // The inbox lists what the user receives: what was sent shows as the confirmation, with its text.
    const confirmation = page.getByRole("status", { name: "Sent message" });
    await confirmation.locator("strong", { hasText: /^Message sent to .+\.$/ }).waitFor();
    await confirmation.getByText("Please rebase onto main.").waitFor();
    await shot(page, `inbox-sent-${tag}`);
    const archived = sql("SELECT id FROM mailbox_message_deliveries WHERE recipient_type = 'user' AND archived_at IS NOT NULL ORDER BY id");
    expect(archived.trim(), "the archived deliveries in the database").toBe("d-1\nd-2");
    const sent = sql("SELECT d.recipient_type, m.sender_type FROM mailbox_messages m JOIN mailbox_message_deliveries d ON d.message_id = m.id WHERE m.body = 'Please rebase onto main.'");
    expect(sent.trim().split("\n").at(-1), "the composed message in the database").toBe("agent|user");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, "the inbox overflows the window horizontally").toBe(false);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("the harness panel saves the runtime defaults and shows its setup and model tabs", async () => {
  const view = await openPage();
  for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900]]) {
    await view.restyle({ theme, width });
    const { page, errors } = view;
    const tag = `${theme.replace("tessellar-", "")}-${width}`;
    await page.goto(at("?page=settings&settingsTab=harness"));
    await page.getByRole("heading", { level: 1, name: "Harness settings" }).waitFor();
    await page.getByRole("heading", { level: 2, name: "Runtime defaults" }).waitFor();
    await page.getByLabel("Default compaction window").fill(`${16000 + width}`);
    await page.getByRole("button", { name: "Save Harness settings" }).click();
    await page.getByText("Harness settings saved.").waitFor();
    const stored = execFileSync("grep", ["-rl", `${16000 + width}`, home], { encoding: "utf8" });
    expect(stored.trim(), "the compaction window was not stored").not.toBe("");
    await shot(page, `settings-harness-runtime-${tag}`);
    await chooseSection(page, "Harness", "Setup");
    await page.getByRole("heading", { level: 2, name: "Harness auth and models" }).waitFor();
    await shot(page, `settings-harness-setup-${tag}`);
    await chooseSection(page, "Harness", "Models");
    await page.getByRole("heading", { level: 2, name: "Structured model policies" }).waitFor();
    await page.getByLabel("models.json").waitFor();
    await shot(page, `settings-harness-models-${tag}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, "the harness panel overflows the window horizontally").toBe(false);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("a local skill is created, assigned and archived through the skills panel", async () => {
  const view = await openPage({ theme: "tessellar-light" });
  const { page, errors, close } = view;
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    return dialog.accept();
  });
  await page.goto(at("?page=settings&settingsTab=skills"));
  await page.getByRole("heading", { level: 2, name: "Skills" }).waitFor();
  await page.getByRole("button", { name: "New local skill" }).click();
  await page.getByLabel("Skill name").fill("Code Review");
  await page.getByText("Will derive code-review").waitFor();
  await page.getByRole("button", { name: "Create skill" }).click();
  await page.getByText("Skill markdown body must contain non-empty markdown content.").waitFor();
  await page.getByLabel("Markdown body").fill("# Code Review\n\n```\nnot the description\n```\n\nReview the diff\nbefore merging.\n");
  await page.getByRole("tab", { name: "Preview" }).click();
  await page.getByText("Review the diff before merging.").waitFor();
  await page.getByRole("button", { name: "Create skill" }).click();
  await page.getByRole("heading", { level: 1, name: "Code Review" }).waitFor();
  expect(sql("SELECT slug, source_kind, archived FROM skills WHERE name = 'Code Review'").trim(), "the skill was not stored").toBe("code-review|local|0");

  await page.getByRole("tab", { name: "Assignments" }).click();
  await page.getByRole("button", { name: "Add Tessellar", exact: true }).click();
  await page.getByRole("button", { name: "Add lane binding" }).click();
  await page.getByRole("region", { name: "Workflow lanes" }).locator("select").first().selectOption({ index: 1 });
  await page.getByRole("button", { name: "Save assignments" }).click();
  await page.getByText("Lane binding 1 must include both a workflow and lane.").waitFor();
  expect(sql("SELECT count(*) FROM skill_scope_bindings").trim(), "a refused draft stored bindings").toBe("0");
  await page.getByRole("button", { name: "Remove", exact: true }).click();
  await page.getByRole("button", { name: "Save assignments" }).click();
  await page.getByText("Project · Tessellar").waitFor();
  await expect(page.getByRole("button", { name: "Delete" }), "a skill with bindings can be deleted").toBeDisabled();
  // A workflow picked on the Assignments tab is saved by the header's Save changes too, as the page shows it.
  await page.getByRole("button", { name: "Add Development", exact: true }).click();
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("Skill and assignments saved.").waitFor();
  await expect(page.getByRole("button", { name: "Remove Development" }), "the picked workflow left the draft").toBeVisible();
  expect(sql("SELECT scope_kind FROM skill_scope_bindings ORDER BY scope_kind").trim().split("\n"), "the bindings stored").toEqual(["project", "workflow"]);

  await page.getByLabel("Global assignment").click();
  const question = page.getByRole("alertdialog", { name: "Global assignment" });
  await question.getByRole("heading", { name: /^Enabling the global assignment will clear/ }).waitFor();
  await question.getByRole("button", { name: "Clear and assign globally" }).click();
  expect(dialogs, "what native dialogs asked").toEqual([]);
  await page.getByText("Disabled while the skill is globally assigned.").first().waitFor();
  await page.getByRole("button", { name: "Save assignments" }).click();
  await page.getByText("Global · All sessions").waitFor();
  expect(sql("SELECT scope_kind, project_id IS NULL FROM skill_scope_bindings").trim(), "the bindings stored").toBe("global|1");
  await shot(page, "settings-skills-assignments-light-1280");

  await page.getByRole("button", { name: "Archive" }).click();
  await page.getByRole("button", { name: "Unarchive" }).waitFor();
  expect(sql("SELECT archived FROM skills WHERE name = 'Code Review'").trim(), "the archive was not stored").toBe("1");
  await page.getByLabel("Status").selectOption("active");
  await page.getByText("No skills match the current filters.").waitFor();
  await page.getByLabel("Status").selectOption("archived");
  await page.locator(".item", { hasText: "Code Review" }).waitFor();
  expect(errors, "console errors").toEqual([]);

  for (const [theme, width] of [["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
    await view.restyle({ theme, width });
    await view.page.goto(at("?page=settings&settingsTab=skills"));
    // A narrow panel chooses its skill through the selection header instead of the list.
    if (width <= 900) {
      const chooser = view.page.getByRole("combobox", { name: "Skill", exact: true });
      const option = chooser.locator("option", { hasText: "Code Review" });
      await option.waitFor({ state: "attached" });
      await chooser.selectOption(await option.getAttribute("value"));
    } else await view.page.locator(".item", { hasText: "Code Review" }).click();
    await view.page.getByRole("heading", { level: 1, name: "Code Review" }).waitFor();
    await settled(view.page);
    const tag = `${theme.replace("tessellar-", "")}-${width}`;
    await shot(view.page, `settings-skills-editor-${tag}`);
    const overflow = await view.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, `the skills panel overflows the window horizontally (${tag})`).toBe(false);
    expect(view.errors, "console errors").toEqual([]);
  }
  await close();
});

await test("the main window is the Tessellar page, answers desktop commands and refuses the shell's own facilities", async () => {
  const { page, errors, close } = await openPage();
  await page.goto(at("?page=sessions"));
  await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
  await expect(page, "the page's title").toHaveTitle("Tessellar");
  const answers = await page.evaluate(async () => {
    const outcome = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
    return {
      info: await outcome(window.__TESSELLAR__.invoke("list_projects")),
      facilities: await Promise.all(
        ["plugin:window|set_size", "plugin:event|listen", "plugin:notification|notify"].map((name) => outcome(window.__TESSELLAR__.invoke(name, {}))),
      ),
    };
  });
  expect(answers.info, "list_projects").toMatchObject({ ok: true, value: expect.arrayContaining([expect.anything()]) });
  expect(answers.facilities, "the shell's facilities").toEqual(answers.facilities.map(() => ({ ok: false, error: expect.stringMatching(/ not found$/) })));
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the sign-in launcher opens only https addresses", async () => {
  const view = await openPage();
  for (const [authUrl, text] of [
    ["javascript:document.title='ran'", "Sign-in address refused"],
    ["http://auth.example.com/login", "Sign-in address refused"],
    [null, "Preparing sign-in…"],
  ]) {
    await view.restyle({ theme: "tessellar-dark" });
    const { page } = view;
    const hash = authUrl ? `${fragment}&authUrl=${encodeURIComponent(authUrl)}` : fragment;
    await page.goto(`${origin}/?view=pi-oauth-launcher${hash}`);
    // The launcher decides before it shows its heading: a navigation it started would be under way by now.
    await page.getByRole("heading", { level: 1, name: text }).waitFor();
    await page.waitForLoadState("load");
    await settled(page);
    expect(new URL(page.url()).origin, "the launcher left the app").toBe(origin);
    await expect(page, "the address ran as script").toHaveTitle("Tessellar");
    if (!authUrl) await shot(page, "signin-launcher-dark");
  }
  await view.close();
});

await test("the source control and prompting panels store their settings", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  await page.goto(at("?page=settings&settingsTab=source_control"));
  await page.getByRole("heading", { level: 1, name: "Global git identity defaults" }).waitFor();
  await page.getByLabel("Default git user.name template").fill("Tessellar {role} {team}");
  await page.getByText("Unknown variables: {team}").waitFor();
  await expect(page.getByRole("button", { name: "Save source control settings" }), "saving allowed with an unknown variable").toBeDisabled();
  await page.getByLabel("Default git user.name template").fill("Tessellar {role}");
  await page.getByLabel("Default git user.email template").fill("bots+{agent}");
  await page.getByRole("tab", { name: "Preview" }).click();
  await page.getByRole("cell", { name: "Tessellar architect" }).waitFor();
  await page.getByText("git user.email does not look like an email").first().waitFor();
  await shot(page, "settings-source-control-preview-light-1280");
  await page.getByRole("button", { name: "Save source control settings" }).click();
  await page.getByText(/Last updated: \d/).waitFor();
  expect(sql("SELECT git_user_name_template, git_email_template FROM source_control_settings").trim(), "the templates were not stored").toBe("Tessellar {role}|bots+{agent}");

  await page.goto(at("?page=settings&settingsTab=prompting"));
  await page.getByRole("heading", { level: 1, name: "Task session context prompt" }).waitFor();
  const editor = page.getByLabel("Prompt template", { exact: true });
  await editor.waitFor();
  await editor.fill("Work on the task carefully.");
  await page.getByRole("button", { name: "Save template" }).click();
  await page.getByText("Template saved.", { exact: false }).waitFor();
  expect(sql("SELECT task_session_context_template FROM project_runtime_settings"), "the prompt was not stored").toContain("Work on the task carefully.");
  await page.getByRole("button", { name: "Reset draft to default" }).click();
  await expect(editor, "reset kept the draft").not.toHaveValue("Work on the task carefully.");
  await shot(page, "settings-prompting-light-1280");

  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.locator(".item", { hasText: "Tessellar" }).first().click();
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("tab", { name: "Source Control" }).click();
  await page.getByLabel("Git user.name override").fill("Release {agent}");
  await page.getByRole("cell", { name: "Release reviewer" }).waitFor();
  await page.getByRole("button", { name: "Save source control overrides" }).click();
  await expect.poll(() => sql("SELECT git_user_name_template FROM project_runtime_settings"), "the project override was not stored").toContain("Release {agent}");

  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a task is created on the board, edited, commented, given a todo, a blocker and an attachment, closed and deleted", async () => {
  const flow = await developmentWorkflow();
  const blocker = await command("create_task", { projectId: await holdDispatch(), input: taskInput({ title: "Prepare the release", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
  // New task is pressed before the board's workflows have come, as on a slow host: the form takes the first workflow
  // when they do, and can be saved.
  let release = null;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/invoke", async (route) => {
    if (route.request().postDataJSON()?.command === "list_workflows") await held;
    await route.continue();
  });
  await page.goto(at("?page=tasks"));
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  await expect(page.getByText("This host has no task commands yet", { exact: false }), "the board runs on the browser's own store").toHaveCount(0);
  await page.getByRole("button", { name: "+ New task" }).click();
  await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
  await page.getByLabel("Title").fill("Ship the board");
  const save = page.getByRole("button", { name: "Save changes" });
  await expect(save, "Save was offered before any workflow had loaded").toBeDisabled();
  release();
  await expect(save, "the new task never took the workflow that loaded after the form opened").toBeEnabled();
  await page.unroute("**/invoke");
  await page.getByLabel("Workflow").selectOption({ label: "Development" });
  await page.getByLabel("Tags").fill("ui, Release");
  await page.getByLabel("Description").fill("Render **Markdown** and <b>keep html as text</b>.");
  // Saved as a draft: publishing dispatches the role-owned first lane, which is the lane tests' business.
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("heading", { level: 1, name: "Ship the board" }).waitFor();
  await page.locator(".markdown strong", { hasText: "Markdown" }).waitFor();
  await expect(page.locator(".markdown b"), "raw HTML in the description was rendered").toHaveCount(0);
  const row = () => sql("SELECT id, title, status, current_lane_id FROM tasks WHERE title LIKE 'Ship the%'").trim().split("|");
  const [taskId, , status, laneId] = row();
  expect({ status, laneId }, "the task stored after saving").toEqual({ status: "draft", laneId: flow.lanes[0].id });
  expect(sql(`SELECT group_concat(tag) FROM (SELECT tag FROM task_tags WHERE task_id = '${taskId}' ORDER BY tag)`).trim(), "tags were not stored in lower case").toBe("release,ui");
  // The lane-control commands are on this host: the lane's actions are offered.
  const dispatch = page.getByRole("group", { name: "Lane actions" }).getByRole("button", { name: "Dispatch" });
  await expect(dispatch, "Dispatch is not offered although the host has the lane-control commands").toBeEnabled();

  // The draft sits among the board's drafts and opens from there.
  await page.getByRole("button", { name: "← Back to tasks" }).click();
  await page.getByRole("button", { name: /Open task .*: Ship the board/ }).first().click();
  await page.getByRole("heading", { level: 1, name: "Ship the board" }).waitFor();

  await page.getByRole("group", { name: "Overview actions" }).getByRole("button", { name: "Edit Task" }).click();
  const editor = page.getByRole("region", { name: "Edit details" });
  await editor.getByLabel("Title").fill("Ship the task board");
  await editor.getByLabel("Priority").selectOption("P1");
  await page.getByRole("group", { name: "Edit actions" }).getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("heading", { level: 1, name: "Ship the task board" }).waitFor();
  expect(sql(`SELECT title || '|' || priority FROM tasks WHERE id = '${taskId}'`).trim(), "the edit was not stored").toBe("Ship the task board|P1");

  const conversation = page.getByRole("region", { name: "Task conversation" });
  await conversation.getByLabel("Author").fill("Reviewer");
  await conversation.getByLabel("Add comment").fill("Check the **lane** columns.");
  await conversation.getByLabel("Add comment").press("Control+Enter");
  const first = conversation.getByLabel("Comment by Reviewer");
  await first.locator(".markdown strong", { hasText: "lane" }).waitFor();
  // The list may show the comment (through its change event) just before the composer hears its own answer.
  const author = conversation.getByLabel("Author");
  await expect(author, "the author was not reset after the comment").toHaveValue("User");
  expect(sql(`SELECT author || '|' || message FROM task_comments WHERE task_id = '${taskId}'`), "the comment was not stored").toContain("Reviewer|Check the **lane** columns.");
  await first.getByRole("button", { name: "Reply" }).click();
  await conversation.getByLabel("Reply to Reviewer", { exact: true }).fill("Columns checked.");
  await conversation.getByRole("button", { name: "Add reply" }).click();
  const replyEntry = conversation.getByLabel("Reply by User");
  await replyEntry.getByText("Columns checked.").waitFor();
  // Editing and deleting sit in each entry's "⋯" menu.
  const actions = async (entry, author, item) => {
    await entry.getByRole("button", { name: `More actions for ${author}'s comment` }).click();
    await page.getByRole("menu", { name: `More actions for ${author}'s comment` }).getByRole("menuitem", { name: item, exact: true }).click();
  };
  await actions(replyEntry, "User", "Edit reply");
  await replyEntry.getByLabel("Edit reply").fill("Columns checked twice.");
  await replyEntry.getByRole("button", { name: "Save" }).click();
  await replyEntry.getByText("Columns checked twice.").waitFor();
  await actions(first, "Reviewer", "Delete");
  const impact = page.getByRole("dialog", { name: "Delete comment" });
  await impact.getByText("1 reply will be deleted").waitFor();
  await shot(page, "task-comment-delete-light-1280");
  await impact.getByRole("button", { name: "Cancel" }).click();
  await actions(replyEntry, "User", "Delete");
  await impact.getByRole("button", { name: "Delete comment" }).click();
  await replyEntry.waitFor({ state: "detached" });
  expect(sql(`SELECT count(*) FROM task_comments WHERE task_id = '${taskId}'`).trim(), "the reply was not deleted").toBe("1");
  await openPanel(page, "Browser", page.getByText("Open the browser surface, turn on inspect mode", { exact: false }));

  await openPanel(page, /Todos/, page.getByLabel("Todo", { exact: true }));
  await page.getByLabel("Todo", { exact: true }).fill("Write the release note");
  await page.getByRole("button", { name: "Add todo" }).click();
  await page.getByText("1 unfinished todo remains for the current lane", { exact: false }).waitFor();
  await page.getByLabel("Mark finished: Write the release note").click();
  await page.getByLabel("Mark unfinished: Write the release note").waitFor();
  expect(sql(`SELECT completed FROM task_todos WHERE task_id = '${taskId}'`).trim(), "the todo was not marked finished").toBe("1");

  await openPanel(page, /Dependencies/, page.getByLabel("Blocker"));
  await page.getByLabel("Blocker").selectOption({ label: `${blocker.number} · Prepare the release` });
  await page.getByRole("button", { name: "Add dependency" }).click();
  const blockedBy = page.getByRole("region", { name: "Blocked by" });
  await blockedBy.getByRole("button", { name: `${blocker.number} · Prepare the release` }).waitFor();
  expect(sql(`SELECT count(*) FROM task_dependencies WHERE blocked_task_id = '${taskId}' AND blocker_task_id = '${blocker.id}'`).trim(), "the dependency was not stored").toBe("1");
  await shot(page, "task-detail-dependencies-light-1280");
  await blockedBy.getByRole("button", { name: "Remove dependency" }).click();
  await blockedBy.getByText("No blockers linked.").waitFor();

  await openPanel(page, /Attachments/, page.getByLabel("Attachment files"));
  await page.getByLabel("Attachment files").setInputFiles({ name: "notes.md", mimeType: "text/markdown", buffer: Buffer.from("# Release notes\n\nThe board <script>x</script> ships.") });
  const viewer = page.getByRole("region", { name: "Attachment viewer" });
  await viewer.getByRole("heading", { name: "Release notes" }).waitFor();
  await expect(viewer.locator("script"), "raw HTML in an attachment was rendered").toHaveCount(0);
  expect(sql(`SELECT file_name FROM task_attachments WHERE task_id = '${taskId}'`).trim(), "the attachment was not stored").toBe("notes.md");
  await shot(page, "task-detail-attachments-light-1280");

  await page.getByRole("group", { name: "Overview actions" }).getByRole("button", { name: "Edit Task" }).click();
  await page.getByRole("group", { name: "Edit actions" }).getByRole("button", { name: "Close" }).click();
  const closing = page.getByRole("dialog", { name: "Close task" });
  await closing.getByLabel("Reason (optional)").fill("Superseded by the new board");
  await closing.getByRole("button", { name: "Close task" }).click();
  await page.locator(".task-detail-header .badge", { hasText: "canceled" }).waitFor();
  expect(sql(`SELECT status FROM tasks WHERE id = '${taskId}'`).trim(), "the task was not closed").toBe("canceled");
  expect(sql(`SELECT message FROM task_comments WHERE task_id = '${taskId}'`), "the reason was not posted").toContain("Task canceled: Superseded by the new board");

  await page.getByRole("group", { name: "Overview actions" }).getByRole("button", { name: "Edit Task" }).click();
  await page.getByRole("group", { name: "Edit actions" }).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete task" }).getByRole("button", { name: "Delete task" }).click();
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  expect(sql(`SELECT count(*) FROM tasks WHERE id = '${taskId}'`).trim(), "the task was not deleted").toBe("0");
  await invoke(page, "delete_task", { taskId: blocker.id });
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a weekly task schedule is created, listed on the board, edited to every 15 minutes and deleted", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-dark" });
  await page.goto(at("?page=tasks"));
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  await page.getByRole("button", { name: "+ New task" }).click();
  await page.getByLabel("Title").fill("Weekly dependency audit");
  await page.getByLabel("Create as a scheduled task definition instead of a one-off task").check();
  await page.getByRole("heading", { level: 1, name: "New scheduled task" }).waitFor();
  await expect(page.getByLabel("Title"), "the task draft was not carried into the blueprint").toHaveValue("Weekly dependency audit");
  await page.getByLabel("Workflow").selectOption({ label: "Development" });
  await page.getByLabel("Time trigger").selectOption("weekly");
  await page.getByLabel("Time of day").fill("10:30");
  const days = page.getByRole("group", { name: "Days of week" });
  await days.getByRole("button", { name: "Wed" }).click();
  await days.getByRole("button", { name: "Mon" }).click();
  await days.getByRole("button", { name: "Fri" }).click();
  await shot(page, "task-schedule-create-dark-1280");
  await page.getByRole("button", { name: "Save schedule" }).click();
  await page.getByRole("heading", { level: 1, name: "Weekly dependency audit" }).waitFor();
  await page.getByText("Weekly · 10:30 UTC").waitFor();
  const stored = () => sql("SELECT enabled, trigger_json FROM task_schedules WHERE title = 'Weekly dependency audit'").trim();
  const [enabled, trigger] = stored().split("|");
  expect(enabled, "Save schedule left the schedule enabled").toBe("0");
  expect(JSON.parse(trigger), "the stored trigger").toMatchObject({ kind: "weekly", time_of_day: "10:30", timezone: "UTC", days_of_week: [3, 5] });
  await shot(page, "task-schedule-detail-dark-1280");

  await page.getByRole("button", { name: "← Back to tasks" }).click();
  const card = page.getByRole("region", { name: "Scheduled tasks" }).getByRole("button", { name: "Open schedule Weekly dependency audit" });
  for (const part of ["Weekly · 10:30", "disabled", "repeating", "0 open", "0 total"]) await expect(card, "the schedule card").toContainText(part);
  await shot(page, "task-schedule-card-dark-1280");
  await card.click();
  await page.getByRole("button", { name: "Edit schedule" }).click();
  await page.getByLabel("Time trigger").selectOption("everyMinutes");
  // Retyped as a person does: the emptied field stays empty under the cursor, so "15" is what was typed.
  const minutes = page.getByLabel("Every minutes");
  await minutes.selectText();
  await minutes.press("Backspace");
  await expect(minutes, "the emptied field was filled again under the cursor").toHaveValue("");
  await minutes.pressSequentially("15");
  await expect(minutes, "the retyped minutes").toHaveValue("15");
  await page.getByLabel("Schedule enabled").check();
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("Every 15 minutes").waitFor();
  const [enabledAfter, triggerAfter] = stored().split("|");
  expect({ enabled: enabledAfter, everyMinutes: JSON.parse(triggerAfter).every_minutes }, "the schedule after editing").toEqual({ enabled: "1", everyMinutes: 15 });
  // Deleting asks first in the interface's own dialog; Cancel keeps the schedule.
  const native = [];
  page.on("dialog", (dialog) => {
    native.push(dialog.message());
    void dialog.dismiss();
  });
  const deleteButton = page.getByRole("group", { name: "Schedule actions" }).getByRole("button", { name: "Delete" });
  await deleteButton.click();
  const question = page.getByRole("alertdialog", { name: "Delete schedule" });
  await question.getByRole("heading", { name: 'Delete schedule "Weekly dependency audit"?' }).waitFor();
  await shot(page, "task-schedule-delete-question-dark-1280");
  await question.getByRole("button", { name: "Cancel" }).click();
  await expect(question).toHaveCount(0);
  expect(stored(), "Cancel deleted the schedule").not.toBe("");
  await deleteButton.click();
  await question.getByRole("button", { name: "Delete schedule" }).click();
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  expect(native, "what a native dialog asked").toEqual([]);
  expect(stored(), "the schedule was not deleted").toBe("");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the board shows 200 tasks in lanes and as a table, filtered by tag (light, dark, 900 px)", async () => {
  await seedBoard(200);
  const view = await openTessellarPage();
  // The board starts in its cards view, chosen before the interface starts.
  await view.page.context().addInitScript(() => window.localStorage.setItem("tessellar.preferences.task-board-view-mode", "cards"));
  for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 1280], ["tessellar-dark", 900], ["tessellar-light", 900]]) {
    await view.restyle({ theme, width });
    const { page, errors } = view;
    await page.goto(at("?page=tasks"));
    const tag = `${theme.replace("tessellar-", "")}-${width}`;
    const lane = page.getByRole("list", { name: "Lane Plan" });
    await lane.waitFor();
    await lane.getByRole("listitem").first().waitFor();
    expect(await lane.getByRole("listitem").count(), "the cards a lane drew of its tasks").toBeLessThan(20);
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(await overflow(), `the board overflows (${tag})`).toBe(false);
    await shot(page, `tasks-board-cards-${tag}`);
    await page.getByRole("region", { name: "Workflow Development" }).scrollIntoViewIfNeeded();
    await lane.hover();
    await page.mouse.wheel(0, 600);
    await settled(page);
    await shot(page, `tasks-board-lanes-${tag}`);
    if (width === 900) await page.getByLabel("Task board filter").selectOption("done");
    else await page.getByRole("button", { name: /^Done/ }).click();
    // The done tasks are a grid of a few rows at first, not all of them.
    const done = page.getByRole("list", { name: "Development" });
    await done.getByRole("button", { name: /^Open task .*: .* \(\d+\)$/ }).first().waitFor();
    expect(await done.getByRole("button", { name: /^Open task/ }).count(), "the cards the done grid drew").toBeLessThan(60);
    await shot(page, `tasks-board-done-${tag}`);
    if (width === 900) await page.getByLabel("Task board filter").selectOption("all");
    else await page.getByRole("button", { name: /^All/ }).click();
    await page.getByRole("button", { name: "☰ Table" }).click();
    await page.getByRole("table", { name: "Development" }).waitFor();
    await page.getByRole("button", { name: "Show tasks tagged docs" }).first().click();
    await page.getByText("Tags: #docs").waitFor();
    await expect(page.getByRole("table", { name: "Development" }).getByRole("row").nth(1), "the tag filter left no rows").toBeAttached();
    expect(await overflow(), `the table overflows (${tag})`).toBe(false);
    await shot(page, `tasks-board-table-${tag}`);
    await page.getByRole("table", { name: "Development" }).getByRole("row").nth(1).click();
    await page.getByRole("button", { name: width > 900 ? "← Back to tasks" : "Back to tasks", exact: true }).waitFor();
    // The wide dock's tabs; at 900 px its Section select.
    await (width > 900 ? page.getByRole("tab", { name: /Todos/ }) : page.getByRole("combobox", { name: "Section", exact: true })).waitFor();
    await settled(page);
    expect(await overflow(), `the task detail overflows (${tag})`).toBe(false);
    await shot(page, `task-detail-${tag}`);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("the workforce page shows a role's queued work and removes it from the queue (light, dark 900 px)", async () => {
  const view = await openTessellarPage();
  for (const [theme, width] of [["tessellar-light", 1280], ["tessellar-dark", 900]]) {
    await view.restyle({ theme, width });
    const { page, errors } = view;
    const roles = await command("list_role_operations", { includeArchived: false });
    const role = roles[0].role;
    // Busy instances fill the role's capacity, so the dispatcher leaves the new item queued while the page shows it.
    const stamp = new Date().toISOString();
    for (let i = 0; i < role.capacity; ++i) {
      sql(`INSERT OR IGNORE INTO role_instances (id, role_id, display_name, status, created_at, updated_at) VALUES ('busy-${i}', '${role.id}', 'Busy ${i}', 'running', '${stamp}', '${stamp}')`);
    }
    const title = `Review the release notes (${width})`;
    await command("enqueue_role_work", {
      input: { roleId: role.id, sourceType: "manual", sourceTaskId: null, sourceWorkflowId: null, sourceLaneId: null, title, summary: null, entryPrompt: "Read them." },
    });
    await page.goto(at("?page=agents"));
    await page.getByRole("complementary", { name: "Workers" }).getByRole("button", { name: new RegExp(role.name) }).first().click();
    await page.getByRole("heading", { level: 2, name: role.name }).waitFor();
    const work = page.getByRole("region", { name: "Work" });
    await work.getByRole("button", { name: /^Queued/ }).click();
    await work.getByText(title).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, `the workforce page overflows (${theme} ${width})`).toBe(false);
    await shot(page, `workforce-${theme.replace("tessellar-", "")}-${width}`);
    await work.getByRole("button", { name: "Delete queued item" }).first().click();
    await work.getByText(title).waitFor({ state: "detached" });
    expect(sql(`SELECT count(*) FROM role_queue_entries WHERE title = '${title}' AND status = 'queued'`).trim(), "the queue entry was not removed").toBe("0");
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});


// The pixels of a screenshot brighter than a dark terminal's ground: the PNG decoded (8-bit RGB or RGBA, any filter).
function brightPixels(png) {
  let at = 8;
  let width = 0;
  let channels = 4;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("ascii", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      channels = body[9] === 6 ? 4 : 3;
    }
    if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  let bright = 0;
  for (let offset = 0; offset < raw.length; offset += stride + 1) {
    const filter = raw[offset];
    const line = Buffer.from(raw.subarray(offset + 1, offset + 1 + stride));
    for (let i = 0; i < stride; i += 1) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const corner = i >= channels ? previous[i - channels] : 0;
      const guess = left + up - corner;
      const nearest = Math.abs(guess - left) <= Math.abs(guess - up) && Math.abs(guess - left) <= Math.abs(guess - corner) ? left : Math.abs(guess - up) <= Math.abs(guess - corner) ? up : corner;
      line[i] = (line[i] + [0, left, up, (left + up) >> 1, nearest][filter]) & 255;
    }
    for (let i = 0; i < stride; i += channels) if (line[i] + line[i + 1] + line[i + 2] > 3 * 128) bright += 1;
    previous = line;
  }
  return bright;
}

await test("the agent terminal window shows the terminal's output and sends what is typed", async () => {
  // Without the shell's bridge the page runs on the browser's own host, whose terminal echoes its input.
  const { page, errors, close } = await openPage({ theme: "tessellar-dark", width: 1180, height: 820 });
  await page.route(`${origin}/shell.js`, (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: "" }));
  await page.goto(`${origin}/?view=agent-terminal&sessionId=session-e2e`);
  await page.locator('.agent-terminal-window[data-ready="true"][data-session-id="session-e2e"]').waitFor();
  await page.locator(".xterm-rows", { hasText: "Tessellar agent terminal" }).waitFor();
  await page.keyboard.type("echo hi notes-WS_5.txt");
  await page.keyboard.press("Enter");
  await page.locator(".xterm-rows", { hasText: "$ echo hi notes-WS_5.txt" }).waitFor({ timeout: 3000 });
  expect((await page.locator(".xterm-rows").textContent()).split("echo hi").length - 1, "the times the typed text was written").toBe(1);
  await shot(page, "agent-terminal-dark-1180");
  // The underscore is drawn: its cell, as the screen shows it, holds light pixels (a row cut at the font's height
  // lost it). What the rows leave at the right edge is the terminal's ground.
  const cell = await page.evaluate(() => {
    const row = [...document.querySelectorAll(".xterm-rows > div")].find((r) => r.textContent.includes("notes-WS_5"));
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    let node = walker.nextNode();
    while (node && !node.textContent.includes("_")) node = walker.nextNode();
    const range = document.createRange();
    range.setStart(node, node.textContent.indexOf("_"));
    range.setEnd(node, node.textContent.indexOf("_") + 1);
    const glyph = range.getBoundingClientRect();
    const line = row.getBoundingClientRect();
    const ground = (selector) => getComputedStyle(document.querySelector(selector)).backgroundColor;
    return { x: glyph.left, y: line.top, width: glyph.width, height: line.height, edge: ground(".xterm-viewport") === ground(".agent-terminal-window") };
  });
  const lit = brightPixels(await page.screenshot({ clip: { x: cell.x, y: cell.y, width: cell.width, height: cell.height } }));
  expect(lit, "the underscore's light pixels").toBeGreaterThan(2);
  expect(cell.edge, "the right edge is the terminal's ground").toBe(true);
  expect(errors, "console errors").toEqual([]);
  await close();

  // On the real program the terminal commands answer: a session with no attached terminal says so in the window.
  const desktop = await openPage({ theme: "tessellar-light" });
  await desktop.page.goto(at("?window=agent-terminal-session-e2e"));
  await desktop.page.getByText(/No terminal session is attached for session session-e2e/).waitFor();
  await shot(desktop.page, "agent-terminal-unattached-light");
  await desktop.close();
});

await test("the inbox draws 2,500 attention requests as a window of rows and scrolls to the last", async () => {
  const flow = await developmentWorkflow();
  const projectId = tessellarProject();
  for (let i = 0; i < 2500; i += 1) {
    await command("create_task", { projectId, input: taskInput({
      title: `Attention request ${i}`, status: i % 2 ? "blocked" : "in_review", workflowId: flow.id, currentLaneId: flow.lanes[i % flow.lanes.length].id,
    }) });
  }
  // Each page chooses its theme before the interface starts.
  const view = await openTessellarPage();
  for (const [theme, width, height] of [["tessellar-light", 1440, 900], ["tessellar-dark", 1440, 900], ["tessellar-light", 390, 844], ["tessellar-dark", 390, 844]]) {
    await view.restyle({ theme, width, height });
    const { page, errors } = view;
    await page.goto(at("?page=inbox"));
    const section = page.getByRole("region", { name: "Workflow attention" });
    await section.getByLabel("2500 requests").waitFor({ timeout: 60000 });
    const list = section.getByRole("list", { name: "Attention requests" });
    await list.getByRole("listitem").first().waitFor();
    const rows = () => page.evaluate(() => document.querySelectorAll('[aria-label="Workflow attention"] [role="listitem"], [aria-label="Workflow attention"] li').length);
    expect(await rows(), `the attention rows drawn at ${width} px`).toBeLessThan(300);
    await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
    const scrolled = () => list.evaluate((element) => ({ top: element.scrollTop, view: element.clientHeight, range: element.scrollHeight, cards: element.querySelectorAll("article").length }));
    await expect.poll(async () => {
      const at = await scrolled();
      return { ...at, hasCards: at.cards > 0, atEnd: at.top + at.view >= at.range - 1 };
    }, "the list did not scroll to its end").toMatchObject({ hasCards: true, atEnd: true });
    const lastShown = await list.evaluate((element) => {
      const bottom = element.getBoundingClientRect().bottom;
      const cards = [...element.querySelectorAll("article")].filter((card) => card.getBoundingClientRect().top < bottom);
      return cards.at(-1)?.getAttribute("aria-label") ?? "";
    });
    expect(lastShown, "the last card in view at the end").toMatch(/Attention request \d+/);
    expect(await rows(), `the attention rows drawn at the end at ${width} px`).toBeLessThan(300);
    await section.scrollIntoViewIfNeeded();
    await shot(page, `inbox-attention-${theme.replace("tessellar-", "")}-${width}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, `the inbox overflows the window horizontally at ${width} px`).toBe(false);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("the Projects panel keeps a project's secrets in the host's store: key checks, create, rotate, delete", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light", width: 1440, height: 900 });
  await page.goto(at("?page=settings&settingsTab=projects"));
  await page.getByRole("heading", { level: 1, name: "Tessellar" }).waitFor();
  await page.getByRole("tab", { name: "Secrets" }).click();
  await page.getByText("Secure-store status").waitFor();
  const store = await page.locator(".badge", { hasText: /^(Available|Locked|Unsupported|Error)$/ }).first().textContent();
  const form = page.getByRole("form", { name: "Add project secret" });
  const key = form.getByLabel("Secret key");
  for (const [typed, shown] of [
    ["tessellar_token", "Secret key TESSELLAR_TOKEN uses a reserved name or prefix."],
    ["npm_token", "Secret key NPM_TOKEN uses a reserved name or prefix."],
    ["9lives", "Secret keys must start with a letter and use only A-Z, 0-9, and _."],
  ]) {
    await key.fill(typed);
    await form.getByText(shown).waitFor();
    await expect(form.getByRole("button", { name: "Create secret" }), `${typed} can be saved`).toBeDisabled();
  }
  await key.fill("deploy_token");
  await expect(key, "the key is not upper-cased as typed").toHaveValue("DEPLOY_TOKEN");
  await expect(form.getByRole("button", { name: "Create secret" }), "a secret without a value can be created").toBeDisabled();
  if (store !== "Available") {
    // Without a usable store nothing can be saved; the tab says why.
    await expect(form.getByRole("button", { name: "Create secret" }), `a secret can be saved with the store ${store}`).toBeDisabled();
  } else {
    await form.getByLabel("Description").fill("Deploys the docs.");
    await form.getByLabel("Secret value").fill("s3cr3t-value");
    await form.getByRole("button", { name: "Create secret" }).click();
    const card = page.getByRole("article", { name: "Secret DEPLOY_TOKEN" });
    await card.getByText("Ready").waitFor();
    await card.getByText("Deploys the docs.").waitFor();
    await expect(page.getByText("s3cr3t-value"), "the secret's value is shown after saving").toHaveCount(0);
    await card.getByRole("button", { name: "Edit / rotate" }).click();
    const edit = page.getByRole("form", { name: "Edit DEPLOY_TOKEN" });
    await edit.getByText("Leave blank to keep the current stored value. Enter a new value to rotate it.").waitFor();
    await edit.getByLabel("Description").fill("Deploys the site.");
    await edit.getByRole("button", { name: "Save secret" }).click();
    await card.getByText("Deploys the site.").waitFor();
    await shot(page, "settings-project-secrets-light-1440");
    await card.getByRole("button", { name: "Delete secret" }).click();
    await page.getByRole("alertdialog", { name: "Delete project secret" }).getByRole("button", { name: "Delete secret" }).click();
    await page.getByText("No project secrets yet.").waitFor();
  }
  expect(errors, "console errors").toEqual([]);
  await close();
  // The panel's tabs at the other widths and themes; each page chooses its theme before the interface starts.
  const view = await openPage();
  for (const [theme, width, height] of [["tessellar-dark", 1440, 900], ["tessellar-light", 390, 844], ["tessellar-dark", 390, 844]]) {
    await view.restyle({ theme, width, height });
    const { page, errors } = view;
    await page.goto(at("?page=settings&settingsTab=projects"));
    await chooseSection(page, "Project", "Repositories");
    await page.getByRole("form", { name: "Add repository" }).waitFor();
    await shot(page, `settings-project-repositories-${theme.replace("tessellar-", "")}-${width}`);
    await chooseSection(page, "Project", "Secrets");
    await page.getByText("Secure-store status").waitFor();
    await shot(page, `settings-project-secrets-${theme.replace("tessellar-", "")}-${width}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(overflow, `the Projects panel overflows the window horizontally at ${width} px`).toBe(false);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("the agent editor shows its provider and model again when it is opened a second time", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  await page.goto(at("?page=settings&settingsTab=agents"));
  await page.getByRole("button", { name: "New agent" }).click();
  await page.getByLabel("Agent name").fill("Model Keeper");
  const provider = page.getByRole("combobox", { name: "Provider", exact: true });
  const model = page.getByRole("combobox", { name: "Model", exact: true });
  // The first list of models comes from a Pi start, which a busy machine can make slow.
  await expect(provider, "the providers never loaded").toBeEnabled({ timeout: 60000 });
  await provider.selectOption({ index: 1 });
  await model.selectOption({ index: 1 });
  const chosen = [await provider.inputValue(), await model.inputValue()];
  await page.getByRole("button", { name: "Create agent" }).last().click();
  await page.getByRole("heading", { level: 1, name: "Model Keeper" }).waitFor();
  for (const round of [1, 2]) {
    await page.goto(at("?page=settings&settingsTab=roles"));
    await page.getByRole("heading", { level: 2, name: "Roles" }).waitFor();
    await page.goto(at("?page=settings&settingsTab=agents"));
    await page.getByRole("heading", { level: 1, name: "Model Keeper" }).waitFor();
    await expect(provider, `the providers never loaded on open ${round}`).toBeEnabled();
    await expect(provider, `the provider open ${round} shows`).toHaveValue(chosen[0]);
    await expect(model, `the model open ${round} shows`).toHaveValue(chosen[1]);
    await expect(page.locator(".detail-panel, main").first(), `open ${round} still says it is loading`).not.toContainText(/Loading (providers|models)/);
  }
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("a board whose only task is completed says where it went and shows it under Done", async () => {
  const flow = await developmentWorkflow();
  await command("create_task", { projectId: tessellarProject(), input: taskInput({ title: "Finished already", status: "completed", workflowId: flow.id }) });
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
  await page.goto(at("?page=tasks"));
  await page.getByText("The tasks under this filter have left their lanes").waitFor();
  await page.getByRole("button", { name: "Show done tasks" }).click();
  await page.getByRole("button", { name: /^Open task .*Finished already/ }).waitFor();
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the remote panel starts the server, shows a pairing code with its QR code and revokes the paired device", async () => {
  const { page, errors, close } = await openPage({ theme: "tessellar-light" });
  await page.goto(at("?page=settings&settingsTab=remote"));
  await page.getByRole("heading", { level: 1, name: "Hosted Tessellar web app + mobile pairing" }).waitFor();
  await page.getByLabel("Remote access enabled").check();
  await page.getByLabel("Bind host").fill("127.0.0.1");
  await page.getByLabel("Port", { exact: true }).fill("0");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByText("Remote access settings saved.").waitFor();
  const status = await invoke(page, "get_remote_access_status", {});
  const base = status.settings.baseUrl;
  expect(status.settings, "the server's address").toMatchObject({ baseUrl: expect.stringMatching(/^http:\/\/127\.0\.0\.1:\d+$/) });
  await page.getByText(base, { exact: true }).first().waitFor();
  await shot(page, "settings-remote-server-light-1280");

  await page.getByRole("tab", { name: "Pairing", exact: true }).click();
  await page.getByRole("button", { name: "Create pairing code" }).click();
  const code = (await page.getByTestId("pairing-code").textContent()).trim();
  expect(code, "the pairing code").toMatch(/^[0-9A-F]{4}-[0-9A-F]{4}$/);
  await page.getByLabel("Pairing address QR code").waitFor();
  await page.getByText(`${base}/#pair=${code.replace("-", "")}`).waitFor();
  await shot(page, "settings-remote-pairing-light-1280");

  // A device pairs with the code over the remote server itself.
  const paired = await fetch(`${base}/api/v1/pair/complete`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, label: "Test phone", platform: "android" }),
  }).then((reply) => reply.json());
  expect(paired, "the pairing answer").toMatchObject({ token: expect.any(String), device: { label: "Test phone" } });
  // The Devices tab reads the devices when it is opened; revoking asks first.
  await page.getByRole("tab", { name: "Devices", exact: true }).click();
  await page.getByRole("cell", { name: "Test phone" }).waitFor();
  await page.getByRole("button", { name: "Revoke" }).click();
  const question = page.getByRole("alertdialog", { name: "Revoke device" });
  await question.getByRole("heading", { name: 'Revoke remote device "Test phone"?' }).waitFor();
  await question.getByText("It is disconnected at once and must pair again with a new code.").waitFor();
  await question.getByRole("button", { name: "Revoke" }).click();
  await page.getByText(/^Revoked /).waitFor();
  const refused = await fetch(`${base}/api/v1/devices/push-token`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${paired.token}` },
    body: "{}",
  });
  expect(refused.status, "a revoked token's answer").toBe(401);
  await shot(page, "settings-remote-devices-light-1280");
  expect(errors, "console errors").toEqual([]);
  await close();
});

await test("the wide frame keeps its Settings item, the workflow preview its every lane, and a draft's facts match its Dispatch (light, dark 1440 px; 390 px)", async () => {
  const view = await openTessellarPage();
  for (const [theme, width, height, tag] of [["tessellar-dark", 1440, 910, "dark-1440"], ["tessellar-light", 1440, 900, "light-1440"], ["tessellar-light", 390, 844, "light-390"], ["tessellar-dark", 390, 844, "dark-390"]]) {
    await view.restyle({ theme, width, height });
    const { page, errors } = view;
    await page.goto(at("?page=settings&settingsTab=workflows"));
    const flow = await developmentWorkflow(page);
    if (width > 900) {
      // The sections list gives way: the Settings item stays whole inside the window.
      const item = page.locator(".sidebar-bottom > .nav-item");
      const box = await item.boundingBox();
      expect(box, "the Settings item's box").not.toBeNull();
      expect(box.y + box.height, `where the Settings item ends in ${height} px`).toBeLessThanOrEqual(height);
    }
    // Every lane of the preview lies within the panel: none is cut at a scroller's edge.
    const board = page.locator(".lane-board");
    await board.locator(".lane-card").nth(flow.lanes.length - 1).waitFor();
    const cut = await board.evaluate((el) => {
      const edge = el.getBoundingClientRect().right;
      return [...el.querySelectorAll(".lane-card")].filter((c) => c.getBoundingClientRect().right > edge + 1).length;
    });
    expect(flow.lanes.length, "the preview's lanes").toBeGreaterThanOrEqual(4);
    expect(cut, `the preview lanes of ${flow.lanes.length} that are cut`).toBe(0);
    await shot(page, `settings-workflow-preview-${tag}`);
    if (width < 900) {
      // The phone's chat button goes while the page is read downwards and comes back on the way up.
      const button = page.getByRole("button", { name: "Open Supervisor chat" });
      await page.mouse.move(200, 400);
      for (let i = 0; i < 4; i += 1) await page.mouse.wheel(0, 200);
      await expect(button, "the chat button stayed over the page scrolled down").toHaveClass(/\btucked\b/);
      for (let i = 0; i < 4; i += 1) await page.mouse.wheel(0, -200);
      await expect(button, "the chat button did not come back").not.toHaveClass(/\btucked\b/);
    }

    const task = await invoke(page, "create_task", { projectId: tessellarProject(), input: taskInput({ title: `A draft to publish (${tag})`, status: "draft", workflowId: flow.id, currentLaneId: flow.lanes[0].id }) });
    await page.goto(at(`?page=tasks&selectedTaskId=${task.id}`));
    await page.getByRole("heading", { level: 1, name: task.title }).waitFor();
    // Its facts say what its enabled Dispatch does, not "Not dispatchable".
    await page.getByText(/· Draft: Dispatch publishes it$/).waitFor();
    await expect(page.getByText(/Not dispatchable/), "the draft reads Not dispatchable beside its Dispatch").toHaveCount(0);
    if (width < 900) await expect(page.locator(".section-tabs"), "the phone's dock repeats its Section select as tabs").toHaveCount(0);
    else await expect(page.locator(".section-tabs .tab.active"), "the dock marks no single section").toHaveCount(1);
    await shot(page, `task-draft-${tag}`);
    expect(errors, "console errors").toEqual([]);
  }
  await view.close();
});

await test("on a phone the composer's model chooser shows its model whole and Send stays on the row of its controls", async () => {
  const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light", width: 390, height: 844, contextOptions: { isMobile: true, hasTouch: true } });
  await page.goto(at("?page=chat"));
  const send = page.getByRole("button", { name: "Send message with the default behavior" });
  await send.waitFor();
  const chooser = page.getByLabel("Session model");
  await expect(chooser, "the chooser never named its model").toHaveText(/ · /);
  // The chosen model's text as the chooser draws it fits inside its box, arrow aside.
  const room = await chooser.evaluate((select) => {
    const style = getComputedStyle(select);
    const pen = document.createElement("canvas").getContext("2d");
    pen.font = style.font;
    const text = select.options[select.selectedIndex]?.text ?? "";
    return [text, Math.round(select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - pen.measureText(text).width)];
  });
  expect(room[1], `the chooser cuts "${room[0]}"`).toBeGreaterThanOrEqual(0);
  const rows = await page.locator(".composer-actions").first().evaluate((actions) =>
    [...actions.children].filter((child) => !child.classList.contains("model-chooser")).map((child) => {
      const box = child.getBoundingClientRect();
      return [child.className || child.tagName, Math.round(box.top), Math.round(box.bottom), Math.round(box.right)];
    }),
  );
  // One row: every control spans a common line.
  const line = Math.max(...rows.map(([, top]) => top)) < Math.min(...rows.map(([, , bottom]) => bottom));
  expect(line, `the composer's controls lie on more than one row: ${JSON.stringify(rows)}`).toBe(true);
  expect(Math.max(...rows.map(([, , , right]) => right)), "the controls run past the window").toBeLessThanOrEqual(390);
  await shot(page, "chat-composer-light-390");
  expect(errors, "console errors").toEqual([]);
  await close();
});
