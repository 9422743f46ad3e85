#pragma once
// Running the `git` program for the project services: always through the process layer (explicit argv, no shell, a
// time limit), with the caller's argument list kept as given. Lanes write worktrees and git folders that the
// application's own git reads unconfined afterwards, so that git runs no hook and no file system monitor, reads the
// user's own global configuration, and is told its git folders by the application instead of finding them.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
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

// Where git works for a directory, as the application resolved it: the git folder, the common one and the work tree.
struct GitPlace {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
  std::filesystem::path work_tree;

  friend bool operator==(const GitPlace&, const GitPlace&) = default;
};

// The repository `directory` lies in, found as git would (upward to the storage root when it lies in it). Where a lane
// could have written it (in the storage root or `/dev`) it is taken only as the application makes repositories: a
// managed checkout, or a worktree whose .git names `<managed checkout>/.git/worktrees/<name>`; anything else is
// refused with a reason. None: no repository, or one outside a lane's reach, which git finds its own way.
core::Outcome<std::optional<GitPlace>> git_place_of(const std::filesystem::path& directory,
                                                    const std::filesystem::path& storage_root);

// The user's own global git configuration by `env` ("KEY=VALUE" entries): GIT_CONFIG_GLOBAL as set, else
// ~/.gitconfig, else the XDG one where only that exists; /dev/null without a home.
std::string global_git_config(const std::vector<std::string>& env);

// What the application's git does with a repository configuration's keys that name a program to start or more
// configuration to read: refuse to run there, or (to read a review) run with each such program disabled.
enum class RepositorySettings { refuse, neutralise };

// What is started for one run: git's arguments, its working directory and environment.
struct GitInvocation {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> env;
};
// `args` (leading `-C` options taken as the working directory) run from `env`: hooks and the file system monitor off,
// submodules not entered, the global configuration pinned, what in `env` would steer git elsewhere dropped, and the git
// folders of git_place_of given explicitly. Refused as git_place_of refuses, and for the repository's configuration as
// `settings` says.
core::Outcome<GitInvocation> git_invocation(const std::vector<std::string>& args,
                                            const std::optional<std::filesystem::path>& cwd,
                                            std::vector<std::string> env,
                                            const std::optional<std::filesystem::path>& storage_root,
                                            RepositorySettings settings = RepositorySettings::refuse);

// Runs `git` (found on PATH) with `args`, in `cwd` when one is given, as git_invocation builds it from this process's
// environment and storage root. The error is for a git that could not be started ("Unable to start git: {reason}") or
// a repository refused.
core::Outcome<GitOutput> run_git(const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                 std::chrono::milliseconds timeout = git_local_timeout);

// `git clone -- <source> <destination>` with only the transports a repository is added from (file, git, https,
// ssh): a redirect, a submodule or a transport helper cannot reach any other.
core::Outcome<GitOutput> run_git_clone(const std::string& source, const std::string& destination,
                                       std::chrono::milliseconds timeout = git_clone_timeout);

// Flags for every diff whose output is read: the user's diff settings (colour, prefixes, external tools, text
// conversion, relative output, a submodule's log in place of its commits) must not change what is parsed.
const std::vector<std::string>& neutral_diff_flags();

// `git -c core.quotePath=true ... -C <directory> <args>`: the same as run_git with the user's output settings
// neutralised, so names come out quoted as git quotes them by default (and as they are in "-z" output).
core::Outcome<GitOutput> run_git_in(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = git_local_timeout);

// run_git_in for reading a review: a repository configuration an agent wrote does not stop it, every filter and core
// program it names is disabled and no transport is taken; only an include or a file git cannot read refuses it. A diff
// read this way passes neutral_diff_flags, which keep its diff drivers from running. `input` is git's standard input.
core::Outcome<GitOutput> run_git_reviewing(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout = git_local_timeout,
                                           std::string_view input = {});
// The same, git's standard output handed to `on_stdout` in pieces as it comes (its stdout_text stays empty).
core::Outcome<GitOutput> run_git_reviewing(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                           std::function<void(std::string_view)> on_stdout,
                                           std::chrono::milliseconds timeout = git_local_timeout);

// A key a repository's own configuration sets that names a program to start: `file` is the configuration's name
// ("config" of the clone, "config.worktree" of a worktree).
struct PlantedGitSetting {
  std::string file;
  std::string key;
  std::string value;

  friend bool operator==(const PlantedGitSetting&, const PlantedGitSetting&) = default;
};

// The settings of `directory`'s repository configuration (where a lane may have written it) that the application's git
// refuses or always overrides, in the order git lists them.
core::Outcome<std::vector<PlantedGitSetting>> planted_git_settings(const std::filesystem::path& directory);

// `args`, then "--end-of-options", then the refs: a ref that begins with "-" is never taken for an option.
std::vector<std::string> with_refs(std::vector<std::string> args, const std::vector<std::string>& refs);

// A path as git prints it, plain or C-quoted in double quotes; the quoted form is unescaped (octal escapes give bytes).
std::string unquote_git_path(std::string_view text);

// The length of the C-quoted path that `text` begins with, both quotes included; none when `text` does not begin
// with a quote or the quote never closes.
std::optional<std::size_t> quoted_git_path_length(std::string_view text);

}  // namespace tessellar::projects
