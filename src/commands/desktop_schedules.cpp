// Task schedules. The bodies live in the workflows folder; these rows only read the arguments and call them.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "workflows/schedule_commands.hpp"

namespace tessellar::commands {

namespace workflows_body = workflows::commands;
using records::TaskScheduleUpsertInput;

std::vector<DesktopCommand> schedule_rows() {
  const Arg<std::string> schedule_id{"scheduleId"};
  return {
      command(
          "list_task_schedules",
          [](CommandContext&, std::optional<std::string> project_id) {
            return workflows_body::list_task_schedules(project_id);
          },
          Arg<std::optional<std::string>>{"projectId"}),
      command(
          "get_task_schedule", [](CommandContext&, std::string id) { return workflows_body::get_task_schedule(id); },
          schedule_id),
      command(
          "create_task_schedule",
          [](CommandContext& c, std::string project_id, TaskScheduleUpsertInput input) {
            return workflows_body::create_task_schedule(c.app, project_id, input);
          },
          Arg<std::string>{"projectId"}, Arg<TaskScheduleUpsertInput>{"input"}),
      command(
          "update_task_schedule",
          [](CommandContext& c, std::string id, TaskScheduleUpsertInput input) {
            return workflows_body::update_task_schedule(c.app, id, input);
          },
          schedule_id, Arg<TaskScheduleUpsertInput>{"input"}),
      command(
          "delete_task_schedule",
          [](CommandContext& c, std::string id) { return workflows_body::delete_task_schedule(c.app, id); },
          schedule_id),
  };
}

}  // namespace tessellar::commands
