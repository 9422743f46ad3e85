/*
 * Records which repository files a task refers to and works out where each one lies on disk. Rows
 * are read joined with their repository, and resolve_task_file_reference then picks the task's
 * worktree or the local checkout and looks for the file, so existence and absolute path are
 * computed at each load and not stored. Paths are normalized before they are inserted, because the
 * table recognizes a repeated file by the text of its path. Setting a default first clears the
 * mark on the task's other references.
 */
#include "tasks/task_file_references.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/text.hpp"
#include "projects/repositories.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_pull_requests.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// Read by position in read_reference_row, so the order here, the indexes there and the field order
// of TaskFileReferenceRow change together. A query using this list must name its tables f and
// repo.
constexpr std::string_view row_columns =
    "f.id, f.task_id, f.repository_id, repo.name, repo.slug, repo.local_path, f.relative_path, f.is_default, "
    "f.created_at";

TaskFileReferenceRow read_reference_row(const core::sqlite::Statement& s) {
  return {s.column_text(0),          s.column_text(1), s.column_text(2),       s.column_text(3), s.column_text(4),
          s.column_optional_text(5), s.column_text(6), s.column_int64(7) != 0, s.column_text(8)};
}

// The limit is bound only when given, since the statement for the full list has no ?2.
core::Outcome<std::vector<TaskFileReferenceRow>> query_rows(const Connection& db, std::string_view sql,
                                                            std::string_view task_id,
                                                            std::optional<std::int64_t> limit) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task file reference query");
  auto bound = limit ? stmt->bind_all(task_id, *limit) : stmt->bind_all(task_id);
  if (!bound)
    return core::with_context(bound.error(), fmt::format("Unable to read task file references for {}", task_id));
  std::vector<TaskFileReferenceRow> out;
  // Tells a query that failed at its first step from one that broke off after some rows; only the
  // wording of the failure differs.
  bool first = true;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::failure(more.error().code,
                           fmt::format(fmt::runtime(first ? "Unable to read task file references for {}: {}"
                                                          : "Unable to collect task file references for {}: {}"),
                                       task_id, more.error()));
    first = false;
    if (!*more) break;
    out.push_back(read_reference_row(*stmt));
  }
  return out;
}

// The inner join means that a reference whose repository row is gone is reported as not found.
core::Outcome<TaskFileReferenceRow> load_reference_row(const Connection& db, std::string_view reference_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task file reference {}", reference_id));
  };
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM task_file_references f JOIN repositories repo ON repo.id = f.repository_id WHERE f.id = ?1",
      row_columns));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, reference_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row)
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Task file reference {} was not found", reference_id));
  return read_reference_row(*stmt);
}

// With the error_code overload, a path that cannot be examined counts as absent and does not
// throw.
bool entry_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(git_name_on_disk(path), ec);
}

}  // namespace

// Gives each file one spelling, relative to the repository root and with forward slashes:
// "./src//lib/a.cpp" splits into ".", "src", "", "lib" and "a.cpp", and comes out as
// "src/lib/a.cpp".
core::Outcome<std::string> normalize_task_file_reference_path(std::string_view path) {
  std::string text(core::trim_white_space(path));
  // A name that is not UTF-8 comes as git quotes it, and is kept so once its bytes are checked.
  if (const std::string bytes = git_name_on_disk(text); bytes != text)
    return git_quoted_path(TESSELLAR_TRY(normalize_task_file_reference_path(bytes)));
  if (text.empty()) return core::failure(core::FailureCode::invalid, "relativePath: File path is required.");
  // Done before the checks so that a leading backslash counts as absolute and "..\x" is split at
  // its separator.
  for (auto& c : text)
    if (c == '\\') c = '/';
  constexpr std::string_view relative = "relativePath: File path must be relative to the repository root.";
  // A letter and a colon are enough, so "C:/x" and "C:x" are both refused, and so is a relative
  // name such as "a:b".
  const bool drive = text.size() >= 2 && core::is_ascii_letter(text[0]) && text[1] == ':';
  if (text.front() == '/' || drive) return core::failure(core::FailureCode::invalid, std::string(relative));
  std::string out;
  std::size_t start = 0;
  // The last part ends at the text's end, which puts start one past it and stops the loop. After a
  // trailing slash start equals the size, and the empty part found there is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside the root.
    if (part == "..")
      return core::failure(core::FailureCode::invalid, "relativePath: File path must stay inside the repository root.");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  // Reached by a text such as "." or "./", which is not empty but names no file.
  if (out.empty()) return core::failure(core::FailureCode::invalid, "relativePath: File path is required.");
  return out;
}

namespace {

// confined_path for a reference's path; a name that is not UTF-8 is checked by its bytes and kept as git quotes it.
std::optional<std::string> reference_path(const std::string& root, const std::string& relative) {
  const std::string bytes = git_name_on_disk(relative);
  if (bytes == relative) return confined_path(root, relative);
  // Confinement is decided on the bytes, while the path returned keeps the quoted spelling;
  // entry_exists decodes it again when it looks on disk.
  if (!confined_path(root, bytes)) return std::nullopt;
  return (fs::path(root) / relative).string();
}

}  // namespace

