#pragma once
// Usage polling and capped-model enforcement: once per dispatcher tick the due usage sources with policies are
// polled, each model's limit state is stored, and a capped model's open lanes and standalone live sessions are
// paused; between polls the prompt gate refuses messages to a session whose model is capped.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::json {
class JsonValue;
}
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::harness {

// The lane runtime sits above this folder; start-up puts how a task's lane is read and paused in the services.
class LaneControl {
 public:
  virtual ~LaneControl() = default;
  virtual core::Outcome<std::optional<records::TaskLaneAssignment>> current_lane_assignment(
      const core::sqlite::Connection& connection, std::string_view task_id) = 0;
  // Fails with `wrong_state` when the task's lane is neither active nor queued: the task is skipped unlogged.
  virtual core::Outcome<void> pause_task_lane(const core::sqlite::Connection& connection, std::string_view task_id,
                                              std::string_view notes) = 0;
};

// How a running session's current model is read (none: no live runtime or no model), from the live session runtime.
// Without one, a session without a snapshot is treated as not running. Start-up refuses to run without this and the
// lane control: a capped model would pause nothing and the gate would miss running sessions.
struct LiveSessionModel {
  std::function<core::Outcome<std::optional<records::HarnessModelRef>>(core::AppState& state,
                                                                       std::string_view session_id)>
      read;
};

// The dispatcher tick's entry point: the number of lanes paused plus standalone sessions stopped. Only a settings
// file or database that cannot be opened is an error; a bad stored row or a failed step is logged and skipped.
core::Outcome<std::int64_t> process_usage_checks(const core::AppHandle& app);

core::Outcome<std::int64_t> enforce_capped_model(const core::AppHandle& app, const core::sqlite::Connection& connection,
                                                 const records::HarnessModelRef& capped, std::string_view reason);

core::Outcome<void> ensure_session_message_allowed(core::AppState& state, std::string_view session_id);

core::Outcome<bool> stop_live_session_runtime(core::AppState& state, std::string_view session_id);

core::Outcome<std::vector<records::HarnessModelLimitMetricValue>> normalize_zai_quota_metrics(
    const json::JsonValue& response);

std::string truncate_error_body(std::string_view body);

// The request address for a provider's `baseUrl` (none: the default endpoint).
std::string zai_quota_url(const std::optional<std::string>& base_url);

}  // namespace tessellar::harness
