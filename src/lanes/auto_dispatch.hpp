#pragma once
// Dispatch without the operator asking: the one decision every automatic path takes (the task is runnable for a
// worker in its lane, and a lane the user canceled last stays put unless the caller overrides that), the tick's pass
// over ready tasks, and the dispatches that follow a lane completion (the task's next lane, its dependents, its
// ancestors).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::records {
struct TaskSummary;
}

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

struct LatestLaneAssignmentDispatchState {
  records::LaneAssignmentStatus status;
  std::optional<std::string> pending_outcome;
  std::optional<std::string> completion_notes;
};

// Whether an automatic path may start work now: Pi's runtime resolves (its health synced, which logs a change of the
// block) and its setup is ready. The failure says why ready tasks wait in their lanes: "Pi is unavailable: {}" or
// "Pi has no model configured yet: {}".
core::Outcome<void> automatic_dispatch_allowed(core::AppState& state);
// Its two halves: the runtime's health synced, a cheap check of files; and Pi's setup, which may start a Pi process to
// list its models (kept for as long as nothing it reads changes).
core::Outcome<void> sync_pi_runtime_health(core::AppState& state);
core::Outcome<void> pi_ready_for_work();

// A latest assignment canceled for any reason but a runtime clean-up keeps a ready task where it is.
core::Outcome<std::optional<LatestLaneAssignmentDispatchState>> latest_lane_assignment_blocks_auto_dispatch(
    const core::sqlite::Connection& db, std::string_view task_id, std::string_view lane_id);

// The new assignment when the task was dispatched; none when it was not, or when its lane already had one.
core::Outcome<std::optional<records::TaskLaneAssignment>> maybe_auto_dispatch_task(
    const core::sqlite::Connection& db, const std::filesystem::path& runtime_root,
    const std::filesystem::path& sessions_dir, std::string_view task_id, const core::AppHandle& app,
    bool ignore_latest_assignment_block);

struct AutoDispatchOutcome {
  std::string task_id;
  std::filesystem::path sessions_dir;
  records::TaskLaneAssignment assignment;
};

// Dispatches from the stores (dispatch_task_lane_from_stores) and starts nothing: the caller starts each outcome's
// run. The task is as its caller read it after the transition.
core::Outcome<std::vector<AutoDispatchOutcome>> collect_post_completion_auto_dispatches(
    const core::AppHandle& app, const core::sqlite::Connection& db, const records::TaskSummary& task);

// The tick step: every project that allows it, its ready tasks newest first; the number dispatched.
core::Outcome<std::int64_t> auto_dispatch_work_ready_tasks(const core::AppHandle& app);
// Whether that step has a task to look at, without asking Pi.
core::Outcome<bool> work_ready_tasks_waiting();

}  // namespace tessellar::lanes
