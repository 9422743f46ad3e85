/*
 * Turns the raw options of a task list into a checked TaskListQuery, then builds and runs the one
 * SQL statement that answers it. from_raw stops at the first option it can't accept, so
 * list_tasks_with_query can work from enums. The statement text is put together from fixed
 * fragments and numbers, while tags, project id and archived flag are bound afterwards; the
 * placeholder numbers and the binds must change together. A second, simpler list picks tasks by
 * their source schedule id.
 */
#include "tasks/task_list.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tasks/task_lookup.hpp"
#include "tasks/task_tags.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

namespace {

// Blank text counts as absent: "  " gives the fallback and " any " gives "any". Case is kept, so
// from_raw refuses "ANY".
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  return normalized_optional_string(value).value_or(std::string(fallback));
}

}  // namespace

core::Outcome<TaskListQuery> TaskListQuery::from_raw(bool include_archived,
                                                     const std::optional<std::vector<std::string>>& tags,
                                                     const std::optional<std::string>& tag_match,
                                                     const std::optional<std::string>& sort_by,
                                                     const std::optional<std::string>& sort_direction) {
  TaskListQuery query;
  query.include_archived = include_archived;
  // An absent tag list becomes an empty one, which later means no tag filter. Normalizing comes
  // first because the checks and the binds both work on the normalized tags.
  query.tags = normalize_task_tags(tags.value_or(std::vector<std::string>{}));
  if (auto messages = validate_task_tags(query.tags); !messages.empty()) {
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : " ") + m;
    return core::failure(core::FailureCode::invalid, joined);
  }
  const std::string match = trimmed_or(tag_match, "all");
  if (match == "all")
    query.tag_match = TagMatch::all;
  else if (match == "any")
    query.tag_match = TagMatch::any;
  else
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("tagMatch: Unsupported task tag match mode `{}`. Expected `all` or `any`.", match));
  const std::string field = trimmed_or(sort_by, "updatedAt");
  if (field == "updatedAt")
    query.sort_field = SortField::updated_at;
  else if (field == "createdAt")
    query.sort_field = SortField::created_at;
  else if (field == "priority")
    query.sort_field = SortField::priority;
  else if (field == "number")
    query.sort_field = SortField::number;
  else if (field == "title")
    query.sort_field = SortField::title;
  else if (field == "tags")
    query.sort_field = SortField::tags;
  else
    return core::failure(
        core::FailureCode::invalid,
        fmt::format(
            "sortBy: Unsupported task sort field `{}`. Expected one of `updatedAt`, `createdAt`, `priority`, `number`, "
            "`title`, or `tags`.",
            field));
  const std::string direction = trimmed_or(sort_direction, "desc");
  if (direction == "asc")
    query.ascending = true;
  else if (direction == "desc")
    query.ascending = false;
  else
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("sortDirection: Unsupported task sort direction `{}`. Expected `asc` or `desc`.", direction));
  return query;
}

