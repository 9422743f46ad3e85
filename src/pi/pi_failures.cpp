/*
 * Sorts error texts by looking for fixed phrases in the trimmed, lower-cased text, so the order of
 * the checks decides whenever several phrases occur. A request failure is tried first as an
 * embedded sign-in record, then as a sign-in failure by its words, and last against a table of
 * request codes whose final entry takes whatever is left. The encode function produces the
 * embedded form that the first step reads back. The attach functions write the results into JSON
 * events and leave an event that is not an object unchanged.
 */
#include "pi/pi_failures.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>

#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "pi/pi_setup.hpp"

namespace tessellar::pi {

namespace {

// The needles must be lower case, as the text is. They match inside longer words too: "auth" is
// found in "oauth".
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Specific names come before general ones. "openai codex" also contains "openai", so testing that
// first would hide the codex provider. A text naming two providers gets the one tested first.
std::optional<std::string> detect_provider(std::string_view lower) {
  if (contains_any(lower, {"openai-codex", "openai codex", "codex"})) return "openai-codex";
  if (contains_any(lower, {"github copilot", "github-copilot", "copilot"})) return "github-copilot";
  if (contains_any(lower, {"anthropic"})) return "anthropic";
  if (contains_any(lower, {"google gemini cli", "google-gemini-cli"})) return "google-gemini-cli";
  if (contains_any(lower, {"openai"})) return "openai";
  return std::nullopt;
}

// The first group that matches wins. "401: token expired" is "expired", because that group is
// tested before the one holding "401".
std::string reason_of(std::string_view lower) {
  // The space at the end of "connect " matters: "connect your account" counts as missing, while
  // "connection expired" passes on to the expired group.
  if (contains_any(lower, {"missing auth", "missing credential", "missing credentials", "missing api key",
                           "api key required", "credentials required", "credential required", "not connected"}) ||
      contains_any(lower,
                   {"not authenticated", "not logged in", "not signed in", "login required", "sign in required"}) ||
      contains_any(lower, {"must connect", "must authenticate", "connect ", "no credential", "no credentials",
                           "no auth", "auth required"})) {
    return "missing";
  }
  if (contains_any(lower, {"expired", "has expired", "token expired", "session expired", "sign-in expired", "reauth",
                           "re-auth", "refresh your credentials"})) {
    return "expired";
  }
  if (contains_any(lower, {"invalid", "unauthorized", "forbidden", "401", "403", "incorrect api key", "bad credentials",
                           "credentials are wrong", "authentication failed", "revoked"})) {
    return "invalid";
  }
  // Reached when a text speaks of signing in without saying what went wrong, such as "OAuth
  // problem".
  return "unknown";
}

std::string auth_message(std::string_view reason, const std::optional<std::string>& name) {
  if (reason == "missing") {
    return "The selected model can’t run because " + name.value_or("the selected provider") +
           " isn’t connected in Harness.";
  }
  // The fallback already has its article, so "the" is put only before a real name.
  const std::string the_provider = name ? "the " + *name : "the selected provider";
  if (reason == "expired") return "The selected model can’t run because " + the_provider + " sign-in has expired.";
  if (reason == "invalid") return "The selected model can’t run because " + the_provider + " credentials are invalid.";
  return "The selected model can’t run because Harness couldn’t authenticate " +
         name.value_or("the selected provider") + ".";
}

struct RequestCode {
  std::string_view code;
  bool retryable;
  std::string_view message;
  std::string_view detail;
};

// The order is tied to the groups in request_code_index: entry i answers group i. The last entry
// has no group and is the fallback, so a new code goes before it, with its group at the same
// position.
constexpr std::array request_codes = {
    RequestCode{"session_busy", true, "The session was already processing another turn.",
                "Wait for the current turn to finish and retry. If Tessellar triggered this automatically, it should "
                "use queued follow-up or steer delivery semantics instead of a fresh prompt."},
    RequestCode{"offline", true, "The model request could not reach the network.",
                "Reconnect and retry when connectivity returns."},
    RequestCode{"timeout", true, "The model request timed out.",
                "Retry when the connection is stable or the provider is responding again."},
    RequestCode{"rate_limited", true, "The model provider is rate limiting requests right now.",
                "Wait a moment and retry when capacity is available."},
    RequestCode{"service_unavailable", true, "The model provider is temporarily unavailable.",
                "Retry when the provider is healthy again."},
    RequestCode{"transport", true, "The model request lost its transport connection.",
                "Retry when the connection is stable again."},
    RequestCode{"unsupported", false, "The selected model request is not supported in this runtime.",
                "Choose a supported model or runtime configuration and retry."},
    RequestCode{"validation", false, "The model request was rejected before it could start.",
                "Fix the request or runtime configuration, then retry."},
    RequestCode{"unknown_runtime", false, "The model request failed unexpectedly.",
                "Review the runtime logs and retry manually."},
};

// The index must be below the table's size; it is not checked here. The values are matched to the
// struct's fields by position, so reordering its string fields would still compile and mix up the
// texts.
NormalizedPiRequestFailure from_code(std::size_t index, std::string raw) {
  const auto& entry = request_codes[index];
  return {"model_request_failure", std::string(entry.code),   std::string(entry.message),
          std::move(raw),          std::string(entry.detail), entry.retryable};
}

// Expects lower-cased text. Narrow phrases stand before broad ones: "network is unreachable" stops
// at group 1 (offline), while "network error" gets as far as group 5 (transport).
std::size_t request_code_index(std::string_view lower) {
  const std::initializer_list<std::string_view> groups[] = {
      {"already processing", "already processing a message", "specify streamingbehavior", "specify streaming behavior",
       "followup"},
      {"offline", "network is unreachable", "internet connection", "network unreachable", "could not resolve host",
       "dns", "failed to fetch"},
      {"timed out", "timeout", "deadline exceeded", "context deadline exceeded"},
      {"rate limit", "rate-limit", "too many requests", "429"},
      {"service unavailable", "temporarily unavailable", "overloaded", "over capacity", "503", "bad gateway", "502",
       "gateway timeout", "504"},
      {"network", "socket", "transport", "connection reset", "broken pipe", "econnreset", "econnrefused",
       "peer closed"},
      {"unsupported", "not implemented", "does not support"},
      {"invalid request", "validation", "malformed", "missing required", "must be ", "invalid "},
  };
  // The group's position is returned as the index into request_codes, eight groups for the first
  // eight of nine entries.
  for (std::size_t i = 0; i < std::size(groups); ++i) {
    if (contains_any(lower, groups[i])) return i;
  }
  return request_codes.size() - 1;
}

// A missing key and a value of another type are treated alike, so the callers' defaults cover both
// and the get cannot throw.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<NormalizedPiRequestFailure> embedded_failure(std::string_view trimmed) {
  // The marker is compared with its case, so this needs the text before lower-casing. The marker
  // alone, 31 characters, passes this line and is turned away by the checks on the parsed record.
  if (trimmed.size() <= 30 || !trimmed.starts_with(embedded_model_auth_error_marker)) return std::nullopt;
  const auto record = json::parse_tree_or_discarded(trimmed.substr(embedded_model_auth_error_marker.size()));
  // A rejected record is not an error: the caller goes on to classify the whole text by its words.
  if (record.is_discarded() || !record.is_object() || text_member(record, "kind") != "model_auth_required") {
    return std::nullopt;
  }
  // The failure keeps its default kind, "model_request_failure"; the record's own kind only served
  // to recognise it.
  NormalizedPiRequestFailure failure;
  failure.code = text_member(record, "code").value_or("model_auth_required");
  failure.message =
      text_member(record, "message").value_or("The selected model requires Harness setup before it can run.");
  failure.detail = text_member(record, "detail");
  // Without a stored raw message the whole text stands in, marker included.
  failure.raw_message = text_member(record, "rawMessage").value_or(std::string(trimmed));
  failure.retryable = false;
  return failure;
}

}  // namespace

