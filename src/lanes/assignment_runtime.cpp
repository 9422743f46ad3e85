/*
 * Gives an assignment a session and a live runtime in its working directory, and moves an open
 * assignment onto another session. ensure_assignment_runtime recreates the directory, looks up the
 * stored session's context and, when there is none, has recover_session supply a session before
 * the runtime is started or reused. rotate_open_assignment_session works on the database alone: it
 * closes the old assignment and writes its copy inside one savepoint on the caller's connection,
 * and starts no runtime.
 */
#include "lanes/assignment_runtime.hpp"

#include <fmt/format.h>

#include <system_error>

#include "access/agents.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_stale.hpp"
#include "lanes/lane_transitions.hpp"
#include "live/session_runtime.hpp"
#include "mail/mailbox.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_queries.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {

namespace fs = std::filesystem;

namespace {

core::Outcome<std::string> recover_session(const core::AppHandle& app, const records::TaskLaneAssignment& a,
                                           const fs::path& runtime_dir, const core::sqlite::Connection* given) {
  std::optional<core::sqlite::Connection> own;
  if (!given) own.emplace(TESSELLAR_TRY(core::open_connection()));
  const core::sqlite::Connection& db = given ? *given : *own;
  // Checked before any write, so a stale assignment gets neither a new session nor a rebound one.
  auto stale = TESSELLAR_TRY(stale_assignment_reason_with_options(db, a, true));
  if (stale)
    return core::failure(fmt::format("Refusing to recover missing session for stale assignment {}: {}", a.id, *stale));
  // The project comes from the task and its context supplies the session directory, so a recovered
  // session is stored with its project, whatever sessions_dir the caller of
  // ensure_assignment_runtime passed.
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, a.task_id));
  auto context = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
  // A role instance gets a new session record, while an agent goes on in its main session for the
  // project, which is then bound to this task, assignment and directory.
  if (a.worker_type == "role") {
    if (!a.role_instance_id) return core::failure(fmt::format("Assignment {} is missing a role instance id", a.id));
    auto instance = TESSELLAR_TRY(access::get_role_instance(db, *a.role_instance_id));
    auto role = TESSELLAR_TRY(access::get_role(db, instance.role_id));
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec)
      return core::failure(
          fmt::format("Unable to recreate missing role runtime cwd {}: {}", runtime_dir.string(), ec.message()));
    sessions::SessionCreateContext create;
    create.title = fmt::format("{} · {}", role.name, task.title);
    create.session_kind = "role_instance";
    create.worker_type = "role";
    create.worker_id = role.id;
    create.project_id = task.project_id;
    create.task_id = task.id;
    create.workflow_id = a.workflow_id;
    create.lane_id = a.lane_id;
    create.assignment_id = a.id;
    create.role_instance_id = instance.id;
    create.bind_role_instance_session = true;
    create.runtime_cwd = runtime_dir.string();
    auto stored = TESSELLAR_TRY(sessions::create_session_record(db, runtime_dir, context.sessions_dir, create));
    // start_prompt_on queues defaults under the session id the assignment already stores; this
    // session is new, so the role's defaults are applied here.
    TESSELLAR_TRY(agents_runtime::apply_role_session_defaults(app.state(), stored.record.id, role));
    return stored.record.id;
  }
  if (a.worker_type == "agent") {
    if (!a.worker_id) return core::failure(fmt::format("Assignment {} is missing an agent id", a.id));
    auto agent = TESSELLAR_TRY(access::get_agent(db, *a.worker_id));
    auto main = TESSELLAR_TRY(agents_runtime::ensure_main_session(app.state(), context.project_runtime_root,
                                                                  context.sessions_dir, task.project_id, agent.id));
    if (!main.main_session_id) return core::failure(fmt::format("Agent {} has no main session", agent.name));
    sessions::SessionBindContext bind;
    bind.project_id = task.project_id;
    bind.task_id = task.id;
    bind.assignment_id = a.id;
    bind.session_kind = "agent_main";
    bind.worker_type = "agent";
    bind.worker_id = agent.id;
    bind.agent_id = agent.id;
    bind.runtime_cwd = runtime_dir;
    TESSELLAR_TRY(sessions::bind_session_context(db, *main.main_session_id, bind));
    return *main.main_session_id;
  }
  return core::failure(fmt::format("Unsupported assignment worker type {} for session recovery", a.worker_type));
}

}  // namespace

