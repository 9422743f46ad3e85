#include "sessions/session_list_decoration.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/lane_status_sql.hpp"
#include "core/sql.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "sessions/session_inventory.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::sessions {
namespace {

using Opt = std::optional<std::string>;
using Texts = std::vector<Opt>;

// The first row of a query as optional texts; none without a row. A failure is `message` with the session id and
// the database error.
template <class... Args>
core::Outcome<std::optional<Texts>> first_row(const Connection& db, std::string_view query, int columns,
                                              std::string_view message, std::string_view session_id,
                                              const Args&... args) {
  auto fail = [&](const auto& error) { return core::failure(fmt::format(fmt::runtime(message), session_id, error)); };
  auto statement = db.prepare(query);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return fail(bound.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<Texts>();
  Texts row;
  for (int i = 0; i < columns; ++i) {
    auto value = statement->get_optional_text(i);
    if (!value) return fail(value.error());
    row.push_back(std::move(*value));
  }
  return std::optional<Texts>(std::move(row));
}

// The task and worker a session is bound to, in this order.
struct Binding {
  Opt task_id, task_project_id, task_number, task_title, task_status, assignment_status, worker_type, worker_name;
  std::array<Opt*, 8> fields() {
    return {&task_id, &task_project_id, &task_number, &task_title, &task_status, &assignment_status, &worker_type,
            &worker_name};
  }
  static Binding from(const std::optional<Texts>& row) {
    Binding binding;
    if (!row) return binding;
    auto fields = binding.fields();
    for (std::size_t i = 0; i < fields.size() && i < row->size(); ++i) *fields[i] = (*row)[i];
    return binding;
  }
};

// The worker's name by the worker type: the agent's, the role's, or "User".
constexpr std::string_view worker_name_sql =
    "CASE {0} WHEN 'agent' THEN ag.name WHEN 'role' THEN r.name WHEN 'user' THEN 'User' END";

Opt first_of(const Opt& a, const Opt& b, const Opt& c) { return a ? a : b ? b : c; }

struct NameQuery {
  std::string_view sql;
  std::string_view message;
};

// A worker's name by the id the session row names, else through the session's link from the worker's side.
core::Outcome<Opt> worker_name(const Connection& db, std::string_view session_id, const Opt& id, NameQuery by_id,
                               NameQuery by_session) {
  for (const auto& [query, key] : {std::pair{by_id, id}, std::pair{by_session, Opt(std::string(session_id))}}) {
    if (!key) continue;
    auto row = TESSELLAR_TRY(first_row(db, query.sql, 1, query.message, session_id, *key));
    if (row && (*row)[0]) return (*row)[0];
  }
  return Opt();
}

}  // namespace

core::Outcome<SessionListDecoration> load_session_list_decoration(const Connection& db, std::string_view session_id) {
  SessionListDecoration out;

  // The task whose open assignment the session works now.
  bool active_assignment = false;
  auto active = TESSELLAR_TRY(
      first_row(db,
                fmt::format("SELECT t.id, t.project_id, CAST(t.number AS TEXT), t.title FROM sessions s "
                            "JOIN task_lane_assignments a ON a.id = s.assignment_id JOIN tasks t ON t.id = "
                            "a.task_id WHERE s.id = ?1 AND a.status IN {} AND t.status NOT IN ('completed', "
                            "'canceled') AND (t.current_lane_id IS NULL OR t.current_lane_id = a.lane_id)",
                            core::lane_status_sql::open_list()),
                4, "Unable to load canonical active task metadata {}: {}", session_id, session_id));
  if (!active) {
    auto assignment = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
    if (assignment) {
      active_assignment = true;
      active =
          TESSELLAR_TRY(first_row(db, "SELECT id, project_id, CAST(number AS TEXT), title FROM tasks WHERE id = ?1", 4,
                                  "Unable to load task metadata {}: {}", session_id, assignment->task_id));
    }
  } else {
    active_assignment = true;
  }
  if (active) {
    out.active_task_id = (*active)[0];
    out.active_task_project_id = (*active)[1];
    out.active_task_number = (*active)[2];
    out.active_task_title = (*active)[3];
  }

  constexpr std::string_view session_worker = "COALESCE(s.worker_type, s.owner_worker_type)";
  auto canonical = TESSELLAR_TRY(first_row(
      db,
      fmt::format("SELECT COALESCE(s.task_id, s.primary_task_id), t.project_id, CAST(t.number AS TEXT), t.title, "
                  "t.status, a.status, {0}, {1} FROM sessions s "
                  "LEFT JOIN tasks t ON t.id = COALESCE(s.task_id, s.primary_task_id) "
                  "LEFT JOIN task_lane_assignments a ON a.id = COALESCE(s.assignment_id, s.primary_assignment_id) "
                  "LEFT JOIN agents ag ON {0} = 'agent' AND ag.id = COALESCE(s.worker_id, s.owner_worker_id, "
                  "s.agent_id) "
                  "LEFT JOIN roles r ON {0} = 'role' AND r.id = COALESCE(s.worker_id, s.owner_worker_id, s.role_id) "
                  "WHERE s.id = ?1",
                  session_worker, fmt::format(fmt::runtime(worker_name_sql), session_worker)),
      8, "Unable to load canonical session list metadata {}: {}", session_id, session_id));
  auto by_assignment = TESSELLAR_TRY(first_row(
      db,
      fmt::format("SELECT a.task_id, t.project_id, CAST(t.number AS TEXT), t.title, t.status, a.status, "
                  "a.worker_type, {} FROM task_lane_assignments a LEFT JOIN tasks t ON t.id = a.task_id "
                  "LEFT JOIN agents ag ON a.worker_type = 'agent' AND ag.id = a.worker_id "
                  "LEFT JOIN roles r ON a.worker_type = 'role' AND r.id = a.worker_id WHERE a.session_id = ?1 "
                  "ORDER BY {}, COALESCE(a.completed_at, a.updated_at, a.created_at) DESC, a.id DESC LIMIT 1",
                  fmt::format(fmt::runtime(worker_name_sql), "a.worker_type"), core::lane_status_sql::rank("a.status")),
      8, "Unable to load session list metadata {}: {}", session_id, session_id));
  Binding binding = Binding::from(canonical);
  {
    Binding other = Binding::from(by_assignment);
    auto mine = binding.fields();
    auto theirs = other.fields();
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (!*mine[i]) *mine[i] = *theirs[i];
    }
  }
  if (!binding.task_id) {
    auto run = TESSELLAR_TRY(
        first_row(db,
                  "SELECT r.task_id, t.project_id, CAST(t.number AS TEXT), t.title, t.status FROM task_lane_runs "
                  "r LEFT JOIN tasks t ON t.id = r.task_id WHERE r.session_id = ?1 ORDER BY "
                  "COALESCE(r.completed_at, r.started_at) DESC, r.id DESC LIMIT 1",
                  5, "Unable to load lane-run session metadata {}: {}", session_id, session_id));
    if (run) binding = Binding::from(run);
  }

