#include "session_commands/session_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/access_commands.hpp"
#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/roles.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "harness/usage_checks.hpp"
#include "json/value.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "pi/session_writer.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_command_helpers.hpp"
#include "session_commands/session_debug_info.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "session_commands/session_steps.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_mutations.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::session_commands {

using namespace steps;

namespace {

// ---- creation ---------------------------------------------------------------------------------------------------

// Successions of one predecessor are made one at a time, so that two requests give one successor. A contextual
// creation holds it across its whole choice of branch, which may succeed a main session itself.
std::recursive_mutex& succession_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The successor already recorded for the session, when its row still exists.
Result<std::optional<std::string>> recorded_successor(const core::sqlite::Connection& db, std::string_view session_id) {
  auto statement = TESSELLAR_TRY(db.prepare(
      "SELECT s.superseded_by_session_id FROM sessions s JOIN sessions n ON n.id = s.superseded_by_session_id WHERE "
      "s.id = ?1"));
  TESSELLAR_TRY(statement.bind_all(session_id));
  auto step = TESSELLAR_TRY(statement.step());
  if (!step) return std::optional<std::string>();
  return statement.get_optional_text(0);
}

struct Created {
  std::string session_id;
  fs::path session_path;
  pi::SessionContext context;
  fs::path cwd;
  std::optional<std::string> replaced;
  std::optional<std::string> project_id;
  bool fresh = true;  // made by this call (a reused successor is not)
};

Result<pi::StoredSession> create_with_retry(const core::sqlite::Connection& db, const fs::path& cwd,
                                            const fs::path& sessions_dir, const sessions::SessionCreateContext& ctx) {
  std::optional<pi::StoredSession> made;
  auto outcome = retry_on_locked(
      [&]() -> core::Outcome<void> {
        auto stored = sessions::create_session_record(db, cwd, sessions_dir, ctx);
        if (!stored) return std::unexpected(std::move(stored.error()));
        made = std::move(*stored);
        return {};
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); });
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*made);
}

sessions::SessionCreateContext agent_main_context(const records::AgentDefinition& agent,
                                                  const std::optional<std::string>& project_id, std::string title,
                                                  const std::optional<std::string>& runtime_cwd) {
  sessions::SessionCreateContext ctx;
  ctx.project_id = project_id;
  ctx.title = std::move(title);
  ctx.agent_id = agent.id;
  ctx.worker_type = "agent";
  ctx.worker_id = agent.id;
  ctx.runtime_cwd = runtime_cwd;
  ctx.session_kind = "agent_main";
  return ctx;
}

// The successor of `predecessor` as the agent's main session: the one already recorded, else a new one that
// supersedes it.
Result<Created> succeed_agent_main(const core::sqlite::Connection& db, const pi::SessionContext& context,
                                   const fs::path& cwd, std::string_view predecessor,
                                   const sessions::SessionCreateContext& ctx) {
  std::lock_guard lock(succession_mutex());
  Created created{{}, {}, context, cwd, std::string(predecessor), ctx.project_id, false};
  auto existing = TESSELLAR_TRY(recorded_successor(db, predecessor));
  if (existing) {
    created.session_id = *existing;
    auto path = TESSELLAR_TRY(pi::get_session_path(context.sessions_dir, created.session_id));
    created.session_path = path;
    return created;
  }
  std::error_code ec;
  fs::create_directories(cwd, ec);
  auto stored = TESSELLAR_TRY(sessions::rotate_session_record(db, cwd, context.sessions_dir, predecessor, ctx));
  created.session_id = stored.record.id;
  created.session_path = stored.path;
  created.fresh = true;
  return created;
}

// Takes back a session this call made when a later step failed, so that a retry starts from where it began.
void remove_created(const Created& created) {
  if (!created.fresh || created.replaced) return;
  (void)pi::delete_session_file(created.context.sessions_dir, created.session_id);
  if (auto db = core::open_connection()) {
    if (auto statement = db->prepare("DELETE FROM sessions WHERE id = ?1"))
      (void)statement->run_with(created.session_id);
  }
}

