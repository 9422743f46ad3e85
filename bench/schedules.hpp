#pragma once
// A task schedule of the benchmarks' project "p1" in workflow "w1": its blueprint a ready task in `lane`, its trigger
// given as JSON. Ends the run when the schedule cannot be made; its id otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sqlite.hpp"
#include "json/api.hpp"
#include "records/workflows.hpp"
#include "workflows/task_schedules.hpp"

namespace bench {

inline std::string make_schedule(const tessellar::core::sqlite::Connection& db, const std::string& title,
                                 const std::string& lane, const std::string& overlap_policy,
                                 const std::string& trigger_json) {
  using namespace tessellar;
  records::TaskScheduleUpsertInput in;
  in.task.title = title;
  in.task.type = "task";
  in.task.status = "ready";
  in.task.priority = "P2";
  in.task.assignee_type = "unassigned";
  in.task.workflow_id = "w1";
  in.task.current_lane_id = lane;
  in.overlap_policy = overlap_policy;
  auto trigger = json::read_text<records::TaskScheduleTrigger>(trigger_json);
  if (!trigger) {
    std::fprintf(stderr, "schedule trigger: %s\n", trigger_json.c_str());
    std::exit(1);
  }
  in.trigger = *trigger;
  auto made = workflows::create_task_schedule(db, "p1", in);
  if (!made) {
    std::fprintf(stderr, "schedule: %s\n", made.error().text.c_str());
    std::exit(1);
  }
  return made->id;
}

}  // namespace bench
