#pragma once
// Pi's compiled modules (Bun's bytecode of each module, keyed by the module's path) are made on the first start that
// loads them, and that first start took three times the CPU of a later one. One start of the packaged Pi with the
// extensions a lane loads, off the lanes' path (in the background at the application's start), fills the user's
// shared cache, so the first lane finds it warm.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "pi/pi_runtime.hpp"

namespace tessellar::pi {

// The user's cache of the packaged Pi's compiled modules, shared by every storage root (none: the user has no private
// temporary folder). Every start of the packaged Pi is given it as NODE_COMPILE_CACHE.
std::optional<std::filesystem::path> shared_compile_cache_dir();
// Whether a Pi of this process was given that cache: its start compiles what it loads, and a warm-up has nothing left.
void note_shared_compile_cache_use();
bool shared_compile_cache_used();

struct CompileCacheWarmup {
  // The arguments after the program that decide which modules load: the extensions, as a lane's start gives them.
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cache_dir;
  std::chrono::milliseconds timeout{120000};
  // Asked while Pi starts: true ends the warm-up (the application is closing).
  std::function<bool()> stop_requested;
};

enum class CompileCacheWarmth {
  warmed,        // Pi started and answered: its modules are in the cache
  already_warm,  // an earlier warm-up of this runtime, at this path, filled it
  busy,          // another process is warming it now
  skipped,       // not the packaged runtime: a Pi of the user's own keeps its caches as it does
  stopped,       // stopped by the caller before Pi answered
};

// One start of `runtime`'s Pi in RPC mode, answered `get_state` and ended, with the cache at `warmup.cache_dir` and an
// agent dir and temporary folder of its own, removed afterwards. A mark in the cache folder remembers that this
// runtime (by its path and manifest) was warmed. Errors: Pi did not start or answer.
core::Outcome<CompileCacheWarmth> warm_compile_cache(const ResolvedPiRuntime& runtime,
                                                     const CompileCacheWarmup& warmup);

}  // namespace tessellar::pi
