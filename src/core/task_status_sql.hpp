#pragma once
// The task statuses as SQL text, made from the one list of them so that every query agrees.
#include <span>
#include <string>

#include "records/tasks.hpp"

namespace tessellar::core::task_status_sql {

// "'ready'", for a statement that names one status in its text (a trigger, or a condition shared by queries).
std::string quoted(records::TaskStatus status);

// "('completed', 'canceled')" for `status IN {}`.
std::string list(std::span<const records::TaskStatus> statuses);

// The finished, runnable and under-way statuses as SQL lists, made once.
const std::string& finished_list();
const std::string& runnable_list();
const std::string& underway_list();

}  // namespace tessellar::core::task_status_sql
