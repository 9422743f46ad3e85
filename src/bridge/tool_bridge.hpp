#pragma once
// The running tool bridge: its identity (URL, instance id, start time, instance record), the slot of the application
// handle, the in-memory diagnostics of clients, requests and stale-instance cleanups, and the binding of every live
// session's process to the secret it was given at spawn. Created once by start_tool_bridge; lives until the process
// ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/guarded.hpp"
#include "records/agents.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::live {
class BridgeEnvironment;
}

namespace tessellar::platform {
class Scheduler;
}

namespace tessellar::bridge {

struct ToolBridgeRequest;
struct CallerIdentity;

// What a live session's process was given at spawn: its own secret, bound to its session and its issued actor.
struct ClientBinding {
  std::string client_id;
  std::string session_id;
  std::optional<records::AuthorizationContext> actor;
  std::string secret;
  std::chrono::steady_clock::time_point bound_at;
  // The actor's identity as last read for this secret, and the count of committed changes taken before that read
  // (caller_identity_changes): it serves while the count is the same.
  std::shared_ptr<const CallerIdentity> identity = {};
  std::uint64_t identity_changes = 0;
};

// Why a call was not let in. `tracked` refusals are counted in the diagnostics; the others (a secret that names no
// binding) are answered and dropped, like a wrong token. Both are audited, under the binding's session and actor when
// the secret matched one, else as unauthenticated: never as what the call claims to be.
struct BindingRefusal {
  std::string text;
  bool tracked = false;
  std::optional<std::string> session_id;
  std::optional<records::AuthorizationContext> actor;
};

inline constexpr std::string_view invalid_token_text = "Invalid Tessellar bridge token";

class ToolBridgeConfig {
 public:
  ToolBridgeConfig(std::string url, std::string instance_id, std::string started_at,
                   std::filesystem::path metadata_path, std::uint32_t owner_pid);
  ToolBridgeConfig(const ToolBridgeConfig&) = delete;
  ToolBridgeConfig& operator=(const ToolBridgeConfig&) = delete;

  const std::string& url() const { return url_; }
  // The process's own bridge token. No agent process is given it: each gets a secret of its own (bind_client).
  const std::string& token() const { return token_; }
  const std::string& instance_id() const { return instance_id_; }
  const std::string& started_at() const { return started_at_; }
  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  std::uint32_t owner_pid() const { return owner_pid_; }

  // The handle lives as long as the process; the slot holds a pointer to it.
  void attach_app_handle(const core::AppHandle& handle);
  const core::AppHandle* clone_app_handle() const;
  void log_bridge_event(std::string_view level, std::string_view target, std::string_view message);

  // A new secret for the process about to start for `session_id`, bound to that session, its actor and its client
  // id. A session has one process at a time, so an earlier binding of the session ends here.
  std::string bind_client(std::string_view client_id, std::string_view session_id,
                          const std::optional<records::AuthorizationContext>& actor);
  // The binding whose secret the call carries, checked against what the call claims to be. The secret is compared
  // in constant time; the client id only finds the candidate.
  std::expected<std::shared_ptr<const ClientBinding>, BindingRefusal> authenticate(
      const ToolBridgeRequest& request) const;
  // Keeps `identity` with the binding of `client_id` for as long as its secret is `secret`: a new binding (a
  // respawn's) or a pruned one drops it with the secret.
  void keep_identity(std::string_view client_id, std::string_view secret, std::uint64_t changes,
                     std::shared_ptr<const CallerIdentity> identity);
  // Whether `secret` is the one of client `client_id` (for the diagnostics route).
  bool client_secret_matches(std::string_view client_id, std::string_view secret) const;
  // Drops bindings whose session has no live runtime any more (after a grace for processes still starting), and
  // the oldest ones beyond the bound.
  void prune_bindings();
  std::size_t binding_count() const;

  // The request's entry in the diagnostics, under the session and actor its secret is bound to, started `at`.
  records::BridgeRequestDiagnostics record_request_start(
      const ToolBridgeRequest& request, const std::optional<std::string>& session_id,
      const std::optional<records::AuthorizationContext>& actor,
      std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
  void record_request_finish(records::BridgeRequestDiagnostics finished);
  void push_cleanup_event(records::BridgeCleanupEvent event);
  records::BridgeDiagnostics diagnostics() const;
  // What one client may see: the instance, its own entry and its own requests; no other session's ids or actors.
  records::BridgeDiagnostics diagnostics_for_client(std::string_view client_id) const;
  core::Outcome<std::vector<records::BridgeCleanupEvent>> cleanup_stale_instances();

  // How the server that start_tool_bridge made ends its threads; called once at most.
  void set_server_stop(std::function<void()> stop);
  void stop_server();

 private:
  std::shared_ptr<const ClientBinding> binding_of(std::string_view client_id) const;
  std::string url_;
  std::string token_;
  std::string instance_id_;
  std::string started_at_;
  std::filesystem::path metadata_path_;
  std::uint32_t owner_pid_;
  // Set once at start-up and read by every request: no lock for it.
  std::atomic<const core::AppHandle*> app_handle_{nullptr};
  core::Guarded<std::map<std::string, records::BridgeClientDiagnostics, std::less<>>> clients_{
      "Unable to access bridge clients"};
  // The recent requests in a ring, newest first: a finished record takes the place of the oldest, whose texts' room
  // serves the next record this thread starts, instead of a block and its texts made and freed for every request.
  struct RecentRequests {
    std::vector<records::BridgeRequestDiagnostics> slots;
    std::size_t newest = 0;
  };
  core::Guarded<RecentRequests> recent_requests_{"Unable to access bridge recent requests"};
  core::Guarded<std::deque<records::BridgeCleanupEvent>> recent_cleanup_events_{
      "Unable to access bridge cleanup events"};
  // A binding is never changed in place: a call holds the one it was let in with while another replaces it.
  core::Guarded<std::map<std::string, std::shared_ptr<const ClientBinding>, std::less<>>> bindings_{
      "Unable to access bridge bindings"};
  std::mutex server_stop_mutex_;
  std::function<void()> server_stop_;
};

// Milliseconds since the epoch of an RFC 3339 time, the part below a millisecond dropped.
std::optional<std::int64_t> rfc3339_epoch_ms(std::string_view text);
// The optional-value form of log messages: None, Some("text") with escapes, Some(12).
std::string optional_text_form(const std::optional<std::string>& value);
void append_optional_text_form(std::string& out, const std::optional<std::string>& value);
std::string optional_number_form(const std::optional<std::uint32_t>& value);

// Starts the bridge: instance id, `bridge/` folder (owner only), the server on 127.0.0.1, the stale-instance
// cleanup, the instance record and the request loop.
core::Outcome<std::shared_ptr<ToolBridgeConfig>> start_tool_bridge();
// Every few seconds, on the state's scheduler: the instance record's heartbeat and the pruning of bindings.
void start_bridge_heartbeat(platform::Scheduler& scheduler, const std::shared_ptr<ToolBridgeConfig>& bridge);
// Ends the request loop and waits for the calls under way (at exit, once the processes they may wait on are gone).
void stop_tool_bridge(ToolBridgeConfig& bridge);

// The bridge as the live runtime sees it at spawn: start-up puts it in the services.
std::shared_ptr<live::BridgeEnvironment> live_bridge_environment(const std::shared_ptr<ToolBridgeConfig>& bridge);

}  // namespace tessellar::bridge
