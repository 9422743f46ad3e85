#pragma once
// The dispatcher's pass over task schedules: every due time schedule and every event schedule with new matching
// domain events becomes an occurrence, and each occurrence not yet handled makes a task from the blueprint unless
// the overlap policy holds it back.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/workflows.hpp"
#include "workflows/schedule_times.hpp"
#include "workflows/task_schedules.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::workflows {

struct TaskScheduleProcessResult {
  std::vector<std::string> task_ids;      // ascending, no duplicates
  std::vector<std::string> schedule_ids;  // ascending, no duplicates
};

struct MaterializeOutcome {
  enum class Kind { materialized, skipped, failed } kind = Kind::failed;
  std::string text;  // the task id, the skip reason or the failure
};

inline constexpr std::string_view overlap_skip_reason =
    "Skipped because a previous scheduled task instance is still open.";

// One pass at `now`. A schedule whose handling fails is logged through `state` and the pass goes on
// with the next one; the answer lists what the pass did.
TaskScheduleProcessResult process_due_task_schedules(const Connection& db, core::AppState& state, Instant now);

// The dispatcher's schedule step: a pass on a connection of its own, a task change per task made and one for the
// changed schedules. The number of tasks made; never throws, failures are logged.
std::size_t process_task_schedules(const core::AppHandle& app) noexcept;

// The earliest next fire time after `after` of an enabled time schedule not yet consumed; none when there is none.
core::Outcome<std::optional<Instant>> next_time_schedule_fire_after(const Connection& db, Instant after);

core::Outcome<MaterializeOutcome> materialize_occurrence(const Connection& db, const PersistedTaskSchedule& schedule,
                                                         std::string_view occurrence_id);
core::Outcome<records::TaskScheduleOccurrence> get_or_create_occurrence(const Connection& db,
                                                                        std::string_view schedule_id,
                                                                        std::string_view occurrence_key,
                                                                        const std::optional<std::string>& scheduled_at,
                                                                        const std::optional<std::string>& event_id);
core::Outcome<std::optional<records::TaskScheduleOccurrence>> load_schedule_occurrence(const Connection& db,
                                                                                       std::string_view schedule_id,
                                                                                       std::string_view occurrence_key);
core::Outcome<void> mark_occurrence(const Connection& db, std::string_view occurrence_id, std::string_view status,
                                    const std::optional<std::string>& task_id, const std::optional<std::string>& error);
core::Outcome<void> update_schedule_post_time_trigger(const Connection& db, const PersistedTaskSchedule& schedule,
                                                      Instant fired_at, const std::optional<std::string>& task_id,
                                                      const std::optional<std::string>& skip_reason);
core::Outcome<void> mark_schedule_fired(const Connection& db, std::string_view schedule_id, Instant fired_at,
                                        const std::optional<std::string>& task_id,
                                        const std::optional<std::string>& error, bool consume);
core::Outcome<void> update_schedule_error(const Connection& db, std::string_view schedule_id, std::string_view error);

}  // namespace tessellar::workflows
