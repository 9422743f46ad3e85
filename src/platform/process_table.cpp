#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tessellar::platform {

namespace process_table {

// The whole of a small /proc file (stat, environ); none when it cannot be read.
std::optional<std::string> read_proc_file(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<ProcStat> read_proc_stat(int pid) {
  const auto text = read_proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // The command name is in parentheses and may hold anything; the fields after the last ')' are plain.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  if (!(fields >> stat.state >> stat.ppid >> stat.pgrp)) return std::nullopt;
  // pgrp is field 5 and starttime field 22.
  std::string skipped;
  for (int field = 6; field < 22; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

// Every process of this user that /proc shows now.
std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat owner {};
    if (::fstatat(::dirfd(dir), entry->d_name, &owner, 0) != 0 || (self != 0 && owner.st_uid != self)) continue;
    if (auto stat = read_proc_stat(static_cast<int>(pid))) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

bool still_running(const Identity& process) {
  const auto stat = read_proc_stat(process.pid);
  return stat && stat->start_time == process.start_time && stat->running();
}

// Signals the process only while it is the one found: a pidfd names one process, so when the start time read after
// opening it still matches, the signal cannot reach a process that was handed the pid since.
void signal_process(const Identity& process, int signal) {
#ifdef SYS_pidfd_open
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (opened >= 0) {
    const FileDescriptor fd(opened);
    if (process_start_time(process.pid) == process.start_time)
      ::syscall(SYS_pidfd_send_signal, fd.get(), signal, nullptr, 0);
    return;
  }
  if (errno == ESRCH) return;
#endif
  if (process_start_time(process.pid) == process.start_time) ::kill(process.pid, signal);
}

// SIGTERM to what `find` finds, and once they have ended or the grace has passed, SIGKILL to what is still running
// and to what `find` finds then (started in the meantime).
void end_members(const std::function<std::set<Identity>()>& find, std::chrono::milliseconds grace) {
  auto members = find();
  if (members.empty()) return;
  for (const auto& process : members) signal_process(process, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::erase_if(members, [](const Identity& process) { return !still_running(process); });
    if (members.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  members.merge(find());
  for (const auto& process : members) signal_process(process, SIGKILL);
}

}  // namespace process_table

std::optional<std::uint64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = process_table::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

}  // namespace tessellar::platform
