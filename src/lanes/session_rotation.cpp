/*
 * Moves a lane's work from one session to a successor. LaneSessionRotation looks up the source
 * session's context and title and picks the agent or role branch, which supplies a callback that
 * builds the successor's context. rotate_lane_in_transaction runs that callback, then writes the
 * successor, the replacement assignment and the binding between them, so that they appear together
 * or not at all. The worker's session defaults are applied after the commit, since they concern a
 * session that must already exist. The class also passes run starts and workspace lookups on to
 * the lane functions.
 */
#include "lanes/session_rotation.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/lane_workspaces.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;
using session_commands::RotatedSession;
template <class T>
using Result = core::Outcome<T>;

// What both branches need from the old session: its sessions directory, where the successor is
// written too, its project runtime root as a fallback folder, and its title, which the successor
// keeps.
struct RotationSource {
  pi::SessionContext context;
  std::string title;
};

// The context comes first because its sessions directory is where the stored record is looked up.
// Both lookups happen before a transaction is open, so a failure here leaves nothing to undo.
Result<RotationSource> rotation_source(std::string_view session_id) {
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  auto stored = TESSELLAR_TRY(pi::resolve_session(context.sessions_dir, session_id, false, std::nullopt));
  return RotationSource{std::move(context), std::move(stored.record.title)};
}

// The successor's row is bound to the replacement assignment, for the worker the replacement names.
Result<void> bind_rotated_assignment_session_context(const Connection& db, std::string_view project_id,
                                                     std::string_view session_kind,
                                                     const records::TaskLaneAssignment& replacement) {
  // Without a session id there is no row to bind. The failure goes back to
  // rotate_lane_in_transaction, which undoes the successor and the replacement.
  if (!replacement.session_id) {
    return core::failure(fmt::format("Replacement assignment {} is missing a bound session id", replacement.id));
  }
  sessions::SessionBindContext bind;
  // A role worker is bound by its instance and an agent by its worker id. The general worker
  // fields below are filled for both; another worker type is refused before the bind.
  if (replacement.worker_type == "role") {
    bind.role_instance_id = replacement.role_instance_id;
  } else if (replacement.worker_type == "agent") {
    bind.agent_id = replacement.worker_id;
  } else {
    return core::failure(
        fmt::format("Unsupported worker type {} for rotated assignment {}", replacement.worker_type, replacement.id));
  }
  bind.project_id = std::string(project_id);
  bind.session_kind = std::string(session_kind);
  bind.worker_type = replacement.worker_type;
  bind.worker_id = replacement.worker_id;
  bind.task_id = replacement.task_id;
  bind.workflow_id = replacement.workflow_id;
  bind.lane_id = replacement.lane_id;
  bind.assignment_id = replacement.id;
  // A replacement without a folder leaves the bind's folder unset; no default is chosen here.
  if (replacement.runtime_cwd) bind.runtime_cwd = fs::path(*replacement.runtime_cwd);
  return sessions::bind_session_context(db, *replacement.session_id, bind);
}

// What one lane branch writes, and how its transaction texts read.
struct LaneRotation {
  std::string_view worker;        // "agent" or "role", as the transaction texts name it
  bool fallback = false;          // a role instance's assignment found through its session, as the texts say
  std::string_view session_kind;  // of the successor
  // Borrowed from the calling branch, whose local task outlives the transaction call; a
  // LaneRotation must not be kept beyond it.
  const records::TaskSummary* task = nullptr;
  // Filled inside the transaction: an agent's runtime state is read there.
  std::function<Result<sessions::SessionCreateContext>(const std::string& replacement_id)> binding;
};

// Successor, replacement and binding in one transaction. A failure after the successor was written takes its
// transcript back with the rolled-back rows, so that a retry leaves no orphan.
Result<RotatedSession> rotate_lane_in_transaction(const Connection& db, const records::TaskLaneAssignment& assignment,
                                                  std::string_view source_session_id, const RotationSource& source,
                                                  const fs::path& cwd, const LaneRotation& rotation) {
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    if (rotation.fallback) {
      return core::with_context(transaction.error(),
                                "Unable to start fallback contextual role task-session rotation transaction");
    }
    return core::with_context(
        transaction.error(),
        fmt::format("Unable to start contextual {} session rotation transaction", rotation.worker));
  }
  // The successor's context names the replacement assignment, and the replacement names the
  // successor's session. Choosing this id before either is written breaks the circle.
  const std::string replacement_id = core::generate_id("assignment");
  // The callback runs before the successor is written, so when it fails, as for an agent without a
  // runtime state, there is no transcript to remove.
  auto binding = TESSELLAR_TRY(rotation.binding(replacement_id));
  auto successor =
      TESSELLAR_TRY(sessions::rotate_session_record(db, cwd, source.context.sessions_dir, source_session_id, binding));
  // From here on a failure has to go through undo: the rollback covers the database, but not the
  // transcript file. The removal takes an error_code, so a file that cannot be deleted throws
  // nothing and the caller still gets the error that caused the undo.
  auto undo = [&](core::Failure error) -> Result<RotatedSession> {
    transaction->rollback();
    std::error_code ec;
    fs::remove(successor.path, ec);
    return std::unexpected(std::move(error));
  };
  // The successor's id is known by now, so the replacement can be written with it and with the id
  // chosen above.
  auto replacement =
      rotate_open_assignment_session(db, assignment, successor.record.id, replacement_id, core::now_iso());
  if (!replacement) return undo(replacement.error());
  if (auto bound =
          bind_rotated_assignment_session_context(db, rotation.task->project_id, rotation.session_kind, *replacement);
      !bound) {
    return undo(bound.error());
  }
  // SQLite can leave a transaction open when a commit fails, for instance when the database is
  // busy, so this path rolls back as well as removing the transcript.
  if (auto committed = transaction->commit(); !committed) {
    if (rotation.fallback) {
      return undo(
          core::Failure{core::FailureCode::failed,
                        fmt::format("Unable to commit fallback contextual role task-session rotation for task {}: {}",
                                    rotation.task->id, committed.error())});
    }
    return undo(core::Failure{core::FailureCode::failed,
                              fmt::format("Unable to commit contextual {} session rotation for task {}: {}",
                                          rotation.worker, rotation.task->id, committed.error())});
  }
  return RotatedSession{successor.record.id, rotation.task->id, rotation.task->project_id};
}

