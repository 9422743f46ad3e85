// The project secret commands of the desktop window. They answer with metadata and the store's availability only;
// a value travels from the window to the secret store and never back.
#include <exception>

#include "commands/desktop_table.hpp"
#include "projects/project_settings.hpp"
#include "projects/secrets.hpp"

namespace tessellar::commands {
namespace {

using State = std::expected<records::ProjectSecretsState, std::string>;

// The work of one command: the slug first, then the service. Only a failure of the work itself (an exception)
// gets the command's own text; every error the work returns passes unchanged.
template <class Work>
State run_for_project(std::string_view failure_text, const std::optional<std::string>& project_slug, Work work) {
  try {
    auto slug = projects::resolve_project_slug(project_slug);
    if (!slug) return std::unexpected(std::move(slug.error()));
    return work(*slug);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(failure_text) + error.what());
  }
}

}  // namespace

std::vector<DesktopCommand> project_secret_commands() {
  return {
      command(
          "get_project_secrets", RunMode::async_args,
          [](CommandContext&, std::optional<std::string> project_slug) {
            return run_for_project("Unable to load project secrets: ", project_slug,
                                   [](const std::string& slug) { return projects::get_project_secrets(slug); });
          },
          Arg<std::optional<std::string>>{"projectSlug"}),
      command(
          "create_project_secret", RunMode::async_args,
          [](CommandContext&, std::optional<std::string> project_slug, records::ProjectSecretUpsertInput input) {
            return run_for_project("Unable to create project secret: ", project_slug, [&](const std::string& slug) {
              return projects::create_project_secret(slug, input);
            });
          },
          Arg<std::optional<std::string>>{"projectSlug"}, Arg<records::ProjectSecretUpsertInput>{"input"}),
      command(
          "update_project_secret", RunMode::async_args,
          [](CommandContext&, std::optional<std::string> project_slug, records::ProjectSecretUpsertInput input) {
            return run_for_project("Unable to update project secret: ", project_slug, [&](const std::string& slug) {
              return projects::update_project_secret(slug, input);
            });
          },
          Arg<std::optional<std::string>>{"projectSlug"}, Arg<records::ProjectSecretUpsertInput>{"input"}),
      command(
          "delete_project_secret", RunMode::async_args,
          [](CommandContext&, std::optional<std::string> project_slug, std::string secret_key) {
            return run_for_project("Unable to delete project secret: ", project_slug, [&](const std::string& slug) {
              return projects::delete_project_secret(slug, secret_key);
            });
          },
          Arg<std::optional<std::string>>{"projectSlug"}, Arg<std::string>{"secretKey"}),
  };
}

}  // namespace tessellar::commands
