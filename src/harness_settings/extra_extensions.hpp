#pragma once
// The extra Pi extensions of the harness settings: further extension files handed to every Pi start. Only explicit
// local paths are allowed, never anything that Pi would fetch (npm:, git:, a URL, a bare or scoped package name).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::harness {

// Trimmed, empty entries and repeats dropped, first appearance kept.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& entries);

// The entries that are not explicit local paths, as given, in order.
std::vector<std::string> unsupported_extension_entries(const std::vector<std::string>& entries);

// Refuses the unsupported entries (all named in one text), then the paths that do not exist. A leading "~/" is
// looked up under HOME; a relative entry is looked up under `base_dir` when one is given (Pi resolves it against
// its working directory, which only a start knows) and passes otherwise.
core::Outcome<void> validate_packaged_mode_extensions(
    const std::vector<std::string>& entries, const std::optional<std::filesystem::path>& base_dir = std::nullopt);

// What a Pi start passes: the normalized list when it validates, else the error text.
core::Outcome<std::vector<std::string>> resolve_spawn_extra_extensions(
    const std::vector<std::string>& entries, const std::optional<std::filesystem::path>& base_dir = std::nullopt);

}  // namespace tessellar::harness
