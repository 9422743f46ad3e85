#pragma once
// Where a session lives on disk, as its owner knows it: a lane assignment, an agent's runtime state or a role
// instance, found in that order; the first owner found describes the session.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppState;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct SessionDebugInfo;
}

namespace tessellar::session_commands {

// None when nothing at all is known of the session's paths. The lane hooks in the state's services place a lane's
// working directory.
core::Outcome<std::optional<records::SessionDebugInfo>> load_session_debug_info(core::AppState& state,
                                                                                const core::sqlite::Connection& db,
                                                                                std::string_view session_id);

}  // namespace tessellar::session_commands
