#include "agents_runtime/lane_hooks.hpp"

#include <mutex>

namespace tessellar::agents_runtime {
namespace {

std::mutex hooks_mutex;

std::shared_ptr<LaneHooks>& hooks_slot() {
  static std::shared_ptr<LaneHooks> slot = std::make_shared<LaneHooks>();
  return slot;
}

}  // namespace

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
