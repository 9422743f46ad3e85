#pragma once
// The application state for command bodies that log or emit: reached through the handle the bridge holds. A bound
// call always has one (the binding needs the live runtimes), so its absence is only ever a start-up race.
#include <expected>
#include <string>

#include <fmt/format.h>

#include "bridge/bridge_dispatch.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/failure.hpp"

namespace tessellar::bridge {

inline core::Outcome<core::AppState*> bridge_state(const BridgeCall& call) {
  const core::AppHandle* app = call.bridge.clone_app_handle();
  if (!app) return core::failure("Bridge app handle is not attached");
  return &app->state();
}

}  // namespace tessellar::bridge