// Never fails: a file that cannot be found still gives a record, with exists false and, where
// possible, the path at which it was expected.
records::TaskFileReference resolve_task_file_reference(const TaskFileReferenceRow& row,
                                                       const std::optional<std::string>& workspace_dir) {
  records::TaskFileReference r;
  r.id = row.id;
  r.task_id = row.task_id;
  r.repository_id = row.repository_id;
  r.repository_name = row.repository_name;
  r.repository_slug = row.repository_slug;
  r.relative_path = row.relative_path;
  r.is_default = row.is_default;
  r.created_at = row.created_at;
  std::optional<std::string> in_workspace, in_checkout;
  // Once the task has a worktree of the repository, the task's files are there: a file the task no longer has (a
  // rename's old name) is missing, not found in the clone with the clone's content.
  bool worktree_present = false;
  if (workspace_dir) {
    const std::string worktree = task_repository_worktree_path(*workspace_dir, row.repository_slug);
    in_workspace = reference_path(worktree, row.relative_path);
    std::error_code ec;
    worktree_present = fs::is_directory(worktree, ec);
  }
  // A repository without a local path has no checkout candidate, which leaves the worktree as the
  // only choice.
  if (row.repository_local_path) in_checkout = reference_path(*row.repository_local_path, row.relative_path);
  std::optional<std::string> chosen;
  // With a worktree present, a file found only in the checkout yields the worktree path and exists
  // false. With no worktree yet, the same file yields the checkout path and exists true. If it is
  // in neither, the worktree path is preferred for the report.
  if (in_workspace && (worktree_present || entry_exists(*in_workspace)))
    chosen = in_workspace;
  else if (in_checkout && entry_exists(*in_checkout))
    chosen = in_checkout;
  else
    chosen = in_workspace ? in_workspace : in_checkout;
  // With neither a workspace nor a local path, or when both candidates were refused, the two
  // fields keep their defaults.
  if (chosen) {
    // Must come before the move, which empties the path it tests.
    r.exists = entry_exists(*chosen);
    r.absolute_path = std::move(chosen);
  }
  return r;
}

// With a limit, the inner query takes the newest rows and the outer one turns them oldest first:
// of r1 to r5 with limit 2 it takes r5 and r4 and returns r4, r5. The default gets no precedence
// there and may be left out. Without a limit the default comes first, then the rest by age. The id
// settles equal times, so the order is stable.
core::Outcome<std::vector<TaskFileReferenceRow>> load_task_file_reference_rows(const Connection& db,
                                                                               std::string_view task_id,
                                                                               std::optional<std::int64_t> limit) {
  static const std::string newest_sql = fmt::format(
      "SELECT * FROM (SELECT {} FROM task_file_references f JOIN repositories repo ON repo.id = "
      "f.repository_id WHERE f.task_id = ?1 ORDER BY f.created_at DESC, f.id DESC LIMIT ?2) ORDER BY "
      "created_at ASC, id ASC",
      row_columns);
  static const std::string all_sql = fmt::format(
      "SELECT {} FROM task_file_references f JOIN repositories repo ON repo.id = f.repository_id WHERE "
      "f.task_id = ?1 ORDER BY f.is_default DESC, f.created_at ASC, f.id ASC",
      row_columns);
  if (limit) return query_rows(db, newest_sql, task_id, limit);
  return query_rows(db, all_sql, task_id, std::nullopt);
}

// All rows are resolved against the same workspace, and each one costs several file system
// lookups.
core::Outcome<std::vector<records::TaskFileReference>> load_task_file_references(
    const Connection& db, std::string_view task_id, const std::optional<std::string>& workspace_dir) {
  auto rows = TESSELLAR_TRY(load_task_file_reference_rows(db, task_id));
  std::vector<records::TaskFileReference> out;
  for (const auto& row : rows) out.push_back(resolve_task_file_reference(row, workspace_dir));
  return out;
}

// Returns the newest references, oldest of them first, and not the first ones of the full list.
core::Outcome<std::vector<records::TaskFileReference>> load_task_file_references_limited(
    const Connection& db, std::string_view task_id, std::int64_t limit,
    const std::optional<std::string>& workspace_dir) {
  auto rows = TESSELLAR_TRY(load_task_file_reference_rows(db, task_id, limit));
  std::vector<records::TaskFileReference> out;
  for (const auto& row : rows) out.push_back(resolve_task_file_reference(row, workspace_dir));
  return out;
}

// Counts the rows without resolving paths, so files missing on disk are included. An aggregate
// without GROUP BY yields one row even for a task with no references, so the step's answer needs
// no test.
core::Outcome<std::int64_t> count_task_file_references(const Connection& db, std::string_view task_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to count task file references for {}", task_id));
  };
  auto stmt = db.prepare("SELECT COUNT(*) FROM task_file_references WHERE task_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->column_int64(0);
}

