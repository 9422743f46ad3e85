#pragma once
// Read-change-write of one shared file without losing another writer's change. The lock is the directory
// "<file>.lock" made beside the file, the same lock Pi's own credential writers take on auth.json (a live Pi
// refreshing a token, the sign-in helper), together with a process-wide mutex for the threads of this process. A
// lock directory older than the stale limit is left over from a writer that died and is taken over.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/failure.hpp"

namespace tessellar::pi {

struct FileLockLimits {
  std::chrono::milliseconds wait{10000};
  std::chrono::milliseconds stale{30000};
};

// Runs `change` while holding the lock; "Unable to lock {file}: {reason}" when the lock cannot be had in time.
core::Outcome<void> with_file_lock(const std::filesystem::path& file,
                                   const std::function<core::Outcome<void>()>& change, FileLockLimits limits = {});

}  // namespace tessellar::pi
