/*
 * Carries out the operator's commands on role queues, role instances and agent sessions, and
 * supplies the hooks through which the live runtime reports ended runs and opens main sessions.
 * Commands that need Pi check its health and setup before they touch the queue or a session. The
 * role commands then open a connection of their own, leave the work to the function of the same
 * name in the enclosing namespace, and log the result. A reset stores its changes first and
 * retires the sessions afterwards. Opening an agent's session binds it, starts or reuses its
 * runtime, and is tried at most twice.
 */
#include "agents_runtime/runtime_commands.hpp"

#include <fmt/format.h>

#include "access/access_commands.hpp"
#include "access/role_queue.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "agents_runtime/role_reset.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/session_tracking.hpp"
#include "live/agent_terminal_commands.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/sessions.hpp"
#include "sessions/session_lifecycle.hpp"

namespace tessellar::agents_runtime {

namespace {
// Passes the live runtime's run endings on to the agent and role code. The callbacks return
// nothing, so a failure to settle a run is dropped here and the live runtime is not told.
class AgentRoleRunOwner final : public live::RunOwner {
 public:
  void complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id) override {
    (void)agents_runtime::complete_agent_run(session_id, run_id);
  }
  void fail_agent_run(std::string_view session_id, std::string_view run_id, std::string_view error) override {
    (void)agents_runtime::fail_agent_run(session_id, std::string(run_id), error);
  }
  // The namespace must be spelled out: inside the class the bare name finds this method, which
  // would then call itself without end. The same holds for the other callbacks.
  void complete_role_run(std::string_view session_id) override { (void)agents_runtime::complete_role_run(session_id); }
  void fail_role_run(std::string_view session_id, std::string_view error) override {
    (void)agents_runtime::fail_role_run(session_id, error);
  }
};
}  // namespace

// The owner holds no state, so each call can return a new one and they are interchangeable.
std::shared_ptr<live::RunOwner> agent_role_run_owner() {
  return std::make_shared<AgentRoleRunOwner>();
}

// The lambda captures nothing and takes its state and paths from each call, so it can be kept for
// as long as the caller likes.
std::shared_ptr<live::AgentMainSessions> agent_terminal_main_sessions() {
  return std::make_shared<live::AgentMainSessions>(
      live::AgentMainSessions{[](core::AppState& state, const pi::SessionContext& project, std::string_view project_id,
                                 std::string_view agent_id) {
        return ensure_main_session(state, project.project_runtime_root, project.sessions_dir, project_id, agent_id);
      }});
}

