#pragma once
// The command bodies of project secrets, shared by the desktop rows and the remote routes. They answer with metadata
// and the store's availability only; a value travels to the secret store and never back. Each resolves the project
// slug first (none or blank: the most recently updated project); only an exception escaping the work gets the
// command's own text, every error the work returns passes unchanged.
#include <expected>
#include <optional>
#include <string>

#include "records/projects.hpp"

namespace tessellar::projects::commands {

std::expected<records::ProjectSecretsState, std::string> get_project_secrets(
    const std::optional<std::string>& project_slug);
std::expected<records::ProjectSecretsState, std::string> create_project_secret(
    const std::optional<std::string>& project_slug, const records::ProjectSecretUpsertInput& input);
std::expected<records::ProjectSecretsState, std::string> update_project_secret(
    const std::optional<std::string>& project_slug, const records::ProjectSecretUpsertInput& input);
std::expected<records::ProjectSecretsState, std::string> delete_project_secret(
    const std::optional<std::string>& project_slug, const std::string& secret_key);

}  // namespace tessellar::projects::commands
