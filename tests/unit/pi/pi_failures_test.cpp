/*
 * Checks how error text from Pi is sorted into codes, user-facing messages and retry advice. Plain
 * text goes through the request classifier, which hands sign-in problems the code
 * model_auth_required; a separate classifier names the provider and the reason for these. A
 * sign-in failure can also be packed into one marked string and read back by the request
 * classifier. The last test follows a classified failure into a diagnostic and onto an event's
 * JSON.
 */
#include "pi/pi_failures.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessellar::pi {
namespace {

// One error text with the code it must get and whether a retry is worth offering.
struct RequestCase {
  const char* text;
  const char* code;
  bool retryable;
};

// The wordings are Pi's own (its RPC mode, agent session, model registry and providers) or what it reports for
// the fake model server's HTTP errors, and the design's keyword cases beside them.
TEST(PiFailuresTest, RequestFailuresGetTheirCodeFromTheFirstMatchingGroup) {
  // Several texts match more than one group, and the order of the groups decides. "already
  // processing, timeout" is session_busy, not timeout, and "tokenizer timeout" is a sign-in
  // problem because "token" is found before "timeout" is considered. Moving a group changes these
  // results.
  const RequestCase cases[] = {
      {"Agent is already processing. Specify streamingBehavior ('steer' or 'followUp') to queue the message.",
       "session_busy", true},
      {"already processing, timeout", "session_busy", true},
      {"Model not found: nope/x", "unknown_runtime", false},
      {"Unknown command: reload", "unknown_runtime", false},
      // "token" inside a longer word still reads as a sign-in problem, as the design's keyword rule says.
      {"Failed to parse command: Unexpected token", "model_auth_required", false},
      {"500 fake overload", "unknown_runtime", false},
      {"Connection error.", "unknown_runtime", false},
      {"429 Too Many Requests", "rate_limited", true},
      {"503 Service Unavailable: upstream overloaded", "service_unavailable", true},
      {"request timeout (504)", "timeout", true},
      {"fetch failed: getaddrinfo ENOTFOUND (dns)", "offline", true},
      {"connect ECONNREFUSED 127.0.0.1:9", "transport", true},
      {"socket hang up", "transport", true},
      {"This model does not support images", "unsupported", false},
      {"level must be one of off, low", "validation", false},
      {"Provider fake, model x: invalid contextWindow", "validation", false},
      {"   ", "unknown_runtime", false},
      // Sign-in wordings: classified before any keyword group.
      {"No API key found for anthropic.\n\nUse /login to log into a provider via OAuth or API key.",
       "model_auth_required", false},
      {"Authentication failed for \"openai-codex\". Credentials may have expired or network is unavailable.",
       "model_auth_required", false},
      {"No API key for provider: fake", "model_auth_required", false},
      {"tokenizer timeout", "model_auth_required", false},
  };
  for (const auto& c : cases) {
    const auto failure = classify_pi_request_failure(c.text);
    EXPECT_EQ(failure.code, c.code) << c.text;
    EXPECT_EQ(failure.retryable, c.retryable) << c.text;
    // The kind stays the same for every code, sign-in problems included.
    EXPECT_EQ(failure.kind, "model_request_failure");
  }
  // Text of nothing but whitespace is trimmed to an empty raw message.
  EXPECT_EQ(classify_pi_request_failure("  \t").raw_message, "");
  // The raw message keeps the trimmed original, while the message shown is a fixed sentence for
  // the code.
  const auto busy = classify_pi_request_failure("  Agent is already processing.  ");
  EXPECT_EQ(busy.raw_message, "Agent is already processing.");
  EXPECT_EQ(busy.message, "The session was already processing another turn.");
}

// One sign-in error with the provider, reason and sentence expected from it.
struct AuthCase {
  const char* text;
  const char* provider;  // "" for none
  const char* reason;
  const char* message;
};

TEST(PiFailuresTest, SignInFailuresNameTheProviderAndTheReason) {
  // Provider and reason are found independently: "401 unauthorized" has a reason but no provider,
  // and "anthropic api key problem" has a provider but no clear reason, hence "unknown". In the
  // last case "may have expired" is enough for "expired".
  const AuthCase cases[] = {
      {"anthropic api key problem", "anthropic", "unknown",
       "The selected model can’t run because Harness couldn’t authenticate Anthropic."},
      {"openai codex token expired", "openai-codex", "expired",
       "The selected model can’t run because the OpenAI Codex sign-in has expired."},
      {"401 unauthorized", "", "invalid",
       "The selected model can’t run because the selected provider credentials are invalid."},
      {"copilot invalid", "github-copilot", "invalid",
       "The selected model can’t run because the GitHub Copilot credentials are invalid."},
      {"please reconnect now", "", "missing",
       "The selected model can’t run because the selected provider isn’t connected in Harness."},
      {"No API key found for anthropic.\n\nUse /login to log into a provider via OAuth or API key.", "anthropic",
       "unknown", "The selected model can’t run because Harness couldn’t authenticate Anthropic."},
      {"Authentication failed for \"openai-codex\". Credentials may have expired or network is unavailable. Run "
       "'/login openai-codex' to re-authenticate.",
       "openai-codex", "expired", "The selected model can’t run because the OpenAI Codex sign-in has expired."},
  };
  for (const auto& c : cases) {
    auto failure = classify_model_auth_failure(c.text);
    // Stops the test at a text that isn't recognised, since the result is dereferenced below.
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->provider_id.value_or(""), c.provider) << c.text;
    EXPECT_EQ(failure->reason, c.reason) << c.text;
    EXPECT_EQ(failure->message, c.message) << c.text;
  }
  // A provider name beside "invalid" isn't enough for anthropic, though "copilot invalid" above is
  // accepted.
  EXPECT_FALSE(classify_model_auth_failure("anthropic invalid"));
  EXPECT_FALSE(classify_model_auth_failure("   "));
  EXPECT_EQ(classify_model_auth_failure("anthropic api key")->detail,
            "Reconnect Anthropic in Settings → Harness → Setup, then retry.");
  // With no provider known, the detail speaks of "the provider" in place of a name.
  EXPECT_EQ(classify_model_auth_failure("401")->detail,
            "Reconnect the provider in Settings → Harness → Setup, then retry.");
  // A provider hint is trimmed, split at "-" and "_", and capitalised word by word: "
  // my-provider_x " becomes "My Provider X". A blank model hint counts as none.
  auto hinted = classify_model_auth_failure("token missing", "  my-provider_x ", "  ");
  EXPECT_EQ(hinted->provider_name, "My Provider X");
  EXPECT_EQ(hinted->model_id, std::nullopt);
}

