// Project settings (session prompt, task automation, git identity, worker overlays) and the global git identity
// pair. The bodies live in the projects folder; these rows only read the arguments and call them.
#include "commands/desktop_table.hpp"
#include "projects/settings_commands.hpp"

namespace tessellar::commands {

namespace projects_body = projects::commands;
using OptionalText = std::optional<std::string>;

std::vector<DesktopCommand> settings_rows() {
  const Arg<OptionalText> project_slug{"projectSlug"};
  const Arg<std::string> worker_type{"workerType"};
  const Arg<std::string> worker_slug{"workerSlug"};
  const Arg<OptionalText> user_name{"gitUserNameTemplate"};
  const Arg<OptionalText> email{"gitEmailTemplate"};
  return {
      command(
          "get_session_prompt_settings",
          [](CommandContext&, OptionalText slug) { return projects_body::get_session_prompt_settings(slug); },
          project_slug),
      command(
          "update_session_prompt_settings",
          [](CommandContext&, OptionalText slug, OptionalText text) {
            return projects_body::update_session_prompt_settings(slug, text);
          },
          project_slug, Arg<OptionalText>{"template"}),
      command(
          "get_task_automation_settings",
          [](CommandContext&, OptionalText slug) { return projects_body::get_task_automation_settings(slug); },
          project_slug),
      command(
          "update_task_automation_settings",
          [](CommandContext&, OptionalText slug, bool on) {
            return projects_body::update_task_automation_settings(slug, on);
          },
          project_slug, Arg<bool>{"autoDispatchOnBlockerCompletion"}),
      command("get_source_control_settings",
              [](CommandContext&) { return projects_body::get_source_control_settings(); }),
      command(
          "update_source_control_settings",
          [](CommandContext&, OptionalText name, OptionalText mail) {
            return projects_body::update_source_control_settings(name, mail);
          },
          user_name, email),
      command(
          "get_project_source_control_settings",
          [](CommandContext&, OptionalText slug) { return projects_body::get_project_source_control_settings(slug); },
          project_slug),
      command(
          "update_project_source_control_settings",
          [](CommandContext&, OptionalText slug, OptionalText name, OptionalText mail) {
            return projects_body::update_project_source_control_settings(slug, name, mail);
          },
          project_slug, user_name, email),
      command(
          "get_worker_overlay",
          [](CommandContext&, OptionalText slug, std::string type, std::string worker) {
            return projects_body::get_worker_overlay(slug, type, worker);
          },
          project_slug, worker_type, worker_slug),
      command(
          "update_worker_overlay",
          [](CommandContext& c, OptionalText slug, std::string type, std::string worker, OptionalText prompt) {
            return projects_body::update_worker_overlay(c.state, slug, type, worker, prompt);
          },
          project_slug, worker_type, worker_slug, Arg<OptionalText>{"prompt"}),
  };
}

}  // namespace tessellar::commands
