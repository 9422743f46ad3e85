#pragma once
// The Pi runtime settings: the two packaged extension switches, the extra extensions and the default compaction
// window, stored under `harness.pi` of the harness settings file and shown with where the packaged extensions lie.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/pi.hpp"

namespace tessellar::harness {

std::expected<records::PiRuntimeSettings, std::string> get_pi_runtime_settings_in(const std::filesystem::path& root);
std::expected<records::PiRuntimeSettings, std::string> get_pi_runtime_settings();

// Stores both switches, the normalized extensions (refused unless they are existing local paths) and the window
// (blank stores none); nothing is written when a check fails. Answers a fresh read.
std::expected<records::PiRuntimeSettings, std::string> update_pi_runtime_settings(
    bool enable_bundled_subagents, bool enable_bundled_processes, const std::vector<std::string>& extra_extensions,
    const std::optional<std::string>& default_compaction_window);

}  // namespace tessellar::harness
