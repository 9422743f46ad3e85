#include "tasks/task_views.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "core/status_sql.hpp"
#include "core/task_status_sql.hpp"
#include "platform/utf8.hpp"
#include "records/row_columns.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_lane_history.hpp"
#include "tasks/task_pull_requests.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_tags.hpp"
#include "tasks/task_todos.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

using Summary = records::TaskSummary;

std::vector<std::string> tags_from_csv(std::string csv) {
  return parse_task_tags_csv(csv);
}

// The query picks only open statuses, each of which names its enumerator.
std::optional<records::LaneAssignmentStatus> open_status_from_name(std::optional<std::string> name) {
  if (!name) return std::nullopt;
  return records::lane_assignment_status_from_name(*name);
}

// The counts are kept on the task row by the database (see core/task_counts.hpp), so a list reads them without a
// lookup per row; only the lane assignment columns still look into another table. The braces are filled in by
// build_summary_columns.
constexpr json::FieldList summary_row{
    records::column("t.id", &Summary::id),
    records::column("t.project_id", &Summary::project_id),
    records::column("t.number", &Summary::number),
    records::column("t.title", &Summary::title),
    records::column("t.description", &Summary::description),
    records::column("t.task_type", &Summary::type),
    records::column<std::string>("COALESCE((SELECT GROUP_CONCAT(tag, char(31)) FROM (SELECT tt.tag AS tag FROM "
                                 "task_tags tt WHERE tt.task_id = t.id ORDER BY tt.tag ASC)), '') AS tags_csv",
                                 &Summary::tags, tags_from_csv),
    records::own("t.status"),
    records::column("t.priority", &Summary::priority),
    records::column("t.workflow_id", &Summary::workflow_id),
    records::column("t.current_lane_id", &Summary::current_lane_id),
    records::column("t.assignee_type", &Summary::assignee_type),
    records::column("t.assignee_id", &Summary::assignee_id),
    records::column("t.parent_task_id", &Summary::parent_task_id),
    records::column("t.whip_max_attempts", &Summary::whip_max_attempts),
    records::column("t.archived", &Summary::archived),
    records::column("t.comment_count", &Summary::comment_count),
    records::column("t.unread_comment_count", &Summary::unread_comment_count),
    records::column("t.lane_run_count", &Summary::lane_run_count),
    records::column("t.child_count", &Summary::child_count),
    records::column("t.completed_child_count", &Summary::completed_child_count),
    records::column("t.in_progress_child_count", &Summary::in_progress_child_count),
    records::column("t.open_child_count AS blocked_child_count", &Summary::blocked_child_count),
    records::column("t.blocked_by_count", &Summary::blocked_by_count),
    records::column("t.blocking_count", &Summary::blocking_count),
    records::column("t.attachment_count", &Summary::attachment_count),
    records::column("CASE WHEN t.open_blocker_count > 0 OR t.open_child_count > 0 THEN 1 ELSE 0 END AS "
                    "dependency_blocked",
                    &Summary::dependency_blocked),
    records::column<std::optional<std::string>>(
        "(SELECT {preferred} FROM task_lane_assignments a WHERE a.task_id = t.id AND NOT {finished} AND "
        "{open} AND (t.current_lane_id IS NULL OR a.lane_id = t.current_lane_id)) AS active_lane_assignment_status",
        &Summary::active_lane_assignment_status, open_status_from_name),
    records::column("CASE WHEN {ready} THEN 1 ELSE 0 END AS ready_for_dispatch", &Summary::ready_for_dispatch),
    records::column("t.created_at", &Summary::created_at),
    records::column("t.updated_at", &Summary::updated_at),
};

constexpr json::FieldList dependency_row{
    records::column("id", &records::TaskDependency::id),
    records::column("blocker_task_id", &records::TaskDependency::blocker_task_id),
    records::column("blocked_task_id", &records::TaskDependency::blocked_task_id),
    records::column("created_at", &records::TaskDependency::created_at),
};