Result<void> seed_agent_context(const core::sqlite::Connection& db, const Created& created,
                                const records::AgentDefinition& agent) {
  if (!created.fresh) return {};
  return agents_runtime::seed_direct_agent_session_context(db, created.context.sessions_dir, created.session_id, agent,
                                                           created.project_id);
}

// A new successor of a main session gets the agent's model and thinking level once its rows are committed.
void apply_agent_successor_defaults(core::AppState& state, const Created& created,
                                    const records::AgentDefinition& agent) {
  if (!created.fresh || !created.replaced) return;
  apply_successor_defaults(state, created.session_id, [&] {
    return agents_runtime::apply_agent_session_defaults(state, created.session_id, agent);
  });
}

Result<Created> creation_job(core::AppState& state, const std::optional<std::string>& project_slug,
                             const std::optional<records::AgentDefinition>& agent,
                             const std::optional<std::string>& title) {
  auto context = TESSELLAR_TRY(pi::detect_session_context(project_slug));
  std::error_code ec;
  fs::create_directories(context.sessions_dir, ec);
  if (ec) return core::failure(fmt::format("Unable to create {}: {}", context.sessions_dir.string(), ec.message()));
  auto db = TESSELLAR_TRY(core::open_connection());
  auto project_id = sessions::project_id_for_slug(db, context.project_slug);
  if (!project_id) {
    return core::with_context(
        project_id.error(), fmt::format("Unable to resolve project id for session create in {}", context.project_slug));
  }
  std::string name(title ? core::trim_white_space(*title) : std::string_view());
  if (name.empty() && agent) name = fmt::format("{} main session", agent->name);

  if (!agent) {
    sessions::SessionCreateContext ctx;
    ctx.project_id = *project_id;
    ctx.title = name;
    ctx.session_kind = "standalone";
    auto stored = TESSELLAR_TRY(create_with_retry(db, context.project_runtime_root, context.sessions_dir, ctx));
    return Created{stored.record.id, stored.path, context, context.project_runtime_root, std::nullopt, *project_id};
  }

  std::string runtime_project;
  if (*project_id) {
    runtime_project = **project_id;
  } else {
    auto fallback = projects::resolve_default_project_id(db);
    runtime_project = fallback && *fallback ? **fallback : std::string("tessellar");
  }
  auto runtime_state = TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(db, runtime_project, agent->id));
  const auto ctx = agent_main_context(*agent, *project_id, name, runtime_state.runtime_cwd);
  Result<Created> created = core::failure(std::string());
  const auto& main = runtime_state.main_session_id;
  std::optional<agents_runtime::ResolvedAgentMainSession> bound;
  if (main && !core::trim_white_space(*main).empty()) {
    bound = agents_runtime::resolve_bound_agent_main_session(db, context.project_runtime_root, context.sessions_dir,
                                                             runtime_project, agent->id, *main);
  }
  if (bound) {
    const fs::path root = runtime_state.runtime_cwd ? fs::path(*runtime_state.runtime_cwd) : bound->runtime_root;
    created = succeed_agent_main(db, context, root, *main, ctx);
  } else {
    auto stored = TESSELLAR_TRY(create_with_retry(db, context.project_runtime_root, context.sessions_dir, ctx));
    created = Created{stored.record.id, stored.path, context, context.project_runtime_root, std::nullopt, *project_id};
  }
  if (!created) return created;
  if (auto seeded = seed_agent_context(db, *created, *agent); !seeded) {
    remove_created(*created);
    return std::unexpected(seeded.error());
  }
  apply_agent_successor_defaults(state, *created, *agent);
  return created;
}

