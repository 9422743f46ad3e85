// @vitest-environment jsdom
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { setActiveProject } from "../data/desktop";
import NotesPage from "../pages/NotesPage";
import { host, panelFrame, type Host } from "../testing/panelHost";
import HarnessPanel from "./HarnessPanel";
import PromptingPanel from "./PromptingPanel";
import RemotePanel from "./RemotePanel";
import SourceControlPanel from "./SourceControlPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
window.matchMedia = (() => ({ matches: false, addEventListener: () => {}, removeEventListener: () => {} })) as never;

const { frame, show, button, press, field, type, settle, until } = panelFrame();
const checkbox = (label: string) => field(label) as HTMLInputElement;
const projectId = async (at: Host) => ((await at.mock.invoke("list_projects")) as { id: string }[])[0].id;

describe("what the user changes while a read of the form's record is out stays when it answers", () => {
  type Case = {
    what: string;
    panel: (at: Host) => Promise<ReactNode>;
    seed?: (at: Host) => Promise<unknown>;
    // The read held back; `start` begins it once the form is up (the panel's own first read when absent).
    held: string;
    start?: () => Promise<unknown>;
    ready?: () => unknown;
    tab?: string;
    change: () => Promise<unknown>;
    // The change stands, and a field the user left takes the record's value.
    expected: () => unknown[];
    want: unknown[];
  };
  it.each<Case>([
    {
      what: "the remote form's first read",
      panel: async () => <RemotePanel />,
      held: "get_remote_access_status",
      change: () => press(checkbox("Remote access enabled")),
      expected: () => [checkbox("Remote access enabled").checked, field("Bind host").value],
      want: [true, "0.0.0.0"],
    },
    {
      what: "the remote form's save",
      panel: async () => <RemotePanel />,
      held: "update_remote_access_settings",
      ready: () => !button("Save settings").disabled,
      start: () => press(button("Save settings")),
      change: () => type(field("Port"), "49600"),
      expected: () => [field("Port").value, field("Bind host").value],
      want: ["49600", "0.0.0.0"],
    },
    {
      what: "the harness runtime defaults' first read",
      panel: async () => <HarnessPanel />,
      seed: (at) => at.mock.invoke("update_pi_runtime_settings", { enableBundledSubagents: false }),
      held: "get_pi_runtime_settings",
      change: () => type(field("Default compaction window"), "off"),
      expected: () => [field("Default compaction window").value, checkbox("Enable bundled subagents").checked],
      want: ["off", false],
    },
    {
      what: "models.json read again after a sign-in",
      panel: async () => <HarnessPanel />,
      held: "get_pi_models_json",
      tab: "Models",
      ready: () => !field("models.json").disabled,
      start: async () => window.dispatchEvent(new Event("tessellar:pi-setup-change")),
      change: () => type(field("models.json"), '{ "providers": { "local": {} } }'),
      expected: () => [field("models.json").value],
      want: ['{ "providers": { "local": {} } }'],
    },
    {
      what: "the git identity defaults' save",
      panel: async () => <SourceControlPanel />,
      held: "update_source_control_settings",
      ready: () => frame().querySelector("input"),
      start: () => press(button("Save source control settings")),
      change: () => type(field("Default git user.email template"), "bots+{role}@example.com"),
      expected: () => [field("Default git user.email template").value],
      want: ["bots+{role}@example.com"],
    },
    {
      what: "the prompt template's save",
      panel: async (at) => <PromptingPanel activeProjectId={await projectId(at)} onSelectProject={() => {}} />,
      held: "update_session_prompt_settings",
      ready: () => frame().querySelector("textarea"),
      start: () => press(button("Save template")),
      change: () => type(field("Template"), "Work on {task}."),
      expected: () => [field("Template").value],
      want: ["Work on {task}."],
    },
  ])("$what", async ({ panel, seed, held, start, ready, tab, change, expected, want }) => {
    const at = host();
    await seed?.(at);
    let release = start ? () => {} : at.hold(held);
    await show(at, await panel(at));
    if (tab) await press(button(tab));
    let began = 0;
    if (start) {
      await until(ready ?? (() => true));
      release = at.hold(held);
      began = at.calls.filter((c) => c === held).length;
      await start();
    }
    await until(() => at.calls.filter((c) => c === held).length > began);
    await change();
    release();
    await settle();
    expect(expected()).toEqual(want);
  });
});

