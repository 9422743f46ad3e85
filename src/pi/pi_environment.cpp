#include "pi/pi_environment.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "pi/pi_compile_cache.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> candidate_shells() {
  std::vector<std::string> candidates;
  if (auto shell = platform::env_text("SHELL")) {
    if (platform::utf8_lossy(*shell) == *shell) candidates.push_back(std::move(*shell));
  }
  for (const char* fallback : {"/bin/bash", "/bin/zsh", "/bin/sh"}) candidates.emplace_back(fallback);
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& candidate : candidates) {
    if (!seen.insert(candidate).second) continue;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    kept.push_back(std::move(candidate));
  }
  return kept;
}

// The size and time of the files a login shell reads first, so an edited profile is read again at once.
std::string profile_stamps(const std::string& home) {
  std::string stamps;
  std::vector<fs::path> files{"/etc/profile", "/etc/zprofile", "/etc/zshenv"};
  if (!home.empty()) {
    for (const char* name : {".profile", ".bash_profile", ".bash_login", ".bashrc", ".zprofile", ".zshenv", ".zshrc",
                             ".zlogin", ".config/fish/config.fish"})
      files.push_back(fs::path(home) / name);
  }
  for (const auto& file : files) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    const auto size = ec ? 0 : fs::file_size(file, ec);
    stamps += ec ? std::string("-") : std::to_string(written.time_since_epoch().count()) + ":" + std::to_string(size);
    stamps += ';';
  }
  return stamps;
}

fs::path beside_agent_dir(const fs::path& agent_dir, std::string_view name) {
  const fs::path parent = agent_dir.parent_path();
  return (parent.empty() ? agent_dir : parent) / name;
}

std::string npm_prefix_for(const fs::path& agent_dir) {
  return beside_agent_dir(agent_dir, "npm").string();
}