// Gives nothing for a blank text or one that does not look like a sign-in problem, so callers can
// try other explanations. A provider hint takes precedence over a name found in the text.
std::optional<records::NormalizedPiAuthFailure> classify_model_auth_failure(
    std::string_view text, std::optional<std::string_view> provider_hint, std::optional<std::string_view> model_hint) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = core::ascii_lower(trimmed);

  std::optional<std::string> provider_id;
  // A blank hint counts as none. A usable one is trimmed but keeps its case, and the provider
  // comparisons below are exact.
  if (provider_hint && !core::trim_white_space(*provider_hint).empty()) {
    provider_id = std::string(core::trim_white_space(*provider_hint));
  } else {
    provider_id = detect_provider(lower);
  }
  const bool auth_words = contains_any(lower, {"auth",     "authenticate", "authentication", "api key",
                                               "api-key",  "credential",   "credentials",    "token",
                                               "oauth",    "sign in",      "sign-in",        "signed in",
                                               "login",    "logged in",    "unauthorized",   "forbidden",
                                               "401",      "403",          "not connected",  "not authenticated",
                                               "reconnect"});
  const bool sign_in_provider = provider_id == "github-copilot" || provider_id == "openai-codex";
  // For the two sign-in providers a bare "missing", "expired" or "invalid" is enough. "Copilot
  // session expired" is accepted this way, while "session expired" with no provider is not.
  if (!auth_words && !(sign_in_provider && contains_any(lower, {"missing", "expired", "invalid"}))) {
    return std::nullopt;
  }

  records::NormalizedPiAuthFailure failure;
  failure.reason = reason_of(lower);
  failure.provider_id = provider_id;
  if (provider_id) failure.provider_name = display_name_for_provider(*provider_id);
  if (model_hint && !core::trim_white_space(*model_hint).empty()) {
    failure.model_id = std::string(core::trim_white_space(*model_hint));
  }
  // Has to follow the reason and the provider name, since the sentence is built from both.
  failure.message = auth_message(failure.reason, failure.provider_name);
  failure.detail = failure.provider_name
                       ? "Reconnect " + *failure.provider_name + " in Settings → Harness → Setup, then retry."
                       : "Reconnect the provider in Settings → Harness → Setup, then retry.";
  failure.raw_message = std::string(trimmed);
  return failure;
}

