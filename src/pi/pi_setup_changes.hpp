#pragma once
// Changes the operator makes to the managed Pi setup from the settings page: the model definitions, a provider's API
// key, the legacy import and its dismissal. Each file is changed under its lock and replaced atomically, owner-only;
// each operation answers the setup state after the change.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/pi_setup.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

// An empty discovery step means the real model discovery.
core::Outcome<records::PiSetupState> save_models_json(std::string_view text, const DiscoveryStep& discover = {});
core::Outcome<records::PiSetupState> set_provider_api_key(std::string_view provider_id, std::string_view api_key,
                                                          const DiscoveryStep& discover = {});
core::Outcome<records::PiSetupState> remove_provider_credential(std::string_view provider_id,
                                                                const DiscoveryStep& discover = {});
core::Outcome<records::PiSetupState> import_legacy_config(bool replace_existing, const DiscoveryStep& discover = {});
core::Outcome<records::PiSetupState> dismiss_legacy_import(const DiscoveryStep& discover = {});

}  // namespace tessellar::pi
