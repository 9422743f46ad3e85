#include "tasks/comment_receipts.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_lookup.hpp"

namespace tessellar::tasks {

using core::sqlite::Connection;
using records::TaskComment;
using records::TaskCommentReceipt;
using records::TaskLaneAssignment;

namespace {

core::Outcome<std::string> check_assignment(const std::string& task_id, const TaskLaneAssignment& assignment) {
  if (assignment.task_id != task_id) {
    return core::failure(core::FailureCode::invalid,
                         "Assignment " + assignment.id + " does not belong to task " + task_id);
  }
  if (!assignment.session_id)
    return core::failure(core::FailureCode::invalid, "Task assignment " + assignment.id + " has no session id");
  return *assignment.session_id;
}

core::Outcome<TaskCommentReceipt> read_receipt(const core::sqlite::Statement& row) {
  TaskCommentReceipt receipt;
  auto comment_id = row.get_text(0);
  auto task_id = row.get_text(1);
  auto assignment_id = row.get_text(2);
  auto worker_type = row.get_text(3);
  auto worker_id = row.get_optional_text(4);
  auto role_instance_id = row.get_optional_text(5);
  auto session_id = row.get_text(6);
  auto read_at = row.get_text(7);
  auto created_at = row.get_text(8);
  auto updated_at = row.get_text(9);
  for (const core::Failure* error :
       {comment_id ? nullptr : &comment_id.error(), task_id ? nullptr : &task_id.error(),
        assignment_id ? nullptr : &assignment_id.error(), worker_type ? nullptr : &worker_type.error(),
        worker_id ? nullptr : &worker_id.error(), role_instance_id ? nullptr : &role_instance_id.error(),
        session_id ? nullptr : &session_id.error(), read_at ? nullptr : &read_at.error(),
        created_at ? nullptr : &created_at.error(), updated_at ? nullptr : &updated_at.error()}) {
    if (error) return core::failure(error->text);
  }
  receipt.comment_id = std::move(*comment_id);
  receipt.task_id = std::move(*task_id);
  receipt.assignment_id = std::move(*assignment_id);
  receipt.worker_type = std::move(*worker_type);
  receipt.worker_id = std::move(*worker_id);
  receipt.role_instance_id = std::move(*role_instance_id);
  receipt.session_id = std::move(*session_id);
  receipt.read_at = std::move(*read_at);
  receipt.created_at = std::move(*created_at);
  receipt.updated_at = std::move(*updated_at);
  return receipt;
}

}  // namespace

core::Outcome<std::map<std::string, TaskCommentCounts>> load_task_comment_counts(
    const Connection& db, const std::vector<std::string>& task_ids) {
  std::map<std::string, TaskCommentCounts> counts;
  if (task_ids.empty()) return counts;
  for (const auto& id : task_ids) counts.emplace(id, TaskCommentCounts{});
  // The ids travel as one bound JSON array, so any number of tasks costs one statement.
  const std::string ids_json = nlohmann::json(task_ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto stmt = db.prepare(
      "SELECT c.task_id, COUNT(*), SUM(CASE WHEN c.origin_type != 'user' AND NOT EXISTS (SELECT 1 FROM "
      "task_comment_user_receipts r WHERE r.comment_id = c.id AND r.user_id = ?2) THEN 1 ELSE 0 END) FROM "
      "task_comments c WHERE c.task_id IN (SELECT value FROM json_each(?1)) GROUP BY c.task_id");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task comment counts query");
  if (auto bound = stmt->bind_all(ids_json, comment_reader_user_id); !bound) {
    return core::with_context(bound.error(), "Unable to count task comments");
  }
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to count task comments");
    if (!*row) return counts;
    auto& entry = counts[stmt->column_text(0)];
    entry.comment_count = stmt->column_int64(1);
    entry.unread_comment_count = stmt->column_int64(2);
  }
}

core::Outcome<std::vector<TaskComment>> load_comments_for_receipt_update(
    const Connection& db, const std::string& task_id, const std::optional<std::vector<std::string>>& comment_ids) {
  auto comments = TESSELLAR_TRY(load_task_comments(db, task_id));
  if (!comment_ids || comment_ids->empty()) return comments;
  const std::set<std::string> wanted(comment_ids->begin(), comment_ids->end());
  std::vector<TaskComment> kept;
  for (auto& comment : comments) {
    if (wanted.contains(comment.id)) kept.push_back(std::move(comment));
  }
  if (kept.size() < wanted.size())
    return core::failure(core::FailureCode::not_found, std::string(comment_ids_not_on_task_error));
  return kept;
}

core::Outcome<std::vector<TaskCommentReceipt>> load_task_comment_receipts(const Connection& db,
                                                                          const std::string& task_id,
                                                                          const std::string& session_id,
                                                                          const std::vector<TaskComment>& comments) {
  auto stmt = db.prepare(
      "SELECT comment_id, task_id, assignment_id, worker_type, worker_id, role_instance_id, session_id, read_at, "
      "created_at, updated_at FROM task_comment_receipts WHERE task_id = ?1 AND session_id = ?2 ORDER BY read_at "
      "ASC, comment_id ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task comment receipts query");
  const std::string run_prefix = "Unable to read task comment receipts for " + task_id + ": ";
  if (auto bound = stmt->bind_all(task_id, session_id); !bound)
    return core::failure(bound.error().code, run_prefix + bound.error().text);
  std::set<std::string> listed;
  for (const auto& comment : comments) listed.insert(comment.id);
  std::vector<TaskCommentReceipt> receipts;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::failure(row.error().code, run_prefix + row.error().text);
    if (!*row) return receipts;
    auto receipt = read_receipt(*stmt);
    if (!receipt) return core::with_context(receipt.error(), "Unable to collect task comment receipts for " + task_id);
    if (listed.empty() || listed.contains(receipt->comment_id)) receipts.push_back(std::move(*receipt));
  }
}

