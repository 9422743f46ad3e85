#include "tasks/task_todos.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "records/row_columns.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

using Todo = records::TaskTodo;

constexpr json::FieldList todo_row{
    records::column("id", &Todo::id),
    records::column("task_id", &Todo::task_id),
    records::column("lane_id", &Todo::lane_id),
    records::column("description", &Todo::description),
    records::column("completed", &Todo::completed),
    records::column("created_at", &Todo::created_at),
    records::column("updated_at", &Todo::updated_at),
};
constexpr std::string_view todo_columns = records::select_list<todo_row>;

records::TaskTodo read_todo(const Statement& row) {
  records::TaskTodo todo;
  records::read_columns(row, todo_row, todo);
  return todo;
}

core::Outcome<std::vector<records::TaskTodo>> run_todo_query(const Connection& db, std::string_view sql,
                                                             std::string_view task_id,
                                                             const std::optional<std::string>& lane_id,
                                                             std::optional<bool> completed,
                                                             std::optional<std::int64_t> limit, std::string_view kind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to prepare {}task todo query", kind));
  std::optional<std::int64_t> completed_value;
  // The column is compared as a number, so true becomes 1 and false becomes 0, while no value
  // stays absent and filters nothing.
  if (completed) completed_value = *completed ? 1 : 0;
  auto bound = limit ? stmt->bind_all(task_id, lane_id, completed_value, *limit)
                     : stmt->bind_all(task_id, lane_id, completed_value);
  if (!bound)
    return core::with_context(bound.error(), fmt::format("Unable to read {}task todos for {}", kind, task_id));
  // A failing step discards the rows gathered so far; the caller gets the error and no partial
  // list.
  std::vector<records::TaskTodo> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to collect {}task todos for {}", kind, task_id));
    if (!*more) break;
    out.push_back(read_todo(*stmt));
  }
  return out;
}

// The lane fields the worker rule needs, read from the workflow's stored lanes.
core::Outcome<std::optional<records::WorkflowLane>> read_workflow_lane(const Connection& db,
                                                                       std::string_view workflow_id,
                                                                       std::string_view lane_id) {
  // Both ids are in the condition, so a lane of another workflow is not found, and the caller sees
  // an empty optional instead of an error.
  auto stmt = db.prepare(
      "SELECT id, success_transition_type, success_target_lane_id, failure_transition_type, failure_target_lane_id "
      "FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to query workflow {}", workflow_id));
  if (auto b = stmt->bind_all(workflow_id, lane_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to query workflow {}", workflow_id));
  auto row = stmt->step();
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query workflow {}", workflow_id));
  if (!*row) return std::optional<records::WorkflowLane>{};
  // Only these five fields are filled; the others keep their defaults, so this record is not a
  // full lane. The column indexes follow the order of the SELECT above.
  records::WorkflowLane lane;
  lane.id = stmt->column_text(0);
  lane.success_transition_type = stmt->column_text(1);
  lane.success_target_lane_id = stmt->column_optional_text(2);
  lane.failure_transition_type = stmt->column_text(3);
  lane.failure_target_lane_id = stmt->column_optional_text(4);
  return std::optional<records::WorkflowLane>{std::move(lane)};
}

}  // namespace

// A target counts only when its transition type is "lane"; a target id stored beside another type
// is ignored. Lane a with success "lane" to b and a failure of another type gives {a, b}. If a
// target is the lane itself, the set keeps it once.
std::set<std::string> permitted_task_todo_lane_ids(const records::WorkflowLane& lane) {
  std::set<std::string> ids{lane.id};
  if (lane.success_transition_type == "lane" && lane.success_target_lane_id) ids.insert(*lane.success_target_lane_id);
  if (lane.failure_transition_type == "lane" && lane.failure_target_lane_id) ids.insert(*lane.failure_target_lane_id);
  return ids;
}