TEST(PiFailuresTest, EmbeddedFormRoundTripsThroughTheRequestClassifier) {
  const std::string embedded = encode_embedded_model_auth_error("  openai codex token expired ");
  // The whole string is compared, so key order matters too. No model was given and no model key
  // appears; the raw message is stored trimmed.
  EXPECT_EQ(embedded,
            "__TESSELLAR_MODEL_AUTH_ERROR__:{\"kind\":\"model_auth_required\",\"code\":\"model_auth_required\","
            "\"reason\":\"expired\",\"providerId\":\"openai-codex\",\"providerName\":\"OpenAI Codex\",\"message\":"
            "\"The selected model can’t run because the OpenAI Codex sign-in has expired.\",\"detail\":\"Reconnect "
            "OpenAI Codex in Settings → Harness → Setup, then retry.\",\"settingsTab\":\"harness\","
            "\"settingsDetailTab\":\"setup\",\"rawMessage\":\"openai codex token expired\"}");
  // Reading the marked string back restores the original text as the raw message, not the marker
  // and its JSON.
  const auto failure = classify_pi_request_failure(embedded);
  EXPECT_EQ(failure.code, "model_auth_required");
  EXPECT_EQ(failure.raw_message, "openai codex token expired");
  EXPECT_EQ(failure.detail, "Reconnect OpenAI Codex in Settings → Harness → Setup, then retry.");
  EXPECT_FALSE(failure.retryable);
  // Text that isn't a sign-in problem comes back trimmed and without the marker.
  EXPECT_EQ(encode_embedded_model_auth_error(" 503 overloaded "), "503 overloaded");
  // A marker before text that is not JSON is plain text (whose marker itself holds "auth").
  const auto broken = classify_pi_request_failure("__TESSELLAR_MODEL_AUTH_ERROR__:{not json");
  EXPECT_EQ(broken.raw_message, "__TESSELLAR_MODEL_AUTH_ERROR__:{not json");
  EXPECT_EQ(broken.message,
            "The selected model can’t run because Harness couldn’t authenticate the selected provider.");
}

TEST(PiFailuresTest, AttachingSetsTheFourKeysOnObjectEventsOnly) {
  // Only the session id is filled in, which is why the runId key must be absent below and not
  // null.
  auto diagnostic = request_failure_diagnostic(classify_pi_request_failure("401 unauthorized"), "rpc_query_failure");
  diagnostic.session_id = "s1";
  // The event already carries a failureCode, to show that attaching replaces an old value.
  json::JsonValue event(nlohmann::json{{"type", "message_end"}, {"failureCode", "old"}});
  attach_request_failure_diagnostic(event, diagnostic);
  const auto& value = event.get();
  EXPECT_EQ(value["failureCode"], "model_auth_required");
  EXPECT_EQ(value["rawError"], "401 unauthorized");
  EXPECT_EQ(value["normalizedError"]["reason"], "invalid");
  EXPECT_EQ(value["requestDiagnostic"]["sessionId"], "s1");
  EXPECT_FALSE(value["requestDiagnostic"].contains("runId"));

  // For a failure that isn't about signing in, normalizedError is the diagnostic itself; the
  // sign-in case above carries a reason there.
  auto timeout = request_failure_diagnostic(classify_pi_request_failure("timed out"), "live");
  json::JsonValue other(nlohmann::json::object());
  attach_request_failure_diagnostic(other, timeout);
  EXPECT_EQ(other.get()["normalizedError"], other.get()["requestDiagnostic"]);

  // An array and a string can't take keys, so both must come through unchanged. The sign-in error
  // is still returned to the caller even though it couldn't be attached.
  for (auto raw : {nlohmann::json::array(), nlohmann::json("text")}) {
    json::JsonValue untouched(raw);
    attach_request_failure_diagnostic(untouched, diagnostic);
    EXPECT_TRUE(attach_normalized_model_auth_error(untouched, "401").has_value());
    EXPECT_EQ(untouched.get(), raw);
  }
}

}  // namespace
}  // namespace tessellar::pi