// embedded_failure reads this form back, so the member names and the kind written here must stay
// the ones it looks for.
std::string encode_embedded_model_auth_error(std::string_view text, std::optional<std::string_view> provider_hint,
                                             std::optional<std::string_view> model_hint) {
  auto failure = classify_model_auth_failure(text, provider_hint, model_hint);
  if (!failure) return std::string(core::trim_white_space(text));
  return std::string(embedded_model_auth_error_marker) + json::to_text(*failure);
}

std::optional<records::NormalizedPiAuthFailure> attach_normalized_model_auth_error(
    json::JsonValue& event, std::string_view text, std::optional<std::string_view> provider_hint,
    std::optional<std::string_view> model_hint) {
  auto failure = classify_model_auth_failure(text, provider_hint, model_hint);
  // The failure is returned even when the event is not an object and nothing could be written. An
  // earlier "normalizedError" is replaced.
  if (failure && event.get().is_object()) {
    event.get_mut()["normalizedError"] = json::to_value(*failure).get();
  }
  return failure;
}

NormalizedPiRequestFailure classify_pi_request_failure(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // A blank text becomes "unknown_runtime" with an empty raw message, so callers get a usable
  // failure for it too.
  if (trimmed.empty()) return from_code(request_codes.size() - 1, std::string());
  // Must come before the word search: the marker itself contains "auth", so an encoded record
  // would be classified by its words and its stored message and detail lost.
  if (auto embedded = embedded_failure(trimmed)) return *embedded;
  // Runs before the code table, which would otherwise take "invalid api key" as "validation"
  // through its "invalid " phrase.
  if (auto auth = classify_model_auth_failure(trimmed)) {
    // Only the common fields are carried over. The reason, provider and model are dropped here,
    // which is why attach_request_failure_diagnostic classifies the raw message again.
    NormalizedPiRequestFailure failure;
    failure.code = auth->code;
    failure.message = auth->message;
    failure.detail = auth->detail;
    failure.raw_message = auth->raw_message;
    failure.retryable = false;
    return failure;
  }
  // Lower case is for matching only; the raw message keeps its spelling. "HTTP 429" gives index 3,
  // "rate_limited", which is retryable.
  return from_code(request_code_index(core::ascii_lower(trimmed)), std::string(trimmed));
}

records::PiRequestFailureDiagnostic request_failure_diagnostic(const NormalizedPiRequestFailure& failure,
                                                               std::string phase) {
  records::PiRequestFailureDiagnostic diagnostic;
  diagnostic.kind = failure.kind;
  diagnostic.code = failure.code;
  diagnostic.retryable = failure.retryable;
  diagnostic.message = failure.message;
  diagnostic.detail = failure.detail;
  diagnostic.raw_message = failure.raw_message;
  diagnostic.phase = std::move(phase);
  return diagnostic;
}

// "normalizedError" starts as a copy of the diagnostic and becomes the sign-in record only for
// "model_auth_required". If the raw message does not classify as a sign-in failure, the copy
// stays, so the member is set either way.
void attach_request_failure_diagnostic(json::JsonValue& event, const records::PiRequestFailureDiagnostic& diagnostic) {
  if (!event.get().is_object()) return;
  const nlohmann::json written = json::to_value(diagnostic).get();
  nlohmann::json normalized = written;
  if (diagnostic.code == "model_auth_required") {
    // No hints are passed, so the provider is found from the raw message's words alone.
    if (auto auth = classify_model_auth_failure(diagnostic.raw_message)) normalized = json::to_value(*auth).get();
  }
  auto& object = event.get_mut();
  object["normalizedError"] = std::move(normalized);
  // Keeps the plain diagnostic even when "normalizedError" holds a sign-in record, so the retry
  // flag and phase are still in the event.
  object["requestDiagnostic"] = written;
  object["failureCode"] = diagnostic.code;
  object["rawError"] = diagnostic.raw_message;
}

}  // namespace tessellar::pi