core::Outcome<std::optional<records::TaskTodo>> get_task_todo(const Connection& db, std::string_view todo_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to query task todo {}", todo_id));
  };
  auto stmt = db.prepare(fmt::format("SELECT {} FROM task_todos WHERE id = ?1", todo_columns));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, todo_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<records::TaskTodo>{};
  return std::optional<records::TaskTodo>{read_todo(*stmt)};
}

core::Outcome<std::vector<records::TaskTodo>> load_task_todos(const Connection& db, std::string_view task_id,
                                                              const std::optional<std::string>& lane_id,
                                                              std::optional<bool> completed) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_todos WHERE task_id = ?1 AND (?2 IS NULL OR lane_id = ?2) AND (?3 IS NULL OR "
      "completed = ?3) ORDER BY completed ASC, created_at ASC, id ASC",
      todo_columns);
  return run_todo_query(db, sql, task_id, lane_id, completed, std::nullopt, "");
}

core::Outcome<std::vector<records::TaskTodo>> load_task_todos_limited(const Connection& db, std::string_view task_id) {
  return run_todo_query(db,
                        fmt::format("SELECT {} FROM task_todos WHERE task_id = ?1 AND (?2 IS NULL OR lane_id = ?2) AND "
                                    "(?3 IS NULL OR completed = ?3) ORDER BY completed ASC, created_at DESC, id DESC "
                                    "LIMIT ?4",
                                    todo_columns),
                        task_id, std::nullopt, std::nullopt, agent_context_todo_limit, "limited ");
}

core::Outcome<std::vector<records::TaskTodo>> list_task_todos(const Connection& db, std::string_view task_id) {
  // The query alone would answer an unknown task with an empty list, so this check runs first and
  // its failure ends the call.
  TESSELLAR_TRY(require_task(db, task_id));
  return load_task_todos(db, task_id, std::nullopt, std::nullopt);
}

core::Outcome<std::vector<records::TaskTodo>> list_unfinished_task_todos(const Connection& db, std::string_view task_id,
                                                                         const std::optional<std::string>& lane_id) {
  TESSELLAR_TRY(require_task(db, task_id));
  return load_task_todos(db, task_id, lane_id, false);
}

core::Outcome<std::int64_t> count_task_todos(const Connection& db, std::string_view task_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to count task todos for {}", task_id));
  };
  auto stmt = db.prepare("SELECT COUNT(*) FROM task_todos WHERE task_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->column_int64(0);
}

