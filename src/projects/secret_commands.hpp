#pragma once
// The command bodies of project secrets, shared by the desktop rows and the remote routes. They answer with metadata
// and the store's availability only; a value travels to the secret store and never back. Each resolves the project
// slug first (none or blank: the most recently updated project); only an exception escaping the work gets the
// command's own text, every error the work returns passes unchanged.
#include <expected>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/projects.hpp"

namespace tessellar::projects::commands {

core::Outcome<records::ProjectSecretsState> get_project_secrets(const std::optional<std::string>& project_slug);
core::Outcome<records::ProjectSecretsState> create_project_secret(const std::optional<std::string>& project_slug,
                                                                  const records::ProjectSecretUpsertInput& input);
core::Outcome<records::ProjectSecretsState> update_project_secret(const std::optional<std::string>& project_slug,
                                                                  const records::ProjectSecretUpsertInput& input);
core::Outcome<records::ProjectSecretsState> delete_project_secret(const std::optional<std::string>& project_slug,
                                                                  const std::string& secret_key);

}  // namespace tessellar::projects::commands
