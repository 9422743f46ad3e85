#pragma once
// Pi reports every failure as free text. These classifiers turn it into records the interface can act on: a model
// sign-in problem that names the provider, or a request failure with a stable code and a retry hint. Pure: no input
// or output, no shared state.
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

// Prefix of an error text that carries a NormalizedPiAuthFailure as compact JSON.
inline constexpr std::string_view embedded_model_auth_error_marker = "__TESSELLAR_MODEL_AUTH_ERROR__:";

std::optional<records::NormalizedPiAuthFailure> classify_model_auth_failure(
    std::string_view text, std::optional<std::string_view> provider_hint = std::nullopt,
    std::optional<std::string_view> model_hint = std::nullopt);
// The marker and the record when the text is a sign-in failure; otherwise the text trimmed.
std::string encode_embedded_model_auth_error(std::string_view text,
                                             std::optional<std::string_view> provider_hint = std::nullopt,
                                             std::optional<std::string_view> model_hint = std::nullopt);
// Sets "normalizedError" on an object event when the text is a sign-in failure.
std::optional<records::NormalizedPiAuthFailure> attach_normalized_model_auth_error(
    json::JsonValue& event, std::string_view text, std::optional<std::string_view> provider_hint = std::nullopt,
    std::optional<std::string_view> model_hint = std::nullopt);

struct NormalizedPiRequestFailure {
  std::string kind = "model_request_failure";
  std::string code;
  std::string message;
  std::string raw_message;
  std::optional<std::string> detail;
  bool retryable = false;

  friend bool operator==(const NormalizedPiRequestFailure&, const NormalizedPiRequestFailure&) = default;
};

NormalizedPiRequestFailure classify_pi_request_failure(std::string_view text);

// A diagnostic carrying the failure's own six fields; the caller fills the context.
records::PiRequestFailureDiagnostic request_failure_diagnostic(const NormalizedPiRequestFailure& failure,
                                                               std::string phase);
// Sets "normalizedError", "requestDiagnostic", "failureCode" and "rawError" on an object event.
void attach_request_failure_diagnostic(json::JsonValue& event, const records::PiRequestFailureDiagnostic& diagnostic);

}  // namespace tessellar::pi
