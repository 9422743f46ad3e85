#pragma once
// The first Pi start of a user compiles Pi's modules into the user's shared cache, which took that start about three
// times the CPU of a later one. The application starts Pi once in the background at its own start, with the extensions
// a lane loads, so that the first lane finds the cache warm.
#include <functional>

#include "core/failure.hpp"
#include "pi/pi_compile_cache.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::live {

// The warm-up as a lane would start Pi now (the tool extension, the packaged extensions whose switches are on, the
// extra extensions), into the user's shared cache. `stop_requested` ends it early.
core::Outcome<pi::CompileCacheWarmth> warm_lane_compile_cache(std::function<bool()> stop_requested);

// Runs that warm-up on a thread of the scheduler, at a low priority, a few seconds after the start unless a Pi of this
// process was started by then, and logs what came of it.
void start_lane_compile_cache_warm_up(core::AppState& state);

}  // namespace tessellar::live
