#pragma once
// Task schedules and their occurrences in the database: preparing and checking a schedule's input, and the five
// store operations of the schedule commands. Firing is schedule_processing's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/workflows.hpp"

namespace tessellar::core::sqlite {
class Connection;
class Statement;
}  // namespace tessellar::core::sqlite

namespace tessellar::workflows {

using core::sqlite::Connection;

struct PreparedTaskScheduleInput {
  std::string title;
  std::optional<std::string> description;
  std::string task_type, priority;
  std::optional<std::string> workflow_id;
  std::string blueprint_json, trigger_type, trigger_json;
  bool enabled = true, one_shot = false;
  std::string overlap_policy;
  std::optional<std::string> next_fire_at;
};

struct PersistedTaskSchedule {
  records::TaskUpsertInput blueprint;
  records::TaskScheduleTrigger trigger;
  std::string id, project_id, title;
  std::optional<std::string> description;
  std::string task_type, priority;
  std::optional<std::string> workflow_id;
  std::string task_blueprint_json, trigger_type, trigger_json;
  bool enabled = true, one_shot = false;
  std::string overlap_policy;
  std::optional<std::string> next_fire_at, last_fired_at, last_materialized_task_id, last_error, consumed_at;
  std::string created_at, updated_at;
  std::int64_t materialized_task_count = 0, open_materialized_task_count = 0;
};

core::Outcome<records::TaskScheduleDetail> get_task_schedule(const Connection& db, std::string_view schedule_id);
core::Outcome<std::vector<records::TaskScheduleSummary>> list_task_schedules(const Connection& db,
                                                                             std::string_view project_id);
core::Outcome<records::TaskScheduleDetail> create_task_schedule(const Connection& db, std::string_view project_id,
                                                                const records::TaskScheduleUpsertInput& input);
core::Outcome<records::TaskScheduleDetail> update_task_schedule(const Connection& db, std::string_view schedule_id,
                                                                const records::TaskScheduleUpsertInput& input);
// The detail as it was before the deletion; the tasks it made stay.
core::Outcome<records::TaskScheduleDetail> delete_task_schedule(const Connection& db, std::string_view schedule_id);

core::Outcome<PreparedTaskScheduleInput> prepare_schedule_input(const Connection& db, std::string_view project_id,
                                                                const records::TaskScheduleUpsertInput& input);
core::Outcome<PersistedTaskSchedule> load_schedule(const Connection& db, std::string_view schedule_id);
records::TaskScheduleSummary to_summary(const PersistedTaskSchedule& schedule);

// The columns of a schedule row as load_schedule selects them, with its two task counts.
const std::string& schedule_row_columns();
core::Outcome<PersistedTaskSchedule> read_schedule_row(const core::sqlite::Statement& row);
// The columns of task_schedule_occurrences in table order.
extern const std::string_view occurrence_row_columns;
core::Outcome<records::TaskScheduleOccurrence> read_occurrence_row(const core::sqlite::Statement& row);

// Where an event schedule's reading of the domain events stands: the sequence of the last event it has handled.
// A save sets it to the newest event, so only later events fire the schedule.
core::Outcome<void> reset_schedule_event_cursor(const Connection& db, std::string_view schedule_id,
                                                std::string_view now);

}  // namespace tessellar::workflows
