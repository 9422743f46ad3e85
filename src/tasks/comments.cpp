/*
 * Writes, edits, deletes, counts and searches task comments in SQLite. A new comment first passes
 * through prepare_task_comment, which checks the input and resolves the anchor without inserting
 * anything, and then through the insert, which expects its caller to hold the transaction. File
 * mentions are linked once the commit call has succeeded. Reads share one column list, and
 * read_task_comment_from_row decodes it by position, so the list, the insert and that reader must
 * change together. Replies form a tree through parent_comment_id, which deletion and its impact
 * count walk recursively.
 */
#include "tasks/comments.hpp"

#include <sqlite3.h>

#include <set>
#include <utility>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "tasks/comment_anchors.hpp"
#include "tasks/comment_text.hpp"
#include "tasks/task_lookup.hpp"

namespace tessellar::tasks {

using core::sqlite::Connection;
using core::sqlite::Statement;
using core::sqlite::Transaction;
using records::TaskComment;

namespace {

// The tail holds everything after the table name, such as WHERE, ORDER BY and LIMIT. Using the
// shared column list here keeps every such query in the order that read_task_comment_from_row
// expects.
std::string select_comments(std::string_view tail) {
  return "SELECT " + std::string(task_comment_columns) + " FROM task_comments " + std::string(tail);
}

// Reads every row of a prepared, bound comment query.
core::Outcome<std::vector<TaskComment>> collect_comments(Statement& stmt, const std::string& run_prefix,
                                                         const std::string& row_prefix) {
  // The query must yield the shared comment columns starting at index 0. A failing step is
  // reported with run_prefix and an undecodable row with row_prefix; either ends the loop, and the
  // rows gathered so far are dropped rather than returned as a partial list.
  std::vector<TaskComment> comments;
  while (true) {
    auto row = stmt.step();
    if (!row) return core::failure(row.error().code, run_prefix + row.error().text);
    if (!*row) return comments;
    auto comment = read_task_comment_from_row(stmt);
    if (!comment) return core::failure(comment.error().code, row_prefix + comment.error().text);
    comments.push_back(std::move(*comment));
  }
}

// Finds direct replies only; the recursive callers go deeper by calling it again for each id. A
// comment without replies gives an empty list, which is what ends their recursion. The ids come in
// no set order, since the query does not sort.
core::Outcome<std::vector<std::string>> child_ids(const Connection& db, const std::string& comment_id) {
  auto stmt = db.prepare("SELECT id FROM task_comments WHERE parent_comment_id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare child query");
  if (auto bound = stmt->bind(1, comment_id); !bound)
    return core::with_context(bound.error(), "Unable to list children");
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to list children");
    if (!*row) return ids;
    auto id = stmt->get_text(0);
    if (!id) return core::with_context(id.error(), "Unable to collect children");
    ids.push_back(std::move(*id));
  }
}

// Looks up one name by id; the SQL must take the id as ?1 and select the name as its first column.
// kind only feeds the error texts and must start with a lower-case ASCII letter, because the
// not-found text raises that letter by arithmetic: "role instance" becomes "Role instance".
core::Outcome<std::string> name_of(const Connection& db, std::string_view sql, const std::string& id,
                                   const std::string& kind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to query " + kind + " " + id);
  if (auto bound = stmt->bind(1, id); !bound)
    return core::with_context(bound.error(), "Unable to query " + kind + " " + id);
  auto row = stmt->step();
  if (!row) return core::with_context(row.error(), "Unable to query " + kind + " " + id);
  std::string capitalised = kind;
  capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  if (!*row) return core::failure(core::FailureCode::not_found, capitalised + " " + id + " was not found");
  return stmt->column_text(0);
}

// The case folding of the search, as an SQL function of this connection.
void fold_case_sql(sqlite3_context* context, int, sqlite3_value** values) {
  // The text is fetched before its byte count, because sqlite3_value_text may convert the value
  // and sqlite3_value_bytes then gives the length of the converted UTF-8. SQL NULL arrives as a
  // null pointer and is passed on as NULL.
  const unsigned char* text = sqlite3_value_text(values[0]);
  if (!text) {
    sqlite3_result_null(context);
    return;
  }
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  std::string folded = comment_text::fold_case(std::string_view(reinterpret_cast<const char*>(text), size));
  // SQLITE_TRANSIENT makes SQLite copy the bytes during this call, which is needed because the
  // local string is destroyed on return.
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// The match is exact and case-sensitive, so "User" is refused.
constexpr bool valid_origin(std::string_view origin) {
  return origin == "user" || origin == "agent" || origin == "role" || origin == "system";
}

}  // namespace

// Turns the acting identity into the author and origin to be stored. No actor at all counts as the
// user. For the other kinds the display name is read from the database, so an id without a row
// fails here, before a comment is prepared.
core::Outcome<CommentWriter> comment_writer_for_actor(const Connection& db,
                                                      const std::optional<records::AuthorizationContext>& actor) {
  if (!actor || actor->actor_type == "user") return CommentWriter::user();
  const std::string& id = actor->actor_id;
  // A placeholder failure, since an Outcome needs some value; each branch that reaches the
  // unwrapping below has replaced it, and the unsupported kind returns earlier.
  core::Outcome<std::string> name = core::failure("");
  std::string origin;
  if (actor->actor_type == "agent") {
    origin = "agent";
    name = name_of(db, "SELECT name FROM agents WHERE id = ?1", id, "agent");
  } else if (actor->actor_type == "role") {
    origin = "role";
    name = name_of(db, "SELECT name FROM roles WHERE id = ?1", id, "role");
  } else if (actor->actor_type == "role_instance") {
    // A role instance is stored under the same origin as a role, but with its own id and display
    // name. An origin_id under "role" can therefore belong to either table.
    origin = "role";
    name = name_of(db, "SELECT display_name FROM role_instances WHERE id = ?1", id, "role instance");
  } else {
    return core::failure(core::FailureCode::invalid, "Unsupported authorization actor type: " + actor->actor_type);
  }
  auto writer_name = TESSELLAR_TRY(std::move(name));
  return CommentWriter{origin, id, std::move(writer_name)};
}

// Decodes one comment whose columns begin at index first, so a query may place other columns ahead
// of them: with first = 3, the message at offset 6 is read from column 9. The offsets follow the
// shared column list, and an inserted or moved column shifts every one after it.
core::Outcome<TaskComment> read_task_comment_from_row(const Statement& row, int first) {
  TaskComment comment;
  // After the first failed column nothing more is read, so that failure is the one reported.
  std::string error;
  // Generic over the column type: a good value is moved into the target, a failed one leaves the
  // target alone and records its error text. The three readers below test that text before
  // touching the row.
  auto take = [&](auto value, auto& out) {
    if (value)
      out = std::move(*value);
    else
      error = value.error().text;
  };
  auto text = [&](int offset, std::string& out) {
    if (error.empty()) take(row.get_text(first + offset), out);
  };
  auto optional_text = [&](int offset, std::optional<std::string>& out) {
    if (error.empty()) take(row.get_optional_text(first + offset), out);
  };
  auto optional_int = [&](int offset, std::optional<std::int64_t>& out) {
    if (error.empty()) take(row.get_optional_int64(first + offset), out);
  };
  std::optional<std::int64_t> interrupt;
  std::optional<std::int64_t> uncommitted;
  std::optional<std::string> anchor_payload;
  std::optional<std::string> diff_anchor;
  text(0, comment.id);
  text(1, comment.task_id);
  optional_text(2, comment.parent_comment_id);
  text(3, comment.author);
  text(4, comment.origin_type);
  optional_text(5, comment.origin_id);
  text(6, comment.message);
  optional_int(7, interrupt);
  optional_text(8, comment.repository_id);
  optional_text(9, comment.relative_path);
  optional_int(10, comment.line_start);
  optional_int(11, comment.line_end);
  optional_int(12, comment.column_start);
  optional_int(13, comment.column_end);
  optional_text(14, comment.selected_text);
  optional_text(15, comment.anchor_commit_hash);
  optional_int(16, uncommitted);
  // Offset 17 is passed over: it holds the anchor kind that the insert writes, and the anchor is
  // rebuilt here from the payload instead.
  optional_text(18, anchor_payload);
  optional_text(19, diff_anchor);
  text(20, comment.created_at);
  text(21, comment.updated_at);
  if (!error.empty()) return core::failure(error);
  // A NULL interrupt flag reads as false, while a NULL uncommitted flag leaves its field unset, so
  // that "not known" stays distinct from "no changes".
  comment.interrupt_agent = interrupt.value_or(0) != 0;
  if (uncommitted) comment.anchor_has_uncommitted_changes = *uncommitted != 0;
  // The comment is handed over as filled so far, so this call has to stay after the column reads
  // above.
  auto anchor = records::task_comment_anchor_from_row(anchor_payload, comment);
  if (!anchor) {
    // The reported index includes first, so it names the column's real position in the running
    // query: 18 for a plain comment select, 21 when first is 3.
    return core::with_context(anchor.error(), "Conversion error from type Text at index: " +
                                                  std::to_string(first + 18) + ", anchor_payload_json");
  }
  comment.anchor = std::move(*anchor);
  auto diff = records::read_stored_diff_anchor(diff_anchor);
  if (!diff) {
    return core::with_context(
        diff.error(), "Conversion error from type Text at index: " + std::to_string(first + 19) + ", diff_anchor_json");
  }
  comment.diff_anchor = std::move(*diff);
  return comment;
}

// Validates the input and builds the complete comment, including its id and timestamps, but
// inserts nothing. Callers can thus run all checks before they open a transaction. The order of
// the checks decides which error is reported when several apply: task, author, message, origin,
// parent, then anchor.
core::Outcome<TaskComment> prepare_task_comment(const Connection& db, const std::string& task_id,
                                                const records::TaskCommentInput& input, const CommentWriter& writer) {
  TESSELLAR_TRY(require_task(db, task_id));
  std::string author(core::trim_white_space(input.author));
  std::string message(core::trim_white_space(input.message));
  const std::string claimed_origin = core::trim_white_space_or_none(input.origin_type).value_or("user");
  auto origin_id = core::trim_white_space_or_none(input.origin_id);
  auto parent_id = core::trim_white_space_or_none(input.parent_comment_id);
  // A name given by the writer replaces the one in the input, and does so before the empty check.
  // An input without an author therefore passes when the writer supplies one.
  if (writer.author) author = core::trim_white_space(*writer.author);
  if (author.empty()) return core::failure(core::FailureCode::invalid, "author: Comment author is required.");
  if (message.empty()) return core::failure(core::FailureCode::invalid, "message: Comment message is required.");
  // The origin claimed in the input is only checked against the allowed names; the stored origin
  // is the writer's. A bad claim is refused even though its value would not be used.
  if (!valid_origin(claimed_origin)) {
    return core::failure(core::FailureCode::invalid,
                         "originType: Comment origin must be one of: user, agent, role, system.");
  }
  if (parent_id) {
    auto stmt = db.prepare("SELECT task_id, parent_comment_id FROM task_comments WHERE id = ?1");
    if (!stmt) return core::with_context(stmt.error(), "Unable to load parent comment " + *parent_id);
    if (auto bound = stmt->bind(1, *parent_id); !bound) {
      return core::with_context(bound.error(), "Unable to load parent comment " + *parent_id);
    }
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to load parent comment " + *parent_id);
    if (!*row)
      return core::failure(core::FailureCode::not_found, "parentCommentId: Comment " + *parent_id + " was not found.");
    // A reply must belong to the same task as its parent, otherwise it would appear in one task
    // while hanging from a comment of another.
    if (stmt->column_text(0) != task_id)
      return core::failure(core::FailureCode::invalid, std::string(reply_target_of_other_task_error));
    // A parent that has a parent itself is refused, so replies added through here stay one level
    // deep: B may answer A, but C may not answer B.
    if (!stmt->is_null(1))
      return core::failure(core::FailureCode::invalid, "parentCommentId: Replies can only target top-level comments.");
  }

  // Only the anchor fields go into the request; the resolver decides which anchor results from
  // them. Lines and columns are passed as given, while the text fields are trimmed first.
  CommentAnchorRequest request;
  request.anchor = input.anchor;
  request.diff_anchor = input.diff_anchor;
  request.repository_id = core::trim_white_space_or_none(input.repository_id);
  request.relative_path = core::trim_white_space_or_none(input.relative_path);
  request.absolute_path = core::trim_white_space_or_none(input.absolute_path);
  request.selected_text = core::trim_white_space_or_none(input.selected_text);
  request.line_start = input.line_start;
  request.line_end = input.line_end;
  request.column_start = input.column_start;
  request.column_end = input.column_end;
  auto resolved = TESSELLAR_TRY(resolve_comment_anchor(db, task_id, request));

  TaskComment comment;
  comment.id = comment_text::new_comment_id();
  comment.task_id = task_id;
  comment.parent_comment_id = std::move(parent_id);
  comment.author = std::move(author);
  comment.message = std::move(message);
  comment.origin_type = writer.origin_type;
  // The writer's id wins, and the id from the input is used only when the writer has none.
  comment.origin_id = writer.origin_id ? writer.origin_id : std::move(origin_id);
  comment.interrupt_agent = input.interrupt_agent;
  // The flat location columns are filled from the resolved anchor, not from the raw input, so they
  // agree with the anchor payload stored beside them. Without an anchor they all stay unset,
  // whatever the input held.
  if (resolved.anchor) {
    if (const auto* file = std::get_if<records::TaskCommentFileAnchor>(&resolved.anchor->value)) {
      comment.repository_id = file->repository_id;
      comment.relative_path = file->relative_path;
      comment.line_start = file->line_start;
      comment.line_end = file->line_end;
      comment.column_start = file->column_start;
      comment.column_end = file->column_end;
      comment.selected_text = file->selected_text;
      comment.anchor_commit_hash = resolved.commit_hash;
      comment.anchor_has_uncommitted_changes = resolved.has_uncommitted_changes;
    } else {
      // An anchor that is not a file must be a DOM anchor here, since std::get throws for any
      // other alternative. It has no path or lines to copy, so just its text preview is kept as
      // the selected text, where search can find it.
      comment.selected_text = std::get<records::TaskCommentDomAnchor>(resolved.anchor->value).snapshot.text_preview;
    }
  }
  // The anchor is moved only now, because the block above still reads from it.
  comment.anchor = std::move(resolved.anchor);
  comment.diff_anchor = std::move(resolved.diff_anchor);
  // Both timestamps come from a single clock reading, so a new comment has equal values and a
  // later edit changes updated_at alone.
  comment.created_at = core::now_iso();
  comment.updated_at = comment.created_at;
  return comment;
}

// Inserts one prepared comment as it stands, without validating it or opening a transaction. The
// caller does both, which lets a bulk write put many rows under one commit.
core::Outcome<void> insert_task_comment_in_transaction(const Connection& db, const TaskComment& comment) {
  std::optional<std::string> anchor_kind;
  std::optional<std::string> anchor_payload;
  std::optional<std::string> diff_payload;
  if (comment.anchor) {
    anchor_kind = std::string(comment.anchor->kind());
    anchor_payload = json::to_text(*comment.anchor);
  }
  if (comment.diff_anchor) diff_payload = json::to_text(*comment.diff_anchor);
  std::optional<std::int64_t> uncommitted;
  // An unset flag is written as NULL rather than 0, which the row reader turns back into an unset
  // field.
  if (comment.anchor_has_uncommitted_changes) uncommitted = *comment.anchor_has_uncommitted_changes ? 1 : 0;

  auto stmt = db.prepare("INSERT INTO task_comments (" + std::string(task_comment_columns) +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                         "?19, ?20, ?21, ?22)");
  if (!stmt) return core::with_context(stmt.error(), "Unable to add task comment");
  // The 22 arguments are bound by position and must follow the shared column list exactly. Two
  // neighbouring text values swapped by mistake would still be stored without an SQL error.
  auto done =
      stmt->run_with(comment.id, comment.task_id, comment.parent_comment_id, comment.author, comment.origin_type,
                     comment.origin_id, comment.message, static_cast<std::int64_t>(comment.interrupt_agent ? 1 : 0),
                     comment.repository_id, comment.relative_path, comment.line_start, comment.line_end,
                     comment.column_start, comment.column_end, comment.selected_text, comment.anchor_commit_hash,
                     uncommitted, anchor_kind, anchor_payload, diff_payload, comment.created_at, comment.updated_at);
  if (!done) return core::with_context(done.error(), "Unable to add task comment");
  return {};
}

core::Outcome<TaskComment> add_task_comment(const Connection& db, const std::string& task_id,
                                            const records::TaskCommentInput& input, const CommentWriter& writer) {
  // Preparing comes before the write unit begins, so invalid input is refused without starting
  // one.
  auto comment = TESSELLAR_TRY(prepare_task_comment(db, task_id, input, writer));
  // A part of the caller's write unit when it has one (a re-lane's note).
  auto tx = core::sqlite::WriteUnit::begin(db, "task_comment");
  if (!tx) return core::with_context(tx.error(), "Unable to start task comment transaction");
  TESSELLAR_TRY(insert_task_comment_in_transaction(db, comment));
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit task comment");
  // Linking runs after the commit call and returns nothing that is checked here, so its outcome
  // does not change the result of adding the comment.
  comment_sources().link_file_mentions(db, task_id, comment.message);
  return comment;
}

// Changes the message and updated_at only; author, origin and anchors stay as they were. The
// comment is loaded first, both to report an unknown id and to return the full record without a
// second read.
core::Outcome<TaskComment> update_task_comment(const Connection& db, const std::string& comment_id,
                                               const records::TaskCommentUpdateInput& input) {
  auto comment = TESSELLAR_TRY(load_task_comment(db, comment_id));
  std::string message(core::trim_white_space(input.message));
  if (message.empty()) return core::failure(core::FailureCode::invalid, "message: Comment message is required.");
  const std::string now = core::now_iso();
  auto stmt = db.prepare("UPDATE task_comments SET message = ?2, updated_at = ?3 WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to update task comment " + comment_id);
  if (auto done = stmt->run_with(comment_id, message, now); !done) {
    return core::with_context(done.error(), "Unable to update task comment " + comment_id);
  }
  // Deleted since it was loaded: nothing was edited, so say so.
  if (db.changes() == 0)
    return core::failure(core::FailureCode::not_found, "Task comment " + comment_id + " was not found");
  comment.message = std::move(message);
  comment.updated_at = now;
  return comment;
}

// Removes a comment together with all replies below it and returns the comment as it was before.
// It has to be loaded first, since the row is gone afterwards.
core::Outcome<TaskComment> delete_task_comment(const Connection& db, const std::string& comment_id) {
  auto comment = TESSELLAR_TRY(load_task_comment(db, comment_id));
  auto ids = TESSELLAR_TRY(collect_comment_ids_descendants(db, comment_id));
  auto tx = Transaction::begin(db);
  if (!tx) return core::with_context(tx.error(), "Unable to begin transaction");
  std::string placeholders;
  // Builds one numbered placeholder per id, so three ids give "?1,?2,?3". The list is never empty
  // because the comment's own id is in it. The binding loop adds 1 in the same way, as SQLite
  // parameters count from 1 and the vector from 0.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) placeholders += ",";
    placeholders += "?" + std::to_string(i + 1);
  }
  auto stmt = db.prepare("DELETE FROM task_comments WHERE id IN (" + placeholders + ")");
  if (!stmt) return core::with_context(stmt.error(), "Unable to cascade delete comments");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto bound = stmt->bind(static_cast<int>(i + 1), ids[i]); !bound) {
      return core::with_context(bound.error(), "Unable to cascade delete comments");
    }
  }
  if (auto done = stmt->run(); !done) return core::with_context(done.error(), "Unable to cascade delete comments");
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit cascade delete");
  return comment;
}

