#pragma once
// The remote clients connected right now: one entry per open WebSocket connection of a paired browser or remote
// driver, kept in memory by the application state (its methods are declared with RemoteState). The remote API
// server's WebSocket handler is the only writer.
#include <optional>
#include <set>
#include <string>

namespace tessellar::core {

struct RemoteClientState {
  std::string client_id;
  std::string client_kind;  // "hosted_web" or "remote_driver"
  std::optional<std::string> device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> active_project_id;
  std::string connected_at;
  std::string last_seen_at;
  std::set<std::string> subscribed_session_ids;
  bool foregrounded = true;

  friend bool operator==(const RemoteClientState&, const RemoteClientState&) = default;
};

}  // namespace tessellar::core
