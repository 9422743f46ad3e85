#include "lanes/lane_wiring.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <unordered_set>

#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "agents_runtime/reminder_sessions.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "agents_runtime/runtime_commands.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "harness/usage_checks.hpp"
#include "lanes/comment_delivery.hpp"
#include "lanes/dispatcher.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_commands.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_workspaces.hpp"
#include "lanes/task_whips.hpp"
#include "lanes/session_rotation.hpp"
#include "lanes/worker_runtime.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "platform/scheduler.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "tasks/agent_task_context.hpp"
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
  std::expected<std::string, std::string> activate_queued_agent_assignment_for_queue_entry(
      const Connection& db, const records::AgentQueueEntry& entry, std::string_view session_id,
      std::string_view runtime_cwd) override {
    return lanes::activate_queued_agent_assignment_for_queue_entry(db, entry, session_id, runtime_cwd);
  }
  std::expected<void, std::string> ensure_task_repository_workspaces(const records::TaskDetail& task,
                                                                     std::string_view workspace) override {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto context = tasks::get_agent_task_context(*db, task.id);
    if (!context) return std::unexpected(context.error());
    return lanes::ensure_task_repository_workspaces(*context, workspace);
  }
  std::expected<std::vector<records::TaskLaneAssignment>, std::string> reset_role_assignments_to_queue(
      const Connection& db, std::string_view role_id, std::string_view note) override {
    return lanes::reset_role_assignments_to_queue(db, role_id, std::string(note));
  }
};

// Agent and role run ends, the lane's whip state (a worker that spoke is no longer ignoring its whips) and the lane
// a failed run leaves behind. That lane closes as deferred work: the failing runtime is still settling its run,
// and the task's next lane may start on the same session.
class LaneRunOwners final : public agents_runtime::AgentRoleRunOwners {
 public:
  void clear_unanswered_task_whips_for_session(std::string_view session_id) override {
    // Best effort: a count left standing is cleared by the worker's next answer.
    if (auto db = core::open_connection()) (void)lanes::clear_unanswered_task_whips_for_session(*db, session_id);
  }
  void fail_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) override {
    app.state().scheduler().post([app, session = std::string(session_id), text = std::string(error)] {
      commands::fail_lane_of_failed_run(app, session, text);
    });
  }
};

