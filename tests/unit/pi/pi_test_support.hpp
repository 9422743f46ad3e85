#pragma once
// Temp directories and environment changes that are undone after each test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "fixtures/scoped_env.hpp"

namespace tessellar::testing {

inline std::filesystem::path make_temp_dir(const std::string& label) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() /
             ("tessellar-" + label + "-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A storage root and a HOME of their own; the Pi variables of the environment cleared.
class PiStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("pi");
    root_ = base_ / "root";
    home_ = base_ / "home";
    std::filesystem::create_directories(home_);
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
    env_.set("HOME", home_.string());
    for (const char* name :
         {"TESSELLAR_PI_EXECUTABLE", "TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", "TESSELLAR_PROJECT_ROOT"}) {
      env_.unset(name);
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  std::filesystem::path agent_dir() const { return root_ / "runtime" / "pi" / "agent"; }

  ScopedEnv env_;
  std::filesystem::path base_, root_, home_;
};

}  // namespace tessellar::testing
