#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

// Where the system keeps its files. Pure path arithmetic over the environment and the file system: nothing is
// created and nothing is cached, so every call sees the current environment.
namespace tessellar::core {

// TESSELLAR_STORAGE_ROOT when set and not empty (made absolute against the working directory when relative),
// otherwise $HOME/.tessellar. Fails when no absolute root can be had.
Outcome<std::filesystem::path> default_tessellar_root();

std::filesystem::path database_file_path(const std::filesystem::path& root);
std::filesystem::path runtime_log_file_path(const std::filesystem::path& root);
std::filesystem::path audit_log_file_path(const std::filesystem::path& root);
std::filesystem::path pi_agent_dir(const std::filesystem::path& root);
std::filesystem::path tessellar_pi_auth_path(const std::filesystem::path& root);
std::filesystem::path tessellar_pi_models_path(const std::filesystem::path& root);
std::filesystem::path tessellar_pi_agent_skills_dir(const std::filesystem::path& root);
std::filesystem::path tessellar_pi_skill_snapshots_dir(const std::filesystem::path& root);
// The parameters of the bridge's tools, read by the tool extension of every Pi process.
std::filesystem::path tessellar_pi_tool_parameters_path(const std::filesystem::path& root);
// A live session's own folders (its Pi's home, temporary folder and agent folder): the one place below the storage
// root that its lane writes besides its workspace and transcripts. The id is escaped into one path component.
std::filesystem::path session_lane_dir(const std::filesystem::path& root, std::string_view session_id);
// The folder of every session's lane folder.
std::filesystem::path session_lanes_dir(const std::filesystem::path& root);

// Slugs are sanitised on every call, also when the caller already holds one.
std::filesystem::path project_root(const std::filesystem::path& root, std::string_view project_slug);
std::filesystem::path project_session_dir(const std::filesystem::path& root, std::string_view project_slug);
// The task id is kept as given when it is one plain path component; otherwise it is escaped into one, so that no
// id can reach outside the project's attachments directory.
std::filesystem::path task_attachments_dir(const std::filesystem::path& root, std::string_view project_slug,
                                           std::string_view task_id);
std::filesystem::path managed_repository_root(const std::filesystem::path& root, std::string_view project_slug,
                                              std::string_view repository_slug);
std::filesystem::path managed_repository_checkout_dir(const std::filesystem::path& root, std::string_view project_slug,
                                                      std::string_view repository_slug);
std::filesystem::path tessellar_local_skill_path(const std::filesystem::path& root, std::string_view skill_slug);

// $HOME/.pi/agent; fails when HOME is unset or not absolute.
Outcome<std::filesystem::path> legacy_pi_agent_dir();

// A directory-safe slug: ASCII a-z and 0-9, every other run of characters one "-"; never empty.
std::string sanitize_slug(std::string_view text);
// The same slug rule with another word for a text that leaves nothing ("workflow" for workflow slugs and lane keys).
std::string slug_with_fallback(std::string_view text, std::string_view fallback);
// The project slug of a checkout path, aware of the managed "repository" and "worktrees" layouts.
std::string infer_project_slug(const std::filesystem::path& directory);

bool is_dev_checkout_root(const std::filesystem::path& directory);
std::optional<std::filesystem::path> find_checkout_root_from(const std::filesystem::path& start);
std::optional<std::filesystem::path> discover_dev_checkout_root();
std::optional<std::filesystem::path> current_tessellar_checkout_root();

// resource_dir is the directory of the packaged application's resources, when the program runs packaged.
Outcome<std::filesystem::path> resolve_tessellar_extension_path(
    const std::optional<std::filesystem::path>& resource_dir);
Outcome<std::filesystem::path> resolve_checkout_or_packaged_resource(
    const std::optional<std::filesystem::path>& resource_dir, std::string_view relative_path, std::string_view label);

// Whether the development checkout and the running program's checkout are searched. Released programs skip both,
// so that nothing above the launch directory can stand in for a packaged file.
enum class CheckoutSearch { include, skip };

// The first existing candidate for a resource path: TESSELLAR_PROJECT_ROOT, the development checkout, the packaged
// copy, the running program's checkout. `packaged` is what the packaged application answered for the path (a path
// still to be checked, or why it has none); none when the program does not run packaged.
Outcome<std::filesystem::path> resolve_checkout_or_packaged_resource(
    const std::optional<Outcome<std::filesystem::path>>& packaged, std::string_view relative_path,
    std::string_view label, CheckoutSearch search);

}  // namespace tessellar::core
