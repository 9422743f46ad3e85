import { describe, expect, it } from "vitest";
import { keepMaskedSecrets, maskedSecretShown, showMaskedSecrets } from "./maskedSecrets";

describe("masked secrets in models.json", () => {
  const stored = '{\n  "providers": {\n    "fake": { "apiKey": "__TESSELLAR_MASKED_SECRET__", "headers": { "X-Key": "__TESSELLAR_MASKED_SECRET__" } }\n  }\n}\n';

  it("shows each placeholder masked, in the same columns, and saves it back as the placeholder", () => {
    const shown = showMaskedSecrets(stored);
    expect(shown).not.toContain("__TESSELLAR_MASKED_SECRET__");
    expect(shown.split("\n").map((line) => line.length)).toEqual(stored.split("\n").map((line) => line.length));
    expect(JSON.parse(shown).providers.fake.apiKey).toBe(maskedSecretShown);
    expect(keepMaskedSecrets(shown)).toBe(stored);
  });

  it("leaves a key the user typed, and the placeholder's text inside another value, as they are", () => {
    const typed = showMaskedSecrets('{ "apiKey": "sk-new", "note": "was __TESSELLAR_MASKED_SECRET__ before" }');
    expect(keepMaskedSecrets(typed)).toBe('{ "apiKey": "sk-new", "note": "was __TESSELLAR_MASKED_SECRET__ before" }');
  });
});