core::Outcome<std::vector<TaskCommentReceipt>> mark_task_comments_read(
    const Connection& db, const std::string& task_id, const TaskLaneAssignment& assignment,
    const std::optional<std::vector<std::string>>& comment_ids) {
  auto session_id = TESSELLAR_TRY(check_assignment(task_id, assignment));
  auto comments = TESSELLAR_TRY(load_comments_for_receipt_update(db, task_id, comment_ids));
  if (comments.empty()) return std::vector<TaskCommentReceipt>{};
  const std::string now = core::now_iso();
  auto stmt = db.prepare(
      "INSERT INTO task_comment_receipts (comment_id, task_id, assignment_id, worker_type, worker_id, "
      "role_instance_id, session_id, read_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, "
      "?8) ON CONFLICT(comment_id, session_id) DO UPDATE SET assignment_id = excluded.assignment_id, worker_type = "
      "excluded.worker_type, worker_id = excluded.worker_id, role_instance_id = excluded.role_instance_id, read_at = "
      "excluded.read_at, updated_at = excluded.updated_at");
  for (const auto& comment : comments) {
    const std::string prefix =
        "Unable to record task comment receipt for comment " + comment.id + " on task " + task_id + ": ";
    if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
    stmt->reset();
    auto done = stmt->run_with(comment.id, task_id, assignment.id, assignment.worker_type, assignment.worker_id,
                               assignment.role_instance_id, session_id, now);
    if (!done) return core::failure(done.error().code, prefix + done.error().text);
  }
  return load_task_comment_receipts(db, task_id, session_id, comments);
}

core::Outcome<std::vector<TaskComment>> list_unread_task_comments(const Connection& db, const std::string& task_id,
                                                                  const TaskLaneAssignment& assignment) {
  auto session_id = TESSELLAR_TRY(check_assignment(task_id, assignment));
  std::string columns;
  std::string_view all = task_comment_columns;
  // The shared column list, each name qualified with the alias.
  while (!all.empty()) {
    const auto comma = all.find(", ");
    columns += (columns.empty() ? "c." : ", c.") + std::string(all.substr(0, comma));
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 2);
  }
  auto stmt = db.prepare("SELECT " + columns +
                         " FROM task_comments c WHERE c.task_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                         "task_comment_receipts r WHERE r.comment_id = c.id AND r.session_id = ?2) AND NOT "
                         "(c.origin_type = 'system' AND c.origin_id IS ?3) ORDER BY c.created_at ASC, c.id ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare unread task comments query");
  const std::string run_prefix = "Unable to load unread task comments for " + task_id + ": ";
  if (auto bound = stmt->bind_all(task_id, session_id, CommentWriter::app_note_origin_id); !bound)
    return core::failure(bound.error().code, run_prefix + bound.error().text);
  std::vector<TaskComment> comments;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::failure(row.error().code, run_prefix + row.error().text);
    if (!*row) return comments;
    auto comment = read_task_comment_from_row(*stmt);
    if (!comment) return core::with_context(comment.error(), "Unable to collect unread task comments for " + task_id);
    comments.push_back(std::move(*comment));
  }
}

