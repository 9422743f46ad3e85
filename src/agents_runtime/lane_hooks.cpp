#include "agents_runtime/lane_hooks.hpp"

#include <mutex>

#include "records/lanes.hpp"
#include "tasks/task_neighbour_reads.hpp"

namespace tessellar::agents_runtime {
namespace {

std::mutex hooks_mutex;

std::shared_ptr<LaneHooks>& hooks_slot() {
  static std::shared_ptr<LaneHooks> slot = std::make_shared<LaneHooks>();
  return slot;
}

}  // namespace

std::expected<std::vector<records::TaskLaneAssignment>, std::string> LaneHooks::reset_role_assignments_to_queue(
    const core::sqlite::Connection& connection, std::string_view role_id, std::string_view note) {
  (void)note;
  auto open = tasks::interim::list_current_role_assignments(connection, role_id);
  if (!open) return std::unexpected(open.error());
  if (!open->empty()) return std::unexpected(std::string("The lane runtime is not running yet"));
  return std::vector<records::TaskLaneAssignment>{};
}

void register_lane_hooks(std::shared_ptr<LaneHooks> hooks) {
  if (!hooks) return;
  std::lock_guard lock(hooks_mutex);
  hooks_slot() = std::move(hooks);
}

// The slot keeps the last registered hooks alive for the whole process.
LaneHooks& lane_hooks() {
  std::lock_guard lock(hooks_mutex);
  return *hooks_slot();
}

}  // namespace tessellar::agents_runtime
