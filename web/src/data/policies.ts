// The permission options an actor can be granted, and the small list functions the access editor is built on.
export interface PermissionOption {
  key: string;
  group: string;
  label: string;
  description: string;
  risk?: "sensitive";
}

export const supervisorPolicyId = "policy-supervisor";

type Row = [key: string, label: string, description: string, sensitive?: true];
const groups: [string, Row[]][] = [
  ["Agents", [
    ["agents.read", "View agents", "List persistent agents and read their definitions."],
    ["agents.create", "Create agents", "Create new persistent agent definitions."],
    ["agents.update", "Edit agents", "Change the definition, model and access of existing agents."],
    ["agents.archive", "Archive agents", "Archive agents so they no longer take new work.", true],
  ]],
  ["Roles", [
    ["roles.read", "View roles", "List roles and read their definitions and queues."],
    ["roles.create", "Create roles", "Create new role definitions."],
    ["roles.update", "Edit roles", "Change the definition, capacity and access of existing roles."],
    ["roles.archive", "Archive roles", "Archive roles so they no longer take new work.", true],
    ["roles.enqueue", "Queue role work", "Add work items to a role's queue."],
    ["roles.dispatch", "Dispatch role work", "Start queued role work on a role instance.", true],
    ["roles.release", "Release role instances", "Release role instances back to the idle pool.", true],
    ["roles.dispose", "Dispose role instances", "Dispose of role instances and their runtimes.", true],
  ]],
  ["Sessions", [
    ["sessions.read", "View sessions", "List sessions and read their transcripts."],
    ["sessions.create", "Create sessions", "Start new agent sessions."],
    ["sessions.message", "Send session messages", "Send messages into running sessions."],
    ["sessions.model", "Change session models", "Switch the model a session runs on."],
    ["sessions.stop", "Stop session runtimes", "Stop an active Tessellar session runtime without broader task control access.", true],
    ["sessions.delete", "Delete sessions", "Permanently delete sessions and their transcripts.", true],
  ]],
  ["Workflows", [
    ["workflows.read", "View workflows", "List workflows and read their lanes."],
    ["workflows.create", "Create workflows", "Create new workflow definitions."],
    ["workflows.update", "Edit workflows", "Change workflow lanes, owners and transitions."],
    ["workflows.archive", "Archive workflows", "Archive workflows so new tasks no longer use them.", true],
  ]],
  ["Policies", [["policies.read", "View policies", "List access policies and the permissions they grant."]]],
  ["Skills", [
    ["skills.read", "View skills", "List managed skills and read their content."],
    ["skills.create", "Create skills", "Create new managed skills."],
    ["skills.update", "Edit skills", "Change the content and metadata of managed skills."],
    ["skills.archive", "Archive skills", "Archive skills so they are no longer offered.", true],
    ["skills.delete", "Delete skills", "Permanently delete managed skills.", true],
    ["skills.assign", "Assign skills", "Link skills to agents, roles, workflows and lanes."],
  ]],
  ["Notes", [
    ["notes.read", "View notes", "Browse and read notes under docs/."],
    ["notes.write", "Edit notes", "Create, update, move, copy, and delete notes and note directories under docs/."],
  ]],
  ["Projects", [
    ["projects.read", "View projects", "List projects and read their settings."],
    ["projects.create", "Create projects", "Create new projects."],
    ["projects.update", "Edit projects", "Change project names, prefixes and settings."],
    ["projects.delete", "Delete projects", "Permanently delete projects.", true],
    ["projects.secrets.read", "View project secret metadata", "List project-scoped secret keys and metadata without reading raw values.", true],
    ["projects.secrets.use", "Use project secrets", "Load project-scoped secret values into the current session environment for tool use.", true],
    ["projects.secrets.write", "Manage project secrets", "Create, replace and remove project-scoped secret values.", true],
    ["repositories.write", "Manage repositories", "Add, change and remove the repositories of a project.", true],
  ]],
  ["Logs", [
    ["logs.read", "View logs", "Read the application's runtime logs."],
    ["logs.clear", "Clear logs", "Clear the application's runtime logs.", true],
  ]],
  ["Tasks", [
    ["tasks.read", "View tasks", "List tasks and read their details."],
    ["tasks.create", "Create tasks", "Create new tasks."],
    ["tasks.update", "Edit tasks", "Change task titles, descriptions, tags and fields."],
    ["tasks.delete", "Delete tasks", "Permanently delete tasks.", true],
    ["tasks.comment", "Comment on tasks", "Add comments to tasks."],
    ["tasks.comment.delete", "Delete task comments", "Permanently delete task comments and their child replies, attachments, and file references.", true],
    ["tasks.review", "Review paused task lanes", "Approve or send back task lanes that wait for review.", true],
    ["tasks.control", "Control active task work", "Pause, resume and stop work running on a task.", true],
    ["tasks.transition", "Advance task lanes", "Move tasks from one lane to another.", true],
    ["tasks.dependencies.write", "Edit dependencies", "Add and remove dependencies between tasks."],
    ["tasks.attachments.write", "Edit attachments", "Add and remove task attachments and file references."],
    ["tasks.browser.read", "View task browser state", "Inspect task-bound browser sessions, URLs, DOM revisions, and selected element anchors."],
    ["tasks.browser.control", "Control task browser", "Open, drive and close task-bound browser sessions.", true],
  ]],
];

