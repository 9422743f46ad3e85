// The tool bridge's own rows: its diagnostics and a cleanup of stale instance records now.
#include <expected>
#include <string>
#include <vector>

#include "bridge/tool_bridge.hpp"
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"

namespace tessellar::commands {

namespace {

core::Outcome<bridge::ToolBridgeConfig*> running_bridge(CommandContext& c) {
  if (!c.state.tool_bridge)
    return core::failure(core::FailureCode::wrong_state, "Tessellar tool bridge is not running");
  return c.state.tool_bridge.get();
}

}  // namespace

std::vector<DesktopCommand> bridge_rows() {
  return {
      command("get_bridge_diagnostics",
              [](CommandContext& c) -> core::Outcome<records::BridgeDiagnostics> {
                auto bridge = TESSELLAR_TRY(running_bridge(c));
                return bridge->diagnostics();
              }),
      command("cleanup_stale_bridge_instances",
              [](CommandContext& c) -> core::Outcome<std::vector<records::BridgeCleanupEvent>> {
                auto bridge = TESSELLAR_TRY(running_bridge(c));
                return bridge->cleanup_stale_instances();
              }),
  };
}

}  // namespace tessellar::commands
