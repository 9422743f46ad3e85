#pragma once
// The fixed catalogue of the tools that agents can be offered through the tool bridge: each row names one bridge
// command, describes it to the agent and names the one permission it needs. Filtering keeps this order.
#include <span>
#include <string_view>

namespace tessellar::access {

struct ToolCatalogEntry {
  std::string_view name;
  std::string_view description;
  std::string_view required_permission;
};

std::span<const ToolCatalogEntry> tool_catalog();

}  // namespace tessellar::access