class AgentRoleWorkerRuntime final : public LaneWorkerRuntime {
 public:
  explicit AgentRoleWorkerRuntime(core::AppState& state) : state_(state) {}
  std::expected<void, std::string> dispatch_role_queue(const Connection& db, const fs::path& workspace_path,
                                                       const fs::path& sessions_dir,
                                                       std::string_view role_id) override {
    auto done = agents_runtime::dispatch_role_queue(state_, db, workspace_path, sessions_dir, role_id);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  std::expected<void, std::string> release_role_instance(const Connection& db, const fs::path& runtime_root,
                                                         const fs::path& sessions_dir, std::string_view instance_id,
                                                         std::string_view outcome,
                                                         const std::optional<std::string>& error) override {
    auto done = agents_runtime::release_role_instance(state_, db, runtime_root, sessions_dir, instance_id, outcome,
                                                      error);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  std::expected<std::optional<std::string>, std::string> ensure_main_session(const Connection&,
                                                                             std::string_view agent_id,
                                                                             std::string_view project_id) override {
    auto context = pi::session_context_for_project_id(project_id);
    if (!context) return std::unexpected(context.error());
    auto made = agents_runtime::ensure_main_session(state_, context->project_runtime_root, context->sessions_dir,
                                                    project_id, agent_id);
    if (!made) return std::unexpected(made.error());
    return made->main_session_id;
  }

 private:
  core::AppState& state_;
};

// A capped model pauses the lanes of its workers as the user's pause does; the usage checks stop the session.
class ModelLimitLaneControl final : public harness::LaneControl {
 public:
  std::expected<std::optional<records::TaskLaneAssignment>, std::string> current_lane_assignment(
      const Connection& db, std::string_view task_id) override {
    return get_current_lane_assignment(db, task_id);
  }
  core::Outcome<void> pause_task_lane(const Connection& db, std::string_view task_id,
                                      std::string_view notes) override {
    auto unit = TESSELLAR_TRY(core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate));
    // Read in the same transaction as the pause, so the state named is the state the pause would meet.
    auto current = TESSELLAR_TRY(get_current_lane_assignment(db, task_id));
    if (current && current->status != "active" && current->status != "queued")
      return core::failure(core::FailureCode::wrong_state,
                           fmt::format("Task {} is not active or queued and cannot be paused", task_id));
    TESSELLAR_TRY(lanes::pause_task_lane(db, task_id, std::string(notes)));
    TESSELLAR_TRY(unit.commit());
    return {};
  }
};

// Reminders reach workers through their live sessions.
using tasks::commands::CommentNotificationTarget;

class LaneTaskSteps final : public tasks::commands::TaskLaneSteps {
 public:
  std::expected<std::vector<std::string>, std::string> cleanup_blocked_task_runtime_claims(
      const core::AppHandle& app, core::AppState& state, const Connection& db,
      const std::vector<std::string>& task_ids, std::string_view reason) override {
    return lanes::cleanup_blocked_task_runtime_claims(app, state, db, task_ids, reason);
  }
  std::expected<CommentNotificationTarget, std::string> resolve_comment_notification_target(
      const Connection& db, const records::TaskDetail& task, const records::TaskComment& comment) override {
    auto found = resolve_task_comment_notification_target(db, task, comment);
    if (!found) return std::unexpected(found.error());
    CommentNotificationTarget target;
    if (!*found) return target;
    using Lane = lanes::CommentNotificationTarget::Kind;
    using Kind = CommentNotificationTarget::Kind;
    switch ((*found)->kind) {
      case Lane::active_assignment: target.kind = Kind::active_assignment; break;
      case Lane::queued_assignment: target.kind = Kind::queued_assignment; break;
      case Lane::user_inbox: target.kind = Kind::user; break;
    }
    target.assignment = (*found)->assignment;
    return target;
  }
  std::optional<std::string> dispatch_comment_notification_target(const core::AppHandle* app, core::AppState*,
                                                                  const Connection& db,
                                                                  const records::TaskDetail& task,
                                                                  const records::TaskComment& comment,
                                                                  const CommentNotificationTarget& target) override {
    using Lane = lanes::CommentNotificationTarget::Kind;
    using Kind = CommentNotificationTarget::Kind;
    lanes::CommentNotificationTarget lane_target;
    switch (target.kind) {
      case Kind::nobody: return std::nullopt;
      case Kind::active_assignment: lane_target.kind = Lane::active_assignment; break;
      case Kind::queued_assignment: lane_target.kind = Lane::queued_assignment; break;
      case Kind::user: lane_target.kind = Lane::user_inbox; break;
    }
    lane_target.assignment = target.assignment;
    return dispatch_task_comment_notification_target(app, db, task, comment, lane_target);
  }
  bool runs_dispatcher_ticks() const override { return true; }
  void run_dispatcher_tick(const core::AppHandle& app, core::AppState&) override {
    (void)run_dispatcher_tick_and_count(app);
  }
};

// Both absent counts as equal.
bool same_worker_and_lane(const records::TaskDetail& task, const records::TaskLaneAssignment& a) {
  return a.status == "paused_by_user" && a.worker_type == task.assignee_type && a.worker_id == task.assignee_id &&
         task.current_lane_id && *task.current_lane_id == a.lane_id;
}

std::expected<bool, std::string> cleanup_one(const core::AppHandle& app, core::AppState& state, const Connection& db,
                                             const std::string& task_id, std::string_view reason,
                                             std::unordered_set<std::string>& sessions_seen) {
  auto task = tasks::get_task(db, task_id);
  if (!task || task->status != "blocked") return false;
  const auto& active = task->active_lane_assignment;
  const bool release = !active || task->dependency_blocked || same_worker_and_lane(*task, *active);
  auto cleanup = release ? clear_task_runtime_claims_preserving_status(
                               db, task_id, "Task is blocked and no longer holds worker runtime or queue capacity.")
                         : pause_task_runtime_claims_for_manual_block(
                               db, task_id, "Task is blocked and the current lane is preserved in a paused state.");
  if (!cleanup) return std::unexpected(cleanup.error());
  if (!cleanup->changed) return false;
  for (const auto& a : cleanup->assignments) {
    if (!a.session_id) continue;
    if (auto stopped = tasks::commands::stop_live_session_runtime_for_task_control(state, *a.session_id); !stopped)
      return std::unexpected(stopped.error());
    if (sessions_seen.insert(*a.session_id).second)
      tasks::commands::emit_session_change(app, release ? reason : "task.blocked.runtime_paused", *a.session_id);
    // A paused lane keeps its session; a released role session has nobody left to work in it.
    if (release && a.worker_type == "role")
      live::schedule_session_retirement(app, *a.session_id, std::chrono::milliseconds(0), std::string(reason));
  }
  if (release)
    state.log("info", reason,
              fmt::format("Cleared blocked-task runtime claims for task {} ({} open assignment(s))", task_id,
                          cleanup->assignments.size()));
  else
    state.log("info", "task.blocked.runtime_paused",
              fmt::format("Paused blocked task {} in place for resume ({} open assignment(s))", task_id,
                          cleanup->assignments.size()));
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> cleanup_blocked_task_runtime_claims(
    const core::AppHandle& app, core::AppState& state, const Connection& db, const std::vector<std::string>& task_ids,
    std::string_view reason) {
  std::vector<std::string> changed;
  std::vector<std::string> failures;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> sessions_seen;
  for (const auto& id : task_ids) {
    if (!seen.insert(id).second) continue;
    auto done = cleanup_one(app, state, db, id, reason, sessions_seen);
    if (!done) {
      state.log("warn", "task.blocked.runtime_cleanup_failed",
                fmt::format("Unable to clean up the runtime of blocked task {}: {}", id, done.error()));
      failures.push_back(fmt::format("task {}: {}", id, done.error()));
      continue;
    }
    if (*done) changed.push_back(id);
  }
  if (!failures.empty()) return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
  return changed;
}

void wire_lane_runtime(core::AppState& state) {
  auto& services = state.services();
  services.lane_hooks = std::make_shared<LaneRuntimeHooks>();
  services.run_owners = std::make_shared<LaneRunOwners>();
  services.task_lane_steps = std::make_shared<LaneTaskSteps>();
  services.lane_control = std::make_shared<ModelLimitLaneControl>();
  services.lane_worker_runtime = std::make_shared<AgentRoleWorkerRuntime>(state);
  services.reminder_sessions = agents_runtime::live_reminder_sessions(state);
  services.live_mail_delivery = lane_live_mail_delivery();
  services.session_lane_hooks = lane_session_rotation(state);
}

}  // namespace tessellar::lanes