// Tells how many replies would go along with the comment, without deleting anything. The count
// leaves out the comment itself, whereas the deletion's id list includes it: a comment with two
// replies reports 2, and three rows are deleted.
core::Outcome<records::TaskCommentDeleteImpact> get_task_comment_delete_impact(const Connection& db,
                                                                               const std::string& comment_id) {
  auto comment = load_task_comment(db, comment_id);
  if (!comment) return core::with_context(comment.error(), "Comment " + comment_id + " not found");
  auto count = TESSELLAR_TRY(count_descendants(db, comment_id));
  auto stmt = db.prepare("SELECT task_id FROM task_comments WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to get comment task_id");
  if (auto bound = stmt->bind(1, comment_id); !bound)
    return core::with_context(bound.error(), "Unable to get comment task_id");
  auto row = stmt->step();
  if (!row) return core::with_context(row.error(), "Unable to get comment task_id");
  if (!*row) return core::failure("Unable to get comment task_id: Query returned no rows");
  return records::make_task_comment_delete_impact(comment_id, stmt->column_text(0), count);
}

// Other failures carry the prefix and keep their original code, while a missing row gets the
// not_found code and a plain text, so callers can tell an unknown id from a database problem.
core::Outcome<TaskComment> load_task_comment(const Connection& db, const std::string& comment_id) {
  const std::string prefix = "Unable to load task comment " + comment_id + ": ";
  auto stmt = db.prepare(select_comments("WHERE id = ?1"));
  if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
  if (auto bound = stmt->bind(1, comment_id); !bound)
    return core::failure(bound.error().code, prefix + bound.error().text);
  auto row = stmt->step();
  if (!row) return core::failure(row.error().code, prefix + row.error().text);
  if (!*row) return core::failure(core::FailureCode::not_found, "Task comment " + comment_id + " was not found");
  auto comment = read_task_comment_from_row(*stmt);
  if (!comment) return core::failure(comment.error().code, prefix + comment.error().text);
  return comment;
}

