/*
 * Turns a set of service handles into one readable complaint: every required entry is tested for
 * presence, and the labels of the empty ones are joined, so the caller learns of all gaps at once.
 */
#include "core/services.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace tessellar::core {

std::optional<std::string> missing_services(const Services& services) {
  // Fields the header marks as optional have no row here, so leaving them null is no failure. A
  // new required service needs its own row. A run owner list counts as present once it holds one
  // element.
  const std::vector<std::pair<std::string_view, bool>> required = {
      {"task lane steps", services.task_lane_steps != nullptr},
      {"model limit lane control", services.lane_control != nullptr},
      {"live session model reader", services.live_session_model != nullptr},
      {"live run owners", !services.run_owners.empty()},
      {"tool bridge environment", services.bridge_environment != nullptr},
      {"agent dispatch lane hooks", services.lane_hooks != nullptr},
      {"agent terminal main sessions", services.agent_main_sessions != nullptr},
      {"live mail delivery", services.live_mail_delivery != nullptr},
      {"live session queries", services.live_session_queries != nullptr},
      {"session model snapshot writer", services.session_model_snapshot_writer != nullptr},
      {"session runtime details", services.session_runtime_details != nullptr},
      {"terminal attachment probe", services.terminal_attachment_probe != nullptr},
      {"session worker contexts", services.session_worker_contexts != nullptr},
      {"reminder sessions", services.reminder_sessions != nullptr},
      {"session lane hooks", services.session_lane_hooks != nullptr},
  };
  std::string missing;
  for (const auto& [name, present] : required) {
    if (present) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return std::nullopt;
  // With only lane_control and reminder_sessions null this gives "missing services: model limit
  // lane control, reminder sessions".
  return "missing services: " + missing;
}

}  // namespace tessellar::core
