#include "live/pi_warm_up.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/tessellar_paths.hpp"
#include "live/live_seams.hpp"
#include "pi/pi_runtime.hpp"
#include "platform/scheduler.hpp"

namespace tessellar::live {

core::Outcome<pi::CompileCacheWarmth> warm_lane_compile_cache(std::function<bool()> stop_requested) {
  const auto cache_dir = pi::shared_compile_cache_dir();
  if (!cache_dir) return pi::CompileCacheWarmth::skipped;
  const auto runtime = TESSELLAR_TRY(pi::resolve_pi_runtime());
  const auto extension = TESSELLAR_TRY(resolve_tool_extension_path());
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  LaunchSettings settings;
  if (auto error = read_launch_settings_error(root, settings)) return core::failure(std::move(*error));
  pi::CompileCacheWarmup warmup;
  warmup.args = {"--extension", extension.string()};
  settings.append_extension_args(warmup.args);
  warmup.env = settings.packaged_env_pairs();
  warmup.cache_dir = *cache_dir;
  warmup.stop_requested = std::move(stop_requested);
  return pi::warm_compile_cache(runtime, warmup);
}

void start_lane_compile_cache_warm_up(core::AppState& state) {
  auto& scheduler = state.scheduler();
  // The packaged runtime's check (the state of every file it ships, their hashes when any changed) is made once per
  // process: made now, it is off the first dispatch's path, which waits for it when it comes sooner.
  (void)scheduler.run_on_thread([] { (void)pi::resolve_pi_runtime(); });
  // After what the start resumes has started its Pis; an application that closes sooner warms nothing.
  (void)scheduler.run_after(pi_warm_up_delay(), [&state, &scheduler] {
    // A Pi this process started compiles what it loads itself.
    if (pi::shared_compile_cache_used()) return;
    (void)scheduler.run_on_thread([&state, &scheduler] {
      // Behind the application's own work and the lanes': a Pi started from this thread inherits its priority.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      auto warmed = warm_lane_compile_cache([&scheduler] { return scheduler.stopped(); });
      if (!warmed) {
        // The lanes compile what they load themselves, and report a Pi that does not start.
        state.log("info", "pi.compile_cache", "Unable to warm Pi's module cache: " + warmed.error().text);
      } else if (*warmed == pi::CompileCacheWarmth::warmed) {
        state.log("info", "pi.compile_cache", "Warmed Pi's module cache for the lanes' first start");
      }
    });
  });
}

}  // namespace tessellar::live
