// `list_tessellar_tools`: the catalogue rows the bound actor may use, kept to the names offered to agents (the same
// list a session's process is started with).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "access/command_authorization.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "live/session_runtime.hpp"

namespace tessellar::bridge {

std::vector<BridgeCommand> tool_commands() {
  return {
      {"list_tessellar_tools",
       [](const BridgeCall& call) -> BridgeResult {
         auto allowed = TESSELLAR_TRY(access::list_allowed_tools(call.db, call.acting()));
         const auto& offered = live::runtime_tool_allow_list();
         try {
           nlohmann::json rows = nlohmann::json::array();
           for (const auto& tool : allowed) {
             if (std::find(offered.begin(), offered.end(), tool.name) == offered.end()) continue;
             rows.push_back(json::to_value(tool).get());
           }
           return json::JsonValue(std::move(rows));
         } catch (const std::exception& error) {
           return core::failure(serialize_failure("tools", error.what()));
         }
       }},
  };
}

}  // namespace tessellar::bridge