// Without a workspace directory only the repository's local checkout is considered.
core::Outcome<records::TaskFileReference> load_task_file_reference(const Connection& db, std::string_view reference_id,
                                                                   const std::optional<std::string>& workspace_dir) {
  auto row = TESSELLAR_TRY(load_reference_row(db, reference_id));
  return resolve_task_file_reference(row, workspace_dir);
}

core::Outcome<records::TaskFileReference> add_task_file_reference(const Connection& db, std::string_view task_id,
                                                                  const records::TaskFileReferenceInput& input,
                                                                  bool* added) {
  const std::string project_id = TESSELLAR_TRY(resolve_task_project_id(db, task_id));
  auto repository = TESSELLAR_TRY(projects::get_repository(db, input.repository_id));
  // The repository id comes from the caller's input, so it is compared with the task's own project
  // before anything is written.
  if (repository.project_id != project_id)
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Repository {} does not belong to the same project as task {}", input.repository_id, task_id));
  // Has to precede the insert: "src/a.cpp" and "./src/a.cpp" meet in the same conflict only once
  // they are spelled alike.
  auto path = TESSELLAR_TRY(normalize_task_file_reference_path(input.relative_path));
  const std::string created_at = core::now_iso();
  // Not const, because a file already referenced replaces it with the stored id below.
  std::string id = core::generate_uuid_id("task-file-reference");
  {
    auto tx = core::sqlite::Transaction::begin(db);
    if (!tx) return core::with_context(tx.error(), "Unable to start task file reference transaction");
    // A file the task already references is answered with the reference it has: adding it again changes nothing.
    auto stmt = db.prepare(
        "INSERT INTO task_file_references (id, project_id, task_id, repository_id, relative_path, created_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(task_id, repository_id, relative_path) DO NOTHING");
    if (!stmt) return core::with_context(stmt.error(), "Unable to record task file reference");
    if (auto done = stmt->run_with(id, project_id, task_id, input.repository_id, path, created_at); !done)
      return core::with_context(done.error(), "Unable to record task file reference");
    // The count belongs to the latest write on the connection, so it is read before any other
    // write; DO NOTHING leaves it at 0. The flag is set before the commit, so it means something
    // only when the whole call succeeds.
    if (added) *added = db.changes() != 0;
    if (db.changes() == 0) {
      auto existing = core::sql::read_text(
          db, "SELECT id FROM task_file_references WHERE task_id = ?1 AND repository_id = ?2 AND relative_path = ?3",
          task_id, input.repository_id, path);
      if (!existing) return core::with_context(existing.error(), "Unable to record task file reference");
      if (*existing) id = **existing;
    }
    if (auto committed = tx->commit(); !committed)
      return core::with_context(committed.error(), "Unable to commit task file reference");
  }
  // Looked up after the commit, so that the returned path points into the task's worktree where
  // there is one.
  auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id));
  return load_task_file_reference(db, id, workspace);
}

core::Outcome<records::TaskFileReference> remove_task_file_reference(const Connection& db,
                                                                     std::string_view reference_id) {
  // Read first, because the caller gets the deleted reference back. No workspace is passed, so its
  // path is that of the local checkout.
  auto reference = TESSELLAR_TRY(load_task_file_reference(db, reference_id));
  auto stmt = db.prepare("DELETE FROM task_file_references WHERE id = ?1");
  if (!stmt)
    return core::with_context(stmt.error(), fmt::format("Unable to delete task file reference {}", reference_id));
  if (auto done = stmt->run_with(reference_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to delete task file reference {}", reference_id));
  if (db.changes() == 0)
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Task file reference {} was not found", reference_id));
  return reference;
}

core::Outcome<records::TaskFileReference> set_task_file_reference_default(const Connection& db,
                                                                          std::string_view reference_id) {
  // Supplies the task whose marks are cleared, and ends the call for an unknown reference before
  // anything is written.
  auto reference = TESSELLAR_TRY(load_task_file_reference(db, reference_id));
  // Both updates share a transaction; otherwise a failure between them would leave the task with
  // no default.
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return core::with_context(tx.error(), "Unable to start set default transaction");
  // Covers all of the task's references, across repositories, so the default is one per task and
  // not one per repository.
  auto clear = db.prepare("UPDATE task_file_references SET is_default = 0 WHERE task_id = ?1");
  if (!clear) return core::with_context(clear.error(), "Unable to clear default file reference");
  if (auto done = clear->run_with(reference.task_id); !done)
    return core::with_context(done.error(), "Unable to clear default file reference");
  auto set = db.prepare("UPDATE task_file_references SET is_default = 1 WHERE id = ?1");
  if (!set) return core::with_context(set.error(), "Unable to set default file reference");
  if (auto done = set->run_with(reference_id); !done)
    return core::with_context(done.error(), "Unable to set default file reference");
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit set default transaction");
  // Loaded again because the record read at the start still carries the old default mark.
  return load_task_file_reference(db, reference_id);
}

}  // namespace tessellar::tasks