// After the session exists: it runs, the window follows it, and an agent's runtime state names it. A failure takes
// back what this call made; a successor that replaced a main session stays, named as the agent's main session.
Result<records::SessionRecord> finish_creation(const core::AppHandle& app, const Created& created,
                                               const std::optional<std::string>& agent_id,
                                               const std::optional<std::string>& event_project_id,
                                               std::string_view reason, const std::string& title_for_event,
                                               const std::function<Result<void>()>& once_running = {}) {
  auto& state = app.state();
  SessionPaths paths{created.context, created.cwd, std::nullopt, std::nullopt};
  auto undo = [&](core::Failure error) -> Result<records::SessionRecord> {
    remove_created(created);
    return std::unexpected(std::move(error));
  };
  if (auto runtime = activate_session_runtime(app, paths, created.session_id, created.replaced); !runtime) {
    if (created.fresh && !created.replaced) (void)retire_runtime(state, created.session_id);
    return undo(runtime.error());
  }
  if (once_running) {
    TESSELLAR_TRY(once_running());
  }
  if (agent_id) {
    auto updated =
        access::commands::update_agent_main_session(state, *agent_id, created.project_id, created.session_id);
    if (!updated) {
      if (created.fresh && !created.replaced) (void)retire_runtime(state, created.session_id);
      return undo(core::Failure{core::FailureCode::failed, updated.error().text});
    }
  }
  nlohmann::json payload{
      {"sessionId", created.session_id},
      {"title", title_for_event},
      {"replacedSessionId", created.replaced ? nlohmann::json(*created.replaced) : nlohmann::json()}};
  record_session_domain_event("session.created", created.session_id, event_project_id, std::move(payload));
  std::vector<std::string> ids;
  if (created.replaced) ids.push_back(*created.replaced);
  ids.push_back(created.session_id);
  (void)core::emit_session_change(app, reason, std::move(ids));
  auto record_paths = TESSELLAR_TRY(resolve_session_paths(app.state(), created.session_id));
  return followed_record(state, record_paths, created.session_id, true);
}

Result<std::optional<records::AgentDefinition>> load_agent(const std::optional<std::string>& agent_id) {
  if (!agent_id) return std::optional<records::AgentDefinition>();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto agent = TESSELLAR_TRY(access::get_agent(db, *agent_id));
  return std::optional<records::AgentDefinition>(std::move(agent));
}

std::optional<std::string> slug_project_id(const std::optional<std::string>& slug) {
  if (!slug) return std::nullopt;
  auto db = core::open_connection();
  if (!db) return std::nullopt;
  auto id = sessions::project_id_for_slug(*db, *slug);
  return id ? *id : std::nullopt;
}

// What a contextual creation decided besides the session itself.
struct ContextualChoice {
  std::optional<std::string> task_id;             // the task whose lane assignment moved onto the successor
  std::optional<std::string> main_session_agent;  // whose main session the successor becomes
  std::string event_title;
};

Result<Created> reuse_successor(core::AppState& state, std::string_view predecessor, const std::string& successor) {
  auto paths = TESSELLAR_TRY(resolve_session_paths(state, successor));
  std::optional<std::string> project;
  if (auto db = core::open_connection()) project = session_project_id(*db, successor);
  return Created{successor, {}, paths.context, paths.cwd, std::string(predecessor), project, false};
}

// The (project, agent) whose runtime state names the session as its main session.
Result<std::optional<std::pair<std::string, std::string>>> main_session_owner(const core::sqlite::Connection& db,
                                                                              std::string_view session_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to resolve agent runtime for session {}", session_id));
  };
  auto statement =
      db.prepare("SELECT project_id, agent_id FROM agent_runtime_states WHERE main_session_id = ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(session_id); !bound) return fail(bound.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::pair{statement->column_text(0), statement->column_text(1)});
}

struct OwningRoleInstance {
  std::string id;
  std::string role_id;
  std::optional<std::string> worktree_path;
};

