#pragma once
// The managed checkout of a repository: `<project directory>/repositories/<repository slug>/repository`, cloned from
// the repository's source or initialised empty, and kept on the local working branch "project", which starts from
// the default branch. A checkout with uncommitted work on its default branch is never moved.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

inline constexpr std::string_view managed_working_branch = "project";

// The identity of a freshly initialised managed repository.
std::string managed_repository_git_email();
inline constexpr std::string_view managed_repository_git_name = "Tessellar";

// Creates the checkout when missing (clone of `source`, or an empty repository) and normalises its branch.
core::Outcome<std::filesystem::path> ensure_managed_repository_checkout(const records::ProjectDetail& project,
                                                                        std::string_view repository_slug,
                                                                        const std::optional<std::string>& source,
                                                                        std::string_view default_branch);

// An existing repository given by a local path must be one: the path names a git repository (a working tree or a
// bare one). A remote source is left to the clone.
core::Outcome<void> require_existing_repository_source(std::string_view source);

// Moves a clean checkout that sits on its default branch onto "project"; `fresh_checkout` is true right after a
// clone or an init, when the default branch must exist.
core::Outcome<void> normalize_managed_checkout_branch(const std::filesystem::path& checkout,
                                                      std::string_view default_branch, bool fresh_checkout);

// Whether the full ref name exists; an error only when git could not be started.
core::Outcome<bool> git_has_ref(const std::filesystem::path& repository, std::string_view ref_name);

std::string managed_checkout_normalization_blocked_error(const std::filesystem::path& checkout,
                                                         std::string_view default_branch);

}  // namespace tessellar::projects
