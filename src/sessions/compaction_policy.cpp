/*
 * Works out which compaction window applies to a session and where it came from.
 * resolve_session_compaction_policy first finds a scope, an agent and/or a role, by trying the
 * worker context, the agent's main session, the role instance and the active assignment in turn,
 * and stops at the first that gives one. It then reads the stored window of the agent, next that
 * of the role, and ends at the normalized global default. All reads go through the caller's
 * connection and nothing is written.
 */
#include "sessions/compaction_policy.hpp"

#include <fmt/format.h>

#include "access/agents.hpp"
#include "access/compaction_window.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::sessions {

using core::sqlite::Connection;

// A role worker takes worker_id as the role itself, or else looks up the role behind
// role_instance_id; an agent worker gives the agent and its role. Another type, or a type without
// its ids, yields an empty scope and no failure, so the caller falls through to the global window.
core::Outcome<CompactionScope> scope_from_worker_assignment(const Connection& db, std::string_view worker_type,
                                                            const std::optional<std::string>& worker_id,
                                                            const std::optional<std::string>& role_instance_id) {
  CompactionScope scope;
  if (worker_type == "role") {
    if (worker_id) {
      scope.role_id = worker_id;
    } else if (role_instance_id) {
      auto role = core::sql::read_checked_text(db, "SELECT role_id FROM role_instances WHERE id = ?1 LIMIT 1",
                                               *role_instance_id);
      if (!role) {
        return core::with_context(role.error(),
                                  fmt::format("Unable to query role instance scope {}", *role_instance_id));
      }
      scope.role_id = *role;
    }
  } else if (worker_type == "agent" && worker_id) {
    scope.agent_id = worker_id;
    // A failed agent read costs only the role fallback: agent_id is already set, so the agent's
    // own window is still looked up.
    if (auto agent = access::get_agent(db, *worker_id)) scope.role_id = agent->role_id;
  }
  return scope;
}

namespace {

// The stored window of one agent or role, normalized; none when unset.
core::Outcome<std::optional<std::string>> stored_window(const Connection& db, std::string_view query,
                                                        const std::string& id, std::string_view message) {
  auto text = core::sql::read_checked_text(db, query, id);
  // The template arrives as a parameter, so fmt checks it at run time; it must take exactly the id
  // and the error.
  if (!text) return core::failure(text.error().code, fmt::format(fmt::runtime(message), id, text.error()));
  return access::normalize_compaction_window_spec(*text);
}

// No row gives no scope, which lets the caller try its next source. With agent set the query must
// select agent id, then role id; otherwise it selects the role id alone.
core::Outcome<std::optional<CompactionScope>> two_column_scope(const Connection& db, std::string_view query,
                                                               std::string_view session_id, std::string_view message,
                                                               bool agent) {
  auto s = db.prepare(query);
  auto fail = [&](const auto& e) { return core::failure(fmt::format(fmt::runtime(message), session_id, e)); };
  if (!s) return fail(s.error());
  if (auto b = s->bind(1, session_id); !b) return fail(b.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<CompactionScope>();
  CompactionScope scope;
  if (agent) {
    scope.agent_id = s->column_optional_text(0);
    scope.role_id = s->column_optional_text(1);
  } else {
    scope.role_id = s->column_optional_text(0);
    // A role instance without a role counts as not found, so the search goes on to the active
    // assignment.
    if (!scope.role_id) return std::optional<CompactionScope>();
  }
  return std::optional<CompactionScope>(scope);
}

}  // namespace

core::Outcome<SessionCompactionPolicy> resolve_session_compaction_policy(
    const Connection& db, std::string_view session_id, const std::optional<std::string>& global_default) {
  // Normalized before any lookup, so a default that fails to normalize fails the call even for a
  // session whose agent has its own window.
  auto normalized = TESSELLAR_TRY(access::normalize_compaction_window_spec(global_default));
  const std::string fallback = normalized.value_or(std::string(default_compaction_window));

  std::optional<CompactionScope> scope;
  // A context that cannot be read is passed over like a missing one. One that is found ends the
  // search even if both its ids are empty.
  if (auto context = load_session_worker_context(db, session_id); context && *context) {
    scope = CompactionScope{(*context)->agent_id, (*context)->role_id};
  }
  if (!scope) {
    scope = TESSELLAR_TRY(two_column_scope(db,
                                           "SELECT a.id, a.role_id FROM agent_runtime_states ars JOIN agents a ON a.id "
                                           "= ars.agent_id WHERE ars.main_session_id = ?1",
                                           session_id, "Unable to query agent session compaction scope {}: {}", true));
  }
  if (!scope) {
    scope = TESSELLAR_TRY(two_column_scope(db, "SELECT role_id FROM role_instances WHERE session_id = ?1", session_id,
                                           "Unable to query role session compaction scope {}: {}", false));
  }
  if (!scope) {
    auto active = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
    if (active) {
      scope = TESSELLAR_TRY(
          scope_from_worker_assignment(db, active->worker_type, active->worker_id, active->role_instance_id));
    } else {
      scope = CompactionScope{};
    }
  }
  // Example: agent unset, role "20%", default "15%" gives {"20%", "role"}; with the role unset
  // too, {"15%", "global"}.
  if (scope->agent_id) {
    auto window = TESSELLAR_TRY(stored_window(db, "SELECT compaction_window FROM agents WHERE id = ?1 LIMIT 1",
                                              *scope->agent_id, "Unable to query agent compaction window {}: {}"));
    if (window) return SessionCompactionPolicy{*window, "agent"};
  }
  if (scope->role_id) {
    auto window = TESSELLAR_TRY(stored_window(db, "SELECT compaction_window FROM roles WHERE id = ?1 LIMIT 1",
                                              *scope->role_id, "Unable to query role compaction window {}: {}"));
    if (window) return SessionCompactionPolicy{*window, "role"};
  }
  return SessionCompactionPolicy{fallback, "global"};
}

}  // namespace tessellar::sessions
