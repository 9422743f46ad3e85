#pragma once
// Whether Pi can run agent work: the setup state of the managed agent directory, and the gate that refuses
// Pi-backed work when it is not ready.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "pi/pi_models.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

struct ProviderCatalogEntry {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> auth_modes;
  std::optional<records::PiProviderAuthMethodSummary> oauth_method;
  bool uses_callback_server = false;
};

const ProviderCatalogEntry* provider_catalog_entry(std::string_view provider_id);
std::vector<std::string> auth_modes_for_provider(std::string_view provider_id);
std::string display_name_for_provider(std::string_view provider_id);

// How long a failed discovery answers for unchanged inputs before Pi is asked again.
inline constexpr std::chrono::seconds failed_discovery_reuse{30};

using DiscoveryStep = std::function<core::Outcome<PiAvailableModelsProbe>()>;

// The setup state with its model discovery kept as discover_once_per_inputs keeps it.
core::Outcome<records::PiSetupState> get_pi_setup_state();
// The same with the discovery step given (tests and callers that already ran it).
core::Outcome<records::PiSetupState> get_pi_setup_state_with(const DiscoveryStep& discover);
// The gate of Pi-backed work: its model discovery is probed once per change of what the probe reads.
core::Outcome<records::PiSetupState> require_pi_setup_ready();
core::Outcome<records::PiSetupState> require_pi_setup_ready_with(const DiscoveryStep& discover);
// `discover`'s answer, kept for this process while the Pi runtime, the managed agent files, the legacy settings,
// the application settings, PATH, the login shell's environment and the Bun found on its PATH stay as they were
// when it answered; a failure is kept for `failed_discovery_reuse` at most.
core::Outcome<PiAvailableModelsProbe> discover_once_per_inputs(const DiscoveryStep& discover);
// The model list of the managed agent directory, kept the same way.
using ModelListStep = std::function<core::Outcome<std::vector<records::SessionModel>>()>;
core::Outcome<std::vector<records::SessionModel>> models_once_per_inputs(const ModelListStep& list);
// Pi's model list of the managed agent directory, kept as models_once_per_inputs keeps it: the setup state's
// discovery and the session pickers' list ask the same question, and one Pi answers both.
core::Outcome<std::vector<records::SessionModel>> managed_models_once_per_inputs();
// The discovery with its package diagnostics, the managed directory's list taken from managed_models_once_per_inputs.
core::Outcome<PiAvailableModelsProbe> resolve_available_models_with_package_diagnostics();

}  // namespace tessellar::pi