// The working role instance whose own session this is.
Result<std::optional<OwningRoleInstance>> role_instance_for_session(const core::sqlite::Connection& db,
                                                                    std::string_view session_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to resolve role instance for session {}", session_id));
  };
  auto statement = db.prepare(
      "SELECT id, role_id, worktree_path FROM role_instances WHERE session_id = ?1 AND status IN ('running', "
      "'waiting', 'idle') LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(session_id); !bound) return fail(bound.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<OwningRoleInstance>();
  return std::optional(
      OwningRoleInstance{statement->column_text(0), statement->column_text(1), statement->column_optional_text(2)});
}

// The instance's lane assignment as its session's row names it (its assignment, else its task's current lane), when
// that is a role lane still bound to the session and open for work; a lookup that fails counts as none.
std::optional<records::TaskLaneAssignment> role_instance_candidate(
    const core::sqlite::Connection& db, const std::optional<sessions::CanonicalSessionRow>& row,
    std::string_view predecessor) {
  if (!row) return std::nullopt;
  auto counts = [&](const core::Outcome<std::optional<records::TaskLaneAssignment>>& found) {
    if (!found || !*found) return false;
    const auto& a = **found;
    return a.worker_type == "role" && a.session_id == predecessor &&
           (a.status == records::LaneAssignmentStatus::queued || a.status == records::LaneAssignmentStatus::active ||
            a.status == records::LaneAssignmentStatus::awaiting_user_approval);
  };
  if (const auto& id = row->assignment_id ? row->assignment_id : row->primary_assignment_id) {
    auto found = tasks::assignment_reads::get_assignment_by_id(db, *id);
    if (counts(found)) return **found;
  }
  if (const auto& task = row->task_id ? row->task_id : row->primary_task_id) {
    auto found = tasks::assignment_reads::get_current_lane_assignment(db, *task);
    if (counts(found)) return **found;
  }
  return std::nullopt;
}

// The instance's session is succeeded in one transaction; the role's defaults follow the commit. With a lane
// assignment of the instance found through the session, the assignment moves onto the successor too.
Result<Created> rotate_role_instance_session(core::AppState& state, const core::sqlite::Connection& db,
                                             const SessionPaths& source, std::string_view predecessor,
                                             const OwningRoleInstance& instance, ContextualChoice& choice) {
  auto role = TESSELLAR_TRY(access::get_role(db, instance.role_id));
  const fs::path cwd = instance.worktree_path ? fs::path(*instance.worktree_path) : source.context.project_runtime_root;
  TESSELLAR_TRY(ensure_session_runtime_root(cwd));
  if (auto candidate = role_instance_candidate(db, source.row, predecessor)) {
    auto rotated = TESSELLAR_TRY(session_lane_hooks(state).rotate_role_instance_assignment_session(
        db, *candidate, instance.id, cwd, predecessor));
    auto paths = TESSELLAR_TRY(resolve_session_paths(state, rotated.session_id));
    choice.task_id = rotated.task_id;
    return Created{rotated.session_id, {},  paths.context, paths.cwd, std::string(predecessor),
                   rotated.project_id, true};
  }
  auto title = pi::resolve_session(source.context.sessions_dir, predecessor, false, std::nullopt);
  if (!title) return std::unexpected(std::move(title.error()));
  const auto project = session_project_id(db, predecessor);
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    return core::with_context(transaction.error(), "Unable to start contextual role-session rotation transaction");
  }
  sessions::SessionCreateContext ctx;
  ctx.project_id = project;
  ctx.title = title->record.title;
  ctx.role_instance_id = instance.id;
  ctx.runtime_cwd = cwd.string();
  ctx.session_kind = "role_instance";
  ctx.bind_role_instance_session = true;
  auto stored = TESSELLAR_TRY(sessions::rotate_session_record(db, cwd, source.context.sessions_dir, predecessor, ctx));
  if (auto committed = transaction->commit(); !committed) {
    transaction->rollback();
    std::error_code ec;
    fs::remove(stored.path, ec);
    return core::with_context(
        committed.error(),
        fmt::format("Unable to commit contextual role-session rotation for instance {}", instance.id));
  }
  Created created{stored.record.id, stored.path, source.context, cwd, std::string(predecessor), project, true};
  apply_successor_defaults(state, created.session_id, [&] {
    return agents_runtime::apply_role_session_defaults(state, created.session_id, role);
  });
  return created;
}

