#pragma once
// The project service: the `projects` table, project identity (id, slug, task prefix), create, change, read, list
// and delete, the default project, the project directory and the directory in which a project's sessions run.
// Every function takes an open connection (foreign keys on) and commits statement by statement.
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

// The seeded default project.
inline constexpr std::string_view default_project_id = "tessellar";
inline constexpr std::string_view default_project_slug = "tessellar";
inline constexpr std::string_view default_project_repository_id = "repo-tessellar";

// Lookups (other services use these to find a project by id or slug).
core::Outcome<records::ProjectDetail> get_project(const core::sqlite::Connection& connection,
                                                  std::string_view project_id);
// None when no project has exactly this slug.
core::Outcome<std::optional<records::ProjectDetail>> get_project_by_slug(const core::sqlite::Connection& connection,
                                                                         std::string_view slug);
// The project row alone, without its repositories; none when no project has this id (slug). Their errors are those
// of get_project and get_project_by_slug.
core::Outcome<std::optional<records::ProjectSummary>> find_project_summary(const core::sqlite::Connection& connection,
                                                                           std::string_view project_id);
core::Outcome<std::optional<records::ProjectSummary>> find_project_summary_by_slug(
    const core::sqlite::Connection& connection, std::string_view slug);
core::Outcome<void> ensure_project_exists(const core::sqlite::Connection& connection, std::string_view project_id);
// Newest `updated_at` first, then by name; without repositories.
core::Outcome<std::vector<records::ProjectSummary>> list_projects(const core::sqlite::Connection& connection);

// Also writes the project's runtime settings row with the task automation switch on.
core::Outcome<records::ProjectDetail> create_project(core::sqlite::Connection& connection,
                                                     const records::ProjectUpsertInput& input);
// A new slug moves the project directory (and its managed checkouts) along with it.
core::Outcome<records::ProjectDetail> update_project(const core::sqlite::Connection& connection,
                                                     std::string_view project_id,
                                                     const records::ProjectUpsertInput& input);
// Deletes the row (the database cascades to repositories and settings) and the project directory; returns the
// project as it was.
core::Outcome<records::ProjectDetail> delete_project(const core::sqlite::Connection& connection,
                                                     std::string_view project_id);

// The default project is the most recently changed one.
core::Outcome<std::optional<std::string>> resolve_default_project_id(const core::sqlite::Connection& connection);
core::Outcome<std::optional<std::string>> resolve_default_project_slug(const core::sqlite::Connection& connection);
// An absent or blank request gives the default project; a given id must exist and is returned as given.
core::Outcome<std::optional<std::string>> resolve_requested_or_default_project_id(
    const core::sqlite::Connection& connection, const std::optional<std::string>& requested_id);
// As above, failing with `missing_message` when no project results.
core::Outcome<std::string> require_requested_or_default_project_id(const core::sqlite::Connection& connection,
                                                                   const std::optional<std::string>& requested_id,
                                                                   std::string_view missing_message);
core::Outcome<std::string> require_requested_or_default_project_slug(const core::sqlite::Connection& connection,
                                                                     const std::optional<std::string>& requested_slug,
                                                                     std::string_view missing_message);

// Seeds the default project first (and, with a development checkout, its repository), then reads and normalises
// the prefix of the requested project.
core::Outcome<std::string> get_project_task_prefix(const core::sqlite::Connection& connection,
                                                   std::string_view project_id);
core::Outcome<void> ensure_default_project(const core::sqlite::Connection& connection);

// Where the project's agent sessions run (see the rules in projects.cpp).
core::Outcome<std::filesystem::path> resolve_project_runtime_root(const core::sqlite::Connection& connection,
                                                                  std::string_view project_slug);
// `projects/<slug>` under the storage root, created with its parents when missing.
core::Outcome<std::filesystem::path> ensure_project_root_exists(std::string_view project_slug);
// Makes the folder of every project that has none: a kill between a project's row and its folder leaves one so.
core::Outcome<void> ensure_project_folders(const core::sqlite::Connection& connection);

// Helpers of create and update.
core::Outcome<std::string> normalize_task_prefix(std::string_view prefix);
core::Outcome<records::ProjectUpsertInput> normalize_project_input(const records::ProjectUpsertInput& input);
core::Outcome<bool> task_prefix_exists(const core::sqlite::Connection& connection, std::string_view normalized_prefix,
                                       const std::optional<std::string>& excluded_project_id);
core::Outcome<std::string> unique_project_slug(const core::sqlite::Connection& connection, std::string_view name,
                                               const std::optional<std::string>& excluded_project_id);

}  // namespace tessellar::projects
