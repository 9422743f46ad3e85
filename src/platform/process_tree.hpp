#pragma once
// The processes a worker starts, wherever they go: a worker's Pi and everything below it carry a tag in their
// environment, so they are found after they left its tree (a new session, a parent that ended), and the tags a run
// hands out are recorded under the storage root, so that the next start ends what a crashed run left running.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.hpp"

namespace tessellar::platform {

// The environment variable that carries a tree's tag.
inline constexpr std::string_view process_tree_variable = "TESSELLAR_PROCESS_TREE";

// A worker's leader runs through this program as a launcher, `<this program> --tessellar-exec-as-subreaper <program>
// <arguments...>`: the launcher makes itself a child subreaper and starts the program as its child. So whatever the
// program's descendants start and leave behind stays in the launcher's tree, where the tree's watcher sees it,
// whatever it did to its environment and session; and when the program ends, however it ended (killed included),
// the launcher ends what is left below it (SIGTERM, then SIGKILL) and then ends as the program did. The signals
// that end a process, sent to the launcher alone, are passed on to the program.
// The launcher is the small program `launcher_program` beside this one (src/app/launcher_main.cpp), which starts
// far faster than this program, or this program itself where that one is missing.
inline constexpr std::string_view subreaper_launch_flag = "--tessellar-exec-as-subreaper";
inline constexpr std::string_view launcher_program = "tessellar-launcher";
std::vector<std::string> launched_as_subreaper(std::vector<std::string> argv);
// The launcher's options, given right after the flag: `--tessellar-confine-fd=N` enters the Landlock rule set on
// descriptor N in the program before it runs (confinement.hpp), `--tessellar-child-fd=N` keeps descriptor N for the
// program alone.
inline constexpr std::string_view launcher_confine_option = "--tessellar-confine-fd=";
inline constexpr std::string_view launcher_child_fd_option = "--tessellar-child-fd=";
struct LaunchDescriptors {
  int confine_fd = -1;
  std::vector<int> child_fds;
};
// As above with those options; none when no launcher serves this program (its children run as they are).
std::optional<std::vector<std::string>> launched_as_subreaper(std::vector<std::string> argv,
                                                              const LaunchDescriptors& descriptors);
// For main(), first thing: when the arguments ask for the launcher (or for the watcher of a tree's end, which
// end_process_tree starts), becomes it and never returns; otherwise it returns, and from then on
// launched_as_subreaper uses a launcher and end_process_tree a watcher (until then neither is used).
void run_subreaper_launcher_if_asked(int argc, char** argv);
// The launcher itself, for the program (null-terminated, the program's path first) and its arguments.
[[noreturn]] void run_subreaper_launcher(char** program);

// Makes this process the reaper of its orphaned descendants (a child subreaper), and reaps those of them that end;
// children started through process.hpp are left to the code that waits for them. False when the system refuses.
bool adopt_orphans();

// Opens this run's record in `runs` (the storage root's runtime/runs): first every run recorded there whose process
// is gone has its trees ended and its folder removed, then this run's record and folder are made.
platform::TextResult<void> open_run_record(const std::filesystem::path& runs);
// This run's folder for files that must not outlive it (removed at exit, or by the next start after a crash);
// the system's temporary folder while no record is open.
std::filesystem::path run_scratch_folder();
// For a clean exit: ends every tree of this run and removes its folder and record.
void close_run_record(std::chrono::milliseconds grace);

// A new tree's tag, the value of process_tree_variable for its leader.
std::string new_process_tree();
// Records the started leader (its pid and start time) with the tag, for the next start after a crash.
void record_process_tree(std::string_view tag, int leader_pid);
// Ends every running process that carries the tag, and every descendant of one: SIGTERM, then SIGKILL to what is
// left once `grace` has passed. A process is signalled only while it is the one that was found (pid and start time).
// The SIGKILL holds even when this program dies within the grace: a watcher in a session of its own sends it then.
void end_process_tree(std::string_view tag, std::chrono::milliseconds grace);

}  // namespace tessellar::platform