// Chooses what the predecessor is bound to and creates the successor accordingly: its open lane assignment, an
// agent's main session, its role instance, or else a fresh session.
Result<Created> contextual_successor(core::AppState& state, const core::sqlite::Connection& db,
                                     const SessionPaths& source, const std::string& session_id,
                                     const std::optional<std::string>& project_slug,
                                     const std::optional<std::string>& agent_id, ContextualChoice& choice) {
  // A lane's session is rotated by the lane runtime, which rebinds the assignment.
  auto assignment = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
  if (assignment) {
    auto rotated = TESSELLAR_TRY(session_lane_hooks(state).rotate_assignment_session(db, *assignment, session_id));
    auto paths = TESSELLAR_TRY(resolve_session_paths(state, rotated.session_id));
    choice.task_id = rotated.task_id;
    return Created{rotated.session_id, {}, paths.context, paths.cwd, session_id, rotated.project_id, true};
  }

  // The predecessor continues as an agent's main session: its own agent's (R) unless another agent (X) is given that
  // has a runtime state in the project, then the given agent's, then its own agent's still, then that of the agent
  // whose runtime state names it. The successor keeps the predecessor's title.
  const auto& row = source.row;
  const std::optional<std::string> row_agent =
      row && row->session_kind == "agent_main" ? row->agent_id : std::optional<std::string>();
  std::optional<std::string> slug_project;
  if (project_slug) {
    if (auto found = sessions::project_id_for_slug(db, *project_slug)) slug_project = *found;
  }
  if (!slug_project) {
    if (auto found = sessions::project_id_for_slug(db, source.context.project_slug)) slug_project = *found;
  }
  const auto predecessor =
      TESSELLAR_TRY(pi::resolve_session(source.context.sessions_dir, session_id, false, std::nullopt));
  const std::string title = predecessor.record.title;
  const std::string started_at = core::now_iso();
  // `required`: the agent's runtime state in `project` must exist; otherwise one that names the predecessor stands in
  // for it. The successor's row belongs to `session_project`.
  auto succeed = [&](const std::string& agent_id_in, const std::string& project, bool required,
                     const std::string& session_project) -> Result<Created> {
    auto agent = TESSELLAR_TRY(access::get_agent(db, agent_id_in));
    // A global agent keeps one runtime state for every project.
    const std::string state_project =
        agent.scope == "global" ? std::string(access::global_agent_runtime_project_id) : project;
    auto stored = TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, state_project, agent_id_in));
    if (!stored && required) {
      return core::failure(core::FailureCode::not_found,
                           fmt::format("Agent runtime state for {} in project {} was not found", agent_id_in, project));
    }
    records::AgentRuntimeState runtime_state;
    if (stored) {
      runtime_state = std::move(*stored);
    } else {
      runtime_state.project_id = state_project;
      runtime_state.agent_id = agent_id_in;
      runtime_state.status = "idle";
      runtime_state.main_session_id = session_id;
      runtime_state.runtime_cwd =
          row && row->runtime_cwd ? *row->runtime_cwd : source.context.project_runtime_root.string();
      runtime_state.created_at = runtime_state.updated_at = started_at;
    }
    const fs::path cwd =
        runtime_state.runtime_cwd ? fs::path(*runtime_state.runtime_cwd) : source.context.project_runtime_root;
    TESSELLAR_TRY(ensure_session_runtime_root(cwd));
    auto ctx = agent_main_context(agent, session_project, title, cwd.string());
    ctx.agent_runtime = sessions::AgentRuntimeUpdate{
        state_project,           agent_id_in, runtime_state.status, cwd.string(), runtime_state.current_queue_entry_id,
        runtime_state.last_error};
    auto created = succeed_agent_main(db, source.context, cwd, session_id, ctx);
    if (!created) return created;
    TESSELLAR_TRY(seed_agent_context(db, *created, agent));
    apply_agent_successor_defaults(state, *created, agent);
    choice.event_title = title;
    return created;
  };
  const auto row_project = slug_project ? slug_project : (row ? row->project_id : std::nullopt);
  if (row_agent && (!agent_id || agent_id == row_agent)) {
    if (!row_project) {
      return core::failure(
          fmt::format("Unable to resolve project for contextual agent main-session rotation from {}", session_id));
    }
    choice.main_session_agent = agent_id;
    return succeed(*row_agent, *row_project, false, *row_project);
  }
  if (agent_id && slug_project) {
    auto given = TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, *slug_project, *agent_id));
    if (given) {
      choice.main_session_agent = agent_id;
      return succeed(*agent_id, *slug_project, true, *slug_project);
    }
  }
  auto named = TESSELLAR_TRY(main_session_owner(db, session_id));
  // The successor stays the predecessor's agent's: the given agent does not take it as its main session.
  if (row_agent && row_project) return succeed(*row_agent, *row_project, false, *row_project);
  // The owner's state may be kept under its global runtime project: the session stays in the predecessor's project.
  if (named) return succeed(named->second, named->first, true, slug_project.value_or(named->first));

  auto instance = TESSELLAR_TRY(role_instance_for_session(db, session_id));
  if (instance) return rotate_role_instance_session(state, db, source, session_id, *instance, choice);

  // A fresh session supersedes nothing; with an agent it is one of the agent's, titled like the predecessor.
  pi::SessionContext context = source.context;
  if (project_slug) {
    auto given = TESSELLAR_TRY(pi::detect_session_context(project_slug));
    context = given;
  }
  auto project_id = sessions::project_id_for_slug(db, context.project_slug);
  if (!project_id) return std::unexpected(project_id.error());
  auto agent = TESSELLAR_TRY(load_agent(agent_id));
  sessions::SessionCreateContext ctx;
  ctx.project_id = *project_id;
  ctx.session_kind = "standalone";
  if (agent) {
    ctx = agent_main_context(*agent, *project_id, title, context.project_runtime_root.string());
    const std::string state_project =
        agent->scope == "global" || !*project_id ? std::string(access::global_agent_runtime_project_id) : **project_id;
    ctx.agent_runtime = sessions::AgentRuntimeUpdate{
        state_project, agent->id, "", context.project_runtime_root.string(), std::nullopt, std::nullopt};
    choice.main_session_agent = agent_id;
    choice.event_title = title;
  }
  auto stored = TESSELLAR_TRY(create_with_retry(db, context.project_runtime_root, context.sessions_dir, ctx));
  Created created{stored.record.id, stored.path, context, context.project_runtime_root, std::nullopt, *project_id};
  if (agent) {
    if (auto seeded = seed_agent_context(db, created, *agent); !seeded) {
      remove_created(created);
      return std::unexpected(seeded.error());
    }
  }
  return created;
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------------------------------

