#pragma once
// Read-outs of a session's live runtime for the views and the support tools: the runtime details, the control
// snapshot and where a project's sessions are stored. Without a live runtime the details describe what the next
// spawn would load.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/failure.hpp"
#include "records/session_management.hpp"
#include "records/sessions.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::live {

// A control that cannot be used, with the reason the interface shows.
records::SessionControlCapability unsupported_control(std::string reason);

using ControlSnapshot =
    std::pair<records::SessionControlCapabilities, std::optional<records::SessionControlOperationState>>;

core::Outcome<ControlSnapshot> get_session_control_snapshot(core::AppState& state, std::string_view session_id,
                                                            bool terminal_attached);

core::Outcome<records::SessionRuntimeDetails> get_session_runtime_details(const core::AppHandle& app,
                                                                          std::string_view session_id);

core::Outcome<records::SessionStorageInfo> get_session_storage_info(const std::optional<std::string>& project_slug);

}  // namespace tessellar::live