namespace commands {
namespace {

// The dispatcher is given a callback that locates Pi; a failed lookup goes to the dispatcher as
// the callback's error. The callers here use just the success or failure, not the returned text.
core::Outcome<std::string> sync_pi_health(core::AppState& state) {
  return state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
}

}  // namespace

// Both Pi checks come before the connection is opened, so with Pi unavailable or not set up no
// entry is handed out and the queue stays as it was.
Result<records::RoleOperationsDetail> dispatch_role_queue(const core::AppHandle& app, const std::string& role_id) {
  auto& state = app.state();
  if (auto health = sync_pi_health(state); !health) {
    return core::with_context(health.error(), "Unable to dispatch role queue because PI is unavailable");
  }
  if (auto setup = pi::require_pi_setup_ready(); !setup) {
    return core::with_context(setup.error(), "Unable to dispatch role queue because Pi setup is incomplete");
  }
  auto context = TESSELLAR_TRY(pi::detect_session_context(std::nullopt));
  auto db = TESSELLAR_TRY(core::open_connection());
  // This view is used for its error alone, since starting the manual work below can still change
  // the role's instances.
  auto detail =
      agents_runtime::dispatch_role_queue(state, db, context.project_runtime_root, context.sessions_dir, role_id);
  if (!detail) return std::unexpected(detail.error());
  state.log("info", "role.queue.updated", fmt::format("Dispatched queued runtime work for role {}", role_id));
  // Limited to this role. An error here comes after the entries were handed out and logged, so a
  // failed command does not mean that nothing was dispatched.
  TESSELLAR_TRY(agents_runtime::start_manual_role_work(app, role_id));
  // Read again so that the caller sees the instances after their manual work was started.
  return access::get_role_operations(db, role_id);
}

Result<records::RoleOperationsDetail> release_role_instance(core::AppState& state, const std::string& instance_id,
                                                            const std::string& outcome,
                                                            const std::optional<std::string>& error_message) {
  auto context = TESSELLAR_TRY(pi::detect_session_context(std::nullopt));
  auto db = TESSELLAR_TRY(core::open_connection());
  auto released = TESSELLAR_TRY(agents_runtime::release_role_instance(
      state, db, context.project_runtime_root, context.sessions_dir, instance_id, outcome, error_message));
  // Logged before the re-dispatch result is looked at, so the log holds the release even when the
  // command goes on to return an error.
  state.log("info", "role.instance.released",
            fmt::format("Released role instance {} with outcome {}", instance_id, outcome));
  // The release is stored; the queue it freed capacity for could not be dispatched, and the operator is told.
  if (released.redispatch_failure) return std::unexpected(*released.redispatch_failure);
  // A member of a local variable is not moved by a plain return, so without the explicit move the
  // view would be copied.
  return std::move(released.detail);
}

Result<records::RoleOperationsDetail> dispose_role_instance(core::AppState& state, const std::string& instance_id) {
  auto context = TESSELLAR_TRY(pi::detect_session_context(std::nullopt));
  auto db = TESSELLAR_TRY(core::open_connection());
  auto detail = TESSELLAR_TRY(agents_runtime::dispose_role_instance(db, context.project_runtime_root, instance_id));
  // Reached after a successful disposal; a failure has already returned above, so it leaves
  // neither this entry nor the audit entry with its fixed "success".
  state.log("info", "role.worktree.disposed", fmt::format("Disposed role instance {}", instance_id));
  state.log_authorized_action("auth.audit", "dispose_role_instance", std::nullopt, std::nullopt, instance_id,
                              "success");
  return detail;
}

// Stores the reset, announces it, then retires the sessions it cut loose. An error can come from
// opening the connection or from the reset itself; once the reset is stored, later failures are
// ignored and the command still returns the view.
Result<records::RoleOperationsDetail> reset_role_assignments(const core::AppHandle& app, const std::string& role_id) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto outcome = TESSELLAR_TRY(agents_runtime::reset_role_assignments(app.state(), db, role_id));
  // The database work is finished, so the connection is not held open through the events and the
  // stopping of processes.
  db.close();
  state.log("info", "role.assignments.reset", fmt::format("Reset queued/active assignments for role {}", role_id));
  // A reset that requeued nothing sends no task event, and one that freed no session sends no
  // session event.
  if (!outcome.task_ids.empty()) (void)core::emit_task_change(app, "role.assignments.reset", outcome.task_ids);
  if (!outcome.sessions.empty()) {
    std::vector<std::string> ids;
    for (const auto& session : outcome.sessions) ids.push_back(session.first);
    (void)core::emit_session_change(app, "role.assignments.reset", std::move(ids));
  }
  for (const auto& [session_id, sessions_dir] : outcome.sessions) {
    state.log("info", "sessions.retire", fmt::format("Retiring session {} (role.assignments.reset)", session_id));
    // The runtime is taken out of the state and its process torn down before the transcript is
    // deleted, since a Pi still running could go on writing to it. A session without a runtime
    // skips the teardown but still has its tracking cleared and its file deleted.
    if (auto removed = state.remove_session_runtime(session_id); removed && *removed) (*removed)->teardown_process();
    (void)state.clear_session_tracking(session_id);
    (void)pi::delete_session_file(sessions_dir, session_id);
  }
  return std::move(outcome.operations);
}