it("the harness runtime defaults cannot be saved before the stored ones are read", async () => {
  const at = host();
  await at.mock.invoke("update_pi_runtime_settings", { enableBundledSubagents: false });
  const release = at.hold("get_pi_runtime_settings");
  await show(at, <HarnessPanel />);
  await until(() => at.calls.includes("get_pi_runtime_settings"));
  expect((button("Save Harness settings") as HTMLButtonElement).disabled).toBe(true);
  release();
  await until(() => !(button("Save Harness settings") as HTMLButtonElement).disabled);
  expect(checkbox("Enable bundled subagents").checked).toBe(false);
});

describe("a note's editor against its reads", () => {
  const note = { scope: "project", repositoryId: null, path: "plans/plan.md" };
  const open = async () => {
    const at = host();
    const id = await projectId(at);
    setActiveProject(id, null);
    await at.mock.invoke("update_project_note", { projectId: id, location: note, markdown: "# Plan\n\nShip the notes page." });
    await at.mock.invoke("update_project_note", { projectId: id, location: { ...note, path: "plans/other.md" }, markdown: "# Other" });
    await show(at, <NotesPage />);
    const item = (name: string) => [...frame().querySelectorAll<HTMLElement>(".tree-item")].find((b) => b.textContent === name)!;
    await until(() => item("plans"));
    await press(item("plans"));
    await until(() => item("plan.md"));
    await press(item("plan.md"));
    await until(() => frame().querySelector("textarea")?.value === "# Plan\n\nShip the notes page.");
    return { at, id, item };
  };
  const editor = () => field("Markdown") as HTMLTextAreaElement;

  it("keeps what was typed after a move while the moved note is read, and saves it under the new name", async () => {
    const { at, id } = await open();
    const answers = ["project", "archive/plan"];
    vi.spyOn(window, "prompt").mockImplementation(() => answers.shift() ?? null);
    const release = at.hold("get_project_note");
    await press(button("Move / rename"));
    await until(() => frame().textContent?.includes("Moved note to archive/plan.md."));
    await type(editor(), "# Plan\n\nMoved and edited.");
    release();
    await settle();
    expect(editor().value).toBe("# Plan\n\nMoved and edited.");
    await press(button("Save"));
    await until(() => frame().textContent?.includes("Note saved."));
    const stored = (await at.mock.invoke("get_project_note", { projectId: id, location: { ...note, path: "archive/plan.md" } })) as { markdown: string };
    expect(stored.markdown).toBe("# Plan\n\nMoved and edited.");
    expect(((await at.mock.invoke("get_project_note", { projectId: id, location: note })) as { exists: boolean }).exists).toBe(false);
  });

  it("shows a tree that failed to load and reads it again on Refresh, keeping the selection", async () => {
    const failing = { on: false };
    const at = host({ list_project_notes: (args) => (failing.on ? Promise.reject(new Error("Notes are out of reach.")) : at.mock.invoke("list_project_notes", args)) });
    const id = await projectId(at);
    setActiveProject(id, null);
    await at.mock.invoke("update_project_note", { projectId: id, location: note, markdown: "# Plan" });
    failing.on = true;
    await show(at, <NotesPage />);
    await until(() => frame().querySelector("[role=alert]")?.textContent === "Notes are out of reach.");
    expect(frame().textContent).toContain("Loading notes…");
    failing.on = false;
    await press(button("Refresh"));
    await until(() => !frame().querySelector("[role=alert]") && frame().textContent?.includes("plans"));
    const plans = [...frame().querySelectorAll<HTMLElement>(".tree-item")].find((b) => b.textContent === "plans")!;
    await press(plans);
    await press(button("Refresh"));
    await settle();
    expect(frame().querySelector("h1")?.textContent).toBe("plans");
  });

  it("takes no typing into the note still shown while another one is read", async () => {
    const { at, item } = await open();
    const release = at.hold("get_project_note");
    await press(item("other.md"));
    expect(editor().readOnly).toBe(true);
    expect(button("Save").disabled).toBe(true);
    release();
    await until(() => editor().value === "# Other");
    expect(editor().readOnly).toBe(false);
  });
});
