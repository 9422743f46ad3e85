// Project secrets. The bodies live in the projects folder; these rows only read the arguments and call them.
#include "commands/desktop_table.hpp"
#include "projects/secret_commands.hpp"

namespace tessellar::commands {

namespace projects_body = projects::commands;
using OptionalText = std::optional<std::string>;

std::vector<DesktopCommand> secret_rows() {
  const Arg<OptionalText> project_slug{"projectSlug"};
  return {
      command(
          "get_project_secrets",
          [](CommandContext&, OptionalText slug) { return projects_body::get_project_secrets(slug); }, project_slug),
      command(
          "create_project_secret",
          [](CommandContext&, OptionalText slug, records::ProjectSecretUpsertInput input) {
            return projects_body::create_project_secret(slug, input);
          },
          project_slug, Arg<records::ProjectSecretUpsertInput>{"input"}),
      command(
          "update_project_secret",
          [](CommandContext&, OptionalText slug, records::ProjectSecretUpsertInput input) {
            return projects_body::update_project_secret(slug, input);
          },
          project_slug, Arg<records::ProjectSecretUpsertInput>{"input"}),
      command(
          "delete_project_secret",
          [](CommandContext&, OptionalText slug, std::string secret_key) {
            return projects_body::delete_project_secret(slug, secret_key);
          },
          project_slug, Arg<std::string>{"secretKey"}),
  };
}

}  // namespace tessellar::commands
