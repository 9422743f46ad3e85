#pragma once
// The dispatcher's recovery of open assignments that went stale: a lane that still has a healthy assignment keeps
// it and loses every other open one; otherwise the stale one releases the task's claims (as a runtime clean-up, which
// does not keep the task from being dispatched again) once it is 30 s old, for the tick's automatic dispatch to
// dispatch the lane again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

struct StaleTaskAssignmentCandidate {
  std::string id, task_id, project_id, reason;
  std::optional<std::string> session_id;
};

// Every open assignment that the stale test rejects, least recently updated first; an assignment whose task cannot
// be loaded is left out.
core::Outcome<std::vector<StaleTaskAssignmentCandidate>> find_stale_task_assignment_candidates(
    const core::sqlite::Connection& db);

inline constexpr std::chrono::seconds stale_recovery_age_guard{30};

// The tick step: the number of recoveries (a pruned lane counts once).
core::Outcome<std::int64_t> recover_stale_lane_assignments(const core::AppHandle& app);

}  // namespace tessellar::lanes