// Fills the part of the successor's context that agents and roles share; the callbacks add the
// agent or role fields and the session kind. The project and workflow come from the task as just
// read, the lane and worker from the assignment. The one folder text serves both the assignment's
// and the session's runtime directory, which keeps the two equal.
sessions::SessionCreateContext lane_binding(const records::TaskLaneAssignment& assignment,
                                            const records::TaskSummary& task, const std::string& title,
                                            const std::string& replacement_id, const std::string& runtime_text) {
  sessions::SessionCreateContext ctx;
  ctx.assignment_id = replacement_id;
  ctx.assignment_runtime_cwd = runtime_text;
  ctx.project_id = task.project_id;
  ctx.title = title;
  ctx.task_id = task.id;
  ctx.workflow_id = task.workflow_id;
  ctx.lane_id = assignment.lane_id;
  ctx.worker_type = assignment.worker_type;
  ctx.worker_id = assignment.worker_id;
  ctx.runtime_cwd = runtime_text;
  return ctx;
}

class LaneSessionRotation final : public session_commands::SessionLaneHooks {
 public:
  explicit LaneSessionRotation(core::AppState& state) : state_(state) {}

  Result<RotatedSession> rotate_assignment_session(const Connection& db, const records::TaskLaneAssignment& assignment,
                                                   std::string_view source_session_id) override {
    auto source = TESSELLAR_TRY(rotation_source(source_session_id));
    // The assignment's own folder wins; one without a folder falls back to the source session's
    // project runtime root.
    const fs::path cwd =
        assignment.runtime_cwd ? fs::path(*assignment.runtime_cwd) : source.context.project_runtime_root;
    // Done before the branches, so a folder that cannot be used ends the rotation before a row or
    // transcript is written.
    TESSELLAR_TRY(session_commands::ensure_session_runtime_root(cwd));
    if (assignment.worker_type == "agent") return rotate_agent_lane(db, assignment, source_session_id, source, cwd);
    if (assignment.worker_type == "role") {
      // The replacement is bound through its role instance, so a role assignment without one is
      // refused before the transaction.
      if (!assignment.role_instance_id) {
        return core::failure(fmt::format("Assignment {} is missing a role instance id", assignment.id));
      }
      return rotate_role_lane(db, assignment, *assignment.role_instance_id, source_session_id, source, cwd, false);
    }
    return core::failure(
        fmt::format("Unsupported assignment worker type {} for session rotation", assignment.worker_type));
  }

  // For a role assignment the caller reached through its session: the role instance and folder are
  // passed in, not read from the assignment. The worker type is not looked at here, and the last
  // argument changes the error texts alone.
  Result<RotatedSession> rotate_role_instance_assignment_session(const Connection& db,
                                                                 const records::TaskLaneAssignment& assignment,
                                                                 std::string_view role_instance_id, const fs::path& cwd,
                                                                 std::string_view source_session_id) override {
    auto source = TESSELLAR_TRY(rotation_source(source_session_id));
    return rotate_role_lane(db, assignment, role_instance_id, source_session_id, source, cwd, true);
  }

  core::Outcome<void> start_assignment_run(const core::AppHandle& app,
                                           const records::TaskLaneAssignment& assignment) override {
    // An assignment without a session has nothing to run, which counts as success.
    if (!assignment.session_id) return {};
    auto context = TESSELLAR_TRY(pi::find_session_context_for_session(*assignment.session_id));
    return lanes::start_assignment_run(app, context.sessions_dir, assignment);
  }

