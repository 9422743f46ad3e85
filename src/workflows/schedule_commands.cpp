/*
 * Runs the schedule store's functions on a connection opened for each call and reports what
 * changed. Creating, updating and deleting each pick a ChangeKind and a lambda around the store
 * call, and change() does the rest: open, run, log, record the event, emit, then notify the
 * dispatcher. Reading and listing bypass change() and return a failure without logging it here.
 */
#include "workflows/schedule_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/sqlite.hpp"
#include "projects/projects.hpp"
#include "workflows/task_schedules.hpp"

namespace tessellar::workflows::commands {

namespace {

using Detail = records::TaskScheduleDetail;
using core::sqlite::Connection;

// `topic` serves as log target, event kind and emission reason at once, so changing it alters all
// three. `action` completes "failed to ..." in the error line and has to be a bare verb.
struct ChangeKind {
  std::string_view topic, message, failure_target, action;
  bool with_state;  // creation and update carry `enabled` and `triggerType`
};

constexpr ChangeKind created{"task.schedule.created", "Created task schedule {}", "task.schedule.created.failed",
                             "create", true};
constexpr ChangeKind updated{"task.schedule.updated", "Updated task schedule {}", "task.schedule.updated.failed",
                             "update", true};
constexpr ChangeKind deleted{"task.schedule.deleted", "Deleted task schedule {}", "task.schedule.deleted.failed",
                             "delete", false};

template <class Operation>
core::Outcome<Detail> change(const core::AppHandle& app, const ChangeKind& kind,
                             const std::optional<std::string>& schedule_id,
                             const std::optional<std::string>& project_id, Operation&& operation) {
  auto& state = app.state();
  auto fail = [&](core::Failure error) -> core::Outcome<Detail> {
    // Logged before the error is moved into the return value, since the move may leave its text
    // empty.
    log_task_schedule_command_failure(state, kind.failure_target, schedule_id, project_id, kind.action, error.text);
    return std::unexpected(std::move(error));
  };
  auto db = core::open_connection();
  if (!db) return fail(db.error());
  // Deletion has to return a detail as well, because the id, title and project used below are read
  // from it after the operation has run.
  auto detail = operation(*db);
  if (!detail) return fail(detail.error());
  // fmt checks format strings at compile time, but this one arrives through a parameter, hence
  // fmt::runtime. From here on no step returns a failure, so a change that went through is
  // answered with its detail.
  state.log("info", kind.topic, fmt::format(fmt::runtime(kind.message), detail->id));
  nlohmann::json payload = {{"scheduleId", detail->id}, {"title", detail->title}};
  // A deletion's payload stops at scheduleId and title. For the others, a trigger that is not an
  // event trigger is reported as "time".
  if (kind.with_state) {
    payload["enabled"] = detail->enabled;
    payload["triggerType"] =
        std::holds_alternative<records::TaskScheduleEventTrigger>(detail->trigger.value) ? "event" : "time";
  }
  core::record_change_event(*db, {detail->project_id, std::string(kind.topic), "task_schedule", detail->id,
                                  json::JsonValue(std::move(payload))});
  emit_schedule_change(app, kind.topic);
  // No check: the schedule fires at its time, which the dispatcher's wait now reads.
  core::note_dispatcher_due_change(state);
  return detail;
}

}  // namespace

void emit_schedule_change(const core::AppHandle& app, std::string_view reason) {
  (void)core::emit_task_change(app, reason, {});
}

void log_task_schedule_command_failure(core::AppState& state, std::string_view target,
                                       const std::optional<std::string>& schedule_id,
                                       const std::optional<std::string>& project_id, std::string_view action,
                                       std::string_view failure) {
  // The schedule id wins over the project id. Creation has no schedule id yet, so its line reads
  // "task schedule for project p1 failed to create: ...", while an update gives "task schedule s1
  // failed to update: ...".
  const std::string subject = schedule_id  ? fmt::format("task schedule {}", *schedule_id)
                              : project_id ? fmt::format("task schedule for project {}", *project_id)
                                           : std::string("task schedule");
  state.log("error", target, fmt::format("{} failed to {}: {}", subject, action, failure));
}

core::Outcome<Detail> get_task_schedule(const std::string& schedule_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Qualified because the command of the same name in this namespace hides the store's function.
  return workflows::get_task_schedule(db, schedule_id);
}

core::Outcome<std::vector<records::TaskScheduleSummary>> list_task_schedules(
    const std::optional<std::string>& project_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto resolved = projects::resolve_requested_or_default_project_id(db, project_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // `resolved` has two layers: the outer one holds a lookup failure, the inner one the absence of
  // a project, which is not an error.
  if (!*resolved) return std::vector<records::TaskScheduleSummary>{};
  return workflows::list_task_schedules(db, **resolved);
}

core::Outcome<Detail> create_task_schedule(const core::AppHandle& app, const std::string& project_id,
                                           const records::TaskScheduleUpsertInput& input) {
  return change(app, created, std::nullopt, project_id,
                [&](const Connection& db) { return workflows::create_task_schedule(db, project_id, input); });
}

core::Outcome<Detail> update_task_schedule(const core::AppHandle& app, const std::string& schedule_id,
                                           const records::TaskScheduleUpsertInput& input) {
  return change(app, updated, schedule_id, std::nullopt,
                [&](const Connection& db) { return workflows::update_task_schedule(db, schedule_id, input); });
}

core::Outcome<Detail> delete_task_schedule(const core::AppHandle& app, const std::string& schedule_id) {
  return change(app, deleted, schedule_id, std::nullopt,
                [&](const Connection& db) { return workflows::delete_task_schedule(db, schedule_id); });
}

}  // namespace tessellar::workflows::commands
