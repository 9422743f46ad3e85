#include "core/task_status_sql.hpp"

#include "core/status_sql.hpp"

namespace tessellar::core::task_status_sql {

std::string quoted(records::TaskStatus status) {
  return status_sql::quoted(status);
}

std::string list(std::span<const records::TaskStatus> statuses) {
  return status_sql::list(statuses);
}

// The lists are never destroyed: queries run on threads that outlive the statics' destructors at exit.
const std::string& finished_list() {
  static const auto* text = new std::string(list(records::finished_task_statuses));
  return *text;
}

const std::string& runnable_list() {
  static const auto* text = new std::string(list(records::runnable_task_statuses));
  return *text;
}

const std::string& underway_list() {
  static const auto* text = new std::string(list(records::underway_task_statuses));
  return *text;
}

}  // namespace tessellar::core::task_status_sql
