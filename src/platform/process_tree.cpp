#include "platform/process_tree.hpp"
#include "platform/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace tessellar::platform {
namespace fs = std::filesystem;

namespace {

using process_table::end_members;
using process_table::Identity;
using process_table::list_processes;
using process_table::ProcStat;
using process_table::read_proc_file;
using process_table::read_proc_stat;
using process_table::signal_process;
using process_table::still_running;

// How often the orphan reaper looks for ended children.
constexpr auto orphan_poll = std::chrono::milliseconds(200);
// How long the processes of a crashed run have between SIGTERM and SIGKILL at the next start.
constexpr auto stale_run_grace = std::chrono::milliseconds(2000);
constexpr std::string_view record_suffix = ".record";
// `<this program> --tessellar-end-tree <grace ms> <tag> <pid>:<start time>...`: the watcher that kills what is left of
// a tree once the grace has passed, should this program die before it does so itself.
constexpr std::string_view tree_end_flag = "--tessellar-end-tree";
// How much later than this program the watcher kills, so that a living program ends its trees itself.
constexpr auto tree_end_margin = std::chrono::milliseconds(250);

// Whether one of the process's environment entries is `entry`, or starts with it when `prefix`.
bool carries(int pid, std::string_view entry, bool prefix) {
  const auto environment = read_proc_file(pid, "environ");
  if (!environment) return false;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view one = rest.substr(0, end);
    if (prefix ? one.starts_with(entry) : one == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The running processes that carry `entry` (as prefix or exactly), those in the groups of the `leaders` that still
// run, the `known` ones that still run, and every descendant of these.
std::set<Identity> find_members(std::string_view entry, bool prefix, const std::vector<Identity>& leaders,
                                const std::vector<Identity>& known = {}) {
  const auto all = list_processes();
  const int self = ::getpid();
  std::map<int, const ProcStat*> by_pid;
  for (const auto& process : all) by_pid.emplace(process.pid, &process);
  std::set<int> groups;
  for (const auto& leader : leaders) {
    const auto found = by_pid.find(leader.pid);
    if (found != by_pid.end() && found->second->start_time == leader.start_time && found->second->running())
      groups.insert(leader.pid);
  }
  std::multimap<int, const ProcStat*> children;
  std::vector<const ProcStat*> pending;
  for (const auto& process : all) {
    if (!process.running() || process.pid == self) continue;
    children.emplace(process.ppid, &process);
    if (groups.contains(process.pgrp) || carries(process.pid, entry, prefix) ||
        std::ranges::find(known, Identity{process.pid, process.start_time}) != known.end())
      pending.push_back(&process);
  }
  std::set<Identity> members;
  while (!pending.empty()) {
    const ProcStat* process = pending.back();
    pending.pop_back();
    if (!members.insert({process->pid, process->start_time}).second) continue;
    const auto [first, last] = children.equal_range(process->pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return members;
}

// Reaps the ended children that nobody waits for: orphans that came back to this process.
void reap_orphans() {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (detail::reap_if_unowned(info.si_pid)) continue;
    // The first ended child is waited for elsewhere, and is nearly always reaped by its owner before the next look;
    // only when it is still there then are the others found through /proc, which reads every process.
    static int waited_for_elsewhere = 0;  // the orphan reaper's thread alone
    if (std::exchange(waited_for_elsewhere, info.si_pid) != info.si_pid) return;
    const int self = ::getpid();
    for (const auto& process : list_processes()) {
      if (process.ppid == self && !process.running()) detail::reap_if_unowned(process.pid);
    }
    return;
  }
}

std::string boot_id() {
  auto text = read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return "unknown";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text->empty() ? "unknown" : *text;
}

// A run's record: "app <boot id> <pid> <start time>", then "tree <tag> <pid> <start time>" per tree it started and
// "member <tag> <pid> <start time>" per process seen in a tree without its tag.
struct RecordedRun {
  std::string boot;
  Identity app;
  std::vector<Identity> leaders;
  std::vector<Identity> members;
};

std::optional<RecordedRun> parse_record(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  RecordedRun run;
  bool headed = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, name;
    Identity identity;
    if (!(fields >> kind >> name >> identity.pid >> identity.start_time)) continue;
    if (kind == "app" && !headed) {
      run.boot = name;
      run.app = identity;
      headed = true;
    } else if (kind == "tree") {
      run.leaders.push_back(identity);
    } else if (kind == "member") {
      run.members.push_back(identity);
    }
  }
  if (!headed) return std::nullopt;
  return run;
}

struct RunRecord {
  std::mutex mutex;
  std::string id = random_uuid_hex();
  std::optional<fs::path> runs;
  std::uint64_t trees = 0;
};
RunRecord& run_record() {
  static auto* kept = new RunRecord();  // used up to the process's last moment
  return *kept;
}

std::string tag_entry(std::string_view tag) {
  return std::string(process_tree_variable) + "=" + std::string(tag);
}

// What the watcher has seen below each live tree's leader: a process may drop the tag from its environment and
// leave the leader's session, but it cannot leave the leader's tree while the leader, a subreaper, lives. Those
// seen without the tag are written to the run record too ("member <tag> <pid> <start time>"), for a start after a
// crash. `leaders_added` counts the leaders recorded, so that the watcher looks at every process again after one.
struct Watched {
  std::mutex mutex;
  std::map<std::string, Identity, std::less<>> leaders;
  std::map<std::string, std::set<Identity>, std::less<>> members;
  // The members that still carried the tag when last looked at: one may drop it later, in an exec after its fork
  // (`env -i` does), and is looked at again until it has.
  std::map<std::string, std::set<Identity>, std::less<>> carrying;
  std::uint64_t leaders_added = 0;
};
Watched& watched() {
  static auto* kept = new Watched();
  return *kept;
}

// The processes of this user the watcher knows from its earlier looks, by pid; only the watcher's thread uses it.
// Each look lists /proc but reads only the processes that appeared since. One seen outside every tree stays
// outside: a parent's end hands its children to a reaper above the parent, never into a tree that was not above it;
// and no pid is handed out again within one look, since the kernel hands them out in turn over its whole range. So
// the members a tree gains are among the processes that appeared since the last look, except right after a leader
// was recorded, whose tree may have grown before: then every process is read again.
struct KnownProcesses {
  std::map<int, std::optional<ProcStat>> by_pid;  // none for another user's
  std::uint64_t leaders_added = 0;
};

// Lists /proc and returns the processes that were not known before (all of them when `again`); the known ones
// that are gone are forgotten.
std::vector<const ProcStat*> look_for_new_processes(KnownProcesses& known, bool again) {
  if (again) known.by_pid.clear();
  std::vector<const ProcStat*> appeared;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return appeared;
  const uid_t self = ::geteuid();
  std::vector<int> listed;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    listed.push_back(static_cast<int>(pid));
    if (known.by_pid.contains(static_cast<int>(pid))) continue;
    struct stat owner {};
    if (::fstatat(::dirfd(dir), entry->d_name, &owner, 0) != 0) continue;
    if (self != 0 && owner.st_uid != self) {
      known.by_pid.emplace(static_cast<int>(pid), std::nullopt);
    } else if (const auto stat = read_proc_stat(static_cast<int>(pid))) {
      appeared.push_back(&*known.by_pid.insert_or_assign(static_cast<int>(pid), *stat).first->second);
    }
  }
  ::closedir(dir);
  std::ranges::sort(listed);
  for (auto it = known.by_pid.begin(); it != known.by_pid.end();) {
    if (std::ranges::binary_search(listed, it->first)) {
      ++it;
    } else {
      it = known.by_pid.erase(it);
    }
  }
  return appeared;
}

// The tags whose leader is gone and whose members are all gone are forgotten.
void watch_trees() {
  static auto* known = new KnownProcesses();
  std::map<std::string, Identity, std::less<>> leaders;
  std::uint64_t leaders_added = 0;
  {
    std::lock_guard lock(watched().mutex);
    if (watched().leaders.empty()) {
      known->by_pid.clear();
      return;
    }
    leaders = watched().leaders;
    leaders_added = watched().leaders_added;
  }
  const bool again = leaders_added != known->leaders_added;
  known->leaders_added = leaders_added;
  const auto appeared = look_for_new_processes(*known, again);
  std::multimap<int, const ProcStat*> children;
  for (const ProcStat* process : appeared) {
    if (process->running()) children.emplace(process->ppid, process);
  }
  const auto is_known = [&](const Identity& process) {
    const auto found = known->by_pid.find(process.pid);
    return found != known->by_pid.end() && found->second && found->second->start_time == process.start_time;
  };
  std::vector<std::pair<std::string, Identity>> shed;
  {
    std::lock_guard lock(watched().mutex);
    for (const auto& [tag, leader] : leaders) {
      if (!still_running(leader)) continue;
      auto& seen = watched().members[tag];
      // A new process is a member when its parent is the leader or a member.
      std::vector<int> pending{leader.pid};
      for (const auto& member : seen)
        if (is_known(member)) pending.push_back(member.pid);
      const std::string entry = tag_entry(tag);
      while (!pending.empty() && !children.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) {
          const Identity member{it->second->pid, it->second->start_time};
          if (!seen.insert(member).second) continue;
          pending.push_back(member.pid);
          if (carries(member.pid, entry, false))
            watched().carrying[tag].insert(member);
          else
            shed.emplace_back(tag, member);
        }
      }
      auto& carrying = watched().carrying[tag];
      for (auto it = carrying.begin(); it != carrying.end();) {
        if (!is_known(*it)) {
          it = carrying.erase(it);
        } else if (!carries(it->pid, entry, false)) {
          shed.emplace_back(tag, *it);
          it = carrying.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = watched().members.begin(); it != watched().members.end();) {
      std::erase_if(it->second, [&](const Identity& member) { return !is_known(member); });
      if (it->second.empty() && !watched().leaders.contains(it->first)) {
        watched().carrying.erase(it->first);
        it = watched().members.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The record's lock is taken with the watcher's released: record_process_tree takes them the other way round.
  if (shed.empty()) return;
  auto& record = run_record();
  std::lock_guard record_lock(record.mutex);
  if (!record.runs) return;
  const fs::path file = *record.runs / (record.id + std::string(record_suffix));
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return;
  std::string lines;
  for (const auto& [tag, member] : shed)
    lines += "member " + tag + " " + std::to_string(member.pid) + " " + std::to_string(member.start_time) + "\n";
  (void)write_all(fd.get(), lines);
}

// The members the watcher saw of `tag` (every tag when empty) that still run.
std::vector<Identity> watched_members(std::string_view tag) {
  std::lock_guard lock(watched().mutex);
  std::vector<Identity> out;
  for (const auto& [name, members] : watched().members) {
    if (!tag.empty() && name != tag) continue;
    out.insert(out.end(), members.begin(), members.end());
  }
  return out;
}

// Ends what a run that is gone left running and removes its folder, then its record.
void end_stale_run(const fs::path& runs, const std::string& id, const RecordedRun& run) {
  const std::string prefix = tag_entry(id + "/");
  end_members([&] { return find_members(prefix, true, run.leaders, run.members); }, stale_run_grace);
  std::error_code ec;
  fs::remove_all(runs / id, ec);
  fs::remove(runs / (id + std::string(record_suffix)), ec);
}

void end_stale_runs(const fs::path& runs) {
  const std::string boot = boot_id();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(runs, ec)) entries.push_back(entry.path());
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (name.starts_with('.') || !name.ends_with(record_suffix)) continue;
    const std::string id = name.substr(0, name.size() - record_suffix.size());
    auto text = read_file(path);
    if (!text) continue;
    const auto run = parse_record(*text);
    if (run && run->boot == boot && still_running(run->app)) continue;  // another instance on this root
    end_stale_run(runs, id, run.value_or(RecordedRun{}));
  }
  // A folder is made after its record and removed before it: one without a record belongs to no run.
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (name.starts_with('.') || name.ends_with(record_suffix)) continue;
    if (!path_exists(runs / (name + std::string(record_suffix)))) fs::remove_all(path, ec);
  }
}

}  // namespace

// Set by a program whose main() takes the launcher's arguments: any other (a test runner) runs its children as
// they are.
std::atomic<bool>& launcher_served() {
  static std::atomic<bool> served{false};
  return served;
}

std::optional<std::vector<std::string>> launched_as_subreaper(std::vector<std::string> argv,
                                                              const LaunchDescriptors& descriptors) {
  if (!launcher_served().load()) return std::nullopt;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || argv.empty()) return std::nullopt;
  // The small launcher beside this program when it is there: it starts in a fortieth of this program's time.
  const fs::path small = self.parent_path() / launcher_program;
  const bool beside = ::access(small.c_str(), X_OK) == 0;
  std::vector<std::string> head{beside ? small.string() : self.string(), std::string(subreaper_launch_flag)};
  if (descriptors.confine_fd >= 0)
    head.push_back(std::string(launcher_confine_option) + std::to_string(descriptors.confine_fd));
  for (const int fd : descriptors.child_fds) head.push_back(std::string(launcher_child_fd_option) + std::to_string(fd));
  argv.insert(argv.begin(), head.begin(), head.end());
  return argv;
}

namespace {

// The watcher's life (its arguments after the flag): it waits out the grace, leaving early once nothing of the tree
// runs, then kills what still does. It is in a session of its own and carries no tag, so no end of the program's
// (a crash, its process group killed) and no tree's end takes it along.
[[noreturn]] void run_tree_end_watcher(int argc, char** argv) {
  const auto grace = std::chrono::milliseconds(std::strtoll(argv[0], nullptr, 10)) + tree_end_margin;
  const std::string entry = tag_entry(argv[1]);
  std::vector<Identity> known;
  for (int i = 2; i < argc; ++i) {
    Identity member;
    char* rest = nullptr;
    member.pid = static_cast<int>(std::strtol(argv[i], &rest, 10));
    if (rest && *rest == ':') member.start_time = std::strtoull(rest + 1, nullptr, 10);
    if (member.pid > 0) known.push_back(member);
  }
  const auto find = [&] { return find_members(entry, false, {}, known); };
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (find().empty()) ::_exit(0);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(250), until - std::chrono::steady_clock::now()));
  }
  // Each one killed may hand its children on: again until none is left.
  for (int round = 0; round < 20; ++round) {
    const auto left = find();
    if (left.empty()) break;
    for (const auto& process : left) signal_process(process, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::_exit(0);
}

// Starts the watcher of a tree whose end begins now: the members found and the tag, for SIGKILL after the grace.
// Only a program whose main() serves the flags can be one (never a test runner).
void start_tree_end_watcher(std::string_view tag, std::chrono::milliseconds grace, const std::set<Identity>& members) {
  if (!launcher_served().load()) return;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::vector<std::string> args{self.string(), std::string(tree_end_flag), std::to_string(grace.count()),
                                std::string(tag)};
  for (const auto& member : members)
    args.push_back(std::to_string(member.pid) + ":" + std::to_string(member.start_time));
  const auto argv = detail::exec_strings(args);
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return;
  const short flags = detail::init_child_spawn_attributes(attr);
  (void)::posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  posix_spawn_file_actions_t files;
  if (::posix_spawn_file_actions_init(&files) == 0) {
    // The program's output stays its own: the watcher holds none of its pipes.
    for (int fd = 0; fd <= 2; ++fd) (void)::posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    // Left to the orphan reaper once it ends, while this program lives.
    (void)::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&files);
  }
  ::posix_spawnattr_destroy(&attr);
}

}  // namespace

