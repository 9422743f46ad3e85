#pragma once
// The remote access status and the bodies of the desktop's remote access commands.
#include <expected>
#include <memory>
#include <string>

#include "core/failure.hpp"
#include "records/remote.hpp"

namespace tessellar::core {
class AppState;
}
namespace tessellar::commands {
class RemoteAccess;
}

namespace tessellar::remote {

core::Outcome<records::RemoteAccessStatus> build_remote_access_status(core::AppState& state);
// What start-up puts into the services for the desktop's remote access rows.
std::shared_ptr<commands::RemoteAccess> remote_access_commands();

}  // namespace tessellar::remote
