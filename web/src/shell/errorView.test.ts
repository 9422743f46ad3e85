import { describe, expect, it } from "vitest";
import { TessellarClientError } from "../client/errors";
import { buildErrorView, modelAuthErrorMarker, splitLastError } from "./errorView";

// The record the back end puts behind the marker when a model's provider is not signed in.
const signIn = {
  kind: "model_auth_required",
  code: "model_auth_required",
  reason: "missing",
  providerId: "fake",
  message: "Connect fake before this model can run.",
  detail: "Reconnect the provider in Settings → Harness → Setup, then retry.",
  settingsTab: "harness",
  settingsDetailTab: "setup",
  rawMessage: "No API key found for fake.",
};
const failure = (details: unknown, message = "Pi failed.") =>
  new TessellarClientError({ message, code: "unknown", source: "desktop", operation: "sessions.sendMessage", details });
const request = (code: string, retryable: boolean) => ({
  kind: "model_request_failure", code, message: `The request failed: ${code}.`, detail: "Retry later.", retryable, rawMessage: "raw",
});

describe("the error view", () => {
  it.each([
    ["a command refused with the sign-in marker", `${modelAuthErrorMarker}${JSON.stringify(signIn)}`],
    ["a client error carrying the sign-in record", failure(signIn)],
    ["the marker behind a paired browser's transport details", new TessellarClientError({ message: `${modelAuthErrorMarker}${JSON.stringify(signIn)}`, code: "unknown", source: "remote_api", operation: "sessions.sendMessage", details: { hostKind: "remote_api" } })],
  ])("asks for harness setup for %s", (_name, raw) => {
    expect(buildErrorView(raw, "Unable to send message.")).toEqual({
      kind: "setup_required",
      title: "Harness setup required",
      message: signIn.message,
      detail: signIn.detail,
      retryable: false,
      code: "unauthorized",
    });
  });

  it.each([
    ["session_busy", true, "conflict", "conflict", "Session already busy"],
    ["timeout", true, "timeout", "timeout", "Request timed out"],
    ["service_unavailable", true, "unavailable", "transport", "Connection issue"],
    ["unknown_runtime", false, "unknown", "unknown", "Something went wrong"],
  ])("reads a model request failure %s", (code, retryable, clientCode, kind, title) => {
    expect(buildErrorView(failure(request(code, retryable)), "Unable to send message.")).toEqual({
      kind, title, message: `The request failed: ${code}.`, detail: "Retry later.", retryable, code: clientCode,
    });
  });

  // A paired browser's read answered by a failing server: whatever its body said, a retry is offered.
  it.each([
    [503, "The service is busy; try again.", "Connection issue"],
    [500, "the engine fell over", "Something went wrong"],
    [409, "Task prefix TSL already exists", "Refresh and try again"],
  ])("a %i answer %j is retryable only from a server failure", (status, message, title) => {
    const raw = new TessellarClientError({ message, code: status === 503 ? "unavailable" : status === 409 ? "conflict" : "unknown", source: "remote_api", operation: "tasks.list", status });
    expect(buildErrorView(raw, "Unable to load tasks.")).toMatchObject({ title, retryable: status >= 500 });
  });

  it.each([
    ["a marker without a record", `${modelAuthErrorMarker}{not json`],
    ["a record missing its texts", `${modelAuthErrorMarker}${JSON.stringify({ kind: "model_auth_required", code: "model_auth_required", message: "m" })}`],
  ])("treats %s as any other failure", (_name, raw) => {
    expect(buildErrorView(raw, "Unable to send message.")).toMatchObject({ kind: "unknown", title: "Something went wrong", message: raw });
  });
});

describe("a refusal because Pi cannot run", () => {
  it.each([
    ["missing", "Unable to create session because PI is unavailable: The TESSELLAR_PI_EXECUTABLE override points to a missing Pi executable: /x/pi"],
    ["not found", "Unable to send a session message because PI is unavailable: pi not found"],
    ["incomplete", "Unable to dispatch task lane because Pi setup is incomplete: No Pi models are configured yet."],
  ])("reads as a harness setup, not a missing record (%s)", (_name, raw) => {
    expect(buildErrorView(new Error(raw), "Unable to create a new session.")).toMatchObject({ kind: "setup_required", title: "Harness setup required", message: raw });
  });
});

describe("splitLastError", () => {
  it.each([
    ["no raw answer", "Session action failed.", ["Session action failed.", null]],
    [
      "the plain hint",
      'The model provider failed. Tessellar stopped after 5 attempts. Last error: 500: {"message":"boom"}. Retry manually once the underlying issue is resolved.',
      ["The model provider failed. Tessellar stopped after 5 attempts. Retry manually once the underlying issue is resolved.", '500: {"message":"boom"}'],
    ],
    [
      "after the turn began",
      "The model request failed. The turn had already started, so Tessellar stopped instead of replaying it automatically. Last error: 500: oops.",
      ["The model request failed. The turn had already started, so Tessellar stopped instead of replaying it automatically.", "500: oops"],
    ],
  ])("keeps the words apart from the provider's answer (%s)", (_name, text, expected) => {
    expect(splitLastError(text)).toEqual(expected);
  });
});
