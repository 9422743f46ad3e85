#include "platform/open_url.hpp"
#include "platform/result.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace tessellar::platform {
namespace {

std::mutex opener_mutex;
std::optional<std::filesystem::path> opener_override;

bool is_https_address(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  // No blank or control character: the address stays one argument however the opener splits it.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An absolute path naming something that exists: it starts with "/", so the opener cannot take it for an option.
bool is_existing_absolute_path(std::string_view target) {
  if (target.empty() || target.front() != '/' || has_control_character(target)) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(target), ec);
}

std::optional<std::filesystem::path> opener_program() {
  {
    std::lock_guard lock(opener_mutex);
    if (opener_override) return opener_override;
  }
  const std::string name = opener_program_name();
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  return find_executable(name, env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

}  // namespace

std::string opener_program_name() {
  if (auto chosen = env_text("TESSELLAR_OPEN_COMMAND"); chosen && !chosen->empty()) return *chosen;
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

std::vector<std::string> open_url_arguments(std::string_view url) {
#if defined(__APPLE__)
  return {"--", std::string(url)};
#else
  // xdg-open refuses "--" as an unknown option; an https address or an absolute path never starts with a dash.
  return {std::string(url)};
#endif
}

void set_url_opener(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(opener_mutex);
  opener_override = std::move(program);
}

platform::TextResult<void> open_directory(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_directory(path, ec)) {
    return std::unexpected("Unable to open " + path.string() + " in the file manager: not an existing folder");
  }
  if (auto opened = open_url(path.string()); !opened) {
    return std::unexpected("Unable to open " + path.string() + " in the file manager: " + opened.error());
  }
  return {};
}

platform::TextResult<void> open_url(std::string_view url) {
  // An address (anything with a scheme) must be https; anything else must be a path that exists.
  const bool address = url.find(':') != std::string_view::npos && !url.starts_with('/');
  if (address ? !is_https_address(url) : !is_existing_absolute_path(url)) {
    return std::unexpected(address ? "only https addresses are opened" : "only existing absolute paths are opened");
  }
  const auto program = opener_program();
  if (!program) return std::unexpected("No such file or directory");

  std::vector<std::string> args{program->string()};
  for (auto& a : open_url_arguments(url)) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  const short flags = detail::init_child_spawn_attributes(attr);
  // Its own session: the browser outlives this application and ignores its terminal.
  posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int spawned = 0;
  // Waited for here, never ended at shutdown.
  detail::start_tracked_child(
      [&] {
        spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
        return spawned == 0 ? pid : -1;
      },
      false);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected(std::string(std::strerror(spawned)));
  // Holds only the pid; the opener may outlive the state, and the child registry is never freed.
  std::thread([pid] {
    int status = 0;
    reap_process(pid, status, true);
  }).detach();
  return {};
}

}  // namespace tessellar::platform