  Result<std::optional<std::string>> resolve_assignment_workspace_cwd(const Connection& db,
                                                                      const records::TaskLaneAssignment& assignment,
                                                                      std::string_view task_id,
                                                                      std::string_view project_id) override {
    // The qualifier is needed: the bare name would find this member, which takes the same
    // arguments, and call itself without end.
    return lanes::resolve_assignment_workspace_cwd(db, assignment, task_id, project_id);
  }

 private:
  // Task and agent are read before the transaction, so a missing one ends the rotation early; the
  // runtime state waits for the callback.
  Result<RotatedSession> rotate_agent_lane(const Connection& db, const records::TaskLaneAssignment& assignment,
                                           std::string_view source_session_id, const RotationSource& source,
                                           const fs::path& cwd) {
    if (!assignment.worker_id) return core::failure(fmt::format("Assignment {} is missing an agent id", assignment.id));
    const std::string agent_id = *assignment.worker_id;
    auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, assignment.task_id));
    auto agent = TESSELLAR_TRY(access::get_agent(db, agent_id));
    // A global agent keeps one runtime state for every project.
    const std::string state_project =
        agent.scope == "global" ? std::string(access::global_agent_runtime_project_id) : task.project_id;
    LaneRotation rotation{"agent", false, "agent_main", &task, nullptr};
    // Capturing by reference is sound because the callback runs inside the
    // rotate_lane_in_transaction call below, while these locals still live.
    rotation.binding = [&](const std::string& replacement_id) -> Result<sessions::SessionCreateContext> {
      // Read inside the transaction, so that the status, queue entry and last error carried into
      // the update below belong to the same view of the database as the rows written with them.
      auto state = TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, state_project, agent_id));
      if (!state) {
        return core::failure(
            core::FailureCode::not_found,
            fmt::format("Agent runtime state for {} in project {} was not found", agent_id, task.project_id));
      }
      // The folder in the agent's runtime state goes before the lane's: with a state folder of /a
      // and a cwd of /b, the context records /a, while /b is still what rotate_session_record
      // gets. A state without a folder takes /b.
      const std::string text = state->runtime_cwd.value_or(cwd.string());
      auto ctx = lane_binding(assignment, task, source.title, replacement_id, text);
      // Status, queue entry and last error are repeated as read, so the rotation does not alter
      // what the agent is doing; the folder is the value that may be filled in.
      ctx.agent_runtime = sessions::AgentRuntimeUpdate{
          state_project, agent_id, state->status, text, state->current_queue_entry_id, state->last_error};
      ctx.agent_id = agent_id;
      ctx.session_kind = "agent_main";
      return ctx;
    };
    auto rotated = rotate_lane_in_transaction(db, assignment, source_session_id, source, cwd, rotation);
    if (!rotated) return rotated;
    // Reached after a successful commit, so the successor exists and the defaults can find it by
    // id. Whatever happens in this step, the committed rotation is what the caller gets.
    session_commands::apply_successor_defaults(state_, rotated->session_id, [&] {
      return agents_runtime::apply_agent_session_defaults(state_, rotated->session_id, agent);
    });
    return rotated;
  }

  // Serves both the direct and the fallback path. The instance leads to its role, and the role is
  // needed for the session defaults after the commit; the context itself names the instance.
  Result<RotatedSession> rotate_role_lane(const Connection& db, const records::TaskLaneAssignment& assignment,
                                          std::string_view role_instance_id, std::string_view source_session_id,
                                          const RotationSource& source, const fs::path& cwd, bool fallback) {
    auto instance = TESSELLAR_TRY(access::get_role_instance(db, role_instance_id));
    auto role = TESSELLAR_TRY(access::get_role(db, instance.role_id));
    auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, assignment.task_id));
    LaneRotation rotation{"role", fallback, "role_instance", &task, nullptr};
    // Unlike the agent's callback this reads nothing from the database: the assignment's folder,
    // or else cwd, goes into the context. It cannot fail, but shares the signature so that one
    // transaction function serves both.
    rotation.binding = [&](const std::string& replacement_id) -> Result<sessions::SessionCreateContext> {
      auto ctx =
          lane_binding(assignment, task, source.title, replacement_id, assignment.runtime_cwd.value_or(cwd.string()));
      ctx.role_instance_id = instance.id;
      ctx.session_kind = "role_instance";
      // Set for roles alone; the agent branch fills agent_runtime instead.
      ctx.bind_role_instance_session = true;
      return ctx;
    };
    auto rotated = rotate_lane_in_transaction(db, assignment, source_session_id, source, cwd, rotation);
    if (!rotated) return rotated;
    session_commands::apply_successor_defaults(state_, rotated->session_id, [&] {
      return agents_runtime::apply_role_session_defaults(state_, rotated->session_id, role);
    });
    return rotated;
  }

  // Held by reference and used after each commit, so the application state must outlive these
  // hooks.
  core::AppState& state_;
};

}  // namespace

// Callers share ownership of the hooks and see them through the interface; the class itself stays
// private to this namespace.
std::shared_ptr<session_commands::SessionLaneHooks> lane_session_rotation(core::AppState& state) {
  return std::make_shared<LaneSessionRotation>(state);
}

}  // namespace tessellar::lanes