core::Outcome<std::vector<TaskComment>> load_task_comments(const Connection& db, const std::string& task_id) {
  // Comments created at the same timestamp are ordered by id, which keeps the sequence stable
  // between calls. The text is built once and reused, as it does not depend on the task.
  static const std::string sql = select_comments("WHERE task_id = ?1 ORDER BY created_at ASC, id ASC");
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task comments query");
  const std::string run_prefix = "Unable to read task comments for " + task_id + ": ";
  if (auto bound = stmt->bind(1, task_id); !bound)
    return core::failure(bound.error().code, run_prefix + bound.error().text);
  return collect_comments(*stmt, run_prefix, "Unable to collect task comments for " + task_id + ": ");
}

// The task check separates an unknown task, which is an error, from a task without comments, which
// gives an empty list. load_task_comments returns an empty list for both.
core::Outcome<std::vector<TaskComment>> list_task_comments(const Connection& db, const std::string& task_id) {
  TESSELLAR_TRY(require_task(db, task_id));
  return load_task_comments(db, task_id);
}

// Returns the comment's own id first and then each reply followed by its whole subtree. For A with
// replies B and C, where B has a reply D, one possible result is A, B, D, C. The recursion relies
// on parent links that form no cycle.
core::Outcome<std::vector<std::string>> collect_comment_ids_descendants(const Connection& db,
                                                                        const std::string& comment_id) {
  std::vector<std::string> ids{comment_id};
  auto children = TESSELLAR_TRY(child_ids(db, comment_id));
  for (const auto& child : children) {
    auto below = TESSELLAR_TRY(collect_comment_ids_descendants(db, child));
    ids.insert(ids.end(), below.begin(), below.end());
  }
  return ids;
}

