#pragma once
// The command bodies of task schedules, shared by the desktop commands and the remote routes. Each opens its own
// connection; the changing ones write an info line, a domain event and a task change after the store's change, or
// one error line when it fails. None takes an actor or writes an audit line.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/workflows.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::workflows::commands {

std::expected<records::TaskScheduleDetail, std::string> get_task_schedule(const std::string& schedule_id);
// None or blank: the default project; no project at all: an empty list.
std::expected<std::vector<records::TaskScheduleSummary>, std::string> list_task_schedules(
    const std::optional<std::string>& project_id);
std::expected<records::TaskScheduleDetail, std::string> create_task_schedule(
    const core::AppHandle& app, core::AppState& state, const std::string& project_id,
    const records::TaskScheduleUpsertInput& input);
std::expected<records::TaskScheduleDetail, std::string> update_task_schedule(
    const core::AppHandle& app, core::AppState& state, const std::string& schedule_id,
    const records::TaskScheduleUpsertInput& input);
std::expected<records::TaskScheduleDetail, std::string> delete_task_schedule(const core::AppHandle& app,
                                                                             core::AppState& state,
                                                                             const std::string& schedule_id);

// The task change of a schedule command: the reason, no task ids; a failed delivery is dropped.
void emit_schedule_change(const core::AppHandle& app, std::string_view reason);
// "{subject} failed to {action}: {failure}" at error under `target`.
void log_task_schedule_command_failure(core::AppState& state, std::string_view target,
                                       const std::optional<std::string>& schedule_id,
                                       const std::optional<std::string>& project_id, std::string_view action,
                                       std::string_view failure);

}  // namespace tessellar::workflows::commands
