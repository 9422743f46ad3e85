// The main road's fixture: the real binary on a fresh storage root with a temp git repository, the fake model
// server, a window WebSocket that records every frame, and helpers to read the database and to build a project,
// an agent's workflow and a task. Shared by the main road's test files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "desktop_door.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "pi_extension_switches.hpp"
#include "process.hpp"

namespace tessellar::testing::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using tessellar::testing::wait_until;

inline void road_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string road_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline int road_git(const fs::path& repo, const std::string& args) {
  const std::string command = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// The processes whose /proc entry passes `matches`.
inline std::vector<int> road_processes_where(const std::function<bool(const fs::path&)>& matches) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (matches(entry.path())) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes whose working directory is `dir`.
inline std::vector<int> road_processes_in(const fs::path& dir) {
  return road_processes_where([&](const fs::path& process) {
    std::error_code link_error;
    const auto cwd = fs::read_symlink(process / "cwd", link_error);
    return !link_error && cwd == dir;
  });
}

// Where the road's Pi processes write down their bridge bindings (see road_tool_extension): in the session's own home
// (beside its agent folder, whatever $HOME says), which is all a confined lane may write of its home folders.
inline fs::path road_binding_file(const fs::path& root, const std::string& session) {
  return root / "runtime/lanes" / session / "home/pi-bindings" / (session + ".json");
}

// The packaged tool extension as Pi loads it, behind a wrapper that takes the bridge binding from the hand-off pipe
// first, writes it into a file of the session's id with Pi's pid, and hands it on to the extension in a descriptor of
// its own: the secret reaches no environment, and the tests that call the bridge as a live agent find it there. Plain
// JavaScript, which Bun imports as it is: a TypeScript wrapper, new in every test's root, cost each of their Pi starts
// a transpile of about a tenth of a CPU second.
inline std::string road_tool_extension() {
  const fs::path packaged = fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / "extensions/tessellar-tools.ts";
  return "import { closeSync, mkdirSync, openSync, readFileSync, unlinkSync, writeFileSync } from \"node:fs\";\n"
         "import tools from " +
         njson(packaged.string()).dump() +
         ";\n"
         "export default function (pi) {\n"
         "  const handed = process.env.TESSELLAR_BRIDGE_HANDOFF_FD;\n"
         "  if (handed) {\n"
         "    const text = readFileSync(Number(handed), \"utf8\");\n"
         "    closeSync(Number(handed));\n"
         "    const binding = JSON.parse(text);\n"
         "    const dir = process.env.PI_CODING_AGENT_DIR + \"/../home/pi-bindings\";\n"
         "    mkdirSync(dir, { recursive: true });\n"
         "    writeFileSync(dir + \"/\" + binding.sessionId + \".json\", JSON.stringify({ ...binding, pid: process.pid "
         "}));\n"
         "    const copy = dir + \"/.\" + binding.sessionId + \".handoff\";\n"
         "    writeFileSync(copy, text);\n"
         "    const fd = openSync(copy, \"r\");\n"
         "    unlinkSync(copy);\n"
         "    process.env.TESSELLAR_BRIDGE_HANDOFF_FD = String(fd);\n"
         "  }\n"
         "  return tools(pi);\n"
         "}\n";
}

class MainRoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-road-it-" + std::to_string(random()) + std::to_string(random()));
    root_ = base_ / "root";
    fs::create_directories(base_ / "home");
    const fs::path agent_dir = root_ / "runtime/pi/agent";
    road_write(agent_dir / "models.json", models_json_.empty() ? model_.models_json() : models_json_);
    road_write(agent_dir / "auth.json", auth_json_);
    road_write(agent_dir / "settings.json", pi_settings_);
    if (!pi_extensions_as_installed_) tessellar::testing::switch_off_pi_extensions(root_);
    road_write(base_ / "tool-extension/tessellar-tools.mjs", road_tool_extension());

    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    road_write(repo_ / "README.md", "# Road\n");
    ASSERT_EQ(road_git(repo_, "init -q -b main"), 0);
    ASSERT_EQ(road_git(repo_, "add README.md"), 0);
    ASSERT_EQ(road_git(repo_, "-c user.name=Road -c user.email=road@example.invalid commit -q -m start"), 0);

    const bool started = door_.start(root_, door_env());
    ASSERT_TRUE(started) << door_.failure;

    if (!window_open_) return;
    events_ = std::make_unique<tessellar::testing::WebSocketClient>(
        door_.port(), "/events?window=main",
        std::map<std::string, std::string>{{"X-Tessellar-Secret", door_.secret()}});
    ASSERT_TRUE(events_->is_open()) << events_->error();
    listener_ = std::thread([this] {
      while (!stop_) {
        try {
          const std::string frame = events_->read(300ms);
          std::lock_guard lock(frames_mutex_);
          frames_.push_back(tessellar::json::parse_tree_or_discarded(frame));
        } catch (const std::exception&) {
          // A read that timed out leaves the connection open; once the application has closed it (a test that
          // stops or kills it), every read throws at once, and asking again would only spin.
          if (!events_->is_open()) return;
        }
      }
    });
  }

  // The binary's environment: the packaged Pi against the fake model, with nothing of the caller's own set-up.
  tessellar::testing::EnvChanges door_env() const {
    auto env = tessellar::testing::EnvChanges{
        {"HOME", (base_ / "home").string()},
        {"SHELL", "/bin/false"},
        {"TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR},
        {"TESSELLAR_PI_EXECUTABLE", std::nullopt},
        {"TESSELLAR_EXTENSION_PATH", (base_ / "tool-extension/tessellar-tools.mjs").string()},
        {"TESSELLAR_SESSION_IDLE_CLOSE_MS", "1500"},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"NO_PROXY", "127.0.0.1,localhost"}};
    for (const auto& [name, value] : extra_env_) env.insert_or_assign(name, value);
    return env;
  }

  void TearDown() override {
    // The listener's read returns when the application closes the socket on its way out.
    stop_ = true;
    EXPECT_EQ(door_.stop(), 0);
    if (listener_.joinable()) listener_.join();
    events_.reset();
    reader_.close();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  njson ok(const std::string& command, const njson& args,
           std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return door_.ok(command, args, timeout);
  }

  // The rows of a query against the application's database, as objects of column name to text (or null). One
  // connection serves every read of the test, one statement at a time whichever thread asks: the waits ask every
  // few milliseconds, and each new connection parsed the whole schema again.
  std::vector<njson> rows(const std::string& sql) {
    std::vector<njson> out;
    std::lock_guard lock(reader_mutex_);
    if (!reader_.is_open()) {
      auto db = tessellar::core::sqlite::Connection::open((root_ / "tessellar.db").string(), SQLITE_OPEN_READONLY);
      if (!db) {
        ADD_FAILURE() << db.error().text;
        return out;
      }
      (void)db->set_busy_timeout(5000);
      reader_ = std::move(*db);
    }
    auto statement = reader_.prepare(sql);
    if (!statement) {
      ADD_FAILURE() << statement.error().text;
      return out;
    }
    while (statement->step().value_or(false)) {
      njson row = njson::object();
      for (int c = 0; c < statement->column_count(); ++c) {
        const auto value = statement->column_optional_text(c);
        row[statement->column_name(c)] = value ? njson(*value) : njson();
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // A change to the application's database under it, for a state the road would otherwise wait for.
  void execute(const std::string& sql) {
    auto db = tessellar::core::sqlite::Connection::open((root_ / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().text;
    (void)db->set_busy_timeout(5000);
    auto done = db->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }

  // Moves the assignment's start back past the dispatcher's start-up grace, which the dispatcher's own tests cover:
  // a whip may go at the next tick instead of a quarter of a minute after the lane began.
  void start_assignment_long_ago(const std::string& assignment_id) {
    execute("UPDATE task_lane_assignments SET started_at = '" +
            tessellar::core::format_iso(std::chrono::system_clock::now() - std::chrono::minutes(1)) + "' WHERE id = '" +
            assignment_id + "'");
  }

  // Runs dispatcher ticks until `done` holds (a tick already running in the background makes the asked one a no-op,
  // so each is given a few seconds to show); whether it did within `timeout`.
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_until(
        [&] {
          if (done()) return true;
          ok("run_dispatcher_tick", njson::object());
          return wait_until(done, 5s);
        },
        timeout);
  }

  // The runtime log's entries whose target is `target`.
  std::vector<njson> log_entries(const std::string& target) {
    std::vector<njson> found;
    std::stringstream lines(road_read(root_ / "runtime/logs/runtime-log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const njson entry = tessellar::json::parse_tree_or_discarded(line);
      if (entry.is_object() && entry.value("target", "") == target) found.push_back(entry);
    }
    return found;
  }

  // Whether a request to the fake model so far holds `text`.
  bool model_saw(const std::string& text) const {
    const auto requests = model_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const std::string& body) { return body.find(text) != std::string::npos; });
  }

  std::vector<njson> frames() {
    std::lock_guard lock(frames_mutex_);
    return frames_;
  }

  // A project on the temp repository, with the repository as the task's. Automatic dispatch is off unless asked for:
  // each road starts its lane by its own dispatch, and the dispatcher's automatic one could otherwise finish the lane
  // first, so the test's dispatch would meet the task in the next lane. A road as a new user walks it keeps it on.
  struct RoadProject {
    std::string project_id, repository_id, slug;
  };
  enum class AutoDispatch { off, on };
  RoadProject make_project(const std::string& name, const std::string& prefix,
                           AutoDispatch auto_dispatch = AutoDispatch::off) {
    RoadProject made;
    const njson project = ok("create_project", {{"input", {{"name", name}, {"taskPrefix", prefix}}}});
    made.project_id = project.value("id", "");
    made.slug = project.value("slug", "");
    if (auto_dispatch == AutoDispatch::off)
      ok("update_task_automation_settings", {{"projectSlug", made.slug}, {"autoDispatchOnBlockerCompletion", false}});
    made.repository_id =
        ok("create_repository",
           {{"projectId", made.project_id},
            {"input", {{"name", "app"}, {"repositoryPath", repo_.string()}, {"defaultBranch", "main"}}}})
            .value("id", "");
    return made;
  }

  // An agent and a workflow whose first lane it owns (in a worktree of its own) and whose second is the user's.
  // The agent's model is `model` of `provider`, its thinking level `thinking` when one is given; `agent` sets
  // further fields of the agent (its scope, its permissions), `build` further fields of its lane; with `send_back`
  // the Review's failure sends the task back to the agent's lane.
  struct RoadFlow {
    std::string agent_id, workflow_id, build_lane, review_lane;
  };
  RoadFlow make_agent_flow(const std::string& model = "fake-1", const std::string& thinking = "",
                           const njson& agent = njson::object(), const std::string& provider = "fake",
                           const njson& build = njson::object(), bool send_back = false) {
    RoadFlow flow;
    njson input = {{"name", "Road Builder"},
                   {"provider", provider},
                   {"model", model},
                   {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition"}}};
    if (!thinking.empty()) input["thinkingLevel"] = thinking;
    input.update(agent);
    const njson created = ok("create_agent", {{"input", input}});
    flow.agent_id = created.value("id", "");
    const std::string agent_slug = created.value("slug", "");
    EXPECT_FALSE(agent_slug.empty()) << created.dump();
    const std::string suffix = std::to_string(std::random_device()());
    njson build_lane = {{"id", "lane-road-build-" + suffix},
                        {"key", "build"},
                        {"name", "Build"},
                        {"order", 1},
                        {"assignedEntityType", "agent"},
                        {"assignedEntityId", agent_slug},
                        {"useSeparateWorktree", true},
                        {"successTransitionType", "lane"},
                        {"successTargetLaneId", "lane-road-review-" + suffix},
                        {"failureTransitionType", "end"}};
    build_lane.update(build);
    njson review_lane = {{"id", "lane-road-review-" + suffix},
                         {"key", "review"},
                         {"name", "Review"},
                         {"order", 2},
                         {"assignedEntityType", "user"},
                         {"successTransitionType", "end"},
                         {"failureTransitionType", "end"}};
    if (send_back) review_lane.update({{"failureTransitionType", "lane"}, {"failureTargetLaneId", build_lane["id"]}});
    const njson workflow =
        ok("create_workflow", {{"input", {{"name", "Road flow"}, {"lanes", {build_lane, review_lane}}}}});
    if (!workflow.contains("lanes") || workflow["lanes"].size() != 2) {
      ADD_FAILURE() << workflow.dump();
      return flow;
    }
    flow.workflow_id = workflow["id"];
    flow.build_lane = workflow["lanes"][0]["id"];
    flow.review_lane = workflow["lanes"][1]["id"];
    return flow;
  }

  // Runs the binary as nobody where the tests run as root (through setpriv, after giving nobody the storage root), as
  // an ordinary user runs it. Called before SetUp starts the binary.
  void launch_as_ordinary_user() {
    if (::geteuid() != 0) return;
    door_.launcher = {"/bin/sh", "-c",
                      "chown -R " + std::string(ordinary_user) + ":" + ordinary_user +
                          " \"$(dirname \"$3\")\" && exec /usr/bin/setpriv --reuid=" + ordinary_user +
                          " --regid=" + ordinary_user + " --clear-groups \"$@\"",
                      "sh"};
  }
  static constexpr const char* ordinary_user = "65534";

  // Whether the task comes to `lane` within `timeout`; a failure shows where the task is and what the tools answered.
  ::testing::AssertionResult reaches_lane(const std::string& task_id, const std::string& lane,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    njson seen;
    if (wait_until(
            [&] {
              seen = ok("get_task", {{"taskId", task_id}});
              // A task that left its workflow has no lane (null).
              return seen.contains("currentLaneId") && seen["currentLaneId"] == lane;
            },
            timeout))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << seen.dump().substr(0, 2000) << "\n" << tool_results();
  }

  // The lane's assignment once it has a session and a workspace.
  njson wait_for_assignment(const std::string& task_id) {
    std::vector<njson> found;
    wait_until(
        [&] {
          found = rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task_id + "'");
          return !found.empty() && found[0]["session_id"].is_string() && found[0]["runtime_cwd"].is_string();
        },
        60s);
    return found.empty() ? njson() : found[0];
  }

  std::string make_task(const RoadProject& project, const std::string& title, const std::string& workflow_id,
                        const std::string& lane_id) {
    return ok("create_task", {{"projectId", project.project_id},
                              {"input",
                               {{"title", title},
                                {"type", "task"},
                                {"status", "ready"},
                                {"priority", "P2"},
                                {"assigneeType", "unassigned"},
                                {"workflowId", workflow_id},
                                {"currentLaneId", lane_id},
                                {"repositoryIds", {project.repository_id}}}}})
        .value("id", "");
  }

  // A task of a new project on a new agent flow, the model's answers to its lane scripted by `marker` (which the
  // title carries), dispatched; with the assignment's id once the lane has its session and workspace.
  struct ScriptedLane {
    RoadFlow flow;
    std::string task, assignment_id;
  };
  ScriptedLane dispatch_scripted_lane(const std::string& prefix, const std::string& marker,
                                      std::vector<FakeModelServer::Step> steps) {
    return dispatch_lane(prefix, marker, [&](const std::string&) { model_.script(marker, std::move(steps)); });
  }
  // The same for a lane scripted to do its whole work (lane_work_steps), with `before_dispatch` run once it is
  // scripted (the model going down, say).
  ScriptedLane dispatch_lane_work(const std::string& prefix, const std::string& marker,
                                  const std::function<void()>& before_dispatch) {
    return dispatch_lane(prefix, marker, [&](const std::string& task) {
      script_lane_work(marker, task);
      before_dispatch();
    });
  }

  // The conversation that works a lane: read the task, comment, change a file with Pi's own write tool, complete.
  static std::vector<FakeModelServer::Step> lane_work_steps(const std::string& task_id, const std::string& file) {
    return {
        {"get_task_context", njson{{"taskId", task_id}}.dump(), ""},
        {"comment_on_task",
         njson{{"taskId", task_id}, {"author", "worker"}, {"message", "Road comment: on it"}, {"interruptAgent", false}}
             .dump(),
         ""},
        {"write", njson{{"path", file}, {"content", "paved by the road\n"}}.dump(), ""},
        {"complete_lane_as_success",
         njson{{"task_id", task_id}, {"taskId", task_id}, {"summary", "Road summary: paved"}}.dump(), ""},
        {"", "{}", "Lane finished."}};
  }
  void script_lane_work(const std::string& marker, const std::string& task_id, const std::string& file = "ROAD.md") {
    model_.script(marker, lane_work_steps(task_id, file));
  }

  // A task of a new project on a new agent flow, titled by `marker`, its model's answers set by `script` once the task
  // exists, dispatched; with the assignment's id once the lane has its session and workspace.
  ScriptedLane dispatch_lane(const std::string& prefix, const std::string& marker,
                             const std::function<void(const std::string& task)>& script) {
    ScriptedLane lane;
    const RoadProject project = make_project("Road", prefix);
    lane.flow = make_agent_flow();
    lane.task = make_task(project, marker + " scripted lane", lane.flow.workflow_id, lane.flow.build_lane);
    EXPECT_FALSE(lane.task.empty());
    script(lane.task);
    ok("dispatch_task_lane", {{"taskId", lane.task}});
    const njson assignment = wait_for_assignment(lane.task);
    EXPECT_TRUE(assignment["id"].is_string()) << assignment.dump();
    if (assignment["id"].is_string()) lane.assignment_id = assignment["id"];
    return lane;
  }

  // What the tools answered the model, as the last request to the model shows them.
  std::string tool_results() {
    const auto requests = model_.requests();
    if (requests.empty()) return "no model requests";
    std::string out;
    const njson last = tessellar::json::parse_tree_or_discarded(requests.back());
    for (const auto& message : last.value("messages", njson::array())) {
      if (message.value("role", "") == "tool") out += message["content"].dump().substr(0, 400) + "\n";
    }
    return out;
  }

  std::vector<njson> task_events(const std::string& task_id) {
    return rows("SELECT topic, payload_json FROM domain_events WHERE entity_id = '" + task_id +
                "' OR payload_json LIKE '%" + task_id + "%' ORDER BY sequence");
  }

  // The topics of the task's domain events once `topic` is among them (the transition's event is recorded just
  // after the task row moves), or as they stand after ten seconds.
  std::vector<std::string> wait_for_task_topic(const std::string& task_id, const std::string& topic) {
    std::vector<std::string> topics;
    wait_until(
        [&] {
          topics.clear();
          for (const auto& event : task_events(task_id)) topics.push_back(event["topic"]);
          return std::find(topics.begin(), topics.end(), topic) != topics.end();
        },
        10s);
    return topics;
  }

  // Set by a test's constructor, before the binary starts: Pi's settings file (its own retries off unless a test
  // wants Pi's defaults), the packaged Pi extensions (off, unless a test keeps them as a user starts with them: on)
  // and more of the binary's environment.
  std::string pi_settings_ = R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})";
  // Pi's models.json and auth.json (the fake model's provider, no credentials, unless a test names others), and
  // whether a window follows the application (off: headless with nobody looking, as a paired phone alone).
  std::string models_json_;
  std::string auth_json_ = "{}";
  bool window_open_ = true;
  bool pi_extensions_as_installed_ = false;
  tessellar::testing::EnvChanges extra_env_;

  FakeModelServer model_;
  fs::path base_, root_, repo_;
  tessellar::testing::DesktopDoor door_;
  std::unique_ptr<tessellar::testing::WebSocketClient> events_;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  std::mutex frames_mutex_;
  std::vector<njson> frames_;
  std::mutex reader_mutex_;
  tessellar::core::sqlite::Connection reader_;
};

// The processes one of whose command-line arguments is `argument`.
inline std::vector<int> road_processes_with_argument(const std::string& argument) {
  return road_processes_where([&](const fs::path& process) {
    std::stringstream args(road_read(process / "cmdline"));
    for (std::string arg; std::getline(args, arg, '\0');)
      if (arg == argument) return true;
    return false;
  });
}

}  // namespace tessellar::testing::road