// Counts the direct replies and adds the count of each one's subtree, never the comment itself.
// With replies B and C under A, and D under B, this gives 2 + 1 + 0 = 3. Like the id collection,
// it needs parent links without cycles.
core::Outcome<std::int64_t> count_descendants(const Connection& db, const std::string& comment_id) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM task_comments WHERE parent_comment_id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to count descendants");
  if (auto bound = stmt->bind(1, comment_id); !bound)
    return core::with_context(bound.error(), "Unable to count descendants");
  auto row = stmt->step();
  if (!row) return core::with_context(row.error(), "Unable to count descendants");
  std::int64_t count = *row ? stmt->column_int64(0) : 0;
  auto children = TESSELLAR_TRY(child_ids(db, comment_id));
  for (const auto& child : children) {
    auto below = TESSELLAR_TRY(count_descendants(db, child));
    count += below;
  }
  return count;
}

core::Outcome<std::vector<TaskComment>> search_task_comments_with_limit(const Connection& db,
                                                                        const std::string& task_id,
                                                                        std::string_view query,
                                                                        std::optional<std::uint64_t> limit) {
  TESSELLAR_TRY(require_task(db, task_id));
  const std::string_view trimmed = core::trim_white_space(query);
  // An empty query returns nothing here; otherwise the pattern would become "%%" and match every
  // comment of the task.
  if (trimmed.empty()) return std::vector<TaskComment>{};
  // SQLite's own LOWER folds ASCII only; this function folds every script alike.
  if (sqlite3_create_function_v2(db.handle(), "tessellar_fold_case", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 fold_case_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::failure("Unable to prepare task comment search query: " + db.last_error());
  }
  // The query and the columns go through the same folding, so a search for " Fix " uses "%fix%"
  // and finds "FIX" too.
  const std::string pattern = "%" + comment_text::fold_case(trimmed) + "%";
  // The one pattern serves all four columns through ?2. COALESCE turns a missing path or selection
  // into an empty string, so those comparisons give true or false instead of NULL. Results come
  // newest first, unlike the task listing.
  std::string sql = select_comments(
      "WHERE task_id = ?1 AND ( tessellar_fold_case(message) LIKE ?2 OR tessellar_fold_case(author) LIKE ?2 OR "
      "tessellar_fold_case(COALESCE(relative_path, '')) LIKE ?2 OR tessellar_fold_case(COALESCE(selected_text, '')) "
      "LIKE ?2 ) ORDER BY created_at DESC, id DESC");
  // The ?3 placeholder exists only when a limit is given, so its binding below depends on the same
  // condition; binding a parameter that the statement lacks would fail.
  if (limit) sql += " LIMIT ?3";
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task comment search query");
  const std::string run_prefix = "Unable to search task comments for " + task_id + ": ";
  auto bound = stmt->bind_all(task_id, pattern);
  if (bound && limit) {
    // Beyond the largest SQLite integer every match fits anyway.
    const auto capped = *limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*limit);
    bound = stmt->bind(3, capped);
  }
  if (!bound) return core::failure(bound.error().code, run_prefix + bound.error().text);
  return collect_comments(*stmt, run_prefix, "Unable to collect task comment search results for " + task_id + ": ");
}

