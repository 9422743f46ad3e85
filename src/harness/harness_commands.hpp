#pragma once
// The command bodies of the harness settings screen, shared by the desktop rows and the remote routes: the Pi
// runtime settings, the model limit policies, and the credential removal of the Pi setup.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::harness::commands {

// A switch the caller's input leaves out (or gives as null) keeps its stored value.
core::Outcome<records::PiRuntimeSettings> update_pi_runtime_settings(
    std::optional<bool> enable_bundled_subagents, std::optional<bool> enable_bundled_processes,
    const std::vector<std::string>& extra_extensions, const std::optional<std::string>& default_compaction_window,
    std::optional<bool> confine_agents = std::nullopt,
    const std::optional<std::vector<std::string>>& lane_readable_folders = std::nullopt);

// Saves, then logs and announces the change.
core::Outcome<records::HarnessModelLimitsSnapshot> save_harness_model_limit_policy(
    const core::AppHandle& app, const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h,
    std::optional<std::int64_t> weekly);

// Removes the provider's stored credential, then clears a finished sign-in flow of that provider. The answer is the
// removal's: a clean-up that fails after it is logged as a warning. `door` ends the log line (" from the remote API").
core::Outcome<records::PiSetupState> remove_pi_provider_credential(const core::AppHandle& app,
                                                                   std::string_view provider_id,
                                                                   std::string_view door = "");

}  // namespace tessellar::harness::commands
