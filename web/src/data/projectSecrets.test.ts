import { afterEach, describe, expect, it } from "vitest";
import { secretsLoadTimeoutMs, validateSecretKey, valueStateBadge } from "./projectSecrets";

describe("secret keys", () => {
  it.each([
    ["openai_api_key", null],
    ["  A1_B  ", null],
    ["", "Secret key is required."],
    ["   ", "Secret key is required."],
    ["1KEY", "Secret keys must start with a letter and use only A-Z, 0-9, and _."],
    ["MY-KEY", "Secret keys must start with a letter and use only A-Z, 0-9, and _."],
    ["_KEY", "Secret keys must start with a letter and use only A-Z, 0-9, and _."],
    ["tessellar_token", "Secret key TESSELLAR_TOKEN uses a reserved name or prefix."],
    ["npm_token", "Secret key NPM_TOKEN uses a reserved name or prefix."],
    ["pi_model", "Secret key PI_MODEL uses a reserved name or prefix."],
    ["path", "Secret key PATH uses a reserved name or prefix."],
    ["PATHS", null],
    ["PIPE_KEY", null],
  ])("%j gives %j", (key, expected) => {
    expect(validateSecretKey(key)).toBe(expected);
  });
});

describe("the secrets load time limit", () => {
  afterEach(() => {
    globalThis.__TESSELLAR_PROJECT_SECRETS_LOAD_TIMEOUT_MS__ = undefined;
  });
  it("is ten seconds unless the host sets a positive limit", () => {
    expect(secretsLoadTimeoutMs()).toBe(10_000);
    globalThis.__TESSELLAR_PROJECT_SECRETS_LOAD_TIMEOUT_MS__ = 0;
    expect(secretsLoadTimeoutMs()).toBe(10_000);
    globalThis.__TESSELLAR_PROJECT_SECRETS_LOAD_TIMEOUT_MS__ = 2500;
    expect(secretsLoadTimeoutMs()).toBe(2500);
  });
});

it("shows an unknown value state as it is", () => {
  expect(valueStateBadge("ready")).toEqual({ label: "Ready", tone: "success" });
  expect(valueStateBadge("rotating")).toEqual({ label: "rotating", tone: "neutral" });
});