// Puts the same message on several tasks, all or none: every comment is prepared before the
// transaction starts, so one unknown task refuses the whole request before a row is inserted.
core::Outcome<records::BulkTaskCommentResult> bulk_comment_on_tasks(const Connection& db,
                                                                    const records::BulkTaskCommentInput& input,
                                                                    const CommentWriter& writer) {
  std::vector<std::string> task_ids;
  std::set<std::string> seen;
  // Repeated ids are dropped while the order of first appearance is kept: a, b, a becomes a, b. A
  // task named twice thus gets a single comment.
  for (const auto& id : input.task_ids) {
    if (seen.insert(id).second) task_ids.push_back(id);
  }
  if (task_ids.empty()) return core::failure(core::FailureCode::invalid, "taskIds: Provide at least one task id.");
  std::vector<TaskComment> comments;
  for (const auto& task_id : task_ids) {
    // Only author, message, origin and the interrupt flag are carried over. Parent and anchor stay
    // unset, as they would belong to one particular task.
    records::TaskCommentInput single;
    single.author = input.author;
    single.message = input.message;
    single.origin_type = input.origin_type;
    single.origin_id = input.origin_id;
    single.interrupt_agent = input.interrupt_agent;
    auto comment = TESSELLAR_TRY(prepare_task_comment(db, task_id, single, writer));
    comments.push_back(std::move(comment));
  }
  auto tx = Transaction::begin(db);
  if (!tx) return core::with_context(tx.error(), "Unable to start bulk task comment transaction");
  for (const auto& comment : comments) {
    TESSELLAR_TRY(insert_task_comment_in_transaction(db, comment));
  }
  if (auto committed = tx->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit bulk task comment transaction");
  }
  const auto link = comment_sources().link_file_mentions;
  // Mentions are linked in a loop of their own after the commit, so no linking happens for a batch
  // that failed to be stored.
  for (const auto& comment : comments) link(db, comment.task_id, comment.message);
  records::BulkTaskCommentResult result;
  // The count is taken before the vector is moved into the result; after the move its size could
  // no longer be relied on.
  result.commented_count = static_cast<std::int64_t>(comments.size());
  result.task_ids = std::move(task_ids);
  result.comments = std::move(comments);
  return result;
}