// `runnable` and `working` test t.status and qa.status. A task in the user's own lane is the user's to work, never
// the runtime's to dispatch.
std::string ready_for_dispatch_condition(std::string_view runnable, std::string_view working) {
  return fmt::format(
      "t.archived = 0 AND t.workflow_id IS NOT NULL AND t.current_lane_id IS NOT NULL AND {} AND "
      "NOT EXISTS (SELECT 1 FROM workflow_lanes ul WHERE ul.workflow_id = t.workflow_id AND ul.id = t.current_lane_id "
      "AND ul.assigned_entity_type = 'user') AND "
      "t.open_blocker_count = 0 AND t.open_child_count = 0 AND NOT EXISTS (SELECT 1 FROM task_lane_assignments qa "
      "WHERE qa.task_id = t.id AND {})",
      runnable, working);
}

std::string build_summary_columns() {
  return fmt::format(
      fmt::runtime(records::select_list<summary_row>),
      fmt::arg("finished", core::status_sql::among("t.status", records::finished_task_statuses)),
      fmt::arg("open", core::status_sql::among("a.status", records::open_lane_assignment_statuses)),
      fmt::arg("preferred", core::lane_status_sql::preferred("a.status")),
      fmt::arg("ready", ready_for_dispatch_condition(
                            core::status_sql::among("t.status", records::runnable_task_statuses),
                            core::status_sql::among("qa.status", records::working_lane_assignment_statuses))));
}

// A stored status that names no status fails the read, as an assignment's does.
core::Outcome<void> read_summary_into(const Statement& row, records::TaskSummary& s) {
  records::read_columns(row, summary_row, s);
  const std::string status = row.column_text(records::column_at(summary_row, "t.status"));
  const auto named = records::task_status_from_name(status);
  if (!named) return core::failure(fmt::format("task {} has an unknown status '{}'", s.id, status));
  s.status = *named;
  return {};
}

struct DependencyQuery {
  std::string_view sql;
  std::string_view prepare_text;
  std::string_view query_text;
  std::string_view collect_text;
};

core::Outcome<std::vector<records::TaskDependency>> load_dependencies(const Connection& db, std::string_view task_id,
                                                                      const DependencyQuery& q) {
  auto stmt = db.prepare(q.sql);
  if (!stmt) return core::failure(stmt.error().code, fmt::format(fmt::runtime(q.prepare_text), stmt.error()));
  if (auto b = stmt->bind(1, task_id); !b)
    return core::failure(b.error().code, fmt::format(fmt::runtime(q.query_text), task_id, b.error()));
  auto rows = collect_dependency_rows(*stmt);
  if (!rows) return core::failure(rows.error().code, fmt::format(fmt::runtime(q.collect_text), task_id, rows.error()));
  for (auto& dep : *rows) {
    TESSELLAR_TRY(load_dependency_tasks(db, dep));
  }
  return rows;
}

