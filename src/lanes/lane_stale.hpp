#pragma once
// Whether an open assignment still stands on what it needs (a runnable task in its lane, a session, a worker that
// still holds its queue entry). The removal of duplicate open assignments of one task lane is the writer's
// (tasks/assignment_writes).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
struct TaskSummary;
}  // namespace tessellar::records

namespace tessellar::lanes {

// The reason text when the assignment is stale, none when it holds.
core::Outcome<std::optional<std::string>> stale_assignment_reason_with_options(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, bool skip_session_checks);
// The same for the assignment's task as its caller read it.
core::Outcome<std::optional<std::string>> stale_assignment_reason_with_options(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, const records::TaskSummary& task,
    bool skip_session_checks);
core::Outcome<bool> canonical_session_is_available(const core::sqlite::Connection& db, std::string_view session_id);

}  // namespace tessellar::lanes
