#pragma once
// One writer at a time for a part of the skills storage: a lock within this process and an advisory lock on a file,
// so that two application processes on one storage root wait for each other too.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/failure.hpp"
#include "platform/files.hpp"

namespace tessellar::skills {

class SkillStorageLock {
 public:
  enum class Area { local_skills, runtime_skills };

  // Blocks until the lock is held. The lock file is created beside what it guards.
  static core::Outcome<SkillStorageLock> acquire(Area area, const std::filesystem::path& lock_file);

 private:
  SkillStorageLock(std::unique_lock<std::mutex> held, platform::FileDescriptor fd)
      : held_(std::move(held)), fd_(std::move(fd)) {}
  std::unique_lock<std::mutex> held_;
  platform::FileDescriptor fd_;  // closing it drops the file lock
};

}  // namespace tessellar::skills
