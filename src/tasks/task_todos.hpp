#pragma once
// Todos of a task, each bound to a lane of the task's workflow.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"

namespace tessellar::tasks {

// Upper bound on the rows load_task_todos_limited returns, finished and unfinished together.
inline constexpr std::int64_t agent_context_todo_limit = 25;

// Fails as invalid for a blank lane or description, and as forbidden when a worker does not own
// the active assignment or names a lane outside its reach.
core::Outcome<records::TaskTodo> add_task_todo_with_authorization(
    const core::sqlite::Connection& db, std::string_view task_id, const records::TaskTodoInput& input,
    const std::optional<records::AuthorizationContext>& authorization);
// An unknown id is an empty optional, not a failure.
core::Outcome<std::optional<records::TaskTodo>> get_task_todo(const core::sqlite::Connection& db,
                                                              std::string_view todo_id);
core::Outcome<std::vector<records::TaskTodo>> list_task_todos(const core::sqlite::Connection& db,
                                                              std::string_view task_id);
// A lane id narrows the list to that lane; none means all lanes.
core::Outcome<std::vector<records::TaskTodo>> list_unfinished_task_todos(const core::sqlite::Connection& db,
                                                                         std::string_view task_id,
                                                                         const std::optional<std::string>& lane_id);
// Unfinished first, each group oldest first.
core::Outcome<std::vector<records::TaskTodo>> load_task_todos(const core::sqlite::Connection& db,
                                                              std::string_view task_id,
                                                              const std::optional<std::string>& lane_id,
                                                              std::optional<bool> completed);
// Unfinished first, each group newest first, at most 25.
core::Outcome<std::vector<records::TaskTodo>> load_task_todos_limited(const core::sqlite::Connection& db,
                                                                      std::string_view task_id);
core::Outcome<std::int64_t> count_task_todos(const core::sqlite::Connection& db, std::string_view task_id);
core::Outcome<records::TaskTodo> update_task_todo_completion(const core::sqlite::Connection& db,
                                                             std::string_view todo_id, bool completed);
core::Outcome<records::TaskTodo> delete_task_todo(const core::sqlite::Connection& db, std::string_view todo_id);
// The lane itself and its "lane" success and failure targets, sorted by bytes.
std::set<std::string> permitted_task_todo_lane_ids(const records::WorkflowLane& lane);

}  // namespace tessellar::tasks
