#pragma once
// Blocking helpers around git worktrees and role runtime directories. They keep no state, log nothing and never
// retry; each returns its result or one error text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::projects {

// git worktree prune --expire now.
core::Outcome<void> prune_worktrees(const std::filesystem::path& repository);
// Nothing when the worktree path does not exist; else git worktree remove --force.
core::Outcome<void> dispose_worktree(const std::filesystem::path& repository, const std::filesystem::path& worktree);
// Every worktree git knows for the repository (the main one included), as its porcelain listing prints them.
core::Outcome<std::vector<std::string>> list_worktree_paths(const std::filesystem::path& repository);
// The paths of git's porcelain worktree listing.
std::vector<std::string> parse_worktree_porcelain(std::string_view output);

// `role-runtimes/<role slug>-<instance part>` beside `base_path` (inside it when it has no parent), created.
core::Outcome<std::filesystem::path> ensure_role_runtime_dir(const std::filesystem::path& base_path,
                                                             std::string_view role_slug,
                                                             std::string_view role_instance_id);
std::filesystem::path role_runtime_dir_path(const std::filesystem::path& base_path, std::string_view role_slug,
                                            std::string_view role_instance_id);
// Nothing when the path does not exist; else removes it with everything in it.
core::Outcome<void> dispose_runtime_dir(const std::filesystem::path& directory);

// After a directory holding checkouts moved from `old_base` to `new_base`: tells git of `checkout` (already at its new
// place) where its linked worktrees under `old_base` now are, so both sides find each other again. Best effort:
// worktrees elsewhere are left as they are and a failing repair is ignored.
void repair_moved_worktrees(const std::filesystem::path& checkout, const std::filesystem::path& old_base,
                            const std::filesystem::path& new_base);

// `path` re-rooted from `old_base` to `new_base`; none when it does not lie under `old_base`.
std::optional<std::filesystem::path> rebase_path(const std::filesystem::path& path,
                                                 const std::filesystem::path& old_base,
                                                 const std::filesystem::path& new_base);

}  // namespace tessellar::projects
