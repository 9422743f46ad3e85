#pragma once
// The Pi runtime settings: the two packaged extension switches, the extra extensions and the default compaction
// window, stored under `harness.pi` of the harness settings file and shown with where the packaged extensions lie.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::harness {

core::Outcome<records::PiRuntimeSettings> get_pi_runtime_settings_in(const std::filesystem::path& root);
core::Outcome<records::PiRuntimeSettings> get_pi_runtime_settings();
// The default compaction window alone, as the full read above gives it, without the packaged extensions' details.
core::Outcome<std::string> default_compaction_window_in(const std::filesystem::path& root);
// Whether agents are confined, as the full read gives it, likewise.
core::Outcome<bool> agents_confined_in(const std::filesystem::path& root);

// The folders of the user's home a user opens to confined lanes, as stored: absolute, in normal form, each once, blank
// entries dropped; refused when one holds a home of the user's or lies in or holds the storage root `root`.
core::Outcome<std::vector<std::string>> normalize_lane_readable_folders(const std::vector<std::string>& entries,
                                                                        const std::filesystem::path& root);

// Stores both switches (and the confinement switch and the lanes' folders when given: absent keeps them), the
// normalized extensions (refused unless they are existing local paths) and the window (blank stores none); nothing is
// written when a check fails. Answers a fresh read.
core::Outcome<records::PiRuntimeSettings> update_pi_runtime_settings(
    bool enable_bundled_subagents, bool enable_bundled_processes, const std::vector<std::string>& extra_extensions,
    const std::optional<std::string>& default_compaction_window, std::optional<bool> confine_agents = std::nullopt,
    const std::optional<std::vector<std::string>>& lane_readable_folders = std::nullopt);

}  // namespace tessellar::harness
