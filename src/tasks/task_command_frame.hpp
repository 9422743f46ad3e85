#pragma once
// What every task command body shares: its own connection, the reports that follow a stored change (app log, audit
// line, domain event, change events, dispatcher check), and stopping a task lane's live session. None of the reports
// ever fails a command: a change that is stored stays the answer.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "json/value.hpp"
#include "records/agents.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::records {
struct TaskDetail;
}

namespace tessellar::tasks::commands {

template <class T>
using Result = core::Outcome<T>;

// Best effort: a failure of the event is dropped.
void emit_task_change(const core::AppHandle& app, std::string_view reason, std::vector<std::string> task_ids);
void emit_session_change(const core::AppHandle& app, std::string_view reason, std::string session_id);

// {taskId, taskNumber, status, workflowId, laneId}, with parentTaskId when asked for.
json::JsonValue task_event_payload(const records::TaskDetail& task, bool with_parent = false);
// {taskId} and the given texts, for the events of a task's parts (comments, attachments, references).
json::JsonValue task_part_payload(std::string_view task_id,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// Entity "task", the task's id and project. A failure (a blank topic among them) is dropped.
void record_task_domain_event(const core::sqlite::Connection& db, std::string_view topic,
                              const records::TaskDetail& task, json::JsonValue payload);

// The actor a door names to a task body for its audit line alone (the door checked its permission): the tool bridge
// names the bound agent or role; none is the desktop user, "unknown" in the line.
using AuditActor = std::optional<records::AuthorizationContext>;

// "action={} actor={} permission=none object={} outcome=success" under "auth.audit", the actor the desktop user when
// none is named: the task bodies check no permission, the door did.
void audit_task_action(core::AppState& state, std::string_view action, std::string_view object,
                       const AuditActor& actor = std::nullopt);

// A step after the change was stored failed. The change stands and the command still answers with it, so the caller
// never retries a change that is already made; the failure goes to the app log at warn under "task.follow_on_failed".
void report_follow_on_failure(core::AppState& state, std::string_view command, std::string_view object,
                              std::string_view step, std::string_view error);

// The lane steps' blocked-task cleanup (task_lane_steps.hpp) over the ids: the ids it changed, or none when it failed,
// which is reported as a follow-on failure of `command` on `object`. `working_session`: the calling worker's own
// session, whose lane waits for the end of its run.
std::vector<std::string> cleanup_blocked_tasks(const core::AppHandle& app, const core::sqlite::Connection& db,
                                               std::string_view command, std::string_view object,
                                               const std::vector<std::string>& task_ids, std::string_view reason,
                                               const std::optional<std::string>& working_session = std::nullopt);

// Asks the dispatcher to look at the tasks once the first of them (each distinct id once, in order) that is ready for
// dispatch is found: wakes the registered dispatcher thread, or runs one tick inline when none is registered and the
// lane runtime offers one. A failure is logged at warn under "dispatcher.tick.request_failed" and swallowed. The
// tasks are read on the command's connection.
void request_dispatcher_check_after_task_change(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                std::string_view reason, const std::vector<std::string>& task_ids);
void request_dispatcher_check_after_task_create(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                const std::string& task_id);

// Takes the session's live runtime out of the state and aborts its run, then clears the session's active run.
// Whether a runtime was there.
Result<bool> stop_live_session_runtime_for_task_control(core::AppState& state, std::string_view session_id);

// "a, b, c".
std::string join_ids(const std::vector<std::string>& ids, std::string_view separator = ", ");

}  // namespace tessellar::tasks::commands
