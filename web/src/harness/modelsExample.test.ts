import { describe, expect, it } from "vitest";
import { definesNoProvider, localProviderExample } from "./modelsExample";

describe("a models.json without providers", () => {
  it.each([
    ["", true],
    ["{}", true],
    ['{"providers": {}}', true],
    ['{"providers": {"local": {}}}', false],
    ['{"other": 1}', false],
    ['{"providers": [] }', false],
    ["{not json", false],
    ["[]", false],
  ])("%j defines no provider: %s", (text, none) => {
    expect(definesNoProvider(text)).toBe(none);
  });

  it("is not what the example, a local server Pi can read, is", () => {
    const example = JSON.parse(localProviderExample);
    expect(definesNoProvider(localProviderExample)).toBe(false);
    expect(example.providers.local).toMatchObject({ api: "openai-completions", baseUrl: expect.stringMatching(/^http:\/\/127\.0\.0\.1:\d+\/v1$/), apiKey: expect.any(String) });
    expect(example.providers.local.models[0].id).toBeTruthy();
  });
});