std::vector<std::string> launched_as_subreaper(std::vector<std::string> argv) {
  auto launched = launched_as_subreaper(argv, {});
  return launched ? std::move(*launched) : std::move(argv);
}

void run_subreaper_launcher_if_asked(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == tree_end_flag) run_tree_end_watcher(argc - 2, argv + 2);
  if (argc < 3 || std::string_view(argv[1]) != subreaper_launch_flag) {
    launcher_served().store(true);
    return;
  }
  run_subreaper_launcher(argv + 2);
}

bool adopt_orphans() {
  static const bool adopted = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return false;
    // For the process's whole life, past the state's: it uses only the child registry, which is never freed.
    std::thread([] {
      while (true) {
        reap_orphans();
        watch_trees();
        std::this_thread::sleep_for(orphan_poll);
      }
    }).detach();
    return true;
  }();
  return adopted;
}

platform::TextResult<void> open_run_record(const fs::path& runs) {
  if (auto made = ensure_private_dir(runs); !made) return std::unexpected(made.error().text());
  end_stale_runs(runs);
  auto& record = run_record();
  std::lock_guard lock(record.mutex);
  const int self = ::getpid();
  const auto started = process_start_time(self).value_or(0);
  const fs::path file = runs / (record.id + std::string(record_suffix));
  const std::string head = "app " + boot_id() + " " + std::to_string(self) + " " + std::to_string(started) + "\n";
  if (auto written = atomic_write_file(file, head, fs::perms::owner_read | fs::perms::owner_write); !written)
    return std::unexpected(written.error().text());
  if (auto made = ensure_private_dir(runs / record.id); !made) return std::unexpected(made.error().text());
  record.runs = runs;
  return {};
}

