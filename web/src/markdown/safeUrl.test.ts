import { describe, expect, it } from "vitest";
import { safeMarkdownUrl, safeSignInUrl } from "./safeUrl";

describe("addresses from agent text and sign-in flows", () => {
  const cases: [string, string | null, string | null][] = [
    // address, as a Markdown link, as a sign-in page
    ["https://example.com/a?b=1", "https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http://example.com/", "http://example.com/", null],
    ["mailto:ops@example.com", "mailto:ops@example.com", null],
    ["  HTTPS://Example.com/x  ", "https://example.com/x", "https://example.com/x"],
    ["javascript:alert(1)", null, null],
    ["JaVaScRiPt:alert(1)", null, null],
    ["\tjavascript:alert(1)", null, null],
    ["data:text/html;base64,PHNjcmlwdD4=", null, null],
    ["vbscript:msgbox", null, null],
    ["file:///etc/passwd", null, null],
    ["ftp://example.com/x", null, null],
    ["/invoke", null, null],
    ["//evil.example/x", null, null],
    ["#secret=abc", null, null],
    ["docs/readme.md", null, null],
    ["https://", null, null],
    ["", null, null],
  ];
  it.each(cases)("%j", (url, markdown, signIn) => {
    expect(safeMarkdownUrl(url)).toBe(markdown);
    expect(safeSignInUrl(url)).toBe(signIn);
  });
});

describe("the sign-in launcher's address", () => {
  it.each([
    ["#secret=ab12&authUrl=https%3A%2F%2Fauth.example.com%2Fo%3Fx%3D1", "https://auth.example.com/o?x=1"],
    ["#authUrl=javascript%3Aalert(document.cookie)&secret=ab12", null],
    ["#authUrl=http%3A%2F%2Fauth.example.com%2F", null],
    ["#secret=ab12", null],
  ])("%s", async (hash, expected) => {
    const { signInAddressFrom } = await import("../shell/SignInLauncher");
    expect(signInAddressFrom(hash).safe).toBe(expected);
  });
});
