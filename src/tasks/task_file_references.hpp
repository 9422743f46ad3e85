#pragma once
// Task file references: a repository of the task's project and a path relative to its root, at most one per task
// marked as the default. `absolutePath` and `exists` are worked out on every read, against the task workspace's
// checkout first and the repository's own checkout second; a path that leaves its root through a symbolic link
// resolves to nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// The joined row behind a reference, before its paths are resolved.
struct TaskFileReferenceRow {
  std::string id;
  std::string task_id;
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::optional<std::string> repository_local_path;
  std::string relative_path;
  bool is_default = false;
  std::string created_at;
};

// The stored form of a path ("relativePath: ..." validation errors). Backslashes count as separators before ".." is
// looked for, so "..\\x" cannot leave the repository either.
core::Outcome<std::string> normalize_task_file_reference_path(std::string_view path);

// A file the task already references is answered with the reference it has, and `added` (when given) set false.
core::Outcome<records::TaskFileReference> add_task_file_reference(const core::sqlite::Connection& db,
                                                                  std::string_view task_id,
                                                                  const records::TaskFileReferenceInput& input,
                                                                  bool* added = nullptr);
core::Outcome<records::TaskFileReference> load_task_file_reference(
    const core::sqlite::Connection& db, std::string_view reference_id,
    const std::optional<std::string>& workspace_dir = std::nullopt);
// The default first, then oldest first.
core::Outcome<std::vector<records::TaskFileReference>> load_task_file_references(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& workspace_dir);
// The newest `limit`, oldest of them first.
core::Outcome<std::vector<records::TaskFileReference>> load_task_file_references_limited(
    const core::sqlite::Connection& db, std::string_view task_id, std::int64_t limit,
    const std::optional<std::string>& workspace_dir);
core::Outcome<std::vector<TaskFileReferenceRow>> load_task_file_reference_rows(
    const core::sqlite::Connection& db, std::string_view task_id, std::optional<std::int64_t> limit = std::nullopt);
core::Outcome<std::int64_t> count_task_file_references(const core::sqlite::Connection& db, std::string_view task_id);
core::Outcome<records::TaskFileReference> remove_task_file_reference(const core::sqlite::Connection& db,
                                                                     std::string_view reference_id);
core::Outcome<records::TaskFileReference> set_task_file_reference_default(const core::sqlite::Connection& db,
                                                                          std::string_view reference_id);

records::TaskFileReference resolve_task_file_reference(const TaskFileReferenceRow& row,
                                                       const std::optional<std::string>& workspace_dir);

}  // namespace tessellar::tasks
