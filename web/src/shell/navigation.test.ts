import { describe, expect, it } from "vitest";
import { navigationSearch, parseNavigation, visibleSettingsSections } from "./navigation";
import { suggestTaskPrefix, validateTaskPrefix } from "../data/taskPrefix";

const options = { notesReadable: true, storedProjectId: "stored" };

describe("navigation state", () => {
  it.each([
    ["", "sessions"],
    ["?selectedTaskId=t1", "tasks"],
    ["?page=inbox", "inbox"],
    ["?page=bogus", "sessions"],
  ])("%s opens %s", (search, page) => {
    expect(parseNavigation(search, options).page).toBe(page);
  });

  it.each([
    ["an address without a page opens the page left last", "", "agents", "agents"],
    ["the address's page wins", "?page=inbox", "agents", "inbox"],
    ["a task's address opens its page", "?selectedTaskId=t1", "agents", "tasks"],
    ["a page no longer offered is not opened", "", "bogus", "sessions"],
  ])("%s", (_, search, storedPage, page) => {
    expect(parseNavigation(search, { ...options, storedPage }).page).toBe(page);
  });

  it("sends notes to tasks without notes, takes the stored project and only known sections", () => {
    expect(parseNavigation("?page=notes", { ...options, notesReadable: false }).page).toBe("tasks");
    expect(parseNavigation("?page=settings&settingsTab=nope", options)).toMatchObject({ projectId: "stored", settingsTab: null });
    expect(parseNavigation("?projectId=p2&settingsTab=projects", options)).toMatchObject({ projectId: "p2", settingsTab: "projects" });
  });

  it("writes only the parameters of the current page and keeps the window label", () => {
    const state = { page: "tasks" as const, projectId: "p1", settingsTab: "projects" as const, selectedTaskId: "t1", selectedSessionId: "s1" };
    expect(navigationSearch(state, "?window=main&page=inbox")).toBe("?window=main&page=tasks&projectId=p1&selectedTaskId=t1");
    expect(navigationSearch({ ...state, page: "settings" }, "")).toBe("?page=settings&projectId=p1&settingsTab=projects");
  });

  it("lists settings sections by label with General last", () => {
    const ids = visibleSettingsSections(new Set(["harness", "remote", "skills"])).map((s) => s.id);
    expect(ids.at(-1)).toBe("general");
    expect(ids.slice(0, 3)).toEqual(["agents", "channels", "projects"]);
  });
});

describe("task prefixes", () => {
  it.each([
    ["Tessellar", [], "TES"],
    ["data pipeline tools", [], "DPT"],
    ["9 lives", [], "P9L"],
    ["x", [], "XX"],
    ["Tessellar", ["TES"], "TES2"],
    ["Tessellar", ["tes", "TES2"], "TES3"],
  ])("%s with %j suggests %s", (name, taken, expected) => {
    expect(suggestTaskPrefix(name, taken)).toBe(expected);
  });

  it("validates after upper-casing", () => {
    expect(validateTaskPrefix("tsl")).toBeNull();
    for (const refused of ["1AB", "A", " a ", "ABCDEFGH9", "T-1"]) {
      expect(validateTaskPrefix(refused)).toBe("Task prefix must start with a letter and contain only A-Z or 0-9.");
    }
    expect(validateTaskPrefix("ab12cd34")).toBeNull();
    expect(validateTaskPrefix("  ")).toBe("Task prefix is required.");
  });
});
