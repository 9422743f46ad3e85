#include "tasks/task_lane_steps.hpp"

#include "core/app_state.hpp"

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

TaskLaneSteps& task_lane_steps(core::AppState* state) {
  static TaskLaneSteps none;
  if (!state || !state->services().task_lane_steps) return none;
  return *state->services().task_lane_steps;
}

}  // namespace tessellar::tasks::commands
