#pragma once
// What a block does to a task's lane runtime: its worker's claims released, or its lane paused in place for resume.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

// Pauses in place, or releases, the runtime claims of each listed task that is blocked; the ids it changed. Goes on
// past a task that fails: every failure is logged under "task.blocked.runtime_cleanup_failed", and when any failed
// the answer is the failures joined by "; " (the tasks handled before and after stay as handled).
core::Outcome<std::vector<std::string>> cleanup_blocked_task_runtime_claims(const core::AppHandle& app,
                                                                            core::AppState& state,
                                                                            const core::sqlite::Connection& db,
                                                                            const std::vector<std::string>& task_ids,
                                                                            std::string_view reason);

}  // namespace tessellar::lanes
