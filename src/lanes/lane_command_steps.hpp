#pragma once
// What the lane commands share: the answer a command gathers after its change committed, the frames a body runs in
// (logged, on its own connection, in one transaction), and the steps after a change (follow-on dispatches, ending
// or retiring the worker's session, the control event).
#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "lanes/lane_commands.hpp"
#include "lanes/lane_controls.hpp"
#include "pi/session_contexts.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes::commands {

using core::sqlite::Connection;
using core::sqlite::Transaction;
using records::TaskDetail;
using records::TaskLaneAssignment;
namespace frame = tasks::commands;

nlohmann::json optional_text(const std::optional<std::string>& value);

bool acts_for_user(const Actor& actor);

// The actor of an event: the user's own flag, and the agent or role it was done for, or the paired device that
// acted as the user (so a phone's actions read apart from the desktop's).
void add_actor(nlohmann::json& payload, const Actor& actor);

struct TaskContext {
  tasks::TaskLaneState task;
  pi::SessionContext session;
};

Result<TaskContext> load_context(const Connection& db, std::string_view task_id);

LaneControlContext control_context(const core::AppHandle& app, const TaskContext& c);

Result<std::string> sync_pi_health(core::AppState& state);

// What a command gathers after its change committed.
class Answer {
 public:
  Answer(const core::AppHandle& app, std::string_view command, std::string_view task_id)
      : app_(app), command_(command), task_id_(task_id) {}
  void follow_on_failed(std::string_view step, std::string_view error) {
    frame::report_follow_on_failure(app_.state(), command_, task_id_, step, error);
    warnings_.push_back(fmt::format("{}: {}", step, error));
  }
  // Nothing failed, but the task does not start now: the answer says why.
  void note(std::string text) { warnings_.push_back(std::move(text)); }
  Result<TaskLaneCommandResult> finish(const Connection& db) {
    TaskLaneCommandResult out;
    auto task = tasks::get_task(db, task_id_);
    if (task) {
      static_cast<TaskDetail&>(out) = std::move(*task);
    } else {
      // The change is stored; only the read-back failed.
      follow_on_failed("reading the task back", task.error().text);
      out.id = task_id_;
    }
    out.follow_on_warnings = std::move(warnings_);
    return out;
  }
  Result<TaskLaneCommandResult> finish(TaskDetail task) {
    TaskLaneCommandResult out;
    static_cast<TaskDetail&>(out) = std::move(task);
    out.follow_on_warnings = std::move(warnings_);
    return out;
  }

 private:
  const core::AppHandle& app_;
  std::string command_;
  std::string task_id_;
  std::vector<std::string> warnings_;
};

// The answer is the full detail the command read once at its end; only when that read failed is it tried again.
Result<TaskLaneCommandResult> answer_with(Answer& answer, const Connection& db, core::Outcome<TaskDetail>& after);

// A failing body logs "Task {} failed: {}" under its command's target.
template <class F>
Result<TaskLaneCommandResult> logged(core::AppState& state, std::string_view target, std::string_view task_id,
                                     F&& body) {
  auto done = body();
  if (!done) state.log("error", target, fmt::format("Task {} failed: {}", task_id, done.error()));
  return done;
}

// A door's entrance to a command that runs on the caller's connection: the command on one of its own. One that does
// not open fails the command, logged as its body's failures are.
template <class F>
Result<TaskLaneCommandResult> on_own_connection(core::AppState& state, std::string_view target,
                                                std::string_view task_id, F&& command) {
  auto db = core::open_connection();
  if (!db) {
    state.log("error", target, fmt::format("Task {} failed: {}", task_id, db.error()));
    return std::unexpected(db.error());
  }
  return command(*db);
}

// Runs `change` in one immediate transaction.
template <class F>
auto in_transaction(const Connection& db, F&& change) -> decltype(change()) {
  auto unit = TESSELLAR_TRY(Transaction::begin(db, Transaction::Kind::immediate));
  auto done = change();
  if (!done) return done;
  TESSELLAR_TRY(unit.commit());
  return done;
}

std::vector<std::string> refresh_ids(const Connection& db, const TaskDetail& task);

// A task that would start now but waits for Pi says so in the answer and on itself, in a comment of the system's
// (once while the reason stands: moving the task again adds no second one).
void note_dispatch_wait(const Connection& db, const TaskDetail& task, const std::string& reason, Answer& answer);

// The dispatches a transition leads to (the task's next lane, its dependents and ancestors), started; the ids of
// the tasks dispatched. A worker's call (through the tool bridge) answers without waiting for the next workers'
// Pi to come up: their runs start on the state's scheduler, and a start that fails is logged, not answered.
// `touched` is set when they changed the task after `task` was read.
std::vector<std::string> follow_up_dispatch(const core::AppHandle& app, const Connection& db, const TaskDetail& task,
                                            std::string_view skipped_text, std::string_view session_reason,
                                            Answer& answer, const Actor& actor, bool& touched);

// A worker acting on its own lane calls from inside its running turn: what ends its session waits for that turn,
// so its Pi is not torn down while it still handles the tool's result.
bool worker_of(const std::optional<TaskLaneAssignment>& a, const Actor& actor);

void on_worker_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& a,
                       const std::string& session_id, const Actor& actor, std::function<void()> step);

void retire_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& previous,
                    const TaskDetail& after, std::string_view reason, const Actor& actor);

// Stops the session's process (the worker's own once its turn is over); a failure to stop at once is listed.
void stop_worker_session(const core::AppHandle& app, const TaskLaneAssignment& a, const Actor& actor,
                         std::string_view retire_reason, Answer& answer);

Result<std::optional<TaskLaneAssignment>> current_assignment(const Connection& db, std::string_view task_id);

void record_control_event(const Connection& db, std::string_view topic, const TaskDetail& task,
                          const std::optional<TaskLaneAssignment>& a, std::string_view action, const Actor& actor,
                          nlohmann::json extra = nlohmann::json::object());

// The worker's session that a finished task archives: an agent's or a role's, once the task is completed or canceled.
std::optional<std::string> session_to_archive(const std::optional<TaskLaneAssignment>& before, const TaskDetail& task);

void audit(core::AppState& state, std::string_view action, const Actor& actor, std::string_view task_id);

// Delivers the continuation into the lane's session, with the reviewer's words after it when there are any; on
// failure the lane is paused again, so it never stands active with nobody working, and the failure is answered.
Result<void> deliver_continuation_or_repause(const core::AppHandle& app, const Connection& db, const TaskContext& c,
                                             const TaskLaneAssignment& a, bool as_follow_up,
                                             std::string_view reviewer_words = {});

// What a transition makes stale: the task, the tasks it blocks and its parents, then the tasks dispatched after it,
// each once. When the first read fails, the task stands for them.
std::vector<std::string> transition_change_ids(const Connection& db, const TaskDetail& task,
                                               const std::vector<std::string>& dispatched, Answer& answer);

}  // namespace tessellar::lanes::commands