// Loopback never goes through a proxy: the tool bridge and local model servers are on 127.0.0.1.
std::string with_loopback_exclusions(const std::optional<std::string>& existing) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  auto add = [&](std::string entry) {
    if (!entry.empty() && seen.insert(entry).second) entries.push_back(std::move(entry));
  };
  if (existing) {
    std::size_t start = 0;
    while (start <= existing->size()) {
      const auto end = existing->find(',', start);
      add(existing->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const char* loopback : {"127.0.0.1", "localhost", "::1"}) add(loopback);
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

}  // namespace

fs::path pi_temp_dir_for(const fs::path& agent_dir) {
  return beside_agent_dir(agent_dir, "tmp");
}

void clear_pi_run_files(const fs::path& agent_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pi_temp_dir_for(agent_dir), ec)) {
    // The subagents' run folder and each pi-processes run's log folder; the caches stay.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("pi-subagents-") && !name.starts_with("pi-processes-")) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

ChildCommand::ChildCommand(fs::path program_path) : program(std::move(program_path)) {
  for (const auto& entry : platform::current_environment()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

std::vector<std::string> ChildCommand::argv() const {
  std::vector<std::string> out;
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> ChildCommand::env_entries() const {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

ShellEnvironment parse_env_output(std::string_view output) {
  ShellEnvironment vars;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string piece = platform::utf8_lossy(output.substr(start, end - start));
    start = end + 1;
    std::size_t line_start = 0;
    while (line_start <= piece.size()) {
      auto line_end = piece.find('\n', line_start);
      const bool last = line_end == std::string::npos;
      if (last) line_end = piece.size();
      std::string_view line(piece.data() + line_start, line_end - line_start);
      if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto eq = line.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view name = line.substr(0, eq);
        if (valid_name(name)) vars.insert_or_assign(std::string(name), std::string(line.substr(eq + 1)));
      }
      if (last) break;
      line_start = line_end + 1;
    }
  }
  return vars;
}

std::vector<std::string> login_shell_args(const fs::path& shell) {
  if (shell.filename() == "fish") return {"-l", "-c", "env -0"};
  return {"-lc", "env -0"};
}

std::optional<ShellEnvironment> resolve_user_shell_environment() {
  // A profile can take seconds (one that rehashes a version manager's shims waits on its lock), and every Pi launch
  // and every set-up check asks: one answer, a failed one too, serves for a short while, and callers that come
  // together wait for one shell. Another shell, home or edited profile is another answer.
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::vector<std::string> shells;
    std::string home;
    std::string profiles;
    Clock::time_point at;
    std::optional<ShellEnvironment> vars;
  };
  static std::mutex mutex;
  static std::optional<Kept> kept;
  std::lock_guard lock(mutex);
  auto shells = candidate_shells();
  std::string home = platform::env_text("HOME").value_or("");
  std::string profiles = profile_stamps(home);
  const auto now = Clock::now();
  if (kept && kept->shells == shells && kept->home == home && kept->profiles == profiles &&
      now - kept->at < login_environment_reuse) {
    return kept->vars;
  }
  std::optional<ShellEnvironment> found;
  for (const auto& shell : shells) {
    platform::ProcessRequest request;
    request.argv.push_back(shell);
    for (auto& arg : login_shell_args(shell)) request.argv.push_back(std::move(arg));
    // A profile that waits for something must not hang a Pi launch: past the limit the shell counts as failed.
    request.timeout = login_shell_timeout;
    auto result = platform::run_process(request);
    if (!result || result->timed_out || result->exit_code != 0 || result->stdout_text.empty()) continue;
    auto vars = parse_env_output(result->stdout_text);
    if (vars.empty()) continue;
    found = std::move(vars);
    break;
  }
  kept = Kept{std::move(shells), std::move(home), std::move(profiles), Clock::now(), found};
  return found;
}

std::optional<std::string> resolve_user_shell_path() {
  auto vars = resolve_user_shell_environment();
  if (!vars) return std::nullopt;
  auto it = vars->find("PATH");
  if (it == vars->end()) return std::nullopt;
  return it->second;
}

void apply_user_shell_environment(ChildCommand& command) {
  if (auto vars = resolve_user_shell_environment()) command.env = std::move(*vars);
}

std::optional<std::string> effective_subprocess_path_from(const std::optional<ResolvedPiRuntime>& runtime,
                                                          const std::optional<std::string>& login_path) {
  std::vector<std::string> dirs;
  if (runtime) {
    dirs.push_back(runtime->executable_path.parent_path().string());
    if (runtime->bun_path) dirs.push_back(runtime->bun_path->parent_path().string());
  }
  std::string base;
  if (login_path) {
    base = *login_path;
  } else if (auto own = platform::env_text("PATH")) {
    base = std::move(*own);
    if (platform::utf8_lossy(base) != base) base.clear();
  }
  std::size_t start = 0;
  while (start <= base.size()) {
    const auto end = base.find(':', start);
    dirs.push_back(base.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& dir : dirs) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    kept.push_back(std::move(dir));
  }
  if (kept.empty()) return std::nullopt;
  std::string joined;
  for (const auto& dir : kept) {
    if (dir.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return platform::utf8_lossy(joined);
}

std::optional<std::string> resolve_effective_subprocess_path(const std::optional<ResolvedPiRuntime>& runtime) {
  return effective_subprocess_path_from(runtime, resolve_user_shell_path());
}

namespace {

// `known_login_path`: the login PATH this launch already resolved; none runs the shell for it when it is needed.
void apply_runtime_environment_from(ChildCommand& command, const ResolvedPiRuntime& runtime,
                                    const std::optional<fs::path>& agent_dir_override,
                                    const std::optional<std::string>* known_login_path) {
  command.remove_env("PI_PACKAGE_DIR");
  const fs::path agent_dir = agent_dir_override ? *agent_dir_override : runtime.agent_dir;
  const std::string npm_prefix = npm_prefix_for(agent_dir);

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("PI_CODING_AGENT_DIR", agent_dir.string());
  pairs.emplace_back("NPM_CONFIG_PREFIX", npm_prefix);
  pairs.emplace_back("npm_config_prefix", npm_prefix);
  if (runtime.source == "bundled" && runtime.package_dir) {
    const std::string npmrc = (*runtime.package_dir / ".npmrc").string();
    pairs.emplace_back("PI_PACKAGE_DIR", runtime.package_dir->string());
    pairs.emplace_back("NPM_CONFIG_USERCONFIG", npmrc);
    pairs.emplace_back("npm_config_userconfig", npmrc);
  }
  if (runtime.bun_path) {
    auto path = known_login_path ? effective_subprocess_path_from(runtime, *known_login_path)
                                 : resolve_effective_subprocess_path(runtime);
    if (path) pairs.emplace_back("PATH", *path);
  }
  // The pinned runtime never updates itself or fetches tools at start-up.
  pairs.emplace_back("PI_OFFLINE", "1");
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto it = command.env.find(name);
    pairs.emplace_back(name, with_loopback_exclusions(
                                 it == command.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
  }
  for (auto& [name, value] : pairs) command.set_env(name, value);
  apply_pi_cache_environment(command, runtime, agent_dir);
}

}  // namespace

void apply_pi_cache_environment(ChildCommand& command, const ResolvedPiRuntime& runtime, const fs::path& agent_dir) {
  // Pi's temporary files (its TypeScript caches, the subagents' folder) stay with the managed storage and outlive a
  // run: a cold cache makes an extension-heavy start take seconds.
  const fs::path temp = pi_temp_dir_for(agent_dir);
  std::error_code ec;
  fs::create_directories(temp, ec);
  command.set_env("TMPDIR", temp.string());
  // The packaged Pi's compiled modules are the same for every storage root (the cache is keyed by each module's path
  // and checked against its content), so they are kept once for the user, beside the runtime check's stamp: a new
  // root's first start does not compile them all again (a cold start costs about 0.6 CPU-s more). A Pi of the
  // user's own keeps its caches as it did.
  if (runtime.source == "bundled") {
    if (auto shared = shared_compile_cache_dir()) {
      command.set_env("NODE_COMPILE_CACHE", shared->string());
      note_shared_compile_cache_use();
    }
  }
}

void apply_runtime_environment(ChildCommand& command, const ResolvedPiRuntime& runtime,
                               const std::optional<fs::path>& agent_dir_override) {
  apply_runtime_environment_from(command, runtime, agent_dir_override, nullptr);
}

void apply_runtime_environment(ChildCommand& command, const ResolvedPiRuntime& runtime, const fs::path& agent_dir,
                               const std::optional<std::string>& login_path) {
  apply_runtime_environment_from(command, runtime, agent_dir, &login_path);
}

std::optional<std::string> apply_launch_environment(ChildCommand& command, const ResolvedPiRuntime& runtime,
                                                    const std::optional<fs::path>& agent_dir_override) {
  std::optional<std::string> login_path;
  if (auto vars = resolve_user_shell_environment()) {
    if (auto it = vars->find("PATH"); it != vars->end()) login_path = it->second;
    command.env = std::move(*vars);
  }
  apply_runtime_environment_from(command, runtime, agent_dir_override, &login_path);
  return login_path;
}

}  // namespace tessellar::pi
