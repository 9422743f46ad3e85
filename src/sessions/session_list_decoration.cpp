/*
 * Works out what the session list shows for a session: its task, its worker, whether it is active,
 * closed or hidden, and whether it takes messages. load_session_list_decoration gathers this from
 * the session row, its assignment and its lane runs, each filling in where the one before named
 * nothing, and apply_session_list_decoration copies the result onto a record. For a list of
 * sessions, load_session_list_assignments reads the open assignments once, to be handed to each
 * decoration. These only read; auto_archive_session_for_task_status is the one that writes, hiding
 * a session when its task is completed or canceled.
 */
#include "sessions/session_list_decoration.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/lane_status_sql.hpp"
#include "core/sql.hpp"
#include "core/task_status_sql.hpp"
#include "records/lanes.hpp"
#include "records/row_columns.hpp"
#include "records/sessions.hpp"
#include "sessions/session_inventory.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::sessions {
namespace {

using Opt = std::optional<std::string>;

// The first row of `SELECT <shape's columns> <rest>` into `target`; false without a row. A failure is `message` with
// the session id and the database error.
template <const auto& Shape, class Target, class... Args>
core::Outcome<bool> read_first(const Connection& db, std::string_view rest, Target& target, std::string_view message,
                               std::string_view session_id, const Args&... args) {
  // `message` is a run-time format text and needs its two placeholders in this order: the session
  // id, then the error.
  auto fail = [&](const auto& error) { return core::failure(fmt::format(fmt::runtime(message), session_id, error)); };
  auto row = core::sql::first_row(db, fmt::format("SELECT {} {}", records::select_list<Shape>, rest), args...);
  if (!row) return fail(row.error());
  if (!*row) return false;
  if (auto read = records::read_checked_columns(**row, Shape, target); !read) return fail(read.error());
  return true;
}

// The task a session belongs to and its worker, as the session row, its assignment or its newest lane run name them.
struct Binding {
  // An empty member means that the source did not know it, which is what sends the search on to
  // the next source.
  Opt task_id, task_project_id, task_number, task_title, task_status, assignment_status, worker_type, worker_name;
};

// The worker's name by the worker type in `Type`: the agent's, the role's, or "User". Made when compiling, so that
// it stands in the row shapes as their other columns do.
template <const std::string_view& Type>
struct WorkerNameSql {
  // For `a.worker_type` the text becomes "CASE a.worker_type WHEN 'agent' THEN ag.name WHEN 'role'
  // THEN r.name WHEN 'user' THEN 'User' END". A query that uses it must join agents as `ag` and
  // roles as `r`; another worker type, or none, gives NULL.
  static constexpr std::string_view head = "CASE ";
  static constexpr std::string_view tail =
      " WHEN 'agent' THEN ag.name WHEN 'role' THEN r.name WHEN 'user' THEN 'User' END";
  static constexpr auto text = [] {
    // Sized to the three parts exactly, with no terminating zero, so the text is to be read
    // through `sql`, which carries the length.
    std::array<char, head.size() + Type.size() + tail.size()> out{};
    std::size_t at = 0;
    for (std::string_view part : {head, Type, tail})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view sql{text.data(), text.size()};
};

// Used both in the row shape and in the joins of the session query, so that the name is looked up
// under the same type that is reported. The owner's type stands in when the row has no current
// worker type.
constexpr std::string_view session_worker = "COALESCE(s.worker_type, s.owner_worker_type)";
constexpr std::string_view assignment_worker = "a.worker_type";

// Shared by the three binding shapes, so their queries must all join tasks as `t`. The number is
// cast because its member holds text.
constexpr json::FieldList task_columns{
    records::column("t.project_id", &Binding::task_project_id),
    records::column("CAST(t.number AS TEXT)", &Binding::task_number),
    records::column("t.title", &Binding::task_title),
    records::column("t.status", &Binding::task_status),
};
// The primary task stands in for the current one. A closed session has its task_id cleared and its
// primary_task_id kept, and so still shows its task.
constexpr auto session_binding_row = json::concat(
    json::FieldList{records::column("COALESCE(s.task_id, s.primary_task_id)", &Binding::task_id)}, task_columns,
    json::FieldList{records::column("a.status", &Binding::assignment_status),
                    records::column(session_worker, &Binding::worker_type),
                    records::column(WorkerNameSql<session_worker>::sql, &Binding::worker_name)});
constexpr auto assignment_binding_row =
    json::concat(json::FieldList{records::column("a.task_id", &Binding::task_id)}, task_columns,
                 json::FieldList{records::column("a.status", &Binding::assignment_status),
                                 records::column(assignment_worker, &Binding::worker_type),
                                 records::column(WorkerNameSql<assignment_worker>::sql, &Binding::worker_name)});
// Here `r` is the lane run, not a role. The shape has no assignment status or worker, so those
// members stay empty.
constexpr auto run_binding_row =
    json::concat(json::FieldList{records::column("r.task_id", &Binding::task_id)}, task_columns);

// Each member the session row left empty takes the assignment's.
void fill_missing(Binding& binding, const Binding& other) {
  // Walks the member pointers of session_binding_row, so a new Binding member is filled only once
  // it has a column there. Members are taken one by one: a row that names task T but no worker
  // keeps T and gets the assignment's worker.
  json::apply(
      [&](const auto&... c) { ((binding.*c.member = binding.*c.member ? binding.*c.member : other.*c.member), ...); },
      session_binding_row);
}

using Decoration = SessionListDecoration;
constexpr json::FieldList active_task_row{
    records::column("t.id", &Decoration::active_task_id),
    records::column("t.project_id", &Decoration::active_task_project_id),
    records::column("CAST(t.number AS TEXT)", &Decoration::active_task_number),
    records::column("t.title", &Decoration::active_task_title),
};

// An optional that holds an empty text counts as set and wins over the later ones.
Opt first_of(const Opt& a, const Opt& b, const Opt& c) {
  return a ? a : b ? b : c;
}

// The query takes one key as `?1`; the message takes the session id and then the error.
struct NameQuery {
  std::string_view sql;
  std::string_view message;
};

// A worker's name by the id the session row names, else through the session's link from the worker's side.
core::Outcome<Opt> worker_name(const Connection& db, std::string_view session_id, const Opt& id, NameQuery by_id,
                               NameQuery by_session) {
  // Without an id the first query is skipped. An id that finds no name is no error either: the
  // search goes on by session id, and an empty result means that neither knew a name. A database
  // error ends it at once and keeps its code.
  for (const auto& [query, key] : {std::pair{by_id, id}, std::pair{by_session, Opt(std::string(session_id))}}) {
    if (!key) continue;
    auto name = core::sql::read_checked_text(db, query.sql, *key);
    if (!name)
      return core::failure(name.error().code, fmt::format(fmt::runtime(query.message), session_id, name.error()));
    if (*name) return *name;
  }
  return Opt();
}

// The sessions whose own row names an open assignment (of an open task, in its current lane): `?1` one session, else
// all of them.
const std::string& named_open_assignment_sql(bool one) {
  // Both texts are built once, on the first call. The one for a single session expects the id as
  // `?1`, the other takes no argument. An assignment in lane A counts while the task is in A or
  // has no current lane, and stops counting when the task moves to lane B.
  static const auto text = [](bool one) {
    return fmt::format(
        "SELECT s.id FROM sessions s JOIN task_lane_assignments a ON a.id = s.assignment_id JOIN tasks t ON t.id = "
        "a.task_id WHERE {}a.status IN {} AND t.status NOT IN {} AND "
        "(t.current_lane_id IS NULL OR t.current_lane_id = a.lane_id)",
        one ? "s.id = ?1 AND " : "", core::lane_status_sql::open_list(), core::task_status_sql::finished_list());
  };
  static const std::string for_one = text(true), for_all = text(false);
  return one ? for_one : for_all;
}

}  // namespace

// Nullopt means that there is no shared list, and a null `list` makes load_session_list_decoration
// ask for its one session instead. That holds for fewer than two sessions and for a failed read
// alike, so no error is reported from here.
std::optional<SessionListAssignments> load_session_list_assignments(const Connection& db, std::size_t sessions) {
  if (sessions < 2) return std::nullopt;
  auto open = tasks::assignment_reads::list_active_assignments_by_session(db);
  if (!open) return std::nullopt;
  SessionListAssignments out;
  // The key alone says that the session has an open assignment; the value names the task only
  // while that assignment is `active`. An open one in another status is stored with an empty
  // value.
  for (auto& [session, assignment] : *open)
    out.open_by_session.emplace(session, assignment.status == records::LaneAssignmentStatus::active
                                             ? Opt(std::move(assignment.task_id))
                                             : Opt());
  auto named = core::sql::for_rows(db, named_open_assignment_sql(false), "{}", "{}", "{}",
                                   [&](const core::sqlite::Statement& row) -> core::Outcome<void> {
                                     out.named_by_row.insert(row.column_text(0));
                                     return {};
                                   });
  if (!named) return std::nullopt;
  return out;
}

core::Outcome<SessionListDecoration> load_session_list_decoration(const Connection& db, std::string_view session_id,
                                                                  const SessionListAssignments* list) {
  SessionListDecoration out;

  // The session is active while it has an open assignment, or its row names one; the task named is the one it works
  // now, its open assignment's when that one is active: a lane held for the user (escalated after its whips, say)
  // keeps the session listed as working but is worked by nobody.
  bool active_assignment = false;
  Opt working_task;
  // With a list the answer comes from memory, without one from the database, by the same order: an
  // open assignment first, and the assignment named by the session's own row only when there is
  // none. The second case marks the session active but gives no working task.
  if (list) {
    if (const auto found = list->open_by_session.find(session_id); found != list->open_by_session.end()) {
      active_assignment = true;
      working_task = found->second;
    } else {
      active_assignment = list->named_by_row.contains(session_id);
    }
  } else if (auto assignment =
                 TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id))) {
    active_assignment = true;
    if (assignment->status == records::LaneAssignmentStatus::active) working_task = std::move(assignment->task_id);
  } else {
    auto named = core::sql::has_row(db, named_open_assignment_sql(true), session_id);
    if (!named)
      return core::failure(
          fmt::format("Unable to load canonical active task metadata {}: {}", session_id, named.error()));
    active_assignment = *named;
  }
  // Fills the active task fields of `out` directly. A task row that is gone leaves them empty and
  // is not an error.
  if (working_task)
    TESSELLAR_TRY(read_first<active_task_row>(db, "FROM tasks t WHERE t.id = ?1", out,
                                              "Unable to load task metadata {}: {}", session_id, *working_task));

  Binding binding;
  // The joins are LEFT so that a missing task, assignment or worker does not lose the session row.
  // Agents and roles are joined only under their own worker type, so a role's id is never looked
  // up among agents.
  TESSELLAR_TRY(read_first<session_binding_row>(
      db,
      fmt::format("FROM sessions s LEFT JOIN tasks t ON t.id = COALESCE(s.task_id, s.primary_task_id) "
                  "LEFT JOIN task_lane_assignments a ON a.id = COALESCE(s.assignment_id, s.primary_assignment_id) "
                  "LEFT JOIN agents ag ON {0} = 'agent' AND ag.id = COALESCE(s.worker_id, s.owner_worker_id, "
                  "s.agent_id) "
                  "LEFT JOIN roles r ON {0} = 'role' AND r.id = COALESCE(s.worker_id, s.owner_worker_id, s.role_id) "
                  "WHERE s.id = ?1",
                  session_worker),
      binding, "Unable to load canonical session list metadata {}: {}", session_id, session_id));
  Binding by_assignment;
  // One assignment stands for the session: the rank of its status decides first, then the latest
  // time, and the id settles a tie.
  TESSELLAR_TRY(read_first<assignment_binding_row>(
      db,
      fmt::format("FROM task_lane_assignments a LEFT JOIN tasks t ON t.id = a.task_id "
                  "LEFT JOIN agents ag ON {0} = 'agent' AND ag.id = a.worker_id "
                  "LEFT JOIN roles r ON {0} = 'role' AND r.id = a.worker_id WHERE a.session_id = ?1 "
                  "ORDER BY {1}, COALESCE(a.completed_at, a.updated_at, a.created_at) DESC, a.id DESC LIMIT 1",
                  assignment_worker, core::lane_status_sql::rank("a.status")),
      by_assignment, "Unable to load session list metadata {}: {}", session_id, session_id));
  fill_missing(binding, by_assignment);
  // Lane runs are asked only when neither the session row nor an assignment named a task.
  if (!binding.task_id) {
    Binding run;
    const bool found = TESSELLAR_TRY(read_first<run_binding_row>(
        db,
        "FROM task_lane_runs r LEFT JOIN tasks t ON t.id = r.task_id WHERE r.session_id = ?1 ORDER BY "
        "COALESCE(r.completed_at, r.started_at) DESC, r.id DESC LIMIT 1",
        run, "Unable to load lane-run session metadata {}: {}", session_id, session_id));
    // The run replaces the binding as a whole, including a worker found above; the worker shown
    // then comes from the agent and role lookups below.
    if (found) binding = std::move(run);
  }

  auto row = TESSELLAR_TRY(load_session_row(db, session_id));
  const bool superseded = row && row->lifecycle_state == "superseded";
  // Only the current task_id counts, so a closed session that keeps just its primary task is
  // unbound too. Without a row both flags are false.
  const bool unbound = row && !row->task_id;
  // The ids on the row are tried only for a session that is not superseded and is either an
  // `agent_main` or unbound. Otherwise the empty key skips that query, and the session is an
  // agent's only if a runtime state names it as the main session.
  auto agent_name = TESSELLAR_TRY(worker_name(
      db, session_id,
      row && !superseded && (row->session_kind == "agent_main" || unbound)
          ? first_of(row->agent_id, row->worker_id, row->owner_worker_id)
          : Opt(),
      {"SELECT name FROM agents WHERE id = ?1", "Unable to load canonical agent session metadata {}: {}"},
      {"SELECT a.name FROM agent_runtime_states s JOIN agents a ON a.id = s.agent_id WHERE s.main_session_id = ?1 "
       "LIMIT 1",
       "Unable to load agent session metadata {}: {}"}));
  // `unbound` implies that there is a row, so `row` needs no test of its own here.
  auto role_name = TESSELLAR_TRY(worker_name(
      db, session_id, unbound ? first_of(row->role_id, row->worker_id, row->owner_worker_id) : Opt(),
      {"SELECT name FROM roles WHERE id = ?1", "Unable to load canonical role session metadata {}: {}"},
      {"SELECT r.name FROM role_instances i JOIN roles r ON r.id = i.role_id WHERE i.session_id = ?1 LIMIT 1",
       "Unable to load role session metadata {}: {}"}));

  out.task_id = binding.task_id;
  out.task_project_id = binding.task_project_id;
  out.task_number = binding.task_number;
  out.task_title = binding.task_title;
  // What the binding says comes first; a type derived from the lookups prefers the agent to the
  // role.
  out.worker_type = binding.worker_type ? binding.worker_type
                    : agent_name        ? Opt("agent")
                    : role_name         ? Opt("role")
                                        : Opt();
  out.worker_name = first_of(binding.worker_name, agent_name, role_name);
  out.is_agent_session = agent_name.has_value();

  using State = SessionListDecoration::ListState;
  // The order of these tests is the rule. A stored reason hides a session even while it has an
  // open assignment, and open work shows as active even for an agent's own session.
  auto reason = TESSELLAR_TRY(load_hidden_session_reason(db, session_id));
  if (reason) {
    out.list_state = State::hidden;
    out.hidden_reason = reason;
  } else if (active_assignment) {
    out.list_state = State::active;
  } else if (agent_name) {
    // Tested before the task, so that an agent's session is not shown as closed because of a task
    // it once had.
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
  // Empty values are copied as well, so what the record held in these fields before does not
  // survive.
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
  // Stays empty for `unspecified`, which passes on that the list has no state of its own for this
  // session.
  std::optional<Visibility> visibility;
  switch (decoration.list_state) {
    case State::active:
      visibility = Visibility::active;
      break;
    case State::closed:
      visibility = Visibility::closed;
      break;
    case State::hidden:
      visibility = Visibility::hidden;
      break;
    case State::unspecified:
      break;
  }
  records::set_session_list_state(record, visibility,
                                  decoration.is_agent_session ? records::SessionMessageability::messageable
                                                              : records::SessionMessageability::closed);
  // Comes after the list state is set and before the last test, which has the final say on
  // messageability for an agent's session with no list state.
  records::apply_session_record_view(record, view);
  // An agent's own session takes a message whatever its Pi does now: one that stopped starts again for it.
  if (decoration.is_agent_session && decoration.list_state == State::unspecified)
    record.messageability = records::SessionMessageability::messageable;
}

