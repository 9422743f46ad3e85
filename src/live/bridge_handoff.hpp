#pragma once
// What a Pi process needs to call the tool bridge as its session. It never travels in the environment, which every
// program Pi's tools start would inherit (a build script or a package hook could then call the bridge as the agent):
// it is written to an owner-only file whose path alone is in the environment, and the tool extension reads the file
// and removes it as Pi loads it, before any tool can run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::live {

inline constexpr std::string_view bridge_handoff_variable = "TESSELLAR_BRIDGE_HANDOFF_PATH";

struct BridgeBinding {
  std::string url;
  std::string token;
  std::string instance_id;
  std::string client_id;
  std::string session_id;
  std::optional<records::AuthorizationContext> actor;
};

// Writes the binding to a new file (0600) in the storage root's hand-off folder (0700); its path.
core::Outcome<std::filesystem::path> write_bridge_handoff(const std::filesystem::path& storage_root,
                                                          const BridgeBinding& binding);

}  // namespace tessellar::live
