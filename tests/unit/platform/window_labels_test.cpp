// The label rules of the native windows, the scripts the shell splices JSON into, and the opener of files, folders
// and addresses with a recording opener in place of the desktop's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"
#include "platform/open_url.hpp"
#include "platform/window_labels.hpp"

namespace tessellar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Labels are matched whole and by case, so "Main" and "main-2" are refused although "main" is
// allowed. A task-browser label may report its page state but gets none of the general commands
// tried here.
TEST(WindowLabelsTest, OnlyTheApplicationsWindowsCallEveryCommand) {
  struct Case {
    std::string label;
    std::string command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "get_app_info", true},
      {"logs", "clear_logs", true},
      {"agent-terminal-s1", "write_agent_terminal_input", true},
      // The prefix alone names no session.
      {"agent-terminal-", "get_app_info", false},
      {"task-browser-1f0e", "task_browser_page_state_changed", true},
      {"task-browser-1f0e", "get_app_info", false},
      {"task-browser-1f0e", "open_logs_window", false},
      {"Main", "get_app_info", false},
      {"main-2", "get_app_info", false},
      {"", "get_app_info", false},
      {"stranger", "task_browser_page_state_changed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_invoke(c.label, c.command), c.allowed) << c.label << " " << c.command;
  }
  EXPECT_EQ(window_access("stranger"), WindowAccess::none);
  EXPECT_EQ(window_refusal("task-browser-1", "get_app_info"),
            "Command get_app_info is not allowed from window task-browser-1");
}

TEST(WindowLabelsTest, EventScriptsKeepTheirDetailAsData) {
  // The literal is split because b and c are hex digits: joined up, \xA8b would be read as one
  // escape too large for a char. The bytes are U+2028 and U+2029 in UTF-8.
  const std::string separators =
      "{\"t\":\"a\xE2\x80\xA8"
      "b\xE2\x80\xA9"
      "c\"}";
  // Both separators may stand raw in a JSON string, but older JavaScript engines end the line at
  // them inside a string literal. Escaped, they keep the same value in both.
  EXPECT_EQ(script_safe_json(separators), "{\"t\":\"a\\u2028b\\u2029c\"}");
  const auto script = window_event_script("tessellar:task-change", separators);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "window.dispatchEvent(new CustomEvent(\"tessellar:task-change\",{detail:{\"t\":\"a\\u2028b\\u2029c\"}}));");
  // What is not JSON is never spliced in as code.
  EXPECT_FALSE(window_event_script("e", "1});alert(1);({"));
  EXPECT_FALSE(window_event_script("e", ""));
  // An event name is quoted whatever it holds.
  EXPECT_NE(window_event_script("\"));x((\"", "null")->find("\"\\\"));x((\\\"\""), std::string::npos);
  EXPECT_NE(window_bridge_script("agent-terminal-'x", "tessellar").find("\"agent-terminal-'x\""), std::string::npos);
}

class OpenTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-open-" + std::to_string(random()));
    fs::create_directories(base_ / "a folder");
    seen_ = base_ / "seen.txt";
    const fs::path recorder = base_ / "recorder";
    // The recorder puts each argument in brackets on a line of its own, so a path with a space
    // shows whether it came as one argument or two. It writes to a .tmp name and renames it, so
    // opened() never finds a half-written record.
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << seen_.string()
                            << ".tmp && mv " << seen_.string() << ".tmp " << seen_.string() << "\n";
    fs::permissions(recorder, fs::perms::owner_all);
    env_.set("TESSELLAR_OPEN_COMMAND", recorder.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Waits for the recorder, which may still be running after the open call has returned. Removing
  // the record afterwards makes the next call wait for the next opening instead of reading this
  // one again.
  std::string opened() {
    testing::wait_until([&] { return fs::exists(seen_); }, 10s);
    std::ifstream in(seen_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(seen_);
    return text;
  }

  fs::path base_;
  fs::path seen_;
  testing::ScopedEnv env_;
};

TEST_F(OpenTargetTest, FoldersFilesAndAddressesGoToTheOpenerAsOneArgument) {
  const std::string folder = (base_ / "a folder").string();
  // The streamed call is evaluated only if the assertion fails, so a passing run opens the folder
  // once.
  ASSERT_TRUE(open_directory(folder)) << open_directory(folder).error();
  EXPECT_EQ(opened(), "[" + folder + "]\n");
  ASSERT_TRUE(open_url(seen_.string() + "x") ==
              std::unexpected(std::string("only existing absolute paths are opened")));
  ASSERT_TRUE(open_url("https://example.test/a b") == std::unexpected(std::string("only https addresses are opened")));
  // The $(id) must come back letter for letter: a shell between here and the opener would have
  // replaced it.
  ASSERT_TRUE(open_url("https://example.test/?q=$(id)"));
  EXPECT_EQ(opened(), "[https://example.test/?q=$(id)]\n");

  const std::string refused[] = {
      "file:///etc/passwd", "javascript:alert(1)", "-e", "relative/path", "", "/no/such/thing", "/tmp/\nx"};
  for (const auto& target : refused) EXPECT_FALSE(open_url(target)) << target;
  // The recorder exists but is a regular file, so it gets past a test of existence and fails only
  // as a folder.
  const auto not_folder = open_directory(base_ / "recorder");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(),
            "Unable to open " + (base_ / "recorder").string() + " in the file manager: not an existing folder");
  // Now the folder is good and the opener is missing. The failed start must reach the caller, with
  // the system's own text as the reason.
  env_.set("TESSELLAR_OPEN_COMMAND", (base_ / "missing-opener").string());
  const auto missing = open_directory(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to open " + folder + " in the file manager: No such file or directory");
}

}  // namespace
}  // namespace tessellar::platform
