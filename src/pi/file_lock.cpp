/*
 * Serialises read-change-write cycles on a file. A caller takes the process mutex, then competes
 * with other processes by creating a directory, which only one of them can do; the change runs
 * last and its result is passed back as it is. The mutex is shared by all paths and not recursive,
 * so a change must not call with_file_lock again, even for another file.
 */
#include "pi/file_lock.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

std::mutex& process_lock() {
  static std::mutex mutex;
  return mutex;
}

bool is_stale(const fs::path& lock_dir, std::chrono::milliseconds stale) {
  std::error_code ec;
  const auto written = fs::last_write_time(lock_dir, ec);
  // A lock directory that vanished meanwhile counts as not stale; the next attempt to create it
  // decides.
  if (ec) return false;
  return fs::file_time_type::clock::now() - written > stale;
}

}  // namespace

core::Outcome<void> with_file_lock(const fs::path& file, const std::function<core::Outcome<void>()>& change,
                                   FileLockLimits limits) {
  // One writer of this process at a time; the directory lock below keeps other processes out.
  std::lock_guard guard(process_lock());
  const fs::path lock_dir = fs::path(file.string() + ".lock");
  std::error_code ec;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  const auto deadline = std::chrono::steady_clock::now() + limits.wait;
  auto pause = std::chrono::milliseconds(10);
  while (true) {
    if (fs::create_directory(lock_dir, ec)) break;
    if (ec) return core::failure("Unable to lock " + file.string() + ": " + ec.message());
    if (is_stale(lock_dir, limits.stale)) {
      fs::remove(lock_dir, ec);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::failure("Unable to lock " + file.string() + ": another writer holds " + lock_dir.string());
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 10, 20, 40, 80, 160, then 200 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  // Set up only once the directory is ours, so a timeout leaves the other writer's lock alone; it
  // also runs when change throws.
  struct Release {
    const fs::path& dir;
    ~Release() {
      std::error_code ignored;
      fs::remove(dir, ignored);
    }
  } release{lock_dir};
  return change();
}

}  // namespace tessellar::pi
