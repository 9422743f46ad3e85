#pragma once
// One session's state across every store, its live runtime and its diagnostics log; and the domain events of the
// session mutations.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/session_management.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::json {
class JsonValue;
}

namespace tessellar::sessions {

// The live runtime's details of a session; the live session runtime puts it into the state's services.
struct SessionRuntimeDetailsProvider {
  std::function<core::Outcome<records::SessionRuntimeDetails>(const core::AppHandle& app, std::string_view session_id)>
      details;
};

// The runtime details come from the services of `app`'s state; `not_found` for a session no store knows.
core::Outcome<records::SessionDiagnostics> get_session_diagnostics(const Connection& db, const core::AppHandle& app,
                                                                   std::string_view session_id);

// A failure leaves no trace: the change it reports stands either way.
void record_session_event(const Connection& db, std::string_view session_id, std::string_view topic,
                          const std::optional<std::string>& project_id, const json::JsonValue& payload);

}  // namespace tessellar::sessions