Result<records::SessionRecord> create_session(const core::AppHandle& app, const std::optional<std::string>& title,
                                              const std::optional<std::string>& project_slug,
                                              const std::optional<std::string>& agent_id) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state, "create session"));
  state.log("info", "sessions.create.request",
            fmt::format("Create session request title={} project_slug={} agent_id={}", or_text(title, "<none>"),
                        or_text(project_slug, "<default>"), or_text(agent_id, "<none>")));
  auto agent = TESSELLAR_TRY(load_agent(agent_id));
  auto created = TESSELLAR_TRY(creation_job(state, project_slug, agent, title));
  state.log("info", "sessions.create",
            fmt::format("Created real pi session {} at {}", created.session_id, created.session_path.string()));
  if (agent_id) {
    state.log("info", "agent.session.create",
              fmt::format("Created agent session {} for agent {} in project slug {}", created.session_id, *agent_id,
                          or_text(project_slug, "<default>")));
  }
  std::string event_title(title ? core::trim_white_space(*title) : std::string_view());
  if (event_title.empty() && agent) event_title = fmt::format("{} main session", agent->name);
  auto record = finish_creation(app, created, agent_id, slug_project_id(project_slug), "sessions.create", event_title);
  if (record && agent_id) {
    state.log("info", "agent.session.create",
              fmt::format("Returning created agent session {} (title={}) for agent {}", record->id, record->title,
                          *agent_id));
  }
  return record;
}