fs::path run_scratch_folder() {
  auto& record = run_record();
  {
    std::lock_guard lock(record.mutex);
    if (record.runs) return *record.runs / record.id;
  }
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

void close_run_record(std::chrono::milliseconds grace) {
  auto& record = run_record();
  const std::string prefix = tag_entry(record.id + "/");
  // The recorded leaders too: a process caught in an exec can show an empty environment for a moment.
  std::vector<Identity> leaders, members = watched_members({});
  {
    std::lock_guard lock(record.mutex);
    if (record.runs) {
      if (auto text = read_file(*record.runs / (record.id + std::string(record_suffix)))) {
        if (auto run = parse_record(*text)) {
          leaders = std::move(run->leaders);
          members.insert(members.end(), run->members.begin(), run->members.end());
        }
      }
    }
  }
  end_members([&] { return find_members(prefix, true, leaders, members); }, grace);
  std::lock_guard lock(record.mutex);
  if (!record.runs) return;
  std::error_code ec;
  fs::remove_all(*record.runs / record.id, ec);
  fs::remove(*record.runs / (record.id + std::string(record_suffix)), ec);
  record.runs.reset();
}

std::string new_process_tree() {
  auto& record = run_record();
  std::lock_guard lock(record.mutex);
  return record.id + "/" + std::to_string(++record.trees);
}

void record_process_tree(std::string_view tag, int leader_pid) {
  const auto started = process_start_time(leader_pid);
  if (!started) return;
  {
    std::lock_guard watch(watched().mutex);
    watched().leaders.insert_or_assign(std::string(tag), Identity{leader_pid, *started});
    ++watched().leaders_added;
  }
  auto& record = run_record();
  std::lock_guard lock(record.mutex);
  if (!record.runs) return;
  const fs::path file = *record.runs / (record.id + std::string(record_suffix));
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return;
  (void)write_all(
      fd.get(), "tree " + std::string(tag) + " " + std::to_string(leader_pid) + " " + std::to_string(*started) + "\n");
}

void end_process_tree(std::string_view tag, std::chrono::milliseconds grace) {
  if (tag.empty()) return;
  const std::string entry = tag_entry(tag);
  // What the watcher saw below the leader too: a process that shed the tag and came back to this process when the
  // leader ended is no longer below it.
  const auto members = watched_members(tag);
  const auto find = [&] { return find_members(entry, false, {}, members); };
  // Should this program die within the grace, a watcher of its own still kills what ignored SIGTERM.
  if (const auto found = find(); !found.empty()) start_tree_end_watcher(tag, grace, found);
  end_members(find, grace);
  std::lock_guard lock(watched().mutex);
  watched().leaders.erase(std::string(tag));
  watched().members.erase(std::string(tag));
}

}  // namespace tessellar::platform
