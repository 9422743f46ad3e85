#pragma once
// Running the `git` program for the project services: always through the process layer (explicit argv, no shell, a
// time limit), with the caller's argument list kept as given.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::projects {

struct GitOutput {
  int exit_code = -1;  // -1 when git was ended by a signal or by the time limit
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;

  bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Most git runs touch only the local repository; clones may fetch a large history over the network.
inline constexpr std::chrono::milliseconds git_local_timeout{std::chrono::minutes(2)};
inline constexpr std::chrono::milliseconds git_clone_timeout{std::chrono::minutes(30)};

// Runs `git` (found on PATH, environment inherited) with `args`, in `cwd` when one is given. The error is only for a
// git that could not be started: "Unable to start git: {reason}".
std::expected<GitOutput, std::string> run_git(const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                              std::chrono::milliseconds timeout = git_local_timeout);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessellar::projects
