#pragma once
// The task list of a project: archived and tag filters and a sort order, one statement per list.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

struct TaskListQuery {
  enum class TagMatch { all, any };
  enum class SortField { updated_at, created_at, priority, number, title, tags };
  std::vector<std::string> tags;
  bool include_archived = false;
  TagMatch tag_match = TagMatch::all;
  bool ascending = false;
  SortField sort_field = SortField::updated_at;

  static core::Outcome<TaskListQuery> from_raw(bool include_archived,
                                               const std::optional<std::vector<std::string>>& tags,
                                               const std::optional<std::string>& tag_match,
                                               const std::optional<std::string>& sort_by,
                                               const std::optional<std::string>& sort_direction);
};

// A task whose stored status names no status is left out, so the others still show; each one left out is logged
// with its id and status (to the app log when a state is given).
core::Outcome<std::vector<records::TaskSummary>> list_tasks_with_query(const core::sqlite::Connection& db,
                                                                       std::string_view project_id,
                                                                       const TaskListQuery& query,
                                                                       core::AppState* state = nullptr);
core::Outcome<std::vector<records::TaskSummary>> list_tasks_materialized_from_schedule(
    const core::sqlite::Connection& db, std::string_view schedule_id, std::int64_t limit);

}  // namespace tessellar::tasks