core::Outcome<std::optional<std::string>> read_parent(const Connection& db, std::string_view task_id,
                                                      std::string_view failure_format) {
  auto fail = [&](const auto& e) { return core::failure(fmt::format(fmt::runtime(failure_format), task_id, e)); };
  auto stmt = db.prepare("SELECT parent_task_id FROM tasks WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

}  // namespace

std::string_view task_ready_for_dispatch_condition() {
  // A scan of the board: here the lists may lead the planner to the status indexes.
  static const std::string text = ready_for_dispatch_condition("t.status IN " + core::task_status_sql::runnable_list(),
                                                               "qa.status IN " + core::lane_status_sql::working_list());
  return text;
}

const std::string& task_summary_columns() {
  static const std::string columns = build_summary_columns();
  return columns;
}

core::Outcome<records::TaskSummary> map_task_summary_row(const Statement& row) {
  records::TaskSummary s;
  TESSELLAR_TRY(read_summary_into(row, s));
  return s;
}

core::Outcome<std::vector<records::TaskSummary>> collect_summary_rows(Statement& stmt) {
  std::vector<records::TaskSummary> out;
  while (true) {
    auto more = TESSELLAR_TRY(stmt.step());
    if (!more) break;
    out.push_back(TESSELLAR_TRY(map_task_summary_row(stmt)));
  }
  return out;
}

core::Outcome<std::vector<records::TaskSummary>> collect_readable_summary_rows(
    Statement& stmt, std::vector<UnreadableTaskRow>& unreadable) {
  std::vector<records::TaskSummary> out;
  while (true) {
    auto more = TESSELLAR_TRY(stmt.step());
    if (!more) break;
    const std::string status = stmt.column_text(records::column_at(summary_row, "t.status"));
    if (!records::task_status_from_name(status)) {
      unreadable.push_back({stmt.column_text(records::column_at(summary_row, "t.id")), status});
      records::TaskSummary flagged;
      records::read_columns(stmt, summary_row, flagged);
      flagged.status = records::TaskStatus::draft;
      flagged.unknown_status = status;
      out.push_back(std::move(flagged));
      continue;
    }
    out.push_back(TESSELLAR_TRY(map_task_summary_row(stmt)));
  }
  return out;
}

const std::string_view task_dependency_columns = records::select_list<dependency_row>;

records::TaskDependency map_dependency_row(const Statement& row) {
  records::TaskDependency dep;
  records::read_columns(row, dependency_row, dep);
  return dep;
}

core::Outcome<std::vector<records::TaskDependency>> collect_dependency_rows(Statement& stmt) {
  std::vector<records::TaskDependency> out;
  while (true) {
    auto more = TESSELLAR_TRY(stmt.step());
    if (!more) break;
    out.push_back(map_dependency_row(stmt));
  }
  return out;
}

core::Outcome<void> load_dependency_tasks(const Connection& db, records::TaskDependency& dependency) {
  auto blocker = TESSELLAR_TRY(load_task_summary(db, dependency.blocker_task_id));
  auto blocked = TESSELLAR_TRY(load_task_summary(db, dependency.blocked_task_id));
  dependency.blocker = std::move(blocker);
  dependency.blocked = std::move(blocked);
  return {};
}

core::Outcome<records::TaskSummary> load_task_summary(const Connection& db, std::string_view task_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task summary {}", task_id));
  };
  static const std::string sql = "SELECT " + task_summary_columns() + " FROM tasks t WHERE t.id = ?1";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(core::Failure(core::FailureCode::not_found, "Query returned no rows"));
  auto summary = map_task_summary_row(*stmt);
  if (!summary) return fail(summary.error());
  return summary;
}

namespace {

// The row and the current lane's assignment, into a detail or a lane state.
// With `flag_unknown`, a stored status that names none is read as the list reads it (draft, flagged with its text), so
// that the task opens and can be mended; else it fails the read.
template <class Record>
core::Outcome<void> load_task_row_and_lane(const Connection& db, std::string_view task_id, Record& out,
                                           bool flag_unknown = false) {
  auto fail = [&](const auto& e) { return core::with_context(e, fmt::format("Unable to query task {}", task_id)); };
  static const std::string sql = "SELECT " + task_summary_columns() + ", t.repository_id FROM tasks t WHERE t.id = ?1";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
  const std::string status = stmt->column_text(records::column_at(summary_row, "t.status"));
  if (flag_unknown && !records::task_status_from_name(status)) {
    records::read_columns(*stmt, summary_row, static_cast<records::TaskSummary&>(out));
    out.status = records::TaskStatus::draft;
    out.unknown_status = status;
  } else if (auto read = read_summary_into(*stmt, out); !read) {
    return fail(read.error());
  }
  out.repository_id = stmt->column_optional_text(static_cast<int>(summary_row.size));
  auto assignment = TESSELLAR_TRY(assignment_reads::get_current_lane_assignment(db, task_id));
  if (assignment) {
    if constexpr (requires { out.stored_assignment_status; }) out.stored_assignment_status = assignment->status;
    assignment->status = assignment_reads::effective_task_review_assignment_status(out, *assignment);
    out.active_lane_assignment_status = assignment->status;
    out.active_lane_assignment = std::move(*assignment);
  } else {
    out.active_lane_assignment_status.reset();
  }
  return {};
}

}  // namespace

