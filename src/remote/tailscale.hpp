#pragma once
// A small layer over the `tailscale` command-line program: the tailnet name, the Serve configuration, and the HTTPS
// route that publishes the remote server. Every command runs with a time limit, and a route on the port that
// forwards somewhere else is never replaced.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/failure.hpp"
#include "records/remote.hpp"

namespace tessellar::remote {

struct TailscaleServeInfo {
  std::optional<std::string> tailscale_url;
  bool proxy_matches = false;  // a route on the port forwards to our target
  bool port_in_use = false;    // any route on the port
};

// How long one command may run: 15 seconds, or TESSELLAR_TAILSCALE_TIME_LIMIT_MS when it is a number above zero. A
// command that waits longer (a `tailscale serve` waiting for the operator's consent) is stopped, and its output is
// what the operator is shown.
std::chrono::milliseconds tailscale_time_limit();

std::vector<std::string> tailscale_fallback_paths();
std::string tailscale_missing_message();
bool tailscale_cli_available();
std::string command_output_message(std::string_view stderr_text, std::string_view stdout_text,
                                   std::string_view fallback);
core::Outcome<std::optional<std::string>> tailscale_url_for_port(std::uint16_t port);
std::optional<std::string> tailscale_dns_name(const nlohmann::json& status);
bool is_matching_serve_port(std::string_view key, std::uint16_t port);
core::Outcome<TailscaleServeInfo> get_tailscale_serve_info(std::string_view serve_target, std::uint16_t port);
// The tailnet URL of the port while Tessellar's route holds it; none while the port is free or another program's
// route holds it, since that URL would lead there.
core::Outcome<std::optional<std::string>> published_tailscale_url(std::uint16_t port);
// Publishes the port when remote access and Tailscale use are both on. A route of someone else on the port is
// left alone and reported.
core::Outcome<void> sync_tailscale_routes(const records::RemoteAccessSettings& settings);
// Withdraws our route of the port; a route that is not ours is left alone.
core::Outcome<void> disable_remote_tailscale_api_route(std::uint16_t port);

}  // namespace tessellar::remote
