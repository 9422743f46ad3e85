/*
 * Decides yes or no for one task and lane with two queries on the caller's connection. The first
 * reads the task together with its open-blocker flag, the second the owner type of the lane inside
 * the task's own workflow, and the first check that does not hold ends the test. Every early exit
 * gives false rather than a failure, so a database error reads the same as a task that no longer
 * qualifies.
 */
#include "access/lane_source.hpp"

#include <fmt/format.h>

#include "core/sql.hpp"
#include "core/task_status_sql.hpp"

namespace tessellar::access {

using core::sql::bind_step;

core::Outcome<bool> task_lane_queue_source_is_valid(const core::sqlite::Connection& connection,
                                                    std::string_view task_id,
                                                    const std::optional<std::string>& workflow_id,
                                                    std::string_view lane_id) {
  // Built once, on the first call, with the finished list spliced in at both {0}. An archived
  // subtask does not block, while a blocker task counts by its status alone, archived or not.
  static const std::string task_sql = fmt::format(
      "SELECT t.status, t.archived, t.workflow_id, t.current_lane_id, "
      "EXISTS(SELECT 1 FROM task_dependencies d JOIN tasks b ON b.id = d.blocker_task_id "
      "WHERE d.blocked_task_id = t.id AND b.status NOT IN {0}) "
      "OR EXISTS(SELECT 1 FROM tasks c WHERE c.parent_task_id = t.id AND c.archived = 0 "
      "AND c.status NOT IN {0}) FROM tasks t WHERE t.id = ?1",
      core::task_status_sql::finished_list());
  auto task = connection.prepare(task_sql);
  if (!task) return false;
  auto found = bind_step(*task, task_id);
  if (!found || !*found) return false;
  const auto status = records::task_status_from_name(task->column_text(0));
  const bool archived = task->column_int64(1) != 0;
  const auto task_workflow = task->column_optional_text(2);
  const auto current_lane = task->column_optional_text(3);
  const bool dependency_blocked = task->column_int64(4) != 0;

  if (archived || dependency_blocked) return false;
  if (!status || !records::task_status_in(*status, records::runnable_task_statuses)) return false;
  if (!current_lane || *current_lane != lane_id) return false;
  if (!task_workflow) return false;
  // A given workflow is only compared; the lane query below runs with the task's own.
  if (workflow_id && *workflow_id != *task_workflow) return false;

  // A workflow or lane that cannot be read makes the source invalid, not the check a failure.
  auto lane = connection.prepare(
      "SELECT l.assigned_entity_type FROM workflow_lanes l JOIN workflows w ON w.id = l.workflow_id "
      "WHERE l.workflow_id = ?1 AND l.id = ?2");
  if (!lane) return false;
  auto lane_found = bind_step(*lane, *task_workflow, lane_id);
  if (!lane_found || !*lane_found) return false;
  const std::string owner = lane->column_text(0);
  return owner == "agent" || owner == "role";
}

}  // namespace tessellar::access
