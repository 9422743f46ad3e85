#pragma once
// What a Pi process needs to call the tool bridge as its session. It never travels in the environment, which every
// program Pi's tools start would inherit (a build script or a package hook could then call the bridge as the agent),
// nor in a file, which another agent's tools could list and read: it waits in a pipe whose read end only that Pi
// holds (descriptor `bridge_handoff_variable` names), and the tool extension reads and closes it as Pi loads it,
// before any tool can run.
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "platform/files.hpp"
#include "records/agents.hpp"

namespace tessellar::live {

inline constexpr std::string_view bridge_handoff_variable = "TESSELLAR_BRIDGE_HANDOFF_FD";

struct BridgeBinding {
  std::string url;
  std::string token;
  std::string instance_id;
  std::string client_id;
  std::string session_id;
  std::optional<records::AuthorizationContext> actor;
};

// The read end of a pipe that holds the whole binding, its write end already closed.
core::Outcome<platform::FileDescriptor> open_bridge_handoff(const BridgeBinding& binding);

}  // namespace tessellar::live
