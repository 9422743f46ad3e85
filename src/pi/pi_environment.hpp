#pragma once
// The environment of every Pi process: the user's login-shell environment (a desktop application does not inherit
// the shell profile), then the variables that point Pi at the managed storage and the packaged runtime.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/pi_runtime.hpp"

namespace tessellar::pi {

// A child process being built: program, arguments, working directory and its whole environment.
struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // starts as this process's environment

  explicit ChildCommand(std::filesystem::path program_path);
  void set_env(const std::string& name, const std::string& value) { env[name] = value; }
  void remove_env(const std::string& name) { env.erase(name); }
  std::vector<std::string> argv() const;
  std::vector<std::string> env_entries() const;
};

using ShellEnvironment = std::map<std::string, std::string>;

// How long one login shell may take to print its environment before it counts as failed.
inline constexpr std::chrono::milliseconds login_shell_timeout{10000};
// How long one login shell's answer serves every caller.
inline constexpr std::chrono::seconds login_environment_reuse{30};

// The variables of `env -0` output (NUL-separated pieces, each split into lines).
ShellEnvironment parse_env_output(std::string_view output);
// The arguments a login shell gets to print its environment ("-l", "-c" for fish).
std::vector<std::string> login_shell_args(const std::filesystem::path& shell);

// The login shell's environment, the same answer for every caller for a short while (none: no shell gave one).
std::optional<ShellEnvironment> resolve_user_shell_environment();
std::optional<std::string> resolve_user_shell_path();
void apply_user_shell_environment(ChildCommand& command);
std::optional<std::string> resolve_effective_subprocess_path(const std::optional<ResolvedPiRuntime>& runtime);
// The same from a given login PATH (none: the shell gave nothing), without running a shell.
std::optional<std::string> effective_subprocess_path_from(const std::optional<ResolvedPiRuntime>& runtime,
                                                          const std::optional<std::string>& login_path);

// The temporary folder of the Pi processes of an agent directory: "tmp" beside it (storage root + "runtime/pi/tmp"
// for the managed one).
std::filesystem::path pi_temp_dir_for(const std::filesystem::path& agent_dir);
// Removes what the Pi processes of an earlier run left there for their own run only (the subagents' folder, the
// processes' log folders); the caches stay.
void clear_pi_run_files(const std::filesystem::path& agent_dir);

// Where the Pi processes of an agent directory keep their files: the temporary folder beside it (made here) and, for
// the packaged Pi, the user's shared cache of compiled modules. Part of the runtime environment below; a launch that
// sets the rest itself (the agent terminal) takes this part alone.
void apply_pi_cache_environment(ChildCommand& command, const ResolvedPiRuntime& runtime,
                                const std::filesystem::path& agent_dir);

void apply_runtime_environment(ChildCommand& command, const ResolvedPiRuntime& runtime,
                               const std::optional<std::filesystem::path>& agent_dir_override = std::nullopt);
// The same with the login PATH given (none: the shell gave nothing), without running the shell.
void apply_runtime_environment(ChildCommand& command, const ResolvedPiRuntime& runtime,
                               const std::filesystem::path& agent_dir, const std::optional<std::string>& login_path);
// The user's login shell environment, then the runtime's own variables, as the two above give them, with the login
// shell run once for both: a profile can take long, and a Pi launch waits for it. Returns the login PATH (none: the
// shell gave nothing).
std::optional<std::string> apply_launch_environment(
    ChildCommand& command, const ResolvedPiRuntime& runtime,
    const std::optional<std::filesystem::path>& agent_dir_override = std::nullopt);

}  // namespace tessellar::pi
