#include "lanes/lane_wiring.hpp"

#include <memory>

#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "agents_runtime/reminder_sessions.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "agents_runtime/runtime_commands.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "harness/usage_checks.hpp"
#include "lanes/blocked_tasks.hpp"
#include "lanes/comment_delivery.hpp"
#include "lanes/dispatcher.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_commands.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_workspaces.hpp"
#include "lanes/model_holds.hpp"
#include "lanes/session_rotation.hpp"
#include "lanes/startup_resume.hpp"
#include "lanes/task_whips.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "platform/scheduler.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_lane_steps.hpp"
#include "tasks/task_views.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::lanes {
namespace {

using core::sqlite::Connection;
namespace fs = std::filesystem;

class LaneRuntimeHooks final : public agents_runtime::LaneHooks {
 public:
  core::Outcome<std::string> activate_queued_agent_assignment_for_queue_entry(const Connection& db,
                                                                              const records::AgentQueueEntry& entry,
                                                                              std::string_view session_id,
                                                                              std::string_view runtime_cwd) override {
    return lanes::activate_queued_agent_assignment_for_queue_entry(db, entry, session_id, runtime_cwd);
  }
  core::Outcome<void> ensure_task_repository_workspaces(const Connection&, const records::TaskDetail& task,
                                                        std::string_view workspace) override {
    // The detail holds the task's repositories: no bounded context is built for them.
    return lanes::ensure_task_repository_workspaces(task.id, task.task_repositories, workspace);
  }
  core::Outcome<std::vector<records::TaskLaneAssignment>> reset_role_assignments_to_queue(
      const Connection& db, std::string_view role_id, std::string_view note) override {
    return lanes::reset_role_assignments_to_queue(db, role_id, std::string(note));
  }
};

// The lane's whip state (a worker that spoke is no longer ignoring its whips) and the lane a failed run leaves
// behind, both found through the session. That lane closes as deferred work: the failing runtime is still settling
// its run, and the task's next lane may start on the same session.
class LaneRunOwner final : public live::RunOwner {
 public:
  void clear_unanswered_task_whips_for_session(std::string_view session_id) override {
    // Best effort: a count left standing is cleared by the worker's next answer.
    if (auto db = core::open_connection()) (void)lanes::clear_unanswered_task_whips_for_session(*db, session_id);
    // The model answers again: a later hold of the session's lane starts from the first wait.
    lanes::forget_model_holds(session_id);
  }
  bool hold_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) override {
    return lanes::hold_lane_for_failing_model(app, session_id, error);
  }
  void fail_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) override {
    app.state().scheduler().post([app, session = std::string(session_id), text = std::string(error)] {
      commands::fail_lane_of_failed_run(app, session, text);
    });
  }
  void resume_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) override {
    app.state().scheduler().post([app, session = std::string(session_id), text = std::string(error)] {
      lanes::resume_lane_after_worker_exit(app, session, text);
    });
  }
};

// A capped model pauses the lanes of its workers as the user's pause does; the usage checks stop the session.
class ModelLimitLaneControl final : public harness::LaneControl {
 public:
  core::Outcome<std::optional<records::TaskLaneAssignment>> current_lane_assignment(const Connection& db,
                                                                                    std::string_view task_id) override {
    return tasks::assignment_reads::get_current_lane_assignment(db, task_id);
  }
  core::Outcome<void> pause_task_lane(const Connection& db, std::string_view task_id, std::string_view notes) override {
    // The pause refuses a lane that is neither active nor queued (`wrong_state`) in its own transaction.
    auto unit = TESSELLAR_TRY(core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate));
    TESSELLAR_TRY(lanes::pause_task_lane(db, task_id, std::string(notes)));
    TESSELLAR_TRY(unit.commit());
    return {};
  }
};

// Reminders reach workers through their live sessions.

class LaneTaskSteps final : public tasks::commands::TaskLaneSteps {
 public:
  core::Outcome<std::vector<std::string>> cleanup_blocked_task_runtime_claims(
      const core::AppHandle& app, const Connection& db, const std::vector<std::string>& task_ids,
      std::string_view reason, const std::optional<std::string>& working_session) override {
    return lanes::cleanup_blocked_task_runtime_claims(app, db, task_ids, reason, working_session);
  }
  core::Outcome<CommentNotificationTarget> resolve_comment_notification_target(
      const Connection& db, const records::TaskDetail& task, const records::TaskComment& comment) override {
    return resolve_task_comment_notification_target(db, task, comment);
  }
  std::optional<std::string> dispatch_comment_notification_target(const core::AppHandle& app, const Connection& db,
                                                                  const records::TaskDetail& task,
                                                                  const records::TaskComment& comment,
                                                                  const CommentNotificationTarget& target) override {
    return dispatch_task_comment_notification_target(app, db, task, comment, target);
  }
  bool runs_dispatcher_ticks() const override { return true; }
  void run_dispatcher_tick(const core::AppHandle& app) override { (void)run_dispatcher_tick_and_count(app); }
};

}  // namespace

void wire_lane_runtime(core::AppState& state) {
  auto& services = state.services();
  services.lane_hooks = std::make_shared<LaneRuntimeHooks>();
  services.run_owners.push_back(agents_runtime::agent_role_run_owner());
  services.run_owners.push_back(std::make_shared<LaneRunOwner>());
  services.task_lane_steps = std::make_shared<LaneTaskSteps>();
  services.lane_control = std::make_shared<ModelLimitLaneControl>();
  services.reminder_sessions = agents_runtime::live_reminder_sessions(state);
  services.live_mail_delivery = lane_live_mail_delivery();
  services.session_lane_hooks = lane_session_rotation(state);
}

}  // namespace tessellar::lanes
