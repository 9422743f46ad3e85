#pragma once
// Project secrets: named values kept for one project so that its agents can load them into their session
// environment. Only metadata lives in the database (`project_secret_metadata`); values live in the secret store
// under accounts derived from the storage root, the project id and the key. No result of this service but
// ProjectSecretValueResult holds a value, and no message holds one.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/projects.hpp"

namespace tessellar::platform {
class ProjectSecretStore;
}

namespace tessellar::projects {

// One metadata row, its columns in table order.
struct StoredProjectSecretMetadata {
  std::string id;
  std::string project_id;
  std::string secret_key;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::string last_rotated_at;
  bool has_stored_value = true;

  friend bool operator==(const StoredProjectSecretMetadata&, const StoredProjectSecretMetadata&) = default;
};

// The criteria of a search; every one that is given must hold.
struct ProjectSecretMetadataFilter {
  std::optional<std::string> query{};
  std::optional<std::string> secret_key{};
  std::optional<std::string> value_state{};
  std::optional<bool> has_description{};
};

// Service operations. Each opens its own connection under the storage root and its own secret store.
core::Outcome<records::ProjectSecretsState> get_project_secrets(std::string_view project_slug);
core::Outcome<records::ProjectSecretsState> create_project_secret(std::string_view project_slug,
                                                                  const records::ProjectSecretUpsertInput& input);
core::Outcome<records::ProjectSecretsState> update_project_secret(std::string_view project_slug,
                                                                  const records::ProjectSecretUpsertInput& input);
core::Outcome<records::ProjectSecretsState> delete_project_secret(std::string_view project_slug,
                                                                  std::string_view secret_key);
core::Outcome<records::ProjectSecretValueResult> get_project_secret_value(std::string_view project_slug,
                                                                          std::string_view secret_key);
core::Outcome<records::ProjectSecretsState> search_project_secrets_with_connection(
    const core::sqlite::Connection& connection, std::string_view project_slug,
    const ProjectSecretMetadataFilter& filter);
// Deletes the stored values of every secret of the project before the project row goes (the rows go with it by
// cascade). Never fails: each problem is one warning text ("KEY: message").
std::vector<std::string> cleanup_project_secrets_for_project_id(const core::sqlite::Connection& connection,
                                                                const std::filesystem::path& storage_root,
                                                                std::string_view project_id);

// Building blocks, run against any store.
core::Outcome<records::ProjectSecretsState> get_project_secrets_with_store(const core::sqlite::Connection& connection,
                                                                           platform::ProjectSecretStore& store,
                                                                           std::string_view project_slug);
core::Outcome<records::ProjectSecretsState> write_project_secret_with_store(
    const core::sqlite::Connection& connection, platform::ProjectSecretStore& store,
    const std::filesystem::path& storage_root, std::string_view project_slug,
    const records::ProjectSecretUpsertInput& input, bool is_update);
core::Outcome<records::ProjectSecretsState> delete_project_secret_with_store(const core::sqlite::Connection& connection,
                                                                             platform::ProjectSecretStore& store,
                                                                             const std::filesystem::path& storage_root,
                                                                             std::string_view project_slug,
                                                                             std::string_view secret_key);
core::Outcome<records::ProjectSecretValueResult> get_project_secret_value_with_store(
    const core::sqlite::Connection& connection, platform::ProjectSecretStore& store,
    const std::filesystem::path& storage_root, std::string_view project_slug, std::string_view secret_key);
core::Outcome<records::ProjectSecretsState> search_project_secrets_with_store(
    const core::sqlite::Connection& connection, platform::ProjectSecretStore& store, std::string_view project_slug,
    const ProjectSecretMetadataFilter& filter);
std::vector<std::string> cleanup_project_secrets_with_store(const core::sqlite::Connection& connection,
                                                            platform::ProjectSecretStore& store,
                                                            const std::filesystem::path& storage_root,
                                                            std::string_view project_id);

core::Outcome<std::vector<StoredProjectSecretMetadata>> load_project_secret_metadata(
    const core::sqlite::Connection& connection, std::string_view project_id);
core::Outcome<std::optional<StoredProjectSecretMetadata>> load_project_secret_metadata_entry(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view secret_key);
core::Outcome<void> set_project_secret_has_stored_value(const core::sqlite::Connection& connection,
                                                        std::string_view project_id, std::string_view secret_key,
                                                        bool has_value);

// Trimmed and upper-cased; must be an environment variable name that changes nothing about how the agent's
// programs start (PATH, HOME, SHELL, TERM, NODE_OPTIONS, NODE_PATH, BUN_OPTIONS, BASH_ENV, ENV and the prefixes
// TESSELLAR_, PI_, NPM_, LD_ and DYLD_ are reserved).
core::Outcome<std::string> normalize_secret_key(std::string_view key);
// Trimmed; absent when nothing is left.
std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value);

// The store of this installation (see platform::choose_secret_store); the first fallback to the file store for a
// storage root in a process writes a warning to that root's app log.
std::unique_ptr<platform::ProjectSecretStore> open_project_secret_store(const std::filesystem::path& storage_root);

}  // namespace tessellar::projects
