#include "tasks/task_views.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "platform/utf8.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_lane_history.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_tags.hpp"
#include "tasks/task_todos.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

// The counts are kept on the task row by the database (see core/task_counts.hpp), so a list reads them without a
// lookup per row; only the lane assignment columns still look into another table.
std::string build_summary_columns() {
  return fmt::format(
      "t.id, t.project_id, t.number, t.title, t.description, t.task_type, "
      "COALESCE((SELECT GROUP_CONCAT(tag, char(31)) FROM (SELECT tt.tag AS tag FROM task_tags tt WHERE tt.task_id "
      "= t.id ORDER BY tt.tag ASC)), '') AS tags_csv, "
      "t.status, t.priority, t.workflow_id, t.current_lane_id, t.assignee_type, t.assignee_id, t.parent_task_id, "
      "t.whip_max_attempts, t.archived, t.comment_count, t.unread_comment_count, t.lane_run_count, t.child_count, "
      "t.completed_child_count, t.in_progress_child_count, t.open_child_count AS blocked_child_count, "
      "t.blocked_by_count, t.blocking_count, t.attachment_count, "
      "CASE WHEN t.open_blocker_count > 0 OR t.open_child_count > 0 THEN 1 ELSE 0 END AS dependency_blocked, "
      "(SELECT a.status FROM task_lane_assignments a WHERE a.task_id = t.id AND t.status NOT IN ('completed', "
      "'canceled') AND a.status IN {open} AND (t.current_lane_id IS NULL OR a.lane_id = t.current_lane_id) "
      "ORDER BY {rank} ASC, a.created_at ASC, a.id ASC LIMIT 1) AS active_lane_assignment_status, "
      "CASE WHEN {ready} THEN 1 ELSE 0 END AS ready_for_dispatch, "
      "t.created_at, t.updated_at",
      fmt::arg("open", core::lane_status_sql::open_list()), fmt::arg("rank", core::lane_status_sql::rank("a.status")),
      fmt::arg("ready", task_ready_for_dispatch_condition()));
}

void read_summary_into(const Statement& row, records::TaskSummary& s) {
  s.id = row.column_text(0);
  s.project_id = row.column_text(1);
  s.number = row.column_text(2);
  s.title = row.column_text(3);
  s.description = row.column_optional_text(4);
  s.type = row.column_text(5);
  s.tags = parse_task_tags_csv(row.column_text(6));
  s.status = row.column_text(7);
  s.priority = row.column_text(8);
  s.workflow_id = row.column_optional_text(9);
  s.current_lane_id = row.column_optional_text(10);
  s.assignee_type = row.column_text(11);
  s.assignee_id = row.column_optional_text(12);
  s.parent_task_id = row.column_optional_text(13);
  s.whip_max_attempts = row.column_int64(14);
  s.archived = row.column_int64(15) != 0;
  s.comment_count = row.column_int64(16);
  s.unread_comment_count = row.column_int64(17);
  s.lane_run_count = row.column_int64(18);
  s.child_count = row.column_int64(19);
  s.completed_child_count = row.column_int64(20);
  s.in_progress_child_count = row.column_int64(21);
  s.blocked_child_count = row.column_int64(22);
  s.blocked_by_count = row.column_int64(23);
  s.blocking_count = row.column_int64(24);
  s.attachment_count = row.column_int64(25);
  s.dependency_blocked = row.column_int64(26) != 0;
  // The query picks only open statuses, each of which names its enumerator.
  if (auto status = row.column_optional_text(27))
    s.active_lane_assignment_status = records::lane_assignment_status_from_name(*status);
  s.ready_for_dispatch = row.column_int64(28) != 0;
  s.created_at = row.column_text(29);
  s.updated_at = row.column_text(30);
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
  if (!stmt) return std::unexpected(fmt::format(fmt::runtime(q.prepare_text), stmt.error()));
  if (auto b = stmt->bind(1, task_id); !b)
    return std::unexpected(fmt::format(fmt::runtime(q.query_text), task_id, b.error()));
  auto rows = collect_dependency_rows(*stmt);
  if (!rows) return std::unexpected(fmt::format(fmt::runtime(q.collect_text), task_id, rows.error()));
  for (auto& dep : *rows) {
    TESSELLAR_TRY(load_dependency_tasks(db, dep));
  }
  return rows;
}

core::Outcome<std::optional<std::string>> read_parent(const Connection& db, std::string_view task_id,
                                                      std::string_view failure_format) {
  auto fail = [&](const std::string& e) {
    return std::unexpected(fmt::format(fmt::runtime(failure_format), task_id, e));
  };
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
  static const std::string text = fmt::format(
      "t.archived = 0 AND t.workflow_id IS NOT NULL AND t.current_lane_id IS NOT NULL AND t.status IN ('ready', "
      "'in_progress') AND t.open_blocker_count = 0 AND t.open_child_count = 0 AND NOT EXISTS (SELECT 1 FROM "
      "task_lane_assignments qa WHERE qa.task_id = t.id AND qa.status IN {})",
      core::lane_status_sql::working_list());
  return text;
}

const std::string& task_summary_columns() {
  static const std::string columns = build_summary_columns();
  return columns;
}

records::TaskSummary map_task_summary_row(const Statement& row) {
  records::TaskSummary s;
  read_summary_into(row, s);
  return s;
}