Result<std::optional<std::string>> contextual_successor_of(const std::string& session_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return recorded_successor(db, session_id);
}

Result<records::SessionRecord> create_contextual_session(const core::AppHandle& app, const std::string& session_id,
                                                         const std::optional<std::string>& project_slug,
                                                         const std::optional<std::string>& agent_id) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state, "create a new session"));
  auto window = TESSELLAR_TRY(state.sessions().get_terminal_window_label(session_id));
  if (window)
    return core::failure(std::string("Close the embedded terminal window before creating a new worker session here."));
  state.log("info", "sessions.create_contextual.request",
            fmt::format("Create contextual session request source={} project_slug={} agent_id={}", session_id,
                        or_text(project_slug, "<default>"), or_text(agent_id, "<none>")));

  auto source = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  auto db = TESSELLAR_TRY(core::open_connection());

  ContextualChoice choice;
  Result<Created> created = core::failure(std::string());
  {
    std::lock_guard succession(succession_mutex());
    auto existing = TESSELLAR_TRY(recorded_successor(db, session_id));
    created = existing ? reuse_successor(app.state(), session_id, *existing)
                       : contextual_successor(state, db, source, session_id, project_slug, agent_id, choice);
  }
  if (!created) return std::unexpected(created.error());
  db.close();
  // A rotated lane goes on in the successor with the assignment's stored prompt.
  auto start_lane = [&]() -> Result<void> {
    if (!choice.task_id || !created->fresh) return {};
    auto lane_db = TESSELLAR_TRY(core::open_connection());
    auto moved =
        TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(lane_db, created->session_id));
    if (!moved) return {};
    auto started = session_lane_hooks(app.state()).start_assignment_run(app, *moved);
    if (!started && started.error().code == core::FailureCode::busy) {
      state.log("info", "sessions.create_contextual.already_running",
                fmt::format("Replacement task session {} was already processing assignment {} immediately after "
                            "rotation; treating contextual session creation as successful.",
                            created->session_id, moved->id));
      return {};
    }
    return core::as_failed(std::move(started));
  };
  auto record = finish_creation(app, *created, choice.main_session_agent, created->project_id,
                                "sessions.create_contextual", choice.event_title, start_lane);
  if (!record) return record;
  if (choice.task_id) {
    (void)core::emit_task_change(app, "task.assignment.session_rotated", std::vector<std::string>{*choice.task_id});
  }
  state.log("info", "sessions.create_contextual",
            fmt::format("Created contextual successor session {} from {}", record->id, session_id));
  if (agent_id) {
    state.log("info", "agent.session.create",
              fmt::format("Created contextual agent session {} from {} for agent {} in project slug {}", record->id,
                          session_id, *agent_id, or_text(project_slug, "<default>")));
    state.log("info", "agent.session.create",
              fmt::format("Returning contextual agent session {} (title={}) for agent {}", record->id, record->title,
                          *agent_id));
  }
  return record;
}

}  // namespace tessellar::session_commands
