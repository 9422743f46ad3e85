#pragma once
// A fresh database under a storage root of its own, set in the environment for code that resolves
// the root itself; the previous root is restored afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "core/database.hpp"
#include "fixtures/database_template.hpp"
#include "fixtures/pi_extension_switches.hpp"
#include "fixtures/scoped_env.hpp"

namespace tessellar::testing {

class StorageRootDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("tessellar-db-test-" + std::to_string(random()) + std::to_string(random()));
    if (const char* previous = std::getenv("TESSELLAR_STORAGE_ROOT")) previous_root_ = previous;
    ::setenv("TESSELLAR_STORAGE_ROOT", root_.c_str(), 1);
    // A Pi started on this root (by a lane, a role, a bridge call) loads no packaged extension, and reads its
    // environment from a login shell on a home of its own: the caller's profile may take seconds.
    switch_off_pi_extensions(root_);
    home_ = root_.string() + "-home";
    std::filesystem::create_directories(home_);
    home_env_.set("HOME", home_.string());
    home_env_.set("SHELL", "/bin/false");
    auto opened = open_fresh_database(root_ / "tessellar.db");
    ASSERT_TRUE(opened) << opened.error().text;
    db_ = std::move(*opened);
  }
  void TearDown() override {
    db_.close();
    if (previous_root_) {
      ::setenv("TESSELLAR_STORAGE_ROOT", previous_root_->c_str(), 1);
    } else {
      ::unsetenv("TESSELLAR_STORAGE_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove_all(home_, ec);
  }

  void exec(const std::string& sql) {
    auto done = db_.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }

  std::filesystem::path root_, home_;
  std::optional<std::string> previous_root_;
  ScopedEnv home_env_;
  core::sqlite::Connection db_;
};

}  // namespace tessellar::testing
