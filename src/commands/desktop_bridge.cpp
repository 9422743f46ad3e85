// The tool bridge's own rows: its diagnostics and a cleanup of stale instance records now.
#include <expected>
#include <string>
#include <vector>

#include "bridge/tool_bridge.hpp"
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"

namespace tessellar::commands {

namespace {

std::expected<bridge::ToolBridgeConfig*, std::string> running_bridge(CommandContext& c) {
  if (!c.state.tool_bridge) return std::unexpected(std::string("Tessellar tool bridge is not running"));
  return c.state.tool_bridge.get();
}

}  // namespace

std::vector<DesktopCommand> bridge_rows() {
  return {
      command("get_bridge_diagnostics", RunMode::plain,
              [](CommandContext& c) -> std::expected<records::BridgeDiagnostics, std::string> {
                auto bridge = running_bridge(c);
                if (!bridge) return std::unexpected(bridge.error());
                return (*bridge)->diagnostics();
              }),
      command("cleanup_stale_bridge_instances", RunMode::async_no_args,
              [](CommandContext& c) -> std::expected<std::vector<records::BridgeCleanupEvent>, std::string> {
                auto bridge = running_bridge(c);
                if (!bridge) return std::unexpected(bridge.error());
                return (*bridge)->cleanup_stale_instances();
              }),
  };
}

}  // namespace tessellar::commands
