import { renderToStaticMarkup } from "react-dom/server";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { MentionLinksContext } from "../mentions/MentionMarkdown";
import type { SessionEvent } from "./sessionStream";
import { toolCard, toolLabel } from "./sessionStream";
import { TranscriptEntryCard } from "./TranscriptEntryCard";
import { transcriptMentionLinks } from "./useTranscriptMentionLinks";

// Links carry the address they open.
beforeAll(() => vi.stubGlobal("window", { location: { pathname: "/", search: "", hash: "" } }));
afterAll(() => vi.unstubAllGlobals());

// A task prefix "tsl" nobody else claims, and one ("ops") that an agent's slug claims.
const links = transcriptMentionLinks(
  {
    projects: [
      { id: "p1", slug: "tessellar", name: "Tessellar", taskPrefix: "TSL" },
      { id: "p2", slug: "infra", name: "Infra", taskPrefix: "OPS" },
    ],
    tasks: [{ id: "t1", number: "TSL-1", title: "Wire the board" }],
    agents: [{ id: "a1", slug: "ops", name: "Ops agent" }],
    roles: [{ id: "r1", slug: "reviewer", name: "Reviewer" }],
  },
  "p1",
);
const entry = (fields: Partial<SessionEvent>): SessionEvent => ({ id: "e1", kind: "user", message: "", timestamp: "", thinkingText: null, runId: null, ...fields });
const render = (event: SessionEvent, expanded?: boolean) =>
  renderToStaticMarkup(
    <MentionLinksContext.Provider value={links}>
      <TranscriptEntryCard event={event} expanded={expanded} />
    </MentionLinksContext.Provider>,
  );
const linksIn = (html: string) => [...html.matchAll(/class="mention-link mention-(\w+)"[^>]*>([^<]*)</g)].map((m) => `${m[1]}:${m[2]}`);

describe("mentions in the transcript", () => {
  it.each([
    ["a task number, in any case", "user", "please look at @tsl-1", ["task:TSL-1 Wire the board"]],
    ["a task prefix nobody else claims opens its project", "user", "move it to @TSL", ["project:Tessellar"]],
    ["a user's prose is no SQL for its words", "user", "Update @tsl-1 with @ops.\nThen select the next.", ["task:TSL-1 Wire the board", "agent:Ops agent"]],
    ["a task prefix an agent slug claims opens the agent", "assistant", "Asked @ops and @Reviewer.", ["agent:Ops agent", "role:Reviewer"]],
    ["a project slug", "assistant", "In @infra we keep it.", ["project:Infra"]],
    ["file mentions stay text: a transcript has no file references", "user", "see $src/main.ts and @src/main.ts", []],
    ["code spans and fenced blocks stay text", "assistant", "Run `@tsl-1` then\n\n```\n@ops\n```", []],
  ])("%s", (_name, kind, message, expected) => {
    expect(linksIn(render(entry({ kind: kind as SessionEvent["kind"], message })))).toEqual(expected);
  });

  it("shows a tool's input and output as text: no markup, no links", () => {
    const message = toolCard({ command: "cat page.html" }, '<img src=x onerror="alert(1)"> owner @tsl-1');
    const html = render(entry({ kind: "system", presentation: "tool_call", label: "bash(cat page.html)", message }), true);
    expect(html).not.toMatch(/<img|mention-link/);
    // The markup is there as characters, whatever the highlighter wrapped around them.
    expect(html.replace(/<[^>]+>/g, "")).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt; owner @tsl-1");
    const bare = render(entry({ kind: "system", message: '<img src=x onerror="alert(1)">\n@tsl-1' }), true);
    expect(bare).not.toMatch(/<img|mention-link/);
  });

  it("keeps a system entry folded or unfolded as its list says", () => {
    const event = entry({ kind: "system", presentation: "tool_call", label: "bash(ls)", message: toolCard({ command: "ls" }, "a.txt") });
    expect(render(event)).toContain('aria-expanded="false"');
    const open = render(event, true);
    expect(open).toContain('aria-expanded="true"');
    expect(open).toContain("a.txt");
  });

  it("names the project's tasks in a tool call by their numbers, folded and unfolded, and leaves other ids alone", () => {
    const id = "task-1a63c0de-5b2e-4c1f-9d7a-0e8f6b4a2c91";
    const named = transcriptMentionLinks({ projects: [], tasks: [{ id, number: "TSL-4", title: "Ship it" }], agents: [], roles: [] }, "p1");
    const args = { summary: "Done", taskId: id, commentId: "task-comment-9", other: "task-00000000-0000-4000-8000-000000000000" };
    const event = entry({ kind: "system", presentation: "tool_call", label: toolLabel("complete_lane_as_success", args), message: toolCard(args, `Completed ${id}.`) });
    const shown = (expanded: boolean) =>
      renderToStaticMarkup(
        <MentionLinksContext.Provider value={named}>
          <TranscriptEntryCard event={event} expanded={expanded} />
        </MentionLinksContext.Provider>,
      ).replace(/<[^>]+>/g, "");
    for (const text of [shown(false), shown(true)]) {
      expect(text).not.toContain(id);
      expect(text).toContain("TSL-4");
    }
    expect(shown(false)).toContain("complete_lane_as_success(Done, TSL-4, task-comment-9, task-00000000-0000-4000-8000-000000000000)");
    expect(shown(true)).toContain("Completed TSL-4.");
  });
});
