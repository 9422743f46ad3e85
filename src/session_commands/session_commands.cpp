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
#include "platform/process.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "pi/session_writer.hpp"
#include "projects/projects.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_command_helpers.hpp"
#include "session_commands/session_debug_info.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_mutations.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"
#include "tasks/task_neighbour_reads.hpp"

namespace tessellar::session_commands {
namespace {

namespace fs = std::filesystem;
using Runtime = std::shared_ptr<live::SessionRuntime>;
using Ids = std::set<std::string>;

std::string or_text(const std::optional<std::string>& value, std::string_view none) {
  return value ? *value : std::string(none);
}

// "Unable to {action} because PI is unavailable: {}", then the same for an incomplete Pi setup.
Result<void> pi_gate(core::AppState& state, std::string_view action) {
  auto synced = state.dispatcher().sync_pi_runtime_health([]() -> std::expected<core::PiRuntimeLocation, std::string> {
    auto resolved = pi::resolve_pi_runtime();
    if (!resolved) return std::unexpected(resolved.error());
    return core::PiRuntimeLocation{resolved->source, resolved->executable_path.string()};
  });
  if (!synced) return std::unexpected(fmt::format("Unable to {} because PI is unavailable: {}", action, synced.error()));
  if (auto ready = pi::require_pi_setup_ready(); !ready) {
    return std::unexpected(fmt::format("Unable to {} because Pi setup is incomplete: {}", action, ready.error()));
  }
  return {};
}

void log_session_command_failure(core::AppState& state, std::string_view target, std::string_view session_id,
                                 std::string_view action, std::string_view error) {
  const std::string message = fmt::format("Session {} failed to {}: {}", session_id, action, error);
  state.log("error", target, message);
  (void)pi::append_session_diagnostic(session_id, "error", "session.command_failed", message, std::nullopt,
                                      json::JsonValue(nlohmann::json{{"target", target}, {"action", action}}),
                                      std::nullopt);
}

template <class T>
Result<T> logged(core::AppState& state, std::string_view target, std::string_view session_id, std::string_view action,
                 Result<T> outcome) {
  if (!outcome) log_session_command_failure(state, target, session_id, action, outcome.error());
  return outcome;
}

// Where a session's Pi runs: the first existing of the directory its owner works in, the session's own working
// directory and its project's folder, else the transcript's, else the project's runtime root whether it exists or
// not. The owner's directory comes first: an agent's main session keeps the header of where it was created, and a
// runtime asked for there would be restarted outside the lane's worktree.
struct SessionPaths {
  pi::SessionContext context;
  fs::path cwd;
  std::optional<sessions::CanonicalSessionRow> row;
  std::optional<records::SessionDebugInfo> debug;
};

bool is_directory(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::is_directory(*path, ec);
}

Result<SessionPaths> resolve_session_paths(std::string_view session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return std::unexpected(context.error());
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto row = sessions::load_session_row(*db, session_id);
  if (!row) return std::unexpected(row.error());
  auto debug = load_session_debug_info(*db, session_id);
  if (!debug) return std::unexpected(debug.error());
  SessionPaths paths{*context, context->project_runtime_root, std::move(*row), std::move(*debug)};
  if (paths.debug) {
    for (const auto& candidate : {paths.debug->worktree_path, paths.debug->session_cwd, paths.debug->project_root}) {
      if (is_directory(candidate)) {
        paths.cwd = *candidate;
        return paths;
      }
    }
  }
  auto path = pi::get_session_path(context->sessions_dir, session_id);
  if (!path) return std::unexpected(path.error());
  auto header = pi::session_file_header_cwd(*path);
  if (!header) return std::unexpected(header.error());
  if (is_directory(*header)) paths.cwd = **header;
  return paths;
}

// Live facts of the application state, taken before the record is built.
struct LiveFacts {
  bool subscribed = false;
  Ids terminal_attached;
  std::optional<std::string> active_run_id;
};

Result<LiveFacts> live_facts(core::AppState& state, std::string_view session_id, bool subscribed, bool with_run) {
  LiveFacts facts;
  facts.subscribed = subscribed;
  auto attached = state.sessions().terminal_attached_session_ids();
  if (!attached) return std::unexpected(attached.error());
  facts.terminal_attached = std::move(*attached);
  if (with_run) {
    auto run = state.sessions().active_session_run_id(session_id);
    if (!run) return std::unexpected(run.error());
    facts.active_run_id = std::move(*run);
  }
  return facts;
}

Result<records::SessionRecord> load_record(const SessionPaths& paths, std::string_view session_id,
                                           const LiveFacts& facts, bool detail) {
  auto stored = pi::resolve_session(paths.context.sessions_dir, session_id, facts.subscribed, facts.active_run_id);
  if (!stored) return std::unexpected(stored.error());
  records::SessionRecord record = std::move(stored->record);
  record.subscribed = facts.subscribed;
  record.terminal_attached = facts.terminal_attached.contains(record.id);
  if (detail) record.debug_info = paths.debug;
  return record;
}

Result<records::SessionRecord> attach_session_control_metadata(core::AppState& state, records::SessionRecord record) {
  auto snapshot = live::get_session_control_snapshot(state, record.id, record.terminal_attached);
  if (!snapshot) return std::unexpected(snapshot.error());
  record.control_capabilities = std::move(snapshot->first);
  record.control_operation = std::move(snapshot->second);
  return record;
}

// The record of a session the window follows, with the live runtime's interface state and control metadata.
Result<records::SessionRecord> followed_record(core::AppState& state, const SessionPaths& paths,
                                               std::string_view session_id, bool detail) {
  auto facts = live_facts(state, session_id, true, true);
  if (!facts) return std::unexpected(facts.error());
  auto record = load_record(paths, session_id, *facts, detail);
  if (!record) return record;
  if (auto runtime = live::maybe_runtime(state, session_id)) record->runtime_ui = runtime->runtime_ui();
  return attach_session_control_metadata(state, std::move(*record));
}

std::optional<std::string> session_project_id(const core::sqlite::Connection& db, std::string_view session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return std::nullopt;
  auto id = sessions::project_id_for_slug(db, context->project_slug);
  return id ? *id : std::nullopt;
}

// Best effort, on a connection of its own: the change it reports is already made.
void record_session_domain_event(std::string_view topic, std::string_view session_id,
                                 const std::optional<std::string>& project_id, nlohmann::json payload,
                                 bool look_up_project = false) {
  auto db = core::open_connection();
  if (!db) return;
  core::DomainEventInput input;
  input.project_id = look_up_project ? session_project_id(*db, session_id) : project_id;
  input.topic = std::string(topic);
  input.entity_type = "session";
  input.entity_id = std::string(session_id);
  input.payload = json::JsonValue(std::move(payload));
  core::record_change_event(*db, input);
}

// The desktop follows the session and its Pi runs.
Result<Runtime> follow_session(const core::AppHandle& app, const SessionPaths& paths, std::string_view session_id) {
  if (auto subscribed = app.state().sessions().set_session_subscription(session_id, true); !subscribed) {
    return std::unexpected(subscribed.error());
  }
  auto runtime = live::ensure_runtime(app, paths.cwd, paths.context.sessions_dir, session_id);
  if (!runtime) return runtime;
  (*runtime)->set_subscribed(true);
  return runtime;
}

Result<void> retire_runtime(core::AppState& state, std::string_view session_id) {
  auto removed = state.remove_session_runtime(session_id);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) (*removed)->teardown_process();
  return state.sessions().clear_active_session_run(session_id);
}

Result<Runtime> activate_session_runtime(const core::AppHandle& app, const SessionPaths& paths,
                                         std::string_view session_id, const std::optional<std::string>& replaced) {
  auto& state = app.state();
  if (replaced) {
    if (auto retired = retire_runtime(state, *replaced); !retired) return std::unexpected(retired.error());
    if (auto dropped = state.sessions().set_session_subscription(*replaced, false); !dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return follow_session(app, paths, session_id);
}

// ---- creation ---------------------------------------------------------------------------------------------------

// Successions of one predecessor are made one at a time, so that two requests give one successor. A contextual
// creation holds it across its whole choice of branch, which may succeed a main session itself.
std::recursive_mutex& succession_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The successor already recorded for the session, when its row still exists.
Result<std::optional<std::string>> recorded_successor(const core::sqlite::Connection& db, std::string_view session_id) {
  auto statement = db.prepare(
      "SELECT s.superseded_by_session_id FROM sessions s JOIN sessions n ON n.id = s.superseded_by_session_id WHERE "
      "s.id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(session_id); !bound) return std::unexpected(bound.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<std::string>();
  return statement->get_optional_text(0);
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
      [&]() -> Result<void> {
        auto stored = sessions::create_session_record(db, cwd, sessions_dir, ctx);
        if (!stored) return std::unexpected(stored.error());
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
  auto existing = recorded_successor(db, predecessor);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    created.session_id = **existing;
    auto path = pi::get_session_path(context.sessions_dir, created.session_id);
    if (!path) return std::unexpected(path.error());
    created.session_path = *path;
    return created;
  }
  std::error_code ec;
  fs::create_directories(cwd, ec);
  auto stored = sessions::rotate_session_record(db, cwd, context.sessions_dir, predecessor, ctx);
  if (!stored) return std::unexpected(stored.error());
  created.session_id = stored->record.id;
  created.session_path = stored->path;
  created.fresh = true;
  return created;
}

// Takes back a session this call made when a later step failed, so that a retry starts from where it began.
void remove_created(const Created& created) {
  if (!created.fresh || created.replaced) return;
  (void)pi::delete_session_file(created.context.sessions_dir, created.session_id);
  if (auto db = core::open_connection()) {
    if (auto statement = db->prepare("DELETE FROM sessions WHERE id = ?1")) (void)statement->run_with(created.session_id);
  }
}

Result<void> seed_agent_context(const core::sqlite::Connection& db, const Created& created,
                                const records::AgentDefinition& agent) {
  if (!created.fresh) return {};
  return agents_runtime::seed_direct_agent_session_context(db, created.context.sessions_dir, created.session_id,
                                                           agent, created.project_id);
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
  auto context = pi::detect_session_context(project_slug);
  if (!context) return std::unexpected(context.error());
  std::error_code ec;
  fs::create_directories(context->sessions_dir, ec);
  if (ec) return std::unexpected(fmt::format("Unable to create {}: {}", context->sessions_dir.string(), ec.message()));
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto project_id = sessions::project_id_for_slug(*db, context->project_slug);
  if (!project_id) {
    return std::unexpected(fmt::format("Unable to resolve project id for session create in {}: {}",
                                       context->project_slug, project_id.error()));
  }
  std::string name(title ? core::trim_white_space(*title) : std::string_view());
  if (name.empty() && agent) name = fmt::format("{} main session", agent->name);

  if (!agent) {
    sessions::SessionCreateContext ctx;
    ctx.project_id = *project_id;
    ctx.title = name;
    ctx.session_kind = "standalone";
    auto stored = create_with_retry(*db, context->project_runtime_root, context->sessions_dir, ctx);
    if (!stored) return std::unexpected(stored.error());
    return Created{stored->record.id, stored->path, *context, context->project_runtime_root, std::nullopt, *project_id};
  }

  std::string runtime_project;
  if (*project_id) {
    runtime_project = **project_id;
  } else {
    auto fallback = projects::resolve_default_project_id(*db);
    runtime_project = fallback && *fallback ? **fallback : std::string("tessellar");
  }
  auto runtime_state = access::ensure_agent_runtime_state_for_project(*db, runtime_project, agent->id);
  if (!runtime_state) return std::unexpected(runtime_state.error());
  const auto ctx = agent_main_context(*agent, *project_id, name, runtime_state->runtime_cwd);
  Result<Created> created = std::unexpected(std::string());
  const auto& main = runtime_state->main_session_id;
  std::optional<agents_runtime::ResolvedAgentMainSession> bound;
  if (main && !core::trim_white_space(*main).empty()) {
    bound = agents_runtime::resolve_bound_agent_main_session(*db, context->project_runtime_root, context->sessions_dir,
                                                             runtime_project, agent->id, *main);
  }
  if (bound) {
    const fs::path root = runtime_state->runtime_cwd ? fs::path(*runtime_state->runtime_cwd) : bound->runtime_root;
    created = succeed_agent_main(*db, *context, root, *main, ctx);
  } else {
    auto stored = create_with_retry(*db, context->project_runtime_root, context->sessions_dir, ctx);
    if (!stored) return std::unexpected(stored.error());
    created = Created{stored->record.id, stored->path, *context, context->project_runtime_root, std::nullopt,
                      *project_id};
  }
  if (!created) return created;
  if (auto seeded = seed_agent_context(*db, *created, *agent); !seeded) {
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
  auto undo = [&](std::string error) -> Result<records::SessionRecord> {
    remove_created(created);
    return std::unexpected(std::move(error));
  };
  if (auto runtime = activate_session_runtime(app, paths, created.session_id, created.replaced); !runtime) {
    if (created.fresh && !created.replaced) (void)retire_runtime(state, created.session_id);
    return undo(runtime.error());
  }
  if (once_running) {
    if (auto done = once_running(); !done) return std::unexpected(done.error());
  }
  if (agent_id) {
    auto updated = access::commands::update_agent_main_session(state, *agent_id, created.project_id, created.session_id);
    if (!updated) {
      if (created.fresh && !created.replaced) (void)retire_runtime(state, created.session_id);
      return undo(updated.error());
    }
  }
  nlohmann::json payload{{"sessionId", created.session_id},
                         {"title", title_for_event},
                         {"replacedSessionId", created.replaced ? nlohmann::json(*created.replaced) : nlohmann::json()}};
  record_session_domain_event("session.created", created.session_id, event_project_id, std::move(payload));
  std::vector<std::string> ids;
  if (created.replaced) ids.push_back(*created.replaced);
  ids.push_back(created.session_id);
  (void)core::emit_session_change(app, reason, std::move(ids));
  auto record_paths = resolve_session_paths(created.session_id);
  if (!record_paths) return std::unexpected(record_paths.error());
  return followed_record(state, *record_paths, created.session_id, true);
}

Result<std::optional<records::AgentDefinition>> load_agent(const std::optional<std::string>& agent_id) {
  if (!agent_id) return std::optional<records::AgentDefinition>();
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto agent = access::get_agent(*db, *agent_id);
  if (!agent) return std::unexpected(agent.error());
  return std::optional<records::AgentDefinition>(std::move(*agent));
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

Result<Created> reuse_successor(std::string_view predecessor, const std::string& successor) {
  auto paths = resolve_session_paths(successor);
  if (!paths) return std::unexpected(paths.error());
  std::optional<std::string> project;
  if (auto db = core::open_connection()) project = session_project_id(*db, successor);
  return Created{successor, {}, paths->context, paths->cwd, std::string(predecessor), project, false};
}

// The (project, agent) whose runtime state names the session as its main session.
Result<std::optional<std::pair<std::string, std::string>>> main_session_owner(const core::sqlite::Connection& db,
                                                                              std::string_view session_id) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Unable to resolve agent runtime for session {}: {}", session_id, error));
  };
  auto statement = db.prepare("SELECT project_id, agent_id FROM agent_runtime_states WHERE main_session_id = ?1 LIMIT 1");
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
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Unable to resolve role instance for session {}: {}", session_id, error));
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

// The instance's session is succeeded in one transaction; the role's defaults follow the commit.
Result<Created> rotate_role_instance_session(core::AppState& state, const core::sqlite::Connection& db,
                                             const SessionPaths& source, std::string_view predecessor,
                                             const OwningRoleInstance& instance) {
  auto role = access::get_role(db, instance.role_id);
  if (!role) return std::unexpected(role.error());
  const fs::path cwd = instance.worktree_path ? fs::path(*instance.worktree_path) : source.context.project_runtime_root;
  if (auto made = ensure_session_runtime_root(cwd); !made) return std::unexpected(made.error());
  auto title = pi::resolve_session(source.context.sessions_dir, predecessor, false, std::nullopt);
  if (!title) return std::unexpected(title.error());
  const auto project = session_project_id(db, predecessor);
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    return std::unexpected(
        fmt::format("Unable to start contextual role-session rotation transaction: {}", transaction.error()));
  }
  sessions::SessionCreateContext ctx;
  ctx.project_id = project;
  ctx.title = title->record.title;
  ctx.role_instance_id = instance.id;
  ctx.runtime_cwd = cwd.string();
  ctx.session_kind = "role_instance";
  ctx.bind_role_instance_session = true;
  auto stored = sessions::rotate_session_record(db, cwd, source.context.sessions_dir, predecessor, ctx);
  if (!stored) return std::unexpected(stored.error());
  if (auto committed = transaction->commit(); !committed) {
    transaction->rollback();
    std::error_code ec;
    fs::remove(stored->path, ec);
    return std::unexpected(fmt::format("Unable to commit contextual role-session rotation for instance {}: {}",
                                       instance.id, committed.error()));
  }
  Created created{stored->record.id, stored->path, source.context, cwd, std::string(predecessor), project, true};
  apply_successor_defaults(state, created.session_id, [&] {
    return agents_runtime::apply_role_session_defaults(state, created.session_id, *role);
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
  auto assignment = tasks::interim::get_active_assignment_for_session(db, session_id);
  if (!assignment) return std::unexpected(assignment.error());
  if (*assignment) {
    auto rotated = session_lane_hooks()->rotate_assignment_session(db, **assignment, session_id);
    if (!rotated) return std::unexpected(rotated.error());
    auto paths = resolve_session_paths(rotated->session_id);
    if (!paths) return std::unexpected(paths.error());
    choice.task_id = rotated->task_id;
    return Created{rotated->session_id, {}, paths->context, paths->cwd, session_id, rotated->project_id, true};
  }

  // The predecessor continues as a main session: its own agent's, the given agent's when it is the same, or the
  // agent whose runtime state names it.
  const auto& row = source.row;
  const bool row_main = row && row->session_kind == "agent_main" && row->agent_id;
  std::optional<std::string> owner = agent_id;
  bool continues_main = row_main && (!agent_id || row->agent_id == agent_id);
  if (!owner && row_main) owner = row->agent_id;
  if (!owner) {
    auto named = main_session_owner(db, session_id);
    if (!named) return std::unexpected(named.error());
    if (*named) {
      owner = (*named)->second;
      continues_main = true;
    }
  }
  auto agent = load_agent(owner);
  if (!agent) return std::unexpected(agent.error());
  choice.main_session_agent = agent_id ? agent_id : (continues_main ? owner : std::nullopt);
  if (*agent) choice.event_title = fmt::format("{} main session", (*agent)->name);

  pi::SessionContext context = source.context;
  if (project_slug) {
    auto given = pi::detect_session_context(project_slug);
    if (!given) return std::unexpected(given.error());
    context = *given;
  }
  auto project_id = sessions::project_id_for_slug(db, context.project_slug);
  if (!project_id) return std::unexpected(project_id.error());

  if (*agent && continues_main) {
    auto created = succeed_agent_main(db, context, source.cwd, session_id,
                                      agent_main_context(**agent, *project_id, choice.event_title,
                                                         row ? row->runtime_cwd : std::nullopt));
    if (!created) return created;
    if (auto seeded = seed_agent_context(db, *created, **agent); !seeded) return std::unexpected(seeded.error());
    apply_agent_successor_defaults(state, *created, **agent);
    return created;
  }
  if (*agent) return creation_job(state, context.project_slug, *agent, std::nullopt);

  auto instance = role_instance_for_session(db, session_id);
  if (!instance) return std::unexpected(instance.error());
  if (*instance) return rotate_role_instance_session(state, db, source, session_id, **instance);

  sessions::SessionCreateContext ctx;
  ctx.project_id = *project_id;
  ctx.session_kind = "standalone";
  auto stored = create_with_retry(db, context.project_runtime_root, context.sessions_dir, ctx);
  if (!stored) return std::unexpected(stored.error());
  return Created{stored->record.id, stored->path, context, context.project_runtime_root, std::nullopt, *project_id};
}

// ---- controls ---------------------------------------------------------------------------------------------------

// The record after a control that took effect; the log line and the change event only once it is built.
Result<records::SessionRecord> announce_control(const core::AppHandle& app, const SessionPaths& paths,
                                                std::string_view session_id, std::string_view reason,
                                                const std::string& line) {
  auto record = followed_record(app.state(), paths, session_id, false);
  if (!record) return record;
  app.state().log("info", reason, line);
  (void)core::emit_session_change(app, reason, {std::string(session_id)});
  return record;
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------------------------------

Result<records::SessionRecord> create_session(const core::AppHandle& app, const std::optional<std::string>& title,
                                              const std::optional<std::string>& project_slug,
                                              const std::optional<std::string>& agent_id) {
  auto& state = app.state();
  if (auto gate = pi_gate(state, "create session"); !gate) return std::unexpected(gate.error());
  state.log("info", "sessions.create.request",
            fmt::format("Create session request title={} project_slug={} agent_id={}", or_text(title, "<none>"),
                        or_text(project_slug, "<default>"), or_text(agent_id, "<none>")));
  auto agent = load_agent(agent_id);
  if (!agent) return std::unexpected(agent.error());
  auto created = creation_job(state, project_slug, *agent, title);
  if (!created) return std::unexpected(created.error());
  state.log("info", "sessions.create",
            fmt::format("Created real pi session {} at {}", created->session_id, created->session_path.string()));
  if (agent_id) {
    state.log("info", "agent.session.create",
              fmt::format("Created agent session {} for agent {} in project slug {}", created->session_id, *agent_id,
                          or_text(project_slug, "<default>")));
  }
  std::string event_title(title ? core::trim_white_space(*title) : std::string_view());
  if (event_title.empty() && *agent) event_title = fmt::format("{} main session", (*agent)->name);
  auto record = finish_creation(app, *created, agent_id, slug_project_id(project_slug), "sessions.create", event_title);
  if (record && agent_id) {
    state.log("info", "agent.session.create",
              fmt::format("Returning created agent session {} (title={}) for agent {}", record->id, record->title,
                          *agent_id));
  }
  return record;
}

Result<records::SessionRecord> create_contextual_session(const core::AppHandle& app, const std::string& session_id,
                                                         const std::optional<std::string>& project_slug,
                                                         const std::optional<std::string>& agent_id) {
  auto& state = app.state();
  if (auto gate = pi_gate(state, "create a new session"); !gate) return std::unexpected(gate.error());
  auto window = state.sessions().get_terminal_window_label(session_id);
  if (!window) return std::unexpected(window.error());
  if (*window) return std::unexpected(std::string("Close the embedded terminal window before creating a new worker session here."));
  state.log("info", "sessions.create_contextual.request",
            fmt::format("Create contextual session request source={} project_slug={} agent_id={}", session_id,
                        or_text(project_slug, "<default>"), or_text(agent_id, "<none>")));

  auto source = resolve_session_paths(session_id);
  if (!source) return std::unexpected(source.error());
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());

  ContextualChoice choice;
  Result<Created> created = std::unexpected(std::string());
  {
    std::lock_guard succession(succession_mutex());
    auto existing = recorded_successor(*db, session_id);
    if (!existing) return std::unexpected(existing.error());
    created = *existing ? reuse_successor(session_id, **existing)
                        : contextual_successor(state, *db, *source, session_id, project_slug, agent_id, choice);
  }
  if (!created) return std::unexpected(created.error());
  db->close();
  // A rotated lane goes on in the successor with the assignment's stored prompt.
  auto start_lane = [&]() -> Result<void> {
    if (!choice.task_id || !created->fresh) return {};
    auto lane_db = core::open_connection();
    if (!lane_db) return std::unexpected(lane_db.error());
    auto moved = tasks::interim::get_active_assignment_for_session(*lane_db, created->session_id);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return {};
    auto started = session_lane_hooks()->start_assignment_run(app, **moved);
    if (!started && started.error().find("already processing a message") != std::string::npos) {
      state.log("info", "sessions.create_contextual.already_running",
                fmt::format("Replacement task session {} was already processing assignment {} immediately after "
                            "rotation; treating contextual session creation as successful.",
                            created->session_id, (*moved)->id));
      return {};
    }
    return started;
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
  }
  return record;
}

// ---- messages and following -------------------------------------------------------------------------------------

Result<records::QueuedSessionMessage> send_session_message(const core::AppHandle& app, const std::string& session_id,
                                                           const std::string& message,
                                                           const std::optional<std::string>& run_id,
                                                           const std::optional<std::string>& send_mode) {
  auto& state = app.state();
  const std::string text(core::trim_white_space(message));
  if (text.empty()) return std::unexpected(std::string("Message cannot be empty"));
  if (auto gate = pi_gate(state, "send a session message"); !gate) return std::unexpected(gate.error());
  if (auto allowed = harness::ensure_session_message_allowed(state, session_id); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto mode = parse_send_mode(send_mode);
  if (!mode) return std::unexpected(mode.error());
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  const std::string run = resolve_run_id(run_id);
  auto runtime = follow_session(app, *paths, session_id);
  if (!runtime) return std::unexpected(runtime.error());
  const std::string_view hint = streaming_hint(*mode, (*runtime)->has_active_prompt());
  records::QueuedSessionMessage queued{session_id, run, text, core::now_iso(), {}};
  auto delivered = live::dispatch_session_delivery(state, session_id, *runtime, run, text, hint);
  if (!delivered) return std::unexpected(delivered.error());
  const auto line = describe_session_delivery_mode(*delivered, session_id);
  state.log("info", line.target, line.message);
  state.log_authorized_action("auth.audit", "send_session_message", std::nullopt, std::nullopt, session_id, "success");
  queued.delivery_mode = std::move(*delivered);
  return queued;
}

Result<records::SessionRecord> resume_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  if (auto gate = pi_gate(state, "resume session"); !gate) return std::unexpected(gate.error());
  {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    if (auto restored = sessions::restore_user_dismissed_session(*db, session_id); !restored) {
      return std::unexpected(restored.error());
    }
  }
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  if (auto subscribed = state.sessions().set_session_subscription(session_id, true); !subscribed) {
    return std::unexpected(subscribed.error());
  }
  auto runtime = live::ensure_runtime(app, paths->cwd, paths->context.sessions_dir, session_id);
  if (!runtime) return std::unexpected(runtime.error());
  auto record = followed_record(state, *paths, session_id, false);
  if (!record) return record;
  state.log("info", "sessions.resume", fmt::format("Resumed pi session {}", session_id));
  record_session_domain_event("session.resumed", session_id, std::nullopt, {{"sessionId", session_id}}, true);
  return record;
}

Result<records::SessionRecord> subscribe_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  if (auto gate = pi_gate(state, "subscribe to session"); !gate) return std::unexpected(gate.error());
  auto record = [&]() -> Result<records::SessionRecord> {
    auto paths = resolve_session_paths(session_id);
    if (!paths) return std::unexpected(paths.error());
    auto runtime = follow_session(app, *paths, session_id);
    if (!runtime) return std::unexpected(runtime.error());
    return followed_record(state, *paths, session_id, false);
  }();
  if (record) state.log("info", "sessions.subscribe", fmt::format("Subscribed to pi session {}", session_id));
  return logged(state, "sessions.subscribe.failed", session_id, "subscribe", std::move(record));
}

Result<records::SessionRecord> unsubscribe_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  if (auto dropped = state.sessions().set_session_subscription(session_id, false); !dropped) {
    return std::unexpected(dropped.error());
  }
  auto facts = live_facts(state, session_id, false, false);
  if (!facts) return std::unexpected(facts.error());
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  auto record = load_record(*paths, session_id, *facts, false);
  if (!record) return record;
  state.log("info", "sessions.unsubscribe", fmt::format("Unsubscribed from pi session {}", session_id));
  return attach_session_control_metadata(state, std::move(*record));
}

// ---- stop and dismissal -----------------------------------------------------------------------------------------

namespace {

// The open lane assignment that names the session is told of the stop or dismissal.
void release_lane(core::AppState& state, std::string_view session_id, SessionRelease release) {
  auto db = core::open_connection();
  if (!db) return;
  auto assignment = tasks::interim::get_active_assignment_for_session(*db, session_id);
  if (!assignment || !*assignment) return;
  if (auto done = session_lane_hooks()->release_assignment_session(*db, **assignment, release); !done) {
    state.log("warn", "sessions.lane_release.failed", done.error());
  }
}

}  // namespace

Result<records::SessionRecord> stop_session_runtime(const core::AppHandle& app, const std::string& session_id,
                                                    const std::optional<std::string>& notes,
                                                    const records::AuthorizationContext* actor) {
  auto& state = app.state();
  if (actor) {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto may = sessions::actor_may_manage_session(*db, *actor, session_id);
    if (!may) return std::unexpected(may.error());
    if (!*may) {
      return std::unexpected(fmt::format("{} {} may not stop session {}", actor->actor_type, actor->actor_id, session_id));
    }
  }
  auto removed = state.remove_session_runtime(session_id);
  if (!removed) return std::unexpected(removed.error());
  const Runtime runtime = std::dynamic_pointer_cast<live::SessionRuntime>(*removed);
  const bool present = runtime != nullptr;
  std::optional<std::string> prompt;
  if (runtime) {
    prompt = runtime->current_prompt_message();
    runtime->abort_active_run();
  } else if (*removed) {
    (*removed)->teardown_process();
  }
  if (auto cleared = state.sessions().clear_active_session_run(session_id); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto facts = live_facts(state, session_id, false, false);
  if (!facts) return std::unexpected(facts.error());
  auto subscribed = state.sessions().subscribed_session_ids();
  if (!subscribed) return std::unexpected(subscribed.error());
  facts->subscribed = subscribed->contains(session_id);
  std::string note = stop_note(notes);
  if (actor) note += fmt::format(" (stopped by {} {})", actor->actor_type, actor->actor_id);

  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  const fs::path& dir = paths->context.sessions_dir;
  if (present) {
    auto stored = pi::resolve_session(dir, session_id, false, std::nullopt);
    if (!stored) return std::unexpected(stored.error());
    if (prompt && interrupted_prompt_missing(*prompt, stored->record.events)) {
      if (auto added = pi::append_session_user_message(dir, session_id, *prompt); !added) {
        return std::unexpected(added.error());
      }
    }
    if (auto added = pi::append_session_system_message(dir, session_id, note); !added) {
      return std::unexpected(added.error());
    }
    release_lane(state, session_id, SessionRelease::stopped);
  }
  auto record = load_record(*paths, session_id, *facts, false);
  if (!record) return record;
  if (present) record->status = "paused";
  state.log("info", "sessions.stop",
            fmt::format("Stopped session runtime {} (runtime_present={} interrupted_active_run={})", session_id,
                        present, present));
  record_session_domain_event("session.stopped_by_user", session_id, std::nullopt,
                              {{"sessionId", session_id},
                               {"status", record->status},
                               {"notes", notes ? nlohmann::json(*notes) : nlohmann::json()},
                               {"onBehalfOfUser", true},
                               {"action", "stop_session_runtime"}},
                              true);
  (void)core::emit_session_change(app, "sessions.stop", {session_id});
  return attach_session_control_metadata(state, std::move(*record));
}

Result<void> delete_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto removed = state.remove_session_runtime(session_id);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) (*removed)->teardown_process();
  if (auto cleared = state.clear_session_tracking(session_id); !cleared) return std::unexpected(cleared.error());
  {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    if (auto hidden = sessions::hide_session(*db, session_id, "user_dismissed"); !hidden) {
      return std::unexpected(hidden.error());
    }
  }
  release_lane(state, session_id, SessionRelease::dismissed);
  state.log("info", "sessions.dismiss", fmt::format("Dismissed pi session {} from the session list", session_id));
  record_session_domain_event("session.dismissed", session_id, std::nullopt, {{"sessionId", session_id}}, true);
  (void)core::emit_session_change(app, "sessions.dismiss", {session_id});
  return {};
}

// ---- listing and records ----------------------------------------------------------------------------------------

Result<std::vector<records::SessionRecord>> list_sessions(const core::AppHandle& app,
                                                          const std::optional<std::string>& project_id) {
  auto& state = app.state();
  const auto started = std::chrono::steady_clock::now();
  auto subscribed = state.sessions().subscribed_session_ids();
  if (!subscribed) return std::unexpected(subscribed.error());
  auto attached = state.sessions().terminal_attached_session_ids();
  if (!attached) return std::unexpected(attached.error());
  const std::set<std::string, std::less<>> followed(subscribed->begin(), subscribed->end());

  std::vector<pi::SessionContext> contexts;
  if (project_id) {
    auto context = pi::session_context_for_project_id(*project_id);
    if (!context) return std::unexpected(context.error());
    contexts.push_back(std::move(*context));
  } else {
    auto all = pi::all_session_contexts();
    if (!all) return std::unexpected(all.error());
    contexts = std::move(*all);
  }
  // The canonical rows say which sessions the list hides (dismissed, superseded, archived).
  std::set<std::string> seen;
  {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto rows = sessions::list_session_rows(*db, std::nullopt, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (row.list_visibility == "hidden") seen.insert(row.id);
    }
  }
  std::vector<records::SessionRecord> records;
  for (const auto& context : contexts) {
    auto listed = pi::list_sessions(context.sessions_dir, followed);
    if (!listed) return std::unexpected(listed.error());
    for (auto& record : *listed) {
      if (record.list_visibility == records::SessionListVisibilityState::hidden) continue;
      if (!seen.insert(record.id).second) continue;
      records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  state.log("info", "startup.timing.rpc",
            fmt::format("command=list_sessions duration_ms={} project_id={} session_count={}",
                        format_duration_ms(std::chrono::steady_clock::now() - started), or_text(project_id, "<all>"),
                        records.size()));
  for (auto& record : records) {
    record.subscribed = subscribed->contains(record.id);
    record.terminal_attached = attached->contains(record.id);
    if (auto runtime = live::maybe_runtime(state, record.id)) record.runtime_ui = runtime->runtime_ui();
    auto decorated = attach_session_control_metadata(state, std::move(record));
    if (!decorated) return std::unexpected(decorated.error());
    record = std::move(*decorated);
  }
  return records;
}

Result<records::SessionRecord> get_session_record(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto subscribed = state.sessions().subscribed_session_ids();
  if (!subscribed) return std::unexpected(subscribed.error());
  auto facts = live_facts(state, session_id, subscribed->contains(session_id), true);
  if (!facts) return std::unexpected(facts.error());
  const Runtime runtime = live::maybe_runtime(state, session_id);
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  auto record = load_record(*paths, session_id, *facts, true);
  if (!record) return record;
  if (runtime) record->runtime_ui = runtime->runtime_ui();
  return attach_session_control_metadata(state, std::move(*record));
}

Result<records::SessionStats> get_session_stats(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto stats = [&]() -> Result<records::SessionStats> {
    auto paths = resolve_session_paths(session_id);
    if (!paths) return std::unexpected(paths.error());
    if (auto runtime = live::maybe_runtime(state, session_id)) return runtime->get_stats();
    return pi::get_session_stats(pi::application_one_shot_access(state), paths->cwd, paths->context.sessions_dir,
                                 session_id);
  }();
  return logged(state, "sessions.stats.failed", session_id, "load session stats", std::move(stats));
}

// ---- model, compaction and reload -------------------------------------------------------------------------------

Result<records::SessionModelState> get_session_model_state(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto model = [&]() -> Result<records::SessionModelState> {
    // A session without a live Pi is asked by a one-shot process: reading its model must not leave one running.
    if (auto runtime = live::maybe_runtime(state, session_id)) return runtime->get_model_state();
    auto paths = resolve_session_paths(session_id);
    if (!paths) return std::unexpected(paths.error());
    return pi::get_session_model_state(pi::application_one_shot_access(state), paths->cwd,
                                       paths->context.sessions_dir, session_id);
  }();
  return logged(state, "sessions.model_state.failed", session_id, "load model state", std::move(model));
}

Result<records::SessionModelState> set_session_model(const core::AppHandle& app, const std::string& session_id,
                                                     const std::string& provider, const std::string& model_id) {
  auto& state = app.state();
  if (auto gate = pi_gate(state, "change session models"); !gate) return std::unexpected(gate.error());
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  Result<records::SessionModelState> resolved = std::unexpected(std::string());
  if (auto runtime = live::maybe_runtime(state, session_id)) {
    resolved = runtime->set_model(provider, model_id);
  } else {
    resolved = pi::set_session_model(pi::application_one_shot_access(state), paths->cwd, paths->context.sessions_dir,
                                     session_id, provider, model_id);
  }
  if (!resolved) return resolved;
  const auto& current = resolved->current_model;
  state.log("info", "sessions.model",
            fmt::format("Changed session {} to {}/{} (resolved state: provider={} model={} name={})", session_id,
                        provider, model_id, current ? current->provider : "<none>", current ? current->id : "<none>",
                        current ? current->name : "<none>"));
  state.log_authorized_action("auth.audit", "set_session_model", std::nullopt, std::nullopt, session_id, "success");
  return resolved;
}

Result<records::SessionRecord> compact_session(const core::AppHandle& app, const std::string& session_id,
                                               const std::optional<std::string>& custom_instructions) {
  auto& state = app.state();
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  auto runtime = follow_session(app, *paths, session_id);
  if (!runtime) return std::unexpected(runtime.error());
  auto compacted = live::perform_session_compaction(*runtime, "manual", custom_instructions);
  if (!compacted) {
    log_session_command_failure(state, "sessions.compact.failed", session_id, "compact the session", compacted.error());
    return std::unexpected(compacted.error());
  }
  return announce_control(app, *paths, session_id, "sessions.compact",
                          fmt::format("Compacted session {}", session_id));
}

Result<records::SessionRecord> reload_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto paths = resolve_session_paths(session_id);
  if (!paths) return std::unexpected(paths.error());
  auto runtime = follow_session(app, *paths, session_id);
  if (!runtime) return std::unexpected(runtime.error());
  auto reloaded = live::perform_session_reload(*runtime, "manual");
  if (!reloaded && is_unknown_command_error(reloaded.error())) {
    // Restart instead; a run in progress is abandoned, and its transcript and owners hear of it.
    const auto abandoned = (*runtime)->current_run_id();
    if (abandoned) (*runtime)->settle_abandoned_run_state(*abandoned, "reload_fallback");
    if (auto retired = retire_runtime(state, session_id); !retired) return std::unexpected(retired.error());
    if (abandoned) {
      (void)pi::append_session_system_message(paths->context.sessions_dir, session_id,
                                              "Session run abandoned: the runtime was restarted to reload it.");
    }
    auto fresh = follow_session(app, *paths, session_id);
    if (!fresh) return std::unexpected(fresh.error());
    (*fresh)->mark_control_operation_success("reload", "manual", "Session reloaded.");
    state.log("info", "sessions.reload.fallback",
              fmt::format("Reload command unsupported for session {}; restarted the runtime locally instead",
                          session_id));
  } else if (!reloaded) {
    log_session_command_failure(state, "sessions.reload.failed", session_id, "reload the session", reloaded.error());
    return std::unexpected(reloaded.error());
  }
  return announce_control(app, *paths, session_id, "sessions.reload",
                          fmt::format("Reloaded session {}", session_id));
}

// ---- the transcript file ----------------------------------------------------------------------------------------

Result<void> open_path_with_default_app(const std::string& path) {
  const char* configured = std::getenv("TESSELLAR_OPEN_PATH_COMMAND");
  const std::string program = configured ? configured : "open";
  platform::ProcessRequest request;
  request.argv = {program, path};
  auto ran = platform::run_process(request);
  if (!ran) {
    const auto colon = ran.error().find(": ");
    const std::string reason = colon == std::string::npos ? ran.error() : ran.error().substr(colon + 2);
    return std::unexpected(fmt::format("Unable to open {} with {}: {}", path, program, reason));
  }
  if (ran->exit_code == 0) return {};
  std::string detail(core::trim_white_space(ran->stderr_text));
  if (detail.empty()) detail = core::trim_white_space(ran->stdout_text);
  if (detail.empty()) {
    detail = ran->exit_code >= 0 ? fmt::format("process exited with status exit status: {}", ran->exit_code)
                                 : fmt::format("process exited with status signal: {}", ran->term_signal);
  }
  return std::unexpected(fmt::format("Unable to open {} with {}: {}", path, program, detail));
}

Result<std::string> open_session_file(const std::string& session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return std::unexpected(context.error());
  auto path = pi::get_session_path(context->sessions_dir, session_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    return std::unexpected(fmt::format("Session file {} does not exist or is not a regular file", path->string()));
  }
  if (auto opened = open_path_with_default_app(path->string()); !opened) return std::unexpected(opened.error());
  return path->string();
}

}  // namespace tessellar::session_commands
