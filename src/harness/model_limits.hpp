#pragma once
// The polled side of model limits: one limit state per model key, one usage snapshot per usage source, and the last
// known model of each session; and the two service operations the settings screen calls. The policies themselves
// live in the harness settings file (harness_settings/harness_settings.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::json {
class JsonValue;
}
namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::harness {

namespace sqlite = core::sqlite;

core::Outcome<std::optional<records::HarnessModelLimitState>> load_model_limit_state_by_key(
    const sqlite::Connection& connection, std::string_view key);
core::Outcome<std::optional<records::HarnessModelLimitState>> load_model_limit_state(
    const sqlite::Connection& connection, const records::HarnessModelRef& ref);
core::Outcome<std::vector<records::HarnessModelLimitState>> load_model_limit_states(
    const sqlite::Connection& connection, const std::vector<std::string>& keys);
core::Outcome<void> save_model_limit_state(const sqlite::Connection& connection,
                                           const records::HarnessModelLimitState& state);
core::Outcome<void> save_provider_usage_snapshot(const sqlite::Connection& connection, std::string_view adapter,
                                                 std::string_view scope_key, std::string_view status,
                                                 const json::JsonValue* raw_json,
                                                 const std::optional<std::string>& error_message,
                                                 std::int64_t seconds_until_next_poll);
// The earliest next poll after `after` of any usage source; none when no source waits for one.
core::Outcome<std::optional<std::chrono::system_clock::time_point>> next_usage_poll_after(
    const sqlite::Connection& connection, std::chrono::system_clock::time_point after);
core::Outcome<void> upsert_session_model_snapshot(const sqlite::Connection& connection, std::string_view session_id,
                                                  std::string_view provider, std::string_view model_id,
                                                  const std::optional<std::string>& api, std::string_view source);
core::Outcome<std::optional<records::HarnessModelRef>> load_session_model_snapshot(const sqlite::Connection& connection,
                                                                                   std::string_view session_id);

// Services on their own connection and the storage root.
core::Outcome<records::HarnessModelLimitsSnapshot> save_harness_model_limit_policy(
    const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h, std::optional<std::int64_t> weekly);
core::Outcome<records::HarnessModelLimitsSnapshot> get_harness_model_limits_snapshot();

}  // namespace tessellar::harness