core::Outcome<std::vector<records::TaskSummary>> list_tasks_with_query(const core::sqlite::Connection& db,
                                                                       std::string_view project_id,
                                                                       const TaskListQuery& query,
                                                                       core::AppState* state) {
  {
    // Without this check an unknown project would give an empty list, the same answer as a project
    // with no tasks.
    auto stmt = db.prepare("SELECT 1 FROM projects WHERE id = ?1 LIMIT 1");
    if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to query project {}", project_id));
    if (auto b = stmt->bind(1, project_id); !b)
      return core::with_context(b.error(), fmt::format("Unable to query project {}", project_id));
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), fmt::format("Unable to query project {}", project_id));
    if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  }
  const std::size_t n = query.tags.size();
  // With no tags the CTE still exists but holds no rows, so the join on mt below stays valid.
  std::string matching = "matching_tags AS (SELECT NULL AS task_id, 0 AS matched_tag_count WHERE 0)";
  std::string tag_filter;
  if (n > 0) {
    std::string placeholders;
    // Tags take the first n numbers: three tags give "?1, ?2, ?3", which leaves ?4 for the project
    // id and ?5 for the archived flag.
    for (std::size_t i = 1; i <= n; ++i) placeholders += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    matching = fmt::format(
        "matching_tags AS (SELECT tt.task_id, COUNT(DISTINCT tt.tag) AS matched_tag_count FROM task_tags tt WHERE "
        "tt.tag IN ({}) GROUP BY tt.task_id)",
        placeholders);
    // With `all`, a task must match as many distinct tags as were asked for: two tags need a count
    // of 2. The equality relies on query.tags holding no repeats, since {a, a} asks for 2 while
    // COUNT(DISTINCT) reaches only 1. COALESCE turns the NULL of a task with no match into 0,
    // which fails either test.
    tag_filter = query.tag_match == TaskListQuery::TagMatch::all
                     ? fmt::format(" AND COALESCE(mt.matched_tag_count, 0) = {}", n)
                     : std::string(" AND COALESCE(mt.matched_tag_count, 0) >= 1");
  }
  // The chosen direction applies to the sort field alone; the tie-breakers keep their own DESC, so
  // rows with equal values stay in the same order either way.
  const std::string_view d = query.ascending ? "ASC" : "DESC";
  std::string order;
  switch (query.sort_field) {
    case TaskListQuery::SortField::updated_at:
      order = fmt::format("t.updated_at {}, t.sequence_number DESC", d);
      break;
    case TaskListQuery::SortField::created_at:
      order = fmt::format("t.created_at {}, t.updated_at DESC, t.sequence_number DESC", d);
      break;
    case TaskListQuery::SortField::priority:
      // Each priority is sorted by a rank: P0 is 0, and NULL or an unlisted value is 5. Ascending
      // therefore starts at P0, while descending starts with the unlisted ones, then P4.
      order = fmt::format(
          "CASE t.priority WHEN 'P0' THEN 0 WHEN 'P1' THEN 1 WHEN 'P2' THEN 2 WHEN 'P3' THEN 3 WHEN 'P4' THEN 4 ELSE "
          "5 END {}, t.updated_at DESC, t.sequence_number DESC",
          d);
      break;
    case TaskListQuery::SortField::number:
      order = fmt::format("t.sequence_number {}, t.updated_at DESC, t.sequence_number DESC", d);
      break;
    case TaskListQuery::SortField::title:
      order = fmt::format("t.title COLLATE NOCASE {}, t.updated_at DESC, t.sequence_number DESC", d);
      break;
    case TaskListQuery::SortField::tags:
      // The first key has a fixed ASC, so tasks without tags come last in both directions. Tagged
      // ones compare by their tags joined with commas, such as "api,ui".
      order = fmt::format(
          "CASE WHEN COALESCE(tr.tag_count, 0) = 0 THEN 1 ELSE 0 END ASC, COALESCE(tr.tag_sort_key, '') {}, "
          "t.updated_at DESC, t.sequence_number DESC",
          d);
      break;
  }
  // The tag rollup only feeds the tag sort; for other sorts it stays empty so a list does not pay for it.
  const std::string tag_rollup =
      query.sort_field == TaskListQuery::SortField::tags
          ? "tag_rollup AS (SELECT ordered_tags.task_id, COUNT(*) AS tag_count, GROUP_CONCAT(ordered_tags.tag, ',') AS "
            "tag_sort_key FROM (SELECT tt.task_id, tt.tag FROM task_tags tt ORDER BY tt.task_id ASC, tt.tag ASC) "
            "ordered_tags GROUP BY ordered_tags.task_id)"
          : "tag_rollup AS (SELECT NULL AS task_id, 0 AS tag_count, NULL AS tag_sort_key WHERE 0)";
  // The LEFT JOINs keep tasks that have no row in either CTE and leave the choice to tag_filter. A
  // flag of 1 makes the archived condition true for every row; with 0 only unarchived tasks pass.
  // Archived tasks sort after the others whatever the field or direction.
  const std::string sql = fmt::format(
      "WITH {}, {} SELECT {} FROM tasks t LEFT JOIN matching_tags mt ON mt.task_id = "
      "t.id LEFT JOIN tag_rollup tr ON tr.task_id = t.id WHERE t.project_id = ?{} AND (?{} = 1 OR t.archived = 0){} "
      "ORDER BY t.archived ASC, {}",
      matching, tag_rollup, task_summary_columns(), n + 1, n + 2, tag_filter, order);
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task list query");
  auto query_fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to query tasks for project {}", project_id));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (auto b = stmt->bind(static_cast<int>(i + 1), query.tags[i]); !b) return query_fail(b.error());
  }
  if (auto b = stmt->bind(static_cast<int>(n + 1), project_id); !b) return query_fail(b.error());
  if (auto b = stmt->bind(static_cast<int>(n + 2), query.include_archived ? 1 : 0); !b) return query_fail(b.error());
  std::vector<UnreadableTaskRow> unreadable;
  auto rows = collect_readable_summary_rows(*stmt, unreadable);
  if (!rows) return core::with_context(rows.error(), "Unable to read task rows");
  for (const auto& row : unreadable) {
    const auto message =
        fmt::format("Listed task {} marked: its stored status '{}' is not a task status; set its status or delete it",
                    row.id, row.status);
    if (state)
      state->log("warn", "task.list", message);
    else
      spdlog::warn("{}", message);
  }
  return rows;
}

// The schedule itself is not looked up, so an unknown id gives an empty list and not a failure.
// Archived tasks are included. The limit goes to SQLite as it is: 0 gives no rows, and a negative
// number means no limit.
core::Outcome<std::vector<records::TaskSummary>> list_tasks_materialized_from_schedule(
    const core::sqlite::Connection& db, std::string_view schedule_id, std::int64_t limit) {
  // The id breaks ties between equal creation times, so which rows fall inside the limit does not
  // vary from run to run.
  auto stmt =
      db.prepare("SELECT " + task_summary_columns() +
                 " FROM tasks t WHERE t.source_schedule_id = ?1 ORDER BY t.created_at DESC, t.id DESC LIMIT ?2");
  if (!stmt)
    return core::with_context(stmt.error(),
                              fmt::format("Unable to prepare schedule materialized tasks query for {}", schedule_id));
  if (auto b = stmt->bind_all(schedule_id, limit); !b)
    return core::with_context(b.error(),
                              fmt::format("Unable to query materialized tasks for schedule {}", schedule_id));
  auto rows = collect_summary_rows(*stmt);
  if (!rows)
    return core::with_context(rows.error(),
                              fmt::format("Unable to read materialized tasks for schedule {}", schedule_id));
  return rows;
}

}  // namespace tessellar::tasks
