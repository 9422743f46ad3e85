#pragma once
// The application's state for a benchmark that drives its bodies in-process, made the way start-up makes it (the
// process prepared, the back end initialised with its tool bridge, every service wired), on a fresh storage root:
// a service start-up comes to need reaches the benchmarks with it. Ends the run when the back end does not start.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "app/startup.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"

namespace bench {

struct App {
  tessellar::core::AppState& state;
  tessellar::core::AppHandle& handle;
  tessellar::app::BackendBootstrap backend;
};

// The storage root is exported as TESSELLAR_STORAGE_ROOT, as `--tessellar-home` does. A process may make several
// (each a root of its own); they live until it ends, as the application's does.
inline App start_app(const std::filesystem::path& root) {
  static const bool prepared = [] {
    (void)tessellar::app::prepare_process();
    // Start-up's stage timings and notices: only the figures are wanted.
    spdlog::set_level(spdlog::level::warn);
    return true;
  }();
  (void)prepared;
  std::filesystem::create_directories(root);
  ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);
  auto backend = tessellar::app::initialize_backend();
  if (!backend) {
    std::fprintf(stderr, "the back end did not start: %s\n", backend.error().text.c_str());
    std::exit(1);
  }
  auto& state = tessellar::app::make_app_state(*backend, nullptr);
  auto* handle = new tessellar::core::AppHandle(state, nullptr);
  // As the setup step does: the bridge serves calls on the application's behalf.
  if (state.tool_bridge) state.tool_bridge->attach_app_handle(*handle);
  return {state, *handle, std::move(*backend)};
}

}  // namespace bench
