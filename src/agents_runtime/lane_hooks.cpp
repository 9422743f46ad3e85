#include "agents_runtime/lane_hooks.hpp"


#include "core/app_state.hpp"
#include "records/lanes.hpp"
#include "tasks/task_neighbour_reads.hpp"

namespace tessellar::agents_runtime {
std::expected<std::vector<records::TaskLaneAssignment>, std::string> LaneHooks::reset_role_assignments_to_queue(
    const core::sqlite::Connection& connection, std::string_view role_id, std::string_view note) {
  (void)note;
  auto open = tasks::interim::list_current_role_assignments(connection, role_id);
  if (!open) return std::unexpected(open.error());
  if (!open->empty()) return std::unexpected(std::string("The lane runtime is not running yet"));
  return std::vector<records::TaskLaneAssignment>{};
}

LaneHooks& lane_hooks(core::AppState& state) {
  static LaneHooks none;
  const auto& wired = state.services().lane_hooks;
  return wired ? *wired : none;
}

}  // namespace tessellar::agents_runtime