// Returns the reason the session is hidden for, whether set now or earlier, and nothing when this
// call leaves it as it is.
core::Outcome<std::optional<std::string>> auto_archive_session_for_task_status(
    const Connection& db, const records::TaskLaneAssignment& assignment, records::TaskStatus task_status) {
  // Only sessions of roles and agents are hidden along with their task; a user's are left alone.
  if ((assignment.worker_type != "role" && assignment.worker_type != "agent") || !assignment.session_id) {
    return std::optional<std::string>();
  }
  const std::string& session_id = *assignment.session_id;
  auto row = TESSELLAR_TRY(load_session_row(db, session_id));
  // Stricter than the test of the same name in load_session_list_decoration: a primary assignment
  // also counts as bound. A session closed after an assignment is therefore not spared by the two
  // exceptions below.
  const bool unbound = row && !row->task_id && !row->primary_assignment_id;
  // An agent's own chat outlives every task it touched.
  if (unbound && row->session_kind == "agent_main") return std::optional<std::string>();
  if (unbound && assignment.worker_type == "agent" && assignment.worker_id) {
    // A session can also be the agent's main one by its runtime state, without the `agent_main`
    // kind on its row.
    auto main =
        core::sql::has_row(db, "SELECT 1 FROM agent_runtime_states WHERE agent_id = ?1 AND main_session_id = ?2",
                           *assignment.worker_id, session_id);
    if (main && *main) return std::optional<std::string>();
  }
  auto reason = TESSELLAR_TRY(load_hidden_session_reason(db, session_id));
  // The first reason stays: a session hidden as `task_completed` is not changed to `task_canceled`
  // later.
  if (reason) return reason;
  std::string chosen;
  if (task_status == records::TaskStatus::canceled) {
    chosen = "task_canceled";
  } else if (task_status == records::TaskStatus::completed) {
    chosen = "task_completed";
  } else {
    // In other statuses the task may still need its session, so nothing is hidden.
    return std::optional<std::string>();
  }
  TESSELLAR_TRY(hide_session(db, session_id, chosen));
  return std::optional<std::string>(chosen);
}

}  // namespace tessellar::sessions