core::Outcome<TaskLaneState> get_task_lane_state(const Connection& db, std::string_view task_id) {
  TaskLaneState state;
  TESSELLAR_TRY(load_task_row_and_lane(db, task_id, state));
  return state;
}

namespace {

// The parent, lineage and repositories of a detail whose row and lane are read; the review workspace they were read
// with, for the caller's further reads.
core::Outcome<std::optional<std::string>> complete_task_detail_base(const Connection& db, records::TaskDetail& detail) {
  const std::string_view task_id = detail.id;
  if (detail.parent_task_id) {
    auto parent = TESSELLAR_TRY(load_task_summary(db, *detail.parent_task_id));
    detail.parent = parent;
    // The hierarchy has no cycles; the visited set only guards against a damaged database.
    std::unordered_set<std::string> seen{detail.id};
    std::optional<records::TaskSummary> current = std::move(parent);
    while (current && seen.insert(current->id).second) {
      auto next_id = current->parent_task_id;
      detail.lineage.push_back(std::move(*current));
      current.reset();
      if (next_id) {
        current = TESSELLAR_TRY(load_task_summary(db, *next_id));
      }
    }
    std::reverse(detail.lineage.begin(), detail.lineage.end());
  }
  const auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id));
  detail.task_repositories = TESSELLAR_TRY(load_task_repositories(db, task_id, workspace));
  for (const auto& repository : detail.task_repositories) detail.repository_ids.push_back(repository.repository_id);
  return workspace;
}

}  // namespace

core::Outcome<records::TaskDetail> load_task_detail_base(const Connection& db, std::string_view task_id) {
  records::TaskDetail detail;
  TESSELLAR_TRY(load_task_row_and_lane(db, task_id, detail));
  TESSELLAR_TRY(complete_task_detail_base(db, detail));
  return detail;
}

core::Outcome<records::TaskDetail> load_task_detail_base(const Connection& db, const TaskLaneState& state) {
  records::TaskDetail detail;
  static_cast<records::TaskSummary&>(detail) = state;
  detail.repository_id = state.repository_id;
  detail.active_lane_assignment = state.active_lane_assignment;
  TESSELLAR_TRY(complete_task_detail_base(db, detail));
  return detail;
}