export const permissionOptions: PermissionOption[] = groups.flatMap(([group, rows]) =>
  rows.map(([key, label, description, sensitive]) => ({ key, group, label, description, ...(sensitive ? { risk: "sensitive" as const } : {}) })),
);
const byKey = new Map(permissionOptions.map((o) => [o.key, o]));

export function hasSupervisorPolicy(policyIds: readonly string[]): boolean {
  return policyIds.includes(supervisorPolicyId);
}

export function uniqueSorted(values: readonly string[]): string[] {
  return [...new Set(values.filter((v) => v.trim() !== ""))].sort();
}

export function toggleValue(values: readonly string[], value: string, on: boolean): string[] {
  return uniqueSorted(on ? [...values, value] : values.filter((v) => v !== value));
}

export function optionLabel(key: string): string {
  return byKey.get(key)?.label ?? key;
}

export function searchOptions(query: string): PermissionOption[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return permissionOptions;
  return permissionOptions.filter((o) =>
    [o.key, o.group, o.label, o.description].some((text) => text.toLowerCase().includes(needle)),
  );
}

export function searchOptionGroups(query: string): { group: string; options: PermissionOption[] }[] {
  const out: { group: string; options: PermissionOption[] }[] = [];
  for (const option of searchOptions(query)) {
    const last = out.find((g) => g.group === option.group);
    if (last) last.options.push(option);
    else out.push({ group: option.group, options: [option] });
  }
  return out;
}

export function effectivePermissions(
  inherited: readonly string[],
  policies: readonly { permissions: readonly string[] }[],
  direct: readonly string[],
): { permissions: string[]; grantsFullAccess: boolean } {
  const permissions = uniqueSorted([...inherited, ...policies.flatMap((p) => p.permissions), ...direct]);
  return { permissions, grantsFullAccess: permissions.includes("*") };
}

// What a lane's worker calls to read its task, comment on it and end its lane; a worker without them is refused at
// dispatch or could only be whipped.
export const laneWorkerPermissions = ["tasks.read", "tasks.comment", "tasks.transition"] as const;

export function missingLaneWorkerPermissions(effective: { permissions: readonly string[]; grantsFullAccess: boolean }): string[] {
  if (effective.grantsFullAccess) return [];
  return laneWorkerPermissions.filter((p) => !effective.permissions.includes(p));
}

function joinLabels(keys: readonly string[]): string {
  const labels = keys.map(optionLabel);
  return labels.length < 2 ? labels.join("") : `${labels.slice(0, -1).join(", ")} and ${labels[labels.length - 1]}`;
}

// Said of an actor that cannot work a lane: `subject` names it ("This agent", "Agent Builder").
export function laneWorkerWarning(subject: string, missing: readonly string[]): string | null {
  if (!missing.length) return null;
  const refused = missing.includes("tasks.transition") ? " A lane it owns is refused at dispatch." : "";
  return `${subject} lacks ${joinLabels(missing)}, which a lane worker needs to read its task, comment and finish its lane.${refused}`;
}
