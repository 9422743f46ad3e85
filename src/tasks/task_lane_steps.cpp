#include "tasks/task_lane_steps.hpp"

#include <mutex>

namespace tessellar::tasks::commands {

std::expected<std::vector<std::string>, std::string> TaskLaneSteps::cleanup_blocked_task_runtime_claims(
    const core::AppHandle&, core::AppState&, const core::sqlite::Connection&, const std::vector<std::string>&,
    std::string_view) {
  return std::vector<std::string>{};
}

std::expected<CommentNotificationTarget, std::string> TaskLaneSteps::resolve_comment_notification_target(
    const core::sqlite::Connection&, const records::TaskDetail&, const records::TaskComment&) {
  return CommentNotificationTarget{};
}

std::optional<std::string> TaskLaneSteps::dispatch_comment_notification_target(const core::AppHandle*, core::AppState*,
                                                                               const core::sqlite::Connection&,
                                                                               const records::TaskDetail&,
                                                                               const records::TaskComment&,
                                                                               const CommentNotificationTarget&) {
  return std::nullopt;
}

bool TaskLaneSteps::runs_dispatcher_ticks() const {
  return false;
}

void TaskLaneSteps::run_dispatcher_tick(const core::AppHandle&, core::AppState&) {}

namespace {

std::mutex steps_mutex;

std::shared_ptr<TaskLaneSteps>& steps_slot() {
  static auto* slot = new std::shared_ptr<TaskLaneSteps>(std::make_shared<TaskLaneSteps>());
  return *slot;
}

}  // namespace

void register_task_lane_steps(std::shared_ptr<TaskLaneSteps> steps) {
  if (!steps) steps = std::make_shared<TaskLaneSteps>();
  std::lock_guard lock(steps_mutex);
  steps_slot() = std::move(steps);
}

std::shared_ptr<TaskLaneSteps> registered_task_lane_steps() {
  std::lock_guard lock(steps_mutex);
  return steps_slot();
}

}  // namespace tessellar::tasks::commands
