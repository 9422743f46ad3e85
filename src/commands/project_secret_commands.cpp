// The project secret commands of the desktop window. They answer with metadata and the store's availability only;
// a value travels from the window to the secret store and never back.
#include <exception>

#include "commands/desktop_table.hpp"
#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/secrets.hpp"

namespace tessellar::commands {
namespace {

using State = std::expected<records::ProjectSecretsState, std::string>;

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A slug that is given and not blank must name a project exactly; otherwise the most recently updated project.
std::expected<std::string, std::string> resolve_project_slug(const std::optional<std::string>& requested) {
  auto root = core::default_tessellar_root();
  if (!root) return std::unexpected(root.error());
  auto connection = core::open_connection_at(core::database_file_path(*root));
  if (!connection) return std::unexpected(connection.error());

  if (requested && !is_blank(*requested)) {
    const auto failed = [&](const std::string& error) {
      return std::unexpected("Unable to query project slug " + *requested + ": " + error);
    };
    auto statement = connection->prepare("SELECT slug FROM projects WHERE slug = ?1");
    if (!statement) return failed(statement.error());
    if (auto bound = statement->bind(1, *requested); !bound) return failed(bound.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) return std::unexpected("Project slug " + *requested + " was not found");
    auto slug = statement->get_text(0);
    if (!slug) return failed(slug.error());
    return std::move(*slug);
  }

  const auto failed = [](const std::string& error) {
    return std::unexpected("Unable to resolve default project: " + error);
  };
  auto statement = connection->prepare("SELECT slug FROM projects ORDER BY updated_at DESC, name ASC, id ASC LIMIT 1");
  if (!statement) return failed(statement.error());
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row) return std::unexpected(std::string("Create a project first before editing project settings."));
  auto slug = statement->get_text(0);
  if (!slug) return failed(slug.error());
  return std::move(*slug);
}

// The work of one command: the slug first, then the service. Only a failure of the work itself (an exception)
// gets the command's own text; every error the work returns passes unchanged.
template <class Work>
State run_for_project(std::string_view failure_text, const std::optional<std::string>& project_slug, Work work) {
  try {
    auto slug = resolve_project_slug(project_slug);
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