  auto row = TESSELLAR_TRY(load_session_row(db, session_id));
  const bool superseded = row && row->lifecycle_state == "superseded";
  const bool unbound = row && !row->task_id;
  auto agent_name = TESSELLAR_TRY(worker_name(
      db, session_id,
      row && !superseded && (row->session_kind == "agent_main" || unbound)
          ? first_of(row->agent_id, row->worker_id, row->owner_worker_id)
          : Opt(),
      {"SELECT name FROM agents WHERE id = ?1", "Unable to load canonical agent session metadata {}: {}"},
      {"SELECT a.name FROM agent_runtime_states s JOIN agents a ON a.id = s.agent_id WHERE s.main_session_id = ?1 "
       "LIMIT 1",
       "Unable to load agent session metadata {}: {}"}));
  auto role_name = TESSELLAR_TRY(worker_name(
      db, session_id, unbound ? first_of(row->role_id, row->worker_id, row->owner_worker_id) : Opt(),
      {"SELECT name FROM roles WHERE id = ?1", "Unable to load canonical role session metadata {}: {}"},
      {"SELECT r.name FROM role_instances i JOIN roles r ON r.id = i.role_id WHERE i.session_id = ?1 LIMIT 1",
       "Unable to load role session metadata {}: {}"}));

  out.task_id = binding.task_id;
  out.task_project_id = binding.task_project_id;
  out.task_number = binding.task_number;
  out.task_title = binding.task_title;
  out.worker_type = binding.worker_type ? binding.worker_type
                    : agent_name        ? Opt("agent")
                    : role_name         ? Opt("role")
                                        : Opt();
  out.worker_name = first_of(binding.worker_name, agent_name, role_name);
  out.is_agent_session = agent_name.has_value();

