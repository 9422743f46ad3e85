import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { mentionResolver } from "../mentions/mentionLinks";
import { MentionLinksContext, type MentionLinkHost } from "../mentions/MentionMarkdown";
import { TaskCommentMessage } from "./TaskCommentMessage";

const host: MentionLinkHost = {
  resolve: mentionResolver({
    projects: [],
    tasks: [{ id: "t1", number: "TSL-1", title: "Wire <the> board" }],
    agents: [],
    roles: [],
    files: [{ id: "f1", repositorySlug: "app", relativePath: "src/main.ts" }],
  }),
  href: (target) => `?to=${target.kind}:${target.id}`,
  open: () => undefined,
};

describe("comment text with mention links", () => {
  it("shows each resolved mention as a link to its target, labelled by it, and the rest as Markdown", () => {
    const html = renderToStaticMarkup(
      <MentionLinksContext.Provider value={host}>
        <TaskCommentMessage message={"**Done:** @tsl-1, see $src/main.ts; ask @nobody."} />
      </MentionLinksContext.Provider>,
    );
    expect(html).toContain("<strong>Done:</strong>");
    expect(html).toMatch(/<a class="mention-link mention-task" href="\?to=task:t1" title="Open task TSL-1 Wire &lt;the&gt; board">TSL-1 Wire &lt;the&gt; board<\/a>,/);
    expect(html).toMatch(/<a class="mention-link mention-file" href="\?to=file:f1"[^>]*>src\/main.ts<\/a>; ask @nobody\./);
  });

  it("renders the text without links outside a task page", () => {
    const html = renderToStaticMarkup(<TaskCommentMessage message="see @tsl-1" />);
    expect(html).toContain("see @tsl-1");
    expect(html).not.toContain("<a");
  });
});
