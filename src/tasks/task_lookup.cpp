/*
 * Answers small questions about tasks and lanes with single-row reads, and trims optional text.
 * Each lookup keeps a database failure apart from a missing row: the two exists functions return
 * false for the latter, while require_task and the project id reads turn it into a not_found
 * failure.
 */
#include "tasks/task_lookup.hpp"

#include <fmt/format.h>

#include "core/record_lookups.hpp"
#include "core/text.hpp"

namespace tessellar::tasks {

core::Outcome<bool> task_exists(const core::sqlite::Connection& db, std::string_view task_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to look up task {}", task_id));
  };
  auto stmt = db.prepare("SELECT 1 FROM tasks WHERE id = ?1 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, task_id); !bound) return fail(bound.error());
  // Whether a row came back is the whole answer; the selected 1 is never read.
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

core::Outcome<void> require_task(const core::sqlite::Connection& db, std::string_view task_id) {
  auto exists = TESSELLAR_TRY(task_exists(db, task_id));
  if (!exists) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
  return {};
}

namespace {

// The verb changes only the message; both public functions run the same read.
core::Outcome<std::string> read_task_project_id(const core::sqlite::Connection& db, std::string_view task_id,
                                                std::string_view verb) {
  const std::string context = fmt::format("Unable to {} project for task {}", verb, task_id);
  auto project = core::project_of_task(db, task_id);
  if (!project) return core::with_context(project.error(), context);
  // The text begins just like that of a failed read, so the not_found code is what marks a missing
  // task.
  if (!*project) return core::failure(core::FailureCode::not_found, context + ": Query returned no rows");
  return std::move(**project);
}

}  // namespace

core::Outcome<std::string> task_project_id(const core::sqlite::Connection& db, std::string_view task_id) {
  return read_task_project_id(db, task_id, "read");
}

core::Outcome<std::string> resolve_task_project_id(const core::sqlite::Connection& db, std::string_view task_id) {
  return read_task_project_id(db, task_id, "resolve");
}

core::Outcome<bool> lane_exists_for_workflow(const core::sqlite::Connection& db, std::string_view workflow_id,
                                             std::string_view lane_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to look up workflow lane {}", lane_id));
  };
  // Both ids must match, so a lane that exists under another workflow gives false.
  auto stmt = db.prepare("SELECT 1 FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(workflow_id, lane_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

std::optional<std::string> normalized_optional_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The trimmed view points into value, so the return makes a copy of its own. "  any " gives
  // "any", and "   " gives none.
  const std::string_view trimmed = core::trim_ascii_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tessellar::tasks
