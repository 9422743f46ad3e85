// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { host, panelFrame } from "../testing/panelHost";
import { LogViewerPanel } from "./LogViewerPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const { frame, show, button, press, until } = panelFrame();
const summary = () => frame().querySelector(".summary")?.textContent ?? "";
const rows = () => frame().querySelectorAll(".log-row").length;

describe("the log viewer's pages", () => {
  // A runtime log of 150 entries and more beside the two a fresh mock starts with; `failing` refuses the reads of
  // entries from the given offset on.
  const withLog = () => {
    const failing = { from: null as number | null };
    const at = host({
      query_log_viewer_entries: (args) => {
        if (failing.from !== null && Number(args.offset ?? 0) >= failing.from) throw new Error("The log is out of reach.");
        return at.mock.invoke("query_log_viewer_entries", args);
      },
    });
    for (let i = 0; i < 150; i += 1) at.mock.log("info", "case.entry", `entry ${i}`);
    return { at, failing, logs: at.binding.client.hostAdmin.logs };
  };

  it("shows the newest page, adds the older one asked for, and keeps both through a refresh", async () => {
    const { at, logs } = withLog();
    await show(at, <LogViewerPanel logs={logs} autoRefresh={false} />);
    await until(() => rows() === 100);
    const total = Number(/of (\d+) entries/.exec(summary())?.[1]);
    expect(total).toBeGreaterThan(150);
    await press(button("Load older"));
    await until(() => rows() === total);
    expect(() => button("Load older")).toThrow();
    at.mock.log("info", "case.entry", "entry after");
    await press(button("Refresh"));
    await until(() => summary().includes(`Showing ${total + 1} of ${total + 1}`));
    expect(rows()).toBe(total + 1);
  });

  it("a failed read of the newest page shows its words alone until a read answers; a failed older page keeps what is shown", async () => {
    const { at, failing, logs } = withLog();
    failing.from = 0;
    await show(at, <LogViewerPanel logs={logs} autoRefresh={false} />);
    await until(() => frame().querySelector(".log-list .notice-danger")?.textContent === "The log is out of reach.");
    expect(rows()).toBe(0);
    failing.from = 100;
    await press(button("Refresh"));
    await until(() => rows() === 100);
    expect(frame().querySelector(".notice-danger")).toBeNull();
    await press(button("Load older"));
    await until(() => frame().querySelector(".notice-danger")?.textContent === "The log is out of reach.");
    expect(rows()).toBe(100);
  });
});
