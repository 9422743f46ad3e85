import { describe, expect, it } from "vitest";
import { effectivePermissions, permissionOptions, searchOptionGroups, toggleValue } from "./policies";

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