core::Outcome<std::int64_t> mark_task_comments_read_for_user(
    const Connection& db, const std::string& task_id, const std::optional<std::vector<std::string>>& comment_ids) {
  TESSELLAR_TRY(require_task(db, task_id));
  auto comments = TESSELLAR_TRY(load_comments_for_receipt_update(db, task_id, comment_ids));
  std::int64_t written = 0;
  const std::string now = core::now_iso();
  std::optional<core::sqlite::Statement> stmt;
  for (const auto& comment : comments) {
    if (comment.origin_type == "user") continue;
    const std::string prefix =
        "Unable to record user task comment receipt for comment " + comment.id + " on task " + task_id + ": ";
    if (!stmt) {
      auto prepared = db.prepare(
          "INSERT INTO task_comment_user_receipts (comment_id, task_id, user_id, read_at, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?4, ?4) ON CONFLICT(comment_id, user_id) DO UPDATE SET read_at = "
          "excluded.read_at, updated_at = excluded.updated_at");
      if (!prepared) return core::failure(prepared.error().code, prefix + prepared.error().text);
      stmt.emplace(std::move(*prepared));
    }
    stmt->reset();
    if (auto done = stmt->run_with(comment.id, task_id, comment_reader_user_id, now); !done) {
      return core::failure(done.error().code, prefix + done.error().text);
    }
    ++written;
  }
  return written;
}

core::Outcome<std::vector<TaskComment>> load_task_comments_with_active_assignment_read_state(
    const Connection& db, const std::string& task_id, const std::optional<TaskLaneAssignment>& current_assignment) {
  auto comments = TESSELLAR_TRY(load_task_comments(db, task_id));
  if (!current_assignment || !current_assignment->session_id) return comments;
  auto receipts = TESSELLAR_TRY(load_task_comment_receipts(db, task_id, *current_assignment->session_id, comments));
  std::map<std::string, std::string> read_at;
  for (auto& receipt : receipts) read_at[receipt.comment_id] = std::move(receipt.read_at);
  for (auto& comment : comments) {
    if (comment.origin_type != "user") continue;
    if (auto found = read_at.find(comment.id); found != read_at.end())
      comment.active_assignment_read_at = found->second;
  }
  return comments;
}

core::Outcome<std::vector<records::TaskComment>> load_task_comments_read_by_assignment(
    const Connection& db, std::string_view task_id, const std::optional<std::string>& assignment_id,
    std::optional<std::int64_t> limit) {
  // The shared comment columns, so the typed anchor and the pull-request anchor come along, then the read mark.
  const std::string columns = fmt::format(
      "{}, (SELECT MIN(r.read_at) FROM task_comment_receipts r WHERE r.comment_id = c.id AND r.assignment_id = ?2) AS "
      "read_at",
      task_comment_columns);
  const std::string sql =
      limit ? fmt::format(
                  "SELECT * FROM (SELECT {} FROM task_comments c WHERE c.task_id = ?1 ORDER BY c.created_at "
                  "DESC, c.id DESC LIMIT ?3) ORDER BY created_at ASC, id ASC",
                  columns)
            : fmt::format("SELECT {} FROM task_comments c WHERE c.task_id = ?1 ORDER BY c.created_at ASC, c.id ASC",
                          columns);
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task comments for {}", task_id));
  };
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto bound = limit ? stmt->bind_all(task_id, assignment_id, *limit) : stmt->bind_all(task_id, assignment_id);
  if (!bound) return fail(bound.error());
  constexpr int read_at_column = 22;
  std::vector<records::TaskComment> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto c = read_task_comment_from_row(*stmt);
    if (!c) return fail(c.error().text);
    c->active_assignment_read_at = stmt->column_optional_text(read_at_column);
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace tessellar::tasks
