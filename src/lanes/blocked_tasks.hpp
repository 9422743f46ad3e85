#pragma once
// What a block does to a task's lane runtime: its worker's claims released, or its lane paused in place for resume.
#include <expected>
#include <optional>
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
// `working_session` is the session of a worker whose own call made the change, from inside its running turn: a task
// whose active lane runs on it keeps its lane until that run ends, and is cleaned up then, so that the worker's turn
// goes on (and may close the lane itself) instead of losing its Pi under its own tool call.
core::Outcome<std::vector<std::string>> cleanup_blocked_task_runtime_claims(
    const core::AppHandle& app, const core::sqlite::Connection& db, const std::vector<std::string>& task_ids,
    std::string_view reason, const std::optional<std::string>& working_session = std::nullopt);

}  // namespace tessellar::lanes
