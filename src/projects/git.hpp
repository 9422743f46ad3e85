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

#include "core/failure.hpp"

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
core::Outcome<GitOutput> run_git(const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                 std::chrono::milliseconds timeout = git_local_timeout);

// `git clone -- <source> <destination>` with only the transports a repository is added from (file, git, https,
// ssh): a redirect, a submodule or a transport helper cannot reach any other.
core::Outcome<GitOutput> run_git_clone(const std::string& source, const std::string& destination,
                                       std::chrono::milliseconds timeout = git_clone_timeout);

// Flags for every diff whose output is read: the user's diff settings (colour, prefixes, external tools, text
// conversion, relative output) must not change what is parsed.
const std::vector<std::string>& neutral_diff_flags();

// `git -c core.quotePath=false ... -C <directory> <args>`: the same as run_git with the user's output settings
// neutralised, so non-ASCII paths come out as they are.
core::Outcome<GitOutput> run_git_in(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = git_local_timeout);

// `args`, then "--end-of-options", then the refs: a ref that begins with "-" is never taken for an option.
std::vector<std::string> with_refs(std::vector<std::string> args, const std::vector<std::string>& refs);

// A path as git prints it, plain or C-quoted in double quotes; the quoted form is unescaped (octal escapes give bytes).
std::string unquote_git_path(std::string_view text);

// The length of the C-quoted path that `text` begins with, both quotes included; none when `text` does not begin
// with a quote or the quote never closes.
std::optional<std::size_t> quoted_git_path_length(std::string_view text);

}  // namespace tessellar::projects
