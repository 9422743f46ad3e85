#pragma once
// The processes /proc shows, and ending them by their identity: shared by the process trees of the application and
// by the small launcher a worker's leader runs through (src/app/launcher_main.cpp), which links only this, the
// launcher and the file helpers.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessellar::platform::process_table {

// One process as /proc/<pid>/stat tells it.
struct ProcStat {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  std::uint64_t start_time = 0;
  bool running() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// A process by its pid and start time, so that a pid handed to another process since is not taken for it.
struct Identity {
  int pid = 0;
  std::uint64_t start_time = 0;
  auto operator<=>(const Identity&) const = default;
};

// The whole of a small /proc file (stat, environ); none when it cannot be read.
std::optional<std::string> read_proc_file(int pid, const char* name);
std::optional<ProcStat> read_proc_stat(int pid);
// Every process of this user that /proc shows now.
std::vector<ProcStat> list_processes();
bool still_running(const Identity& process);
// Signals the process only while it is the one found.
void signal_process(const Identity& process, int signal);
// SIGTERM to what `find` finds, and once they have ended or the grace has passed, SIGKILL to what is still running
// and to what `find` finds then (started in the meantime).
void end_members(const std::function<std::set<Identity>()>& find, std::chrono::milliseconds grace);

}  // namespace tessellar::platform::process_table