namespace {

// One try at opening the agent's main session: ensure it exists, store its binding, then load it.
// The attempt number is used for the log; whether to try again is decided by the caller from the
// error's code.
core::Outcome<records::SessionRecord> ensure_attempt(const core::AppHandle& app, const std::string& agent_id,
                                                     const std::string& project_id, const pi::SessionContext& project,
                                                     int attempt) {
  auto& state = app.state();
  auto runtime_state =
      ensure_main_session(state, project.project_runtime_root, project.sessions_dir, project_id, agent_id);
  if (!runtime_state) return std::unexpected(runtime_state.error());
  if (!runtime_state->main_session_id) {
    return core::failure(fmt::format("Agent {} does not have a main session", agent_id));
  }
  const std::string& session_id = *runtime_state->main_session_id;
  sessions::SessionBindContext bind;
  {
    // The block closes this connection once the binding is stored, before the lookups and the
    // start of the runtime.
    auto db = TESSELLAR_TRY(core::open_connection());
    bind = main_session_binding(
        db, session_id, project_id, agent_id,
        runtime_state->runtime_cwd ? fs::path(*runtime_state->runtime_cwd) : project.project_runtime_root);
    if (!runtime_state->runtime_cwd && !bind.task_id) bind.runtime_cwd.reset();
    TESSELLAR_TRY(sessions::bind_session_context(db, session_id, bind));
  }
  state.log("info", "agent.session.ensure",
            fmt::format("ensure_agent_session agent={} requested_project={} runtime_project={} main_session_id={} "
                        "runtime_cwd={} attempt={}",
                        agent_id, project_id, runtime_state->project_id, session_id,
                        runtime_state->runtime_cwd.value_or("<none>"), attempt));
  // The sessions directory used from here on comes from the session's own context, not from the
  // project passed in.
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  auto attached = TESSELLAR_TRY(access::commands::session_has_terminal_attachment(state, session_id));
  // A session with a terminal attached is answered from its stored record: no subscription is set
  // and no runtime is started for it.
  if (attached) {
    auto stored = TESSELLAR_TRY(pi::resolve_session(context.sessions_dir, session_id, false, std::nullopt));
    state.log(
        "info", "agent.session.loaded",
        fmt::format("Loaded attached agent session {} for agent {} in project {}", session_id, agent_id, project_id));
    return std::move(stored.record);
  }
  // The subscription is set in two places: in the session tracking before the runtime is ensured,
  // and afterwards on the runtime itself.
  TESSELLAR_TRY(state.sessions().set_session_subscription(session_id, true));
  // Opened while it works a lane, the session's Pi stays in the lane's folder.
  const fs::path cwd = bind.task_id && bind.runtime_cwd ? *bind.runtime_cwd : project.project_runtime_root;
  auto runtime = TESSELLAR_TRY(live::ensure_runtime(app, cwd, context.sessions_dir, session_id));
  runtime->set_subscribed(true);
  // Asked after the runtime is ensured, so a run already under way is taken into account in the
  // returned record.
  auto run = TESSELLAR_TRY(state.sessions().active_session_run(session_id));
  auto stored = TESSELLAR_TRY(pi::resolve_session(context.sessions_dir, session_id, true, run));
  state.log("info", "agent.session.loaded",
            fmt::format("Loaded agent session {} for agent {} in project {}", session_id, agent_id, project_id));
  return std::move(stored.record);
}

}  // namespace

Result<records::SessionRecord> ensure_agent_session(const core::AppHandle& app, const std::string& agent_id,
                                                    const std::optional<std::string>& project_id) {
  auto& state = app.state();
  if (auto health = sync_pi_health(state); !health) {
    return core::with_context(health.error(), "Unable to open agent session because PI is unavailable");
  }
  if (auto setup = pi::require_pi_setup_ready(); !setup) {
    return core::with_context(setup.error(), "Unable to open agent session because Pi setup is incomplete");
  }
  std::string project;
  // A project id given by the caller is used as it is. The default project is looked up when none
  // was given, and having no project at all is reported as an error before any attempt.
  if (project_id) {
    project = *project_id;
  } else {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto latest = TESSELLAR_TRY(projects::resolve_default_project_id(db));
    if (!latest) return core::failure(std::string("Create a project first before starting agent sessions."));
    project = std::move(*latest);
  }
  // The loop has no condition of its own; it ends by a return. Example: a not_found on attempt 1
  // logs a warning and leads to attempt 2, whose failure is returned whatever its code. Any other
  // code on attempt 1 returns at once.
  for (int attempt = 1;; ++attempt) {
    // Looked up afresh on each attempt. An error here returns directly and is not retried.
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(project));
    auto record = ensure_attempt(app, agent_id, project, context, attempt);
    if (record) {
      (void)core::emit_session_change(app, "sessions.ensure_agent", {record->id});
      return std::move(*record);
    }
    // A session row missing or incomplete (not yet indexed, or written while this looked) is worth one more look.
    const bool again = core::failed_with(record.error(), core::FailureCode::not_found) ||
                       core::failed_with(record.error(), core::FailureCode::stale);
    if (attempt == 2 || !again) return core::failure(std::move(record.error().text));
    state.log("warn", "agent.session.ensure.retry",
              fmt::format("Retrying agent session recovery for {} in {} after load failure: {}", agent_id, project,
                          record.error().text));
  }
}

}  // namespace commands
}  // namespace tessellar::agents_runtime