core::Outcome<std::optional<AssignmentRuntime>> ensure_assignment_runtime(const core::AppHandle& app,
                                                                          const fs::path& sessions_dir,
                                                                          const records::TaskLaneAssignment& a,
                                                                          const core::sqlite::Connection* db) {
  // Reading on the caller's connection, when there is one, also lets the lookup see what that
  // connection has written but not yet committed.
  const auto context_of = [db](std::string_view session_id) {
    return db ? pi::find_session_context_for_session(*db, session_id)
              : pi::find_session_context_for_session(session_id);
  };
  if (!a.runtime_cwd) return std::optional<AssignmentRuntime>{};
  const fs::path runtime_dir = *a.runtime_cwd;
  std::error_code ec;
  // A directory that already exists is no error, so this can run at each delivery and restores one
  // that has been removed in between.
  fs::create_directories(runtime_dir, ec);
  if (ec)
    return core::failure(
        fmt::format("Unable to recreate missing assignment runtime cwd {}: {}", runtime_dir.string(), ec.message()));
  std::string session_id;
  std::optional<pi::SessionContext> context;
  if (a.session_id)
    if (auto found = context_of(*a.session_id)) context = std::move(*found);
  // A stored id counts only when it leads to a context. Without an id, or without a context for
  // it, recovery supplies the session.
  if (context) {
    session_id = *a.session_id;
  } else {
    auto recovered = TESSELLAR_TRY(recover_session(app, a, runtime_dir, db));
    session_id = std::move(recovered);
    // Looked up again because the recovered session may have a context of its own; if there is
    // none, the caller's sessions_dir is used below.
    if (auto found = context_of(session_id)) context = std::move(*found);
  }
  const fs::path dir = context ? context->sessions_dir : sessions_dir;
  auto runtime = live::ensure_runtime(app, db, runtime_dir, dir, session_id);
  // Busy becomes a null runtime with the session id still filled in, so deliver knows which
  // session to wait for. Other failures are returned as they are.
  if (!runtime && runtime.error().code != core::FailureCode::busy) return std::unexpected(std::move(runtime.error()));
  return std::optional<AssignmentRuntime>{AssignmentRuntime{session_id, runtime ? std::move(*runtime) : nullptr}};
}

core::Outcome<records::TaskLaneAssignment> rotate_open_assignment_session(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& old, std::string_view new_session_id,
    const std::optional<std::string>& new_assignment_id, std::string_view time) {
  using enum records::LaneAssignmentStatus;
  if (old.status != queued && old.status != active && old.status != awaiting_user_approval)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Assignment {} is not open and cannot rotate sessions", old.id));
  // One unit: the lane is never left with the old assignment canceled and no copy in its place.
  auto unit = core::sqlite::Savepoint::begin(db, "assignment_rotation");
  if (!unit) return core::with_context(unit.error(), fmt::format("Unable to start session rotation for {}", old.id));
  // The run is looked up by session, so an assignment without one has none to close here.
  if (old.session_id)
    TESSELLAR_TRY(update_open_lane_run_with_summary(db, old.task_id, old.lane_id, old.session_id, "canceled",
                                                    std::nullopt, "Session rotated by operator.", time));
  // The copy holds the lane's worker from here.
  TESSELLAR_TRY(
      tasks::assignment_writes::cancel(db, old.id, {"Session rotated by operator.", std::nullopt, true}, time));
  // old is the caller's record, which the cancel above does not change, so the copy keeps its open
  // status: a queued assignment stays queued. Fields not set below, such as the worker, prompt and
  // working directory, carry over too.
  records::TaskLaneAssignment copy = old;
  copy.id = new_assignment_id.value_or(core::generate_id("assignment"));
  copy.session_id = std::string(new_session_id);
  // The copy starts its history afresh: an old record with a whip_count of 3 and 2 unanswered
  // gives a copy with 0 and 0, and all three times are the rotation's.
  copy.started_at = copy.created_at = copy.updated_at = std::string(time);
  copy.last_whip_at.reset();
  copy.completed_at.reset();
  copy.whip_count = copy.unanswered_whip_count = 0;
  TESSELLAR_TRY(tasks::assignment_writes::insert(db, copy));
  // Follows the insert, so the mail goes to an assignment that is already stored.
  TESSELLAR_TRY(mail::carry_unread_assignment_mail(db, old.id, copy.id, time));
  TESSELLAR_TRY(ensure_lane_run(db, copy.task_id, copy.lane_id, new_session_id, time));
  // Release comes last: an error in a step above returns before it, so a partly done rotation is
  // never released.
  TESSELLAR_TRY(unit->release());
  return copy;
}

}  // namespace tessellar::lanes
