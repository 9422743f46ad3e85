// What an agent's tools start ends with its worker: the real binary runs a lane whose Pi starts, through its own bash
// tool, a process in a session of its own, one that drops its environment as well, and one it waits for; whichever
// way the worker ends (the lane stopped, Pi killed, its launcher killed, the application stopped, or killed and
// started again), none is left running. Files a killed run left
// in its runtime folder are gone after the next start too.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

// A process by its pid and start time (field 22 of its stat), so that a pid handed out again is not taken for it.
struct Running {
  int pid = 0;
  std::string start_time;
};

// The state and start time of the process, from /proc; none when there is no such process.
std::optional<std::pair<char, std::string>> proc_state(int pid) {
  const std::string stat = road_read("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = '?';
  std::string field;
  fields >> state;
  for (int i = 4; i <= 22; ++i) fields >> field;
  return std::pair{state, field};
}

std::optional<Running> running_from_pid_file(const fs::path& file) {
  const std::string text = road_read(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const int pid = std::atoi(text.c_str());
  const auto state = proc_state(pid);
  if (!state) return std::nullopt;
  return Running{pid, state->second};
}

// A zombie has ended: only its parent's wait is missing.
bool still_running(const Running& process) {
  const auto state = proc_state(process.pid);
  return state && state->second == process.start_time && state->first != 'Z' && state->first != 'X';
}

enum class Ending {
  lane_stopped,
  pi_killed,
  launcher_killed,
  app_terminated,
  app_killed_and_started_again,
  launcher_and_app_killed
};

// The parent of a process, from /proc; 0 when there is no such process.
int parent_of(int pid) {
  const std::string stat = road_read("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  char state = '?';
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

class ToolProcessesTest : public MainRoadFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(ToolProcessesTest, WhatTheToolsStartedEndsWithTheWorker) {
  const RoadProject project = make_project("Tools", "TL");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.build_lane.empty());
  const std::string task = make_task(project, "Tools-mark-one start a server", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // In the lane's own temporary folder, which its tools may write.
  // With the application killed while it ends the tree, tools that ignore SIGTERM wait for its SIGKILL.
  const std::string deaf = GetParam() == Ending::launcher_and_app_killed ? "trap '' TERM; " : "";
  model_.script(
      "Tools-mark-one",
      {{"bash",
        njson{{"command", deaf + "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"$TMPDIR/detached.pid\"; "
                                 "env -i setsid sleep 902 </dev/null >/dev/null 2>&1 & "
                                 "echo $! > \"$TMPDIR/shed.pid\""}}
            .dump(),
        ""},
       {"bash", njson{{"command", deaf + "echo $$ > \"$TMPDIR/waited.pid\"; exec sleep 120"}}.dump(), ""},
       {"", "{}", "Tools are up."}});

  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  const fs::path marks = root_ / "runtime/lanes" / assignment["session_id"].get<std::string>() / "tmp";
  const fs::path detached = marks / "detached.pid", waited = marks / "waited.pid", shed = marks / "shed.pid";
  // One keeps the worker's environment, one drops it and its session both, one is waited for.
  std::optional<Running> in_own_session, without_environment, under_pi;
  ASSERT_TRUE(wait_until(
      [&] {
        in_own_session = running_from_pid_file(detached);
        without_environment = running_from_pid_file(shed);
        under_pi = running_from_pid_file(waited);
        return in_own_session && without_environment &&
               road_read("/proc/" + std::to_string(without_environment->pid) + "/cmdline").starts_with("sleep") &&
               under_pi && proc_state(under_pi->pid) &&
               road_read("/proc/" + std::to_string(under_pi->pid) + "/cmdline").starts_with("sleep");
      },
      60s))
      << tool_results();
  const std::vector<int> in_workspace = road_processes_in(workspace);
  std::vector<int> pi;
  for (int pid : road_processes_with_argument("rpc"))
    if (std::find(in_workspace.begin(), in_workspace.end(), pid) != in_workspace.end()) pi.push_back(pid);
  ASSERT_EQ(pi.size(), 1u);

  switch (GetParam()) {
    case Ending::lane_stopped:
      ok("stop_task_activity", {{"taskId", task}});
      break;
    case Ending::pi_killed:
      ASSERT_EQ(::kill(pi[0], SIGKILL), 0);
      break;
    // The tree's leader itself killed outright: what it led ends while the application runs on, or, with the
    // application killed too while it ends the tree, without it.
    case Ending::launcher_killed:
    case Ending::launcher_and_app_killed: {
      // Once the application's watcher has seen the process that shed its tag (it writes it to the run record).
      const std::string seen = " " + std::to_string(without_environment->pid) + " " + without_environment->start_time;
      ASSERT_TRUE(wait_until(
          [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(root_ / "runtime/runs", ec)) {
              std::istringstream lines(road_read(entry.path()));
              for (std::string line; std::getline(lines, line);)
                if (line.starts_with("member ") && line.ends_with(seen)) return true;
            }
            return false;
          },
          30s));
      const int launcher = parent_of(pi[0]);
      ASSERT_GT(launcher, 1);
      // The small launcher beside the binary, not the binary itself.
      const std::string launched = road_read("/proc/" + std::to_string(launcher) + "/cmdline");
      ASSERT_TRUE(launched.starts_with((fs::path(TESSELLAR_BINARY).parent_path() / "tessellar-launcher").string() +
                                       '\0' + "--tessellar-exec-as-subreaper"))
          << launched;
      const auto pi_state = proc_state(pi[0]);
      ASSERT_TRUE(pi_state);
      const Running pi_process{pi[0], pi_state->second};
      ASSERT_EQ(::kill(launcher, SIGKILL), 0);
      if (GetParam() == Ending::launcher_and_app_killed) {
        // Pi ends with its launcher and the application begins to end the rest; it is killed within the grace.
        ASSERT_TRUE(wait_until([&] { return !still_running(pi_process); }, 30s));
        std::this_thread::sleep_for(500ms);
        door_.kill();
      }
      break;
    }
    case Ending::app_terminated:
      ASSERT_EQ(door_.stop(), 0);
      break;
    case Ending::app_killed_and_started_again:
      door_.kill();
      ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
      break;
  }

  EXPECT_TRUE(wait_until([&] { return !still_running(*in_own_session); }, 30s)) << "pid " << in_own_session->pid;
  EXPECT_TRUE(wait_until([&] { return !still_running(*without_environment); }, 30s))
      << "pid " << without_environment->pid;
  EXPECT_TRUE(wait_until([&] { return !still_running(*under_pi); }, 30s)) << "pid " << under_pi->pid;
  for (const auto& process : {*in_own_session, *without_environment, *under_pi})
    if (still_running(process)) ::kill(process.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Endings, ToolProcessesTest,
                         ::testing::Values(Ending::lane_stopped, Ending::pi_killed, Ending::launcher_killed,
                                           Ending::app_terminated, Ending::app_killed_and_started_again,
                                           Ending::launcher_and_app_killed),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           switch (info.param) {
                             case Ending::lane_stopped:
                               return std::string("LaneStopped");
                             case Ending::pi_killed:
                               return std::string("PiKilled");
                             case Ending::launcher_killed:
                               return std::string("LauncherKilled");
                             case Ending::app_terminated:
                               return std::string("AppTerminated");
                             case Ending::launcher_and_app_killed:
                               return std::string("LauncherAndAppKilled");
                             case Ending::app_killed_and_started_again:
                               break;
                           }
                           return std::string("AppKilledAndStartedAgain");
                         });

class RunFilesTest : public MainRoadFixture {
 protected:
  // The model query folders anywhere under the test's folder (the storage root and the temporary folder).
  std::vector<fs::path> model_query_folders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("tessellar-models-")) found.push_back(it->path());
    }
    return found;
  }
};

TEST_F(RunFilesTest, AModelQueryFolderOfAKilledRunIsGoneAfterTheNextStart) {
  auto env = door_env();
  env["TMPDIR"] = (base_ / "tmp").string();
  fs::create_directories(base_ / "tmp");
  ASSERT_EQ(door_.stop(), 0);
  ASSERT_TRUE(door_.start(root_, env)) << door_.failure;

  std::thread query([door = &door_] {
    try {
      door->invoke("list_pi_models", njson::object());
    } catch (const std::exception&) {
      // The application dies under the query.
    }
  });
  std::vector<fs::path> folders;
  const bool seen = wait_until(
      [&] {
        folders = model_query_folders();
        return !folders.empty();
      },
      30s);
  door_.kill();
  query.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(fs::exists(folders[0]));

  ASSERT_TRUE(door_.start(root_, env)) << door_.failure;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folders[0]); }, 30s)) << folders[0];
}

}  // namespace
