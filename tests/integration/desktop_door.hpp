#pragma once
// The real binary started headless on a storage root, and calls through its desktop door (POST /invoke with the
// launch secret) answered as {ok, result} or {ok, error}.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "process.hpp"

namespace tessellar::testing {

class DesktopDoor {
 public:
  // Starts the binary and waits for its listening line; false (with the output in `failure`) when none came.
  // Without a HOME of the caller's, the binary gets an empty one beside the root: the login shell a Pi launch or a
  // set-up check asks for its environment would read the caller's profile, which may take seconds.
  bool start(const std::filesystem::path& root, const EnvChanges& env = {}) {
    using namespace std::chrono_literals;
    EnvChanges with_home = env;
    if (!with_home.contains("HOME")) {
      home_ = root.string() + "-home";
      std::filesystem::create_directories(home_);
      with_home["HOME"] = home_.string();
      with_home.emplace("SHELL", "/bin/false");
    }
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {TESSELLAR_BINARY, "--tessellar-home", root.string(), "--headless"});
    child_.emplace(argv, with_home);
    const auto line = child_->wait_for_line("Tessellar listening at http://127.0.0.1:", 60s);
    if (!line) {
      failure = child_->out() + child_->err();
      return false;
    }
    const std::string url = line->substr(line->find("http://"));
    const auto port_start = std::string("http://127.0.0.1:").size();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
    secret_ = url.substr(url.find("#secret=") + 8);
    return true;
  }
  // Ends the binary with SIGTERM; its exit status (none when it did not end in time).
  std::optional<int> stop() {
    using namespace std::chrono_literals;
    if (!child_) return 0;
    child_->signal(SIGTERM);
    const auto status = child_->wait(30s);
    child_.reset();
    remove_home();
    return status;
  }
  ~DesktopDoor() { remove_home(); }

  // Ends the binary and the rest of its process group (its Pi children) with SIGKILL, as a crash would.
  void kill() { child_.reset(); }
  DesktopDoor() = default;
  DesktopDoor(const DesktopDoor&) = delete;
  DesktopDoor& operator=(const DesktopDoor&) = delete;

  // A command that starts a cold Pi can take minutes on a loaded machine: such calls pass a longer `timeout`.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    const auto reply = http_request(port_, "POST", "/invoke",
                                    {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                     {"X-Tessellar-Secret", secret_},
                                     {"Content-Type", "application/json"}},
                                    nlohmann::json{{"command", command}, {"args", args}}.dump(), timeout);
    return tessellar::json::parse_tree(reply.body);
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    nlohmann::json answer = invoke(command, args, timeout);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    return answer["result"];
  }

  std::uint16_t port() const { return port_; }
  // The binary's process (the launcher's, which execs it); 0 while none runs.
  int pid() const { return child_ ? child_->pid() : 0; }
  // A program the binary is started through, with its arguments (the binary's own follow them).
  std::vector<std::string> launcher;
  const std::string& secret() const { return secret_; }
  std::string failure;

 private:
  void remove_home() {
    if (home_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    home_.clear();
  }

  std::optional<ChildProcess> child_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  std::string secret_;
};

}  // namespace tessellar::testing
