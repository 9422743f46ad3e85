#pragma once
// The repository half of the project service: the `repositories` table, the source rule (remote or local), create,
// change, list and delete, the project's default repository and attaching a git remote. Every repository has a
// managed checkout under its project's directory (managed_checkouts.hpp).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

// Every repository query selects these columns in this order.
inline constexpr std::string_view repository_columns =
    "id, project_id, slug, name, local_path, remote_url, mode, default_branch, created_at, updated_at";

// Maps the current row of a statement that selects `repository_columns`.
core::Outcome<records::RepositoryRecord> read_repository(const core::sqlite::Statement& row);

core::Outcome<records::RepositoryRecord> get_repository(const core::sqlite::Connection& connection,
                                                        std::string_view repository_id);
// One project's repositories, or every repository when no project is given; newest `updated_at` first, then name.
core::Outcome<std::vector<records::RepositoryRecord>> list_repositories(const core::sqlite::Connection& connection,
                                                                        const std::optional<std::string>& project_id);
core::Outcome<records::RepositoryRecord> create_repository(const core::sqlite::Connection& connection,
                                                           std::string_view project_id,
                                                           const records::RepositoryUpsertInput& input);
// A new slug moves the managed checkout to the new slug's directory.
core::Outcome<records::RepositoryRecord> update_repository(const core::sqlite::Connection& connection,
                                                           std::string_view repository_id,
                                                           const records::RepositoryUpsertInput& input);
core::Outcome<records::RepositoryRecord> delete_repository(const core::sqlite::Connection& connection,
                                                           std::string_view repository_id);
// An absent repository id clears the default.
core::Outcome<records::ProjectDetail> set_project_default_repository(const core::sqlite::Connection& connection,
                                                                     std::string_view project_id,
                                                                     const std::optional<std::string>& repository_id);
core::Outcome<records::RepositoryRecord> ensure_repository_belongs_to_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view repository_id);
core::Outcome<records::RepositoryRecord> attach_repository_remote(const core::sqlite::Connection& connection,
                                                                  std::string_view repository_id,
                                                                  const records::RepositoryRemoteInput& input);

// The source rule: URLs and scp-like "host:path" forms are remote, paths are local.
bool is_remote_repository_path(std::string_view text);
// "remote", "local", or none for no source.
std::optional<std::string> repository_source_kind(const std::optional<std::string>& source);

// Input checks run before git sees a value: nothing option-like, and only the usual URL schemes (https, ssh, git,
// file) besides scp-like forms and local paths. `what` names the value in the error ("Repository path",
// "Remote URL").
core::Outcome<void> validate_repository_source(std::string_view source, std::string_view what);
// A default branch follows git's own rule for branch names (checked by git); neither it nor a remote name begins
// with "-".
core::Outcome<void> validate_branch_name(std::string_view branch);
core::Outcome<void> validate_remote_name(std::string_view name);

core::Outcome<records::RepositoryUpsertInput> normalize_repository_input(const records::RepositoryUpsertInput& input);
core::Outcome<std::string> unique_repository_slug(const core::sqlite::Connection& connection,
                                                  std::string_view project_id, std::string_view name,
                                                  const std::optional<std::string>& excluded_repository_id);
// The record's checkout path when it is an existing directory.
std::optional<std::filesystem::path> existing_repository_runtime_root(const records::RepositoryRecord& repository);

}  // namespace tessellar::projects