core::Outcome<std::vector<TaskComment>> load_recent_task_comments(const Connection& db, const std::string& task_id) {
  // The inner select takes the newest comments by sorting downwards and applying the limit, and
  // the outer one puts them back in reading order. With a limit of 3 and comments 1 to 5, the
  // inner part picks 5, 4, 3 and the result is 3, 4, 5.
  auto stmt = db.prepare("SELECT " + std::string(task_comment_columns) + " FROM (" +
                         select_comments("WHERE task_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2") +
                         ") ORDER BY created_at ASC, id ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare recent task comments query");
  const std::string run_prefix = "Unable to read recent task comments for " + task_id + ": ";
  if (auto bound = stmt->bind_all(task_id, recent_task_comment_limit); !bound)
    return core::failure(bound.error().code, run_prefix + bound.error().text);
  return collect_comments(*stmt, run_prefix, "Unable to collect recent task comments for " + task_id + ": ");
}

// Works on its own copy, so shortening does not touch the stored comment. Message and selected
// text have separate limits, and a cut text is one character longer than its limit because of the
// appended ellipsis. An unset selection stays unset.
TaskComment truncate_comment_for_agent_context(TaskComment comment) {
  comment.message = comment_text::truncate_chars(comment.message, agent_comment_message_chars);
  if (comment.selected_text) {
    comment.selected_text = comment_text::truncate_chars(*comment.selected_text, agent_comment_selected_text_chars);
  }
  return comment;
}

}  // namespace tessellar::tasks
