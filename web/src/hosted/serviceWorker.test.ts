import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";

const source = readFileSync(new URL("../../public/tessellar-sw.js", import.meta.url), "utf8");

interface FakeWindow {
  url: string;
  focused: boolean;
  navigate?: (url: string) => Promise<FakeWindow>;
  focus?: () => Promise<FakeWindow>;
}

// The worker's global scope with its registration and clients played by the test.
function worker(windows: FakeWindow[] = []) {
  const listeners: Record<string, (event: unknown) => void> = {};
  const shown: Array<{ title: string; options: Record<string, unknown> }> = [];
  const opened: string[] = [];
  const self = {
    location: { origin: "https://tessellar.example.ts.net" },
    addEventListener: (name: string, listener: (event: unknown) => void) => (listeners[name] = listener),
    registration: { showNotification: async (title: string, options: Record<string, unknown>) => void shown.push({ title, options }) },
    clients: {
      matchAll: async () => windows,
      openWindow: async (url: string) => void opened.push(url),
    },
  };
  runInNewContext(source, { self, URL, console });
  const dispatch = async (name: string, event: Record<string, unknown>) => {
    let work: Promise<unknown> = Promise.resolve();
    listeners[name]({ ...event, waitUntil: (promise: Promise<unknown>) => (work = promise) });
    await work;
  };
  const push = (data: unknown) =>
    dispatch("push", {
      data: data === undefined ? null : { json: () => (typeof data === "string" ? JSON.parse(data) : data) },
    });
  const click = async (index = 0) => {
    let closed = false;
    await dispatch("notificationclick", { notification: { data: shown[index]?.options.data, close: () => (closed = true) } });
    return closed;
  };
  return { shown, opened, push, click };
}

const page = (url: string): FakeWindow => {
  const view: FakeWindow = { url, focused: false };
  view.navigate = async (next) => ((view.url = next), view);
  view.focus = async () => ((view.focused = true), view);
  return view;
};

describe("the service worker", () => {
  it.each([
    [{ version: 1, intent: { title: "Review ready", body: "T-4 waits", tag: "task-4", action: { type: "open_task", taskId: "t 4" } } }, "Review ready", "T-4 waits", "task-4", "/?page=tasks&selectedTaskId=t+4"],
    [{ version: 1, intent: { title: "Mail", body: "", action: { type: "open_inbox" } } }, "Mail", "You have a new Tessellar notification.", undefined, "/?page=inbox"],
    [{ version: 1, intent: { title: "Reply", action: { type: "open_session", sessionId: "s-1" } } }, "Reply", "You have a new Tessellar notification.", undefined, "/"],
    [{ title: "Bare intent", body: "b" }, "Bare intent", "b", undefined, "/"],
    [undefined, "Tessellar", "You have a new Tessellar notification.", undefined, "/"],
    ["not json {", "Tessellar", "You have a new Tessellar notification.", undefined, "/"],
  ])("shows the push %j", async (data, title, body, tag, path) => {
    const sw = worker();
    await sw.push(data);
    expect(sw.shown).toEqual([{ title, options: { body, icon: "/assets/icons/128x128.png", data: { url: `https://tessellar.example.ts.net${path}` }, ...(tag ? { tag } : {}) } }]);
  });

  it.each([
    ["/assets/icons/32x32.png", "/assets/icons/32x32.png"],
    ["https://elsewhere.example/icon.png", "/assets/icons/128x128.png"],
    ["//elsewhere.example/icon.png", "/assets/icons/128x128.png"],
    [42, "/assets/icons/128x128.png"],
  ])("shows the host's icon %j only from its own origin", async (icon, shown) => {
    const sw = worker();
    await sw.push({ version: 1, intent: { title: "T" }, icon });
    expect(sw.shown[0].options.icon).toBe(shown);
  });

  it("brings a window of the origin to the clicked address, else opens one", async () => {
    const open = page("https://tessellar.example.ts.net/?page=sessions");
    const sw = worker([{ url: "https://tessellar.example.ts.net/", focused: false }, open]);
    await sw.push({ version: 1, intent: { title: "T", action: { type: "open_task", taskId: "t-9" } } });
    expect(await sw.click()).toBe(true);
    expect([open.url, open.focused, sw.opened]).toEqual(["https://tessellar.example.ts.net/?page=tasks&selectedTaskId=t-9", true, []]);

    const uncontrolled = page("https://tessellar.example.ts.net/?page=sessions");
    uncontrolled.navigate = () => Promise.reject(new TypeError("This service worker is not the client's active service worker."));
    const other = worker([uncontrolled]);
    await other.push({ version: 1, intent: { title: "T", action: { type: "open_task", taskId: "t-1" } } });
    await other.click();
    expect([uncontrolled.url, other.opened]).toEqual(["https://tessellar.example.ts.net/?page=sessions", ["https://tessellar.example.ts.net/?page=tasks&selectedTaskId=t-1"]]);

    const empty = worker([]);
    await empty.push({ version: 1, intent: { title: "T", action: { type: "open_inbox" } } });
    await empty.click();
    expect(empty.opened).toEqual(["https://tessellar.example.ts.net/?page=inbox"]);
  });
});
