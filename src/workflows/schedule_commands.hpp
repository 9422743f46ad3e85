#pragma once
// The command bodies of task schedules, shared by the desktop commands and the remote routes. Each opens its own
// connection; the changing ones write an info line, a domain event and a task change after the store's change, or
// one error line when it fails. None takes an actor or writes an audit line.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/workflows.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::workflows::commands {

core::Outcome<records::TaskScheduleDetail> get_task_schedule(const std::string& schedule_id);
// None or blank: the default project; no project at all: an empty list.
core::Outcome<std::vector<records::TaskScheduleSummary>> list_task_schedules(
    const std::optional<std::string>& project_id);
core::Outcome<records::TaskScheduleDetail> create_task_schedule(const core::AppHandle& app,
                                                                const std::string& project_id,
                                                                const records::TaskScheduleUpsertInput& input);
core::Outcome<records::TaskScheduleDetail> update_task_schedule(const core::AppHandle& app,
                                                                const std::string& schedule_id,
                                                                const records::TaskScheduleUpsertInput& input);
core::Outcome<records::TaskScheduleDetail> delete_task_schedule(const core::AppHandle& app,
                                                                const std::string& schedule_id);

// The task change of a schedule command: the reason, no task ids; a failed delivery is dropped.
void emit_schedule_change(const core::AppHandle& app, std::string_view reason);
// "{subject} failed to {action}: {failure}" at error under `target`.
void log_task_schedule_command_failure(core::AppState& state, std::string_view target,
                                       const std::optional<std::string>& schedule_id,
                                       const std::optional<std::string>& project_id, std::string_view action,
                                       std::string_view failure);

}  // namespace tessellar::workflows::commands
