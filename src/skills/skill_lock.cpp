/*
 * acquire first takes a process-wide mutex chosen by area, then opens the lock file and waits in
 * flock; the returned object owns both and gives them up when it is destroyed.
 */
#include "skills/skill_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessellar::skills {

core::Outcome<SkillStorageLock> SkillStorageLock::acquire(Area area, const std::filesystem::path& lock_file) {
  static std::mutex local_skills;
  static std::mutex runtime_skills;
  // Callers with different lock files still share the mutex of their area. It is not recursive, so
  // a thread that holds an area must not acquire it again.
  std::unique_lock held(area == Area::local_skills ? local_skills : runtime_skills);
  std::error_code error;
  std::filesystem::create_directories(lock_file.parent_path(), error);
  if (error) {
    return core::failure(
        fmt::format("Unable to create skill lock directory {}: {}", lock_file.parent_path().string(), error.message()));
  }
  platform::FileDescriptor fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return core::failure(fmt::format("Unable to open skill lock {}: {}", lock_file.string(), std::strerror(errno)));
  }
  // A signal can end the wait with EINTR, and only that case is tried again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return core::failure(fmt::format("Unable to lock {}: {}", lock_file.string(), std::strerror(errno)));
    }
  }
  return SkillStorageLock(std::move(held), std::move(fd));
}

}  // namespace tessellar::skills
