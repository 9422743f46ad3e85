// Projects and repositories. The bodies live in the projects folder; these rows only read the arguments and call
// them.
#include "commands/desktop_table.hpp"
#include "projects/project_commands.hpp"

namespace tessellar::commands {

namespace projects_body = projects::commands;

std::vector<DesktopCommand> project_rows() {
  using records::ProjectUpsertInput;
  using records::RepositoryRemoteInput;
  using records::RepositoryUpsertInput;
  using OptionalText = std::optional<std::string>;
  return {
      command("list_projects", [](CommandContext&) { return projects_body::list_projects(); }),
      command(
          "get_project", [](CommandContext&, std::string project_id) { return projects_body::get_project(project_id); },
          Arg<std::string>{"projectId"}),
      command(
          "create_project",
          [](CommandContext& c, ProjectUpsertInput input) { return projects_body::create_project(c.state, input); },
          Arg<ProjectUpsertInput>{"input"}),
      command(
          "update_project",
          [](CommandContext& c, std::string project_id, ProjectUpsertInput input) {
            return projects_body::update_project(c.state, project_id, input);
          },
          Arg<std::string>{"projectId"}, Arg<ProjectUpsertInput>{"input"}),
      command(
          "delete_project",
          [](CommandContext& c, std::string project_id) { return projects_body::delete_project(c.state, project_id); },
          Arg<std::string>{"projectId"}),
      command(
          "list_repositories",
          [](CommandContext&, OptionalText project_id) { return projects_body::list_repositories(project_id); },
          Arg<OptionalText>{"projectId"}),
      command(
          "get_repository",
          [](CommandContext&, std::string repository_id) { return projects_body::get_repository(repository_id); },
          Arg<std::string>{"repositoryId"}),
      command(
          "create_repository",
          [](CommandContext& c, std::string project_id, RepositoryUpsertInput input) {
            return projects_body::create_repository(c.state, project_id, input);
          },
          Arg<std::string>{"projectId"}, Arg<RepositoryUpsertInput>{"input"}),
      command(
          "update_repository",
          [](CommandContext& c, std::string repository_id, RepositoryUpsertInput input) {
            return projects_body::update_repository(c.state, repository_id, input);
          },
          Arg<std::string>{"repositoryId"}, Arg<RepositoryUpsertInput>{"input"}),
      command(
          "delete_repository",
          [](CommandContext& c, std::string repository_id) {
            return projects_body::delete_repository(c.state, repository_id);
          },
          Arg<std::string>{"repositoryId"}),
      command(
          "attach_repository_remote",
          [](CommandContext& c, std::string repository_id, RepositoryRemoteInput input) {
            return projects_body::attach_repository_remote(c.state, repository_id, input);
          },
          Arg<std::string>{"repositoryId"}, Arg<RepositoryRemoteInput>{"input"}),
      command(
          "set_project_default_repository",
          [](CommandContext& c, std::string project_id, OptionalText repository_id) {
            return projects_body::set_project_default_repository(c.state, project_id, repository_id);
          },
          Arg<std::string>{"projectId"}, Arg<OptionalText>{"repositoryId"}),
  };
}

}  // namespace tessellar::commands