  using State = SessionListDecoration::ListState;
  auto reason = TESSELLAR_TRY(load_hidden_session_reason(db, session_id));
  if (reason) {
    out.list_state = State::hidden;
    out.hidden_reason = reason;
  } else if (active_assignment) {
    out.list_state = State::active;
  } else if (agent_name) {
    out.list_state = State::unspecified;
  } else if (binding.task_id) {
    out.list_state = State::closed;  // with or without a task status: a task row that is gone closes it too
  } else if (binding.worker_type == "role" || role_name) {
    // A role's session without its task is stale. Only shown as hidden here: reading never writes, and the
    // session tools hide it for good.
    out.list_state = State::hidden;
    out.hidden_reason = "stale_role_session";
  } else {
    out.list_state = State::unspecified;
  }
  return out;
}

void apply_session_list_decoration(records::SessionRecord& record, const SessionListDecoration& decoration,
                                   records::SessionRecordView view) {
  record.task_id = decoration.task_id;
  record.task_project_id = decoration.task_project_id;
  record.task_number = decoration.task_number;
  record.task_title = decoration.task_title;
  record.active_task_id = decoration.active_task_id;
  record.active_task_project_id = decoration.active_task_project_id;
  record.active_task_number = decoration.active_task_number;
  record.active_task_title = decoration.active_task_title;
  record.worker_type = decoration.worker_type;
  record.worker_name = decoration.worker_name;
  using State = SessionListDecoration::ListState;
  using Visibility = records::SessionListVisibilityState;
  std::optional<Visibility> visibility;
  switch (decoration.list_state) {
    case State::active: visibility = Visibility::active; break;
    case State::closed: visibility = Visibility::closed; break;
    case State::hidden: visibility = Visibility::hidden; break;
    case State::unspecified: break;
  }
  records::set_session_list_state(record, visibility,
                                  decoration.is_agent_session ? records::SessionMessageability::messageable
                                                              : records::SessionMessageability::closed);
  records::apply_session_record_view(record, view);
}

core::Outcome<std::optional<std::string>> auto_archive_session_for_task_status(
    const Connection& db, const records::TaskLaneAssignment& assignment, std::string_view task_status) {
  if ((assignment.worker_type != "role" && assignment.worker_type != "agent") || !assignment.session_id) {
    return std::optional<std::string>();
  }
  const std::string& session_id = *assignment.session_id;
  auto row = TESSELLAR_TRY(load_session_row(db, session_id));
  const bool unbound = row && !row->task_id && !row->primary_assignment_id;
  // An agent's own chat outlives every task it touched.
  if (unbound && row->session_kind == "agent_main") return std::optional<std::string>();
  if (unbound && assignment.worker_type == "agent" && assignment.worker_id) {
    auto main =
        core::sql::has_row(db, "SELECT 1 FROM agent_runtime_states WHERE agent_id = ?1 AND main_session_id = ?2",
                           *assignment.worker_id, session_id);
    if (main && *main) return std::optional<std::string>();
  }
  auto reason = TESSELLAR_TRY(load_hidden_session_reason(db, session_id));
  if (reason) return reason;
  std::string chosen;
  if (task_status == "canceled") {
    chosen = "task_canceled";
  } else if (task_status == "completed") {
    chosen = "task_completed";
  } else {
    return std::optional<std::string>();
  }
  TESSELLAR_TRY(hide_session(db, session_id, chosen));
  return std::optional<std::string>(chosen);
}

}  // namespace tessellar::sessions