core::Outcome<std::vector<records::TaskSummary>> collect_summary_rows(Statement& stmt) {
  std::vector<records::TaskSummary> out;
  while (true) {
    auto more = TESSELLAR_TRY(stmt.step());
    if (!more) break;
    out.push_back(map_task_summary_row(stmt));
  }
  return out;
}

records::TaskDependency map_dependency_row(const Statement& row) {
  records::TaskDependency dep;
  dep.id = row.column_text(0);
  dep.blocker_task_id = row.column_text(1);
  dep.blocked_task_id = row.column_text(2);
  dep.created_at = row.column_text(3);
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
  auto fail = [&](const std::string& e) {
    return std::unexpected(fmt::format("Unable to load task summary {}: {}", task_id, e));
  };
  auto stmt = db.prepare("SELECT " + task_summary_columns() + " FROM tasks t WHERE t.id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return map_task_summary_row(*stmt);
}

namespace {

// The row and the current lane's assignment, into a detail or a lane state.
template <class Record>
core::Outcome<void> load_task_row_and_lane(const Connection& db, std::string_view task_id, Record& out) {
  auto fail = [&](const std::string& e) {
    return std::unexpected(fmt::format("Unable to query task {}: {}", task_id, e));
  };
  auto stmt = db.prepare("SELECT " + task_summary_columns() + ", t.repository_id FROM tasks t WHERE t.id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
  read_summary_into(*stmt, out);
  out.repository_id = stmt->column_optional_text(31);
  auto assignment = TESSELLAR_TRY(assignment_reads::get_current_lane_assignment(db, task_id));
  if (assignment) {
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

core::Outcome<records::TaskDetail> load_task_detail_base(const Connection& db, std::string_view task_id) {
  records::TaskDetail detail;
  TESSELLAR_TRY(load_task_row_and_lane(db, task_id, detail));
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
  std::optional<std::string> workspace;
  if (detail.active_lane_assignment)
    workspace = assignment_reads::resolve_assignment_workspace_cwd(*detail.active_lane_assignment);
  detail.task_repositories = TESSELLAR_TRY(load_task_repositories(db, task_id, workspace));
  for (const auto& repository : detail.task_repositories) detail.repository_ids.push_back(repository.repository_id);
  return detail;
}

core::Outcome<records::TaskDetail> get_task(const Connection& db, std::string_view task_id) {
  auto base = TESSELLAR_TRY(load_task_detail_base(db, task_id));
  records::TaskDetail detail = std::move(base);
  {
    auto stmt = db.prepare("SELECT " + task_summary_columns() +
                           " FROM tasks t WHERE t.parent_task_id = ?1 ORDER BY t.archived ASC, t.sequence_number "
                           "ASC, t.created_at ASC");
    if (!stmt) return std::unexpected(fmt::format("Unable to prepare child task query: {}", stmt.error()));
    if (auto b = stmt->bind(1, task_id); !b)
      return std::unexpected(fmt::format("Unable to query child tasks for {}: {}", task_id, b.error()));
    auto children = collect_summary_rows(*stmt);
    if (!children)
      return std::unexpected(fmt::format("Unable to collect child tasks for {}: {}", task_id, children.error()));
    detail.children = std::move(*children);
  }
  auto blocked_by = TESSELLAR_TRY(load_dependencies(
      db, task_id,
      {"SELECT id, blocker_task_id, blocked_task_id, created_at FROM task_dependencies WHERE blocked_task_id = ?1 "
       "ORDER BY created_at ASC, id ASC",
       "Unable to prepare blocked-by dependency query: {}", "Unable to query blocked-by dependencies for {}: {}",
       "Unable to collect blocked-by dependencies for {}: {}"}));
  detail.blocked_by = std::move(blocked_by);
  auto blocking = TESSELLAR_TRY(load_dependencies(
      db, task_id,
      {"SELECT id, blocker_task_id, blocked_task_id, created_at FROM task_dependencies WHERE blocker_task_id = ?1 "
       "ORDER BY created_at ASC, id ASC",
       "Unable to prepare blocking dependency query: {}", "Unable to query blocking dependencies for {}: {}",
       "Unable to collect blocking dependencies for {}: {}"}));
  detail.blocking = std::move(blocking);
  detail.attachments = TESSELLAR_TRY(load_task_attachments(db, task_id));
  std::optional<std::string> workspace;
  std::optional<std::string> assignment_id;
  if (detail.active_lane_assignment) {
    workspace = assignment_reads::resolve_assignment_workspace_cwd(*detail.active_lane_assignment);
    assignment_id = detail.active_lane_assignment->id;
  }
  detail.file_references = TESSELLAR_TRY(load_task_file_references(db, task_id, workspace));
  detail.comments = TESSELLAR_TRY(load_task_comments_read_by_assignment(db, task_id, assignment_id, std::nullopt));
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
  if (!stmt) return std::unexpected(fmt::format("Unable to prepare dependent task query: {}", stmt.error()));
  if (auto b = stmt->bind(1, task_id); !b)
    return std::unexpected(fmt::format("Unable to query dependent tasks for {}: {}", task_id, b.error()));
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(fmt::format("Unable to read dependent tasks for {}: {}", task_id, more.error()));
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