core::Outcome<records::TaskDetail> get_task(const Connection& db, std::string_view task_id) {
  // A dozen reads: one state of the task, and one read transaction for them all.
  const core::sqlite::ReadSnapshot snapshot(db);
  records::TaskDetail detail;
  TESSELLAR_TRY(load_task_row_and_lane(db, task_id, detail, true));
  // Read once: the snapshot holds it still for the file references.
  const auto workspace = TESSELLAR_TRY(complete_task_detail_base(db, detail));
  {
    static const std::string sql = "SELECT " + task_summary_columns() +
                                   " FROM tasks t WHERE t.parent_task_id = ?1 ORDER BY t.archived ASC, "
                                   "t.sequence_number ASC, t.created_at ASC";
    auto stmt = db.prepare(sql);
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare child task query");
    if (auto b = stmt->bind(1, task_id); !b)
      return core::with_context(b.error(), fmt::format("Unable to query child tasks for {}", task_id));
    auto children = collect_summary_rows(*stmt);
    if (!children)
      return core::with_context(children.error(), fmt::format("Unable to collect child tasks for {}", task_id));
    detail.children = std::move(*children);
  }
  static const std::string blocked_by_sql =
      fmt::format("SELECT {} FROM task_dependencies WHERE blocked_task_id = ?1 ORDER BY created_at ASC, id ASC",
                  task_dependency_columns);
  static const std::string blocking_sql =
      fmt::format("SELECT {} FROM task_dependencies WHERE blocker_task_id = ?1 ORDER BY created_at ASC, id ASC",
                  task_dependency_columns);
  auto blocked_by = TESSELLAR_TRY(load_dependencies(
      db, task_id,
      {blocked_by_sql, "Unable to prepare blocked-by dependency query: {}",
       "Unable to query blocked-by dependencies for {}: {}", "Unable to collect blocked-by dependencies for {}: {}"}));
  detail.blocked_by = std::move(blocked_by);
  auto blocking = TESSELLAR_TRY(load_dependencies(
      db, task_id,
      {blocking_sql, "Unable to prepare blocking dependency query: {}",
       "Unable to query blocking dependencies for {}: {}", "Unable to collect blocking dependencies for {}: {}"}));
  detail.blocking = std::move(blocking);
  detail.attachments = TESSELLAR_TRY(load_task_attachments(db, task_id));
  detail.file_references = TESSELLAR_TRY(load_task_file_references(db, task_id, workspace));
  detail.comments = TESSELLAR_TRY(
      load_task_comments_with_active_assignment_read_state(db, std::string(task_id), detail.active_lane_assignment));
  detail.todos = TESSELLAR_TRY(load_task_todos(db, task_id, std::nullopt, std::nullopt));
  detail.lane_runs = TESSELLAR_TRY(load_task_lane_runs(db, task_id));
  detail.lane_summaries =
      TESSELLAR_TRY(load_task_lane_summaries(db, detail.workflow_id, detail.active_lane_assignment, detail.lane_runs));
  detail.domain_events = TESSELLAR_TRY(load_task_domain_events(db, task_id));
  return detail;
}

std::vector<std::string> unique_task_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

core::Outcome<std::vector<std::string>> collect_parent_chain_task_ids(const Connection& db,
                                                                      const std::optional<std::string>& task_id) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::optional<std::string> current = task_id;
  while (current && seen.insert(*current).second) {
    out.push_back(*current);
    auto parent = TESSELLAR_TRY(read_parent(db, *current, "Unable to resolve parent task chain for task {}: {}"));
    current = parent;
  }
  return out;
}

core::Outcome<std::vector<std::string>> collect_task_refresh_ids_with_parent_overrides(
    const Connection& db, std::string_view task_id, const std::optional<std::string>& previous_parent,
    const std::optional<std::string>& next_parent) {
  std::vector<std::string> ids{std::string(task_id)};
  auto stmt = db.prepare(
      "SELECT blocked_task_id FROM task_dependencies WHERE blocker_task_id = ?1 ORDER BY "
      "blocked_task_id ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare dependent task query");
  if (auto b = stmt->bind(1, task_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to query dependent tasks for {}", task_id));
  while (true) {
    auto more = stmt->step();
    if (!more) return core::with_context(more.error(), fmt::format("Unable to read dependent tasks for {}", task_id));
    if (!*more) break;
    ids.push_back(stmt->column_text(0));
  }
  for (const auto* parent : {&previous_parent, &next_parent}) {
    auto chain = TESSELLAR_TRY(collect_parent_chain_task_ids(db, *parent));
    ids.insert(ids.end(), chain.begin(), chain.end());
  }
  return unique_task_ids(ids);
}

core::Outcome<std::vector<std::string>> collect_task_refresh_ids(const Connection& db, std::string_view task_id) {
  auto parent =
      TESSELLAR_TRY(read_parent(db, task_id, "Unable to resolve current parent task for refresh collection on {}: {}"));
  return collect_task_refresh_ids_with_parent_overrides(db, task_id, parent, parent);
}

std::string truncate_string_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = platform::code_point_offset(text, max_chars);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace tessellar::tasks