// Callers fall into two groups. A worker, meaning actor type "agent" or "role_instance", needs an
// active assignment on the task and may name only that assignment's lane or its direct "lane"
// targets. Anyone else, including a call without authorization, may name any lane of the task's
// workflow. The insert comes after all checks, so a refused request leaves no row.
core::Outcome<records::TaskTodo> add_task_todo_with_authorization(
    const Connection& db, std::string_view task_id, const records::TaskTodoInput& input,
    const std::optional<records::AuthorizationContext>& authorization) {
  auto task = TESSELLAR_TRY(get_task(db, task_id));
  auto lane_id = normalized_optional_string(input.lane_id);
  if (!lane_id) return core::failure(core::FailureCode::invalid, "laneId: A workflow lane is required for task todos.");
  // Trimmed before the test, so a description of blanks is refused and the stored text has no
  // outer white space.
  std::string description(core::trim_ascii_white_space(input.description));
  if (description.empty())
    return core::failure(core::FailureCode::invalid, "description: Task todo description is required.");
  if (!task.workflow_id)
    return core::failure(core::FailureCode::invalid, "laneId: Task todos require the task to have a workflow.");
  // The result is kept rather than acted on at once, because the answer to an unknown lane depends
  // on who asks.
  auto lane_ok = TESSELLAR_TRY(lane_exists_for_workflow(db, *task.workflow_id, *lane_id));
  const bool worker =
      authorization && (authorization->actor_type == "agent" || authorization->actor_type == "role_instance");
  const auto foreign_lane = [] {
    return core::failure(core::FailureCode::invalid, "laneId: Todo lane must belong to the task workflow.");
  };
  // A worker is told the lanes it may name instead, so that a lane named by its name or of another workflow is
  // answered with the ids it can use.
  if (!lane_ok && !worker) return foreign_lane();
  if (worker) {
    auto assignment = TESSELLAR_TRY(assignment_reads::get_active_lane_assignment(db, task_id));
    // The null test has to come first, since the ownership check dereferences the assignment.
    if (!assignment || !assignment_reads::assignment_owned_by_worker_authorization(*assignment, authorization))
      return core::failure(
          core::FailureCode::forbidden,
          "taskId: Worker task todo creation requires an active assignment on the target task owned by this worker.");
    // Looked up in the task's current workflow, which need not contain the assignment's lane; that
    // mismatch is reported as wrong_state, not as a mistake in the request.
    auto lane = TESSELLAR_TRY(read_workflow_lane(db, *task.workflow_id, assignment->lane_id));
    if (!lane)
      return core::failure(core::FailureCode::wrong_state,
                           fmt::format("laneId: Active assignment lane {} is not part of workflow {}.",
                                       assignment->lane_id, *task.workflow_id));
    // If the assignment is on lane a with success target b, a request for c is refused with a text
    // that names a and b.
    auto permitted = permitted_task_todo_lane_ids(*lane);
    if (!permitted.contains(*lane_id))
      return core::failure(
          core::FailureCode::forbidden,
          fmt::format("laneId: Workers on lane {} can only create todos for {}. Requested lane {} is not permitted.",
                      assignment->lane_id, fmt::join(permitted, ", "), *lane_id));
    // A stored transition target can pass the permitted test and still fail the workflow lookup,
    // so the lane check held back above is applied here.
    if (!lane_ok) return foreign_lane();
  }
  const std::string now = core::now_iso();
  const std::string id = core::generate_uuid_id("task-todo");
  auto stmt = db.prepare(
      "INSERT INTO task_todos (id, task_id, lane_id, description, completed, created_at, updated_at) VALUES (?1, ?2, "
      "?3, ?4, 0, ?5, ?6)");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to create task todo for task {}", task_id));
  if (auto done = stmt->run_with(id, task_id, *lane_id, description, now, now); !done)
    return core::with_context(done.error(), fmt::format("Unable to create task todo for task {}", task_id));
  auto created = TESSELLAR_TRY(get_task_todo(db, id));
  if (!created)
    return core::failure(core::FailureCode::not_found, fmt::format("Task todo {} was not found after creation", id));
  return std::move(*created);
}

core::Outcome<records::TaskTodo> update_task_todo_completion(const Connection& db, std::string_view todo_id,
                                                             bool completed) {
  auto current = TESSELLAR_TRY(get_task_todo(db, todo_id));
  if (!current) return core::failure(core::FailureCode::not_found, fmt::format("Task todo {} was not found", todo_id));
  auto stmt = db.prepare("UPDATE task_todos SET completed = ?2, updated_at = ?3 WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to update task todo {}", todo_id));
  if (auto done = stmt->run_with(todo_id, completed ? 1 : 0, core::now_iso()); !done)
    return core::with_context(done.error(), fmt::format("Unable to update task todo {}", todo_id));
  // Read again because current holds the old flag and timestamp.
  auto updated = TESSELLAR_TRY(get_task_todo(db, todo_id));
  if (!updated)
    return core::failure(core::FailureCode::not_found, fmt::format("Task todo {} was not found after update", todo_id));
  return std::move(*updated);
}

core::Outcome<records::TaskTodo> delete_task_todo(const Connection& db, std::string_view todo_id) {
  auto current = TESSELLAR_TRY(get_task_todo(db, todo_id));
  if (!current) return core::failure(core::FailureCode::not_found, fmt::format("Task todo {} was not found", todo_id));
  auto stmt = db.prepare("DELETE FROM task_todos WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to delete task todo {}", todo_id));
  if (auto done = stmt->run_with(todo_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to delete task todo {}", todo_id));
  return std::move(*current);
}

}  // namespace tessellar::tasks
