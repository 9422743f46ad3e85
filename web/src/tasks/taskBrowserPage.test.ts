// The task browser's page script, run in a fresh jsdom page per case: element paths, the attributes it keeps, the
// report debounce and the inspect-mode keys. The script is the program's own file, filled as the desktop fills it.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";

const template = readFileSync(
  fileURLToPath(new URL("../../../src/tasks/task_browser_page.js", import.meta.url)),
  "utf8",
);

type Call = { command: string; args: Record<string, unknown> };
type Report = { taskId: string; sessionId: string; reportKey: string; statePayload: Record<string, unknown> };

function fill(keepIpc: boolean, inspect: boolean): string {
  return template
    .replace("__TESSELLAR_KEEP_IPC__", String(keepIpc))
    .replace("__TESSELLAR_TASK_ID__", JSON.stringify("task-1"))
    .replace("__TESSELLAR_SESSION_ID__", JSON.stringify("task-browser-session-abc"))
    .replace("__TESSELLAR_INSPECT_MODE__", String(inspect))
    .replace("__TESSELLAR_REPORT_KEY__", JSON.stringify("report-key-secret"));
}

// A page with the script run in it, its timers under the test's hand.
function page(body: string, options: { keepIpc?: boolean; inspect?: boolean; title?: string } = {}) {
  const dom = new JSDOM(
    `<!doctype html><html><head><title>${options.title ?? "Preview"}</title></head><body>${body}</body></html>`,
    { runScripts: "outside-only", url: "http://127.0.0.1:5173/app" },
  );
  const win = dom.window as unknown as Window & Record<string, unknown> & { eval: (code: string) => unknown };
  let now = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let nextId = 1;
  win.setTimeout = ((fn: () => void, ms: number) => {
    const id = nextId++;
    timers.set(id, { at: now + ms, fn });
    return id;
  }) as unknown as typeof setTimeout;
  win.clearTimeout = ((id: number) => void timers.delete(id)) as unknown as typeof clearTimeout;
  const calls: Call[] = [];
  win.__TESSELLAR__ = {
    invoke: (command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args: args ?? {} });
      return Promise.resolve(null);
    },
  };
  win.eval(fill(options.keepIpc ?? true, options.inspect ?? false));
  const advance = (ms: number) => {
    now += ms;
    for (const [id, timer] of [...timers]) {
      if (timer.at <= now) {
        timers.delete(id);
        timer.fn();
      }
    }
  };
  // Mutation observers call back on a microtask.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const reports = () => calls.filter((c) => c.command === "task_browser_page_state_changed").map((c) => c.args as Report);
  const doc = dom.window.document;
  const bridge = win.__TESSELLAR_BROWSER_BRIDGE__ as {
    setInspectMode(on: boolean): void;
    clearSelection(): void;
    revealAnchor(anchor: unknown): boolean;
  };
  const click = (el: Element) => {
    const event = new dom.window.MouseEvent("click", { bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    return event;
  };
  const key = (name: string) => doc.dispatchEvent(new dom.window.KeyboardEvent("keydown", { key: name, bubbles: true }));
  return { dom, win, doc, calls, reports, advance, settle, bridge, click, key };
}

type Anchor = {
  kind: string;
  locator: { cssPath: string; xpath: string; ordinalPath: { tag: string; index: number }[]; testId: string | null };
  snapshot: { attributes: Record<string, string>; outerHtmlSnippet: string; tagName: string };
};

function pick(p: ReturnType<typeof page>, selector: string): Anchor {
  p.bridge.setInspectMode(true);
  p.click(p.doc.querySelector(selector)!);
  p.advance(80);
  return p.reports().at(-1)!.statePayload.selectedAnchor as Anchor;
}

describe("task browser page script", () => {
  it("builds CSS, XPath and ordinal paths of a picked element", () => {
    const p = page(
      `<div><main id="app"><ul><li>one</li><li>two</li><li>three</li></ul><p>only</p></main></div><section><p>x</p></section>`,
    );
    const cases: [string, string, string, { tag: string; index: number }[]][] = [
      [
        "#app li:nth-of-type(2)",
        "main#app > ul > li:nth-of-type(2)",
        "/html/body/div/main/ul/li[2]",
        [
          { tag: "html", index: 0 },
          { tag: "body", index: 0 },
          { tag: "div", index: 0 },
          { tag: "main", index: 0 },
          { tag: "ul", index: 0 },
          { tag: "li", index: 1 },
        ],
      ],
      ["#app li:nth-of-type(3)", "main#app > ul > li:nth-of-type(3)", "/html/body/div/main/ul/li[3]", []],
      ["#app > p", "main#app > p", "/html/body/div/main/p", []],
      ["section p", "section > p", "/html/body/section/p", []],
    ];
    for (const [selector, css, xpath, ordinal] of cases) {
      const anchor = pick(p, selector);
      expect(anchor.kind).toBe("dom");
      expect(anchor.locator.cssPath).toBe(css);
      expect(anchor.locator.xpath).toBe(xpath);
      if (ordinal.length) expect(anchor.locator.ordinalPath).toEqual(ordinal);
      // The anchor finds its element again.
      expect(p.bridge.revealAnchor(anchor)).toBe(true);
    }
  });

  it("keeps no event handlers and no secret-looking attributes or values", () => {
    const p = page(
      `<form id="f"><input id="pw" type="password" value="hunter2" data-x="1" onclick="steal()">` +
        `<input type="hidden" name="csrf" value="tok-123"><input id="q" type="text" value="search words" data-auth-token="abc"></form>`,
    );
    const password = pick(p, "#pw");
    expect(password.snapshot.attributes).toEqual({ id: "pw", type: "password", "data-x": "1" });
    expect(password.snapshot.outerHtmlSnippet).not.toContain("hunter2");
    const text = pick(p, "#q");
    expect(text.snapshot.attributes).toEqual({ id: "q", type: "text", value: "search words" });
    const form = pick(p, "#f");
    expect(form.snapshot.outerHtmlSnippet).not.toMatch(/tok-123|hunter2|steal|abc/);
  });

  it("sends one report 80 ms after the last of a burst of changes, with its reason", async () => {
    const p = page(`<ul id="list"></ul>`);
    p.advance(80);
    expect(p.reports().map((r) => r.statePayload.reason)).toEqual(["bridge_ready"]);
    const first = p.reports()[0];
    expect(first).toMatchObject({ taskId: "task-1", sessionId: "task-browser-session-abc", reportKey: "report-key-secret" });
    expect(first.statePayload).toMatchObject({ currentUrl: "http://127.0.0.1:5173/app", pageTitle: "Preview", domRevision: 0 });

    for (let i = 0; i < 3; i++) {
      p.doc.getElementById("list")!.append(p.doc.createElement("li"));
      await p.settle();
      p.advance(40);
    }
    expect(p.reports()).toHaveLength(1);
    p.advance(79 - 40);
    expect(p.reports()).toHaveLength(1);
    p.advance(1);
    expect(p.reports()).toHaveLength(2);
    const mutation = p.reports()[1].statePayload;
    expect(mutation).toMatchObject({ reason: "mutation", domRevision: 3 });
    expect(mutation.lastMutationAt).toMatch(/Z$/);

    p.doc.title = "Renamed";
    await p.settle();
    p.advance(80);
    expect(p.reports().at(-1)!.statePayload).toMatchObject({ reason: "title", pageTitle: "Renamed" });
  });

  it("cancels a click on a link in inspect mode and ends inspect mode on Escape", () => {
    const p = page(`<a id="go" href="#elsewhere">go</a>`, { inspect: true });
    const event = p.click(p.doc.getElementById("go")!);
    expect(event.defaultPrevented).toBe(true);
    p.advance(80);
    expect(p.reports().at(-1)!.statePayload).toMatchObject({ reason: "selection", inspectMode: true });
    expect(p.dom.window.location.hash).toBe("");

    p.key("Escape");
    p.advance(80);
    const last = p.reports().at(-1)!.statePayload;
    expect(last).toMatchObject({ reason: "inspect_mode", inspectMode: false, selectedAnchor: null });
    // Outside inspect mode clicks go to the page.
    expect(p.click(p.doc.getElementById("go")!).defaultPrevented).toBe(false);
  });

  it("resolves only dom anchors, by test id, then CSS path, then XPath", () => {
    const p = page(`<button data-testid="save">Save</button><p>text</p>`);
    const base = { locator: { cssPath: null, xpath: null, testId: null } };
    expect(p.bridge.revealAnchor({ ...base, kind: "file", locator: { testId: "save" } })).toBe(false);
    expect(p.bridge.revealAnchor({ kind: "dom", locator: { testId: "save" } })).toBe(true);
    expect(p.bridge.revealAnchor({ kind: "dom", locator: { cssPath: "p:::bad", xpath: "/html/body/p" } })).toBe(true);
    expect(p.bridge.revealAnchor({ kind: "dom", locator: { cssPath: "nav", xpath: "//nav" } })).toBe(false);
    p.advance(80);
    const last = p.reports().at(-1)!.statePayload;
    expect(last.reason).toBe("reveal_anchor");
    expect((last.selectedAnchor as Anchor).snapshot.tagName).toBe("p");
  });

  it("takes the shell's IPC away from the page unless told to keep it, and does nothing without it", () => {
    const p = page(`<p>x</p>`, { keepIpc: false });
    expect(p.win.__TESSELLAR__).toBeUndefined();
    p.advance(80);
    expect(p.reports()).toHaveLength(1);
    // The key is nowhere on the page's window.
    expect(JSON.stringify(Object.keys(p.win).filter((k) => k.startsWith("__TESSELLAR")))).not.toContain("report");
    expect(JSON.stringify(p.win.__TESSELLAR_BROWSER_STATE__)).not.toContain("report-key-secret");

    const bare = new JSDOM(`<p>x</p>`, { runScripts: "outside-only" });
    (bare.window as unknown as { eval: (code: string) => void }).eval(fill(false, false));
    expect((bare.window as unknown as Record<string, unknown>).__TESSELLAR_BROWSER_BRIDGE__).toBeUndefined();
    expect(bare.window.document.querySelector("[data-tessellar-browser-overlay-host]")).toBeNull();
  });
});
