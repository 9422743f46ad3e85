import { describe, expect, it } from "vitest";
import { identityPreview, templateOf, unknownTokens } from "./sourceControl";

describe("git identity templates", () => {
  it("takes the project's template over the global one, a blank one counting as none", () => {
    const global = { gitUserNameTemplate: "Tessellar {role}", gitEmailTemplate: null };
    expect(templateOf("gitUserNameTemplate", global, { gitUserNameTemplate: "  " })).toEqual({ template: "Tessellar {role}", origin: "global_default" });
    expect(templateOf("gitUserNameTemplate", global, { gitUserNameTemplate: "Ops" })).toEqual({ template: "Ops", origin: "project_override" });
    expect(templateOf("gitEmailTemplate", global, null)).toEqual({ template: null, origin: "unset" });
  });

  it("lists unknown tokens once each, in order, and not role or agent", () => {
    expect(unknownTokens("{role}-{team} { team }{agent}{x}{team}")).toEqual(["{team}", "{x}"]);
    expect(unknownTokens(null)).toEqual([]);
  });

  it("renders the three previews with their warnings", () => {
    const rows = identityPreview({ gitUserNameTemplate: "{agent}-bot", gitEmailTemplate: "bots+{role}{agent}@example.com" }, null);
    expect(rows.map((r) => [r.key, r.gitUserName.resolved, r.gitEmail.resolved, r.warnings])).toEqual([
      ["role", "-bot", "bots+architect@example.com", []],
      ["agent", "reviewer-bot", "bots+reviewer@example.com", []],
      ["no_worker", "-bot", "bots+@example.com", []],
    ]);
    const bad = identityPreview({ gitUserNameTemplate: "{role}", gitEmailTemplate: "no-at-sign" }, null);
    expect(bad[2].warnings).toEqual(["git user.name resolves to empty", "git user.email does not look like an email"]);
    expect(bad[0].warnings).toEqual(["git user.email does not look like an email"]);
  });
});
