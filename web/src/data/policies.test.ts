import { describe, expect, it } from "vitest";
import { effectivePermissions, laneWorkerWarning, missingLaneWorkerPermissions, permissionOptions, searchOptionGroups, toggleValue } from "./policies";

describe("permission catalogue", () => {
  it("holds 54 options in ten groups with unique keys", () => {
    expect(permissionOptions).toHaveLength(54);
    expect(new Set(permissionOptions.map((o) => o.key)).size).toBe(54);
    expect(searchOptionGroups("").map((g) => g.group)).toEqual([
      "Agents", "Roles", "Sessions", "Workflows", "Policies", "Skills", "Notes", "Projects", "Logs", "Tasks",
    ]);
  });

  it("searches key, group, label and description", () => {
    const secret = searchOptionGroups(" Secret ");
    expect(secret.flatMap((g) => g.options.map((o) => o.key))).toEqual([
      "projects.secrets.read",
      "projects.secrets.use",
      "projects.secrets.write",
    ]);
    expect(searchOptionGroups("no such permission")).toEqual([]);
  });

  it("toggles into a sorted list and unions effective permissions", () => {
    expect(toggleValue(["b", "a"], "c", true)).toEqual(["a", "b", "c"]);
    expect(toggleValue(["b", "a", "b"], "b", false)).toEqual(["a"]);
    expect(effectivePermissions(["tasks.read"], [{ permissions: ["notes.read", "tasks.read"] }], ["", "logs.read"])).toEqual({
      permissions: ["logs.read", "notes.read", "tasks.read"],
      grantsFullAccess: false,
    });
    expect(effectivePermissions([], [{ permissions: ["*"] }], []).grantsFullAccess).toBe(true);
  });
});

describe("lane worker access", () => {
  it.each([
    ["nothing granted", [], false, ["tasks.read", "tasks.comment", "tasks.transition"]],
    ["only the transition", ["tasks.transition"], false, ["tasks.read", "tasks.comment"]],
    ["all three", ["tasks.comment", "tasks.read", "tasks.transition"], false, []],
    ["full access", ["*"], true, []],
  ])("%s", (_, permissions, grantsFullAccess, missing) => {
    expect(missingLaneWorkerPermissions({ permissions, grantsFullAccess })).toEqual(missing);
  });
  it("names what is missing, and the refusal only when the transition is", () => {
    expect(laneWorkerWarning("This agent", [])).toBeNull();
    expect(laneWorkerWarning("This agent", ["tasks.read", "tasks.transition"])).toBe(
      "This agent lacks View tasks and Advance task lanes, which a lane worker needs to read its task, comment and finish its lane. A lane it owns is refused at dispatch.",
    );
    expect(laneWorkerWarning("Role Checker", ["tasks.comment"])).toBe(
      "Role Checker lacks Comment on tasks, which a lane worker needs to read its task, comment and finish its lane.",
    );
  });
});
