// The main road timed: from `dispatch_task_lane` through the desktop door of the real binary until the task stands
// in its next lane, while the scripted fake model works the lane through the bridge (read the task, comment, write a
// file with Pi's own tool, complete the lane), in two shapes: a new agent's first task, and an agent's next task,
// its Pi still running in its first task's worktree. Against it, in the same run, two peers on the same scripted
// conversation and lane prompt, from their first step to `agent_end`:
// - the floor, what the design asks for beside Pi: one `git worktree add` for the lane, then the packaged Pi started
//   in it with one small extension that registers the three bridge tools the conversation calls, each one HTTP POST
//   to a bare loopback server (bare_server.hpp);
// - the packaged Pi alone in RPC mode, in a checkout of its own.
// The four take turns in each round, each first in one round of four: whatever runs right after the road is
// slowed while the application winds the lane down, so a fixed order would skew the ratios. The first dispatch on a
// fresh storage root is printed apart (it pays the Pi setup check); the medians of the later ones are compared.
// Prints the application's resident set size at the end.
// Usage: [BENCH_ROAD_BASELINE_BINARY=<tessellar> BENCH_PI_BASELINE_RUNTIME=<dir> [BENCH_ROAD_BASELINE_FIRST=1]]
//        bench_main_road [--quick]
//        [timed runs, default 6]
// Goal: the road within 1.05x of its floor on a quiet machine, 1.08x on a busy one.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_server.hpp"
#include "children.hpp"
#include "core/sqlite.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "measure.hpp"
#include "pi/line_process.hpp"
#include "platform/process.hpp"
#include "process.hpp"

namespace bench_main_road {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;
using namespace std::chrono_literals;

// A task's title, and the marker of its own script: no title is a part of another.
std::string road_title(int n) {
  return "Bench-road-" + std::to_string(n) + "-lane";
}

[[noreturn]] void road_fail(const std::string& what) {
  std::fprintf(stderr, "bench_main_road: %s\n", what.c_str());
  std::exit(1);
}

void road_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void road_run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) road_fail("command failed: " + command);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The conversation a lane is worked with; the bridge tools answer errors when Pi runs without Tessellar.
std::vector<tessellar::testing::FakeModelServer::Step> road_steps(const std::string& task_id) {
  return {
      {"get_task_context", njson{{"taskId", task_id}}.dump(), ""},
      {"comment_on_task",
       njson{{"taskId", task_id}, {"author", "worker"}, {"message", "Bench comment"}, {"interruptAgent", false}}.dump(),
       ""},
      {"write", njson{{"path", "ROAD.md"}, {"content", "paved by the bench\n"}}.dump(), ""},
      {"complete_lane_as_success", njson{{"taskId", task_id}, {"summary", "Bench summary"}}.dump(), ""},
      {"", "{}", "Lane finished."}};
}

class RoadApp {
 public:
  RoadApp(const fs::path& base, const tessellar::testing::FakeModelServer& model, const fs::path& binary,
          const fs::path& runtime)
      : base_(base) {
    const fs::path agent_dir = base / "root/runtime/pi/agent";
    road_write(agent_dir / "models.json", model.models_json());
    road_write(agent_dir / "auth.json", "{}");
    road_write(agent_dir / "settings.json",
               R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
    // The lane's Pi loads what Pi alone loads: the packaged extensions (switched on by default) are off.
    road_write(base / "root/settings.json",
               R"({"harness":{"pi":{"enableBundledSubagents":false,"enableBundledProcesses":false}}})");
    fs::create_directories(base / "home");
    child_.emplace(
        std::vector<std::string>{binary.string(), "--tessellar-home", (base / "root").string(), "--headless"},
        tessellar::testing::EnvChanges{
            {"HOME", (base / "home").string()},
            {"SHELL", "/bin/false"},
            {"TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", runtime.string()},
            {"TESSELLAR_PI_EXECUTABLE", std::nullopt},
            {"TESSELLAR_EXTENSION_PATH", (runtime.parent_path() / "extensions/tessellar-tools.ts").string()},
            {"HTTP_PROXY", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"NO_PROXY", "127.0.0.1,localhost"}});
    bench::end_with_this_process(child_->pid());
    const auto line = child_->wait_for_line("Tessellar listening at http://127.0.0.1:", 60s);
    if (!line) road_fail("the application did not start: " + child_->err());
    const std::string url = line->substr(line->find("http://"));
    const auto port_start = std::string("http://127.0.0.1:").size();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
    secret_ = url.substr(url.find("#secret=") + 8);
  }
  ~RoadApp() {
    bench::forget_child(child_->pid());
    child_->signal(SIGTERM);
    (void)child_->wait(30s);
  }

  fs::path database() const { return base_ / "root/tessellar.db"; }

  njson ok(const std::string& command, const njson& args) const {
    const auto reply = tessellar::testing::http_request(port_, "POST", "/invoke",
                                                        {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                                         {"X-Tessellar-Secret", secret_},
                                                         {"Content-Type", "application/json"}},
                                                        njson{{"command", command}, {"args", args}}.dump());
    njson answer = tessellar::json::parse_tree_or_discarded(reply.body);
    if (!answer.is_object() || answer.value("ok", false) != true) road_fail(command + ": " + reply.body);
    return answer["result"];
  }

  std::string text(const std::string& sql) const {
    auto db = tessellar::core::sqlite::Connection::open(database().string(), SQLITE_OPEN_READONLY);
    if (!db) road_fail(db.error().text);
    (void)db->set_busy_timeout(5000);
    auto statement = db->prepare(sql);
    if (!statement || !statement->step().value_or(false)) return "";
    return statement->column_optional_text(0).value_or("");
  }

  // The CPU time of the application process itself (its threads, not its children), in milliseconds.
  double cpu_ms() const {
    std::ifstream stat_file("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the state is field 3.
    for (int at = 3; at <= 15 && fields >> field; ++at)
      if (at >= 14) ticks += std::atof(field.c_str());
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The resident set size of the application process itself, in kilobytes.
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  fs::path base_;
  std::optional<tessellar::testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string secret_;
};

struct RoadLane {
  std::string task_id, review_lane;
};

// A new agent (so a new main session and a conversation of its own) owning the first lane of a new workflow.
struct RoadFlow {
  std::string workflow_id, lane_id, review_lane;
};

RoadFlow road_flow(const RoadApp& app, int n) {
  const std::string suffix = std::to_string(n);
  const njson agent =
      app.ok("create_agent", {{"input",
                               {{"name", "Bench Builder " + suffix},
                                {"provider", "fake"},
                                {"model", "fake-1"},
                                {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition"}}}}});
  const njson workflow = app.ok("create_workflow", {{"input",
                                                     {{"name", "Bench flow " + suffix},
                                                      {"lanes",
                                                       {{{"id", "lane-bench-build-" + suffix},
                                                         {"key", "build"},
                                                         {"name", "Build"},
                                                         {"order", 1},
                                                         {"assignedEntityType", "agent"},
                                                         {"assignedEntityId", agent.value("slug", "")},
                                                         {"useSeparateWorktree", true},
                                                         {"successTransitionType", "lane"},
                                                         {"successTargetLaneId", "lane-bench-review-" + suffix},
                                                         {"failureTransitionType", "end"}},
                                                        {{"id", "lane-bench-review-" + suffix},
                                                         {"key", "review"},
                                                         {"name", "Review"},
                                                         {"order", 2},
                                                         {"assignedEntityType", "user"},
                                                         {"successTransitionType", "end"},
                                                         {"failureTransitionType", "end"}}}}}}});
  return {workflow["id"], workflow["lanes"][0]["id"], workflow["lanes"][1]["id"]};
}

// A task `n` in the flow's first lane.
RoadLane road_task(const RoadApp& app, const std::string& project_id, const std::string& repository_id,
                   const RoadFlow& flow, int n) {
  const njson task = app.ok("create_task", {{"projectId", project_id},
                                            {"input",
                                             {{"title", road_title(n)},
                                              {"type", "task"},
                                              {"status", "ready"},
                                              {"priority", "P2"},
                                              {"assigneeType", "unassigned"},
                                              {"workflowId", flow.workflow_id},
                                              {"currentLaneId", flow.lane_id},
                                              {"repositoryIds", {repository_id}}}}});
  return {task.value("id", ""), flow.review_lane};
}

struct RoadTimes {
  double dispatch_ms = 0;  // the dispatch command's answer
  double road_ms = 0;      // the task in its next lane
};

// The road ends when the task's move into its next lane is committed. Pi alone is timed to the line that ends it, so
// the road is watched as closely: the database is read every millisecond (a read of its own, which costs the
// application nothing), and the desktop door is asked once afterwards whether it shows the task there too.
RoadTimes road_once(const RoadApp& app, const RoadLane& lane) {
  auto db = tessellar::core::sqlite::Connection::open(app.database().string(), SQLITE_OPEN_READONLY);
  if (!db) road_fail(db.error().text);
  (void)db->set_busy_timeout(5000);
  auto lane_of = db->prepare("SELECT current_lane_id FROM tasks WHERE id = ?1");
  if (!lane_of || !lane_of->bind(1, lane.task_id)) road_fail("unable to read the task's lane");
  const auto start = Clock::now();
  app.ok("dispatch_task_lane", {{"taskId", lane.task_id}});
  const double dispatch_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto until = start + 180s;
  while (Clock::now() < until) {
    lane_of->reset();
    const bool moved = lane_of->step().value_or(false) && lane_of->column_optional_text(0) == lane.review_lane;
    if (moved) {
      const double road_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (app.ok("get_task", {{"taskId", lane.task_id}}).value("currentLaneId", "") != lane.review_lane)
        road_fail("the desktop door does not show task " + lane.task_id + " in its next lane");
      return {dispatch_ms, road_ms};
    }
    std::this_thread::sleep_for(1ms);
  }
  road_fail("task " + lane.task_id + " did not reach its next lane");
}

// Milliseconds from `start` to the end of the conversation the prompt starts in Pi in RPC mode, run in `cwd` with the
// extension when one is given.
double pi_conversation(const fs::path& runtime, const fs::path& work, const fs::path& agent_dir, const fs::path& cwd,
                       const std::string& prompt, const std::optional<std::pair<fs::path, std::string>>& extension,
                       Clock::time_point start) {
  tessellar::pi::LineExchangeRequest request;
  request.argv = {(runtime / "bin/pi").string(), "--offline", "--mode", "rpc", "--no-session", "--no-extensions"};
  request.env = {"HOME=" + (work / "home").string(),
                 "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                 "PI_CODING_AGENT_DIR=" + agent_dir.string(),
                 "PI_PACKAGE_DIR=" + (runtime / "package").string(),
                 "PI_OFFLINE=1",
                 "NO_PROXY=127.0.0.1,localhost,::1"};
  if (extension) {
    request.argv.insert(request.argv.end(), {"--extension", extension->first.string()});
    request.env.push_back("BENCH_FLOOR_URL=" + extension->second);
  }
  request.cwd = cwd;
  request.stdin_data = njson{{"id", "p"}, {"type", "prompt"}, {"message", prompt}}.dump() + "\n";
  request.timeout = 180s;
  double elapsed = -1;
  auto result = tessellar::pi::run_line_exchange(request, [&](std::string_view line) -> tessellar::core::Outcome<bool> {
    // The end of the conversation: Pi settles after its last agent_end (an older Pi ends at agent_end).
    if (line.find("\"type\":\"agent_settled\"") == std::string_view::npos &&
        (line.find("\"type\":\"agent_end\"") == std::string_view::npos ||
         line.find("\"willRetry\"") != std::string_view::npos))
      return false;
    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return true;
  });
  if (!result || elapsed < 0) road_fail("Pi: " + (result ? result->stderr_text : result.error().text));
  return elapsed;
}

// The floor's extension: the three bridge tools of the conversation, each call one POST to the bench's server.
constexpr const char* floor_extension =
    R"(// The bench's floor: three bridge tools, each call one POST to a loopback server.
const url = process.env.BENCH_FLOOR_URL;
function tool(name) {
  return {
    name,
    label: name,
    description: `The ${name} command of the tool bridge`,
    parameters: { type: "object", properties: {}, additionalProperties: true },
    async execute(toolCallId, params, signal) {
      const response = await fetch(`${url}/invoke`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ command: name, payload: params ?? null, requestId: toolCallId }),
        signal,
      });
      const answer = JSON.parse(await response.text());
      if (!answer.success) throw new Error(answer.error ?? `answered ${response.status}`);
      return { content: [{ type: "text", text: JSON.stringify(answer.data) }], details: {} };
    },
  };
}
export default function floorTools(pi) {
  for (const name of ["get_task_context", "comment_on_task", "complete_lane_as_success"]) pi.registerTool(tool(name));
}
)";

// What the floor's server answers every call: a success with a body of about the size of a task's context.
std::string floor_answer() {
  return njson{{"success", true}, {"data", {{"ok", true}, {"text", std::string(1200, 'f')}}}}.dump();
}

struct RoadMeasure {
  double road = 0, next = 0, dispatch = 0, next_dispatch = 0, floor = 0, alone = 0, rss_mib = 0;
  double app_cpu_ms = 0;       // the application's own CPU time over the timed rounds, per round
  double road_over_floor = 0;  // the median of the rounds' own ratios
  double next_over_floor = 0;
  RoadTimes first;
};

// One application measured: its storage root, its own fake model, the project its roads run in, and its times.
class RoadSide {
 public:
  RoadSide(const fs::path& base, const fs::path& binary, const fs::path& runtime) : base_(base), runtime_(runtime) {
    const fs::path repo = base / "repo";
    road_write(repo / "README.md", "# Bench\n");
    road_run("git -C '" + repo.string() + "' init -q -b main && git -C '" + repo.string() +
             "' add README.md && git -C '" + repo.string() +
             "' -c user.name=Bench -c user.email=bench@example.invalid commit -q -m start");
    app_.emplace(base, model_, binary, runtime);
    const njson created = app_->ok("create_project", {{"input", {{"name", "Bench"}, {"taskPrefix", "BN"}}}});
    project_ = created.value("id", "");
    // Each road is started by the bench's own dispatch: the dispatcher's automatic one could start it first, and the
    // bench's would then meet the task in its user-owned next lane.
    app_->ok("update_task_automation_settings",
             {{"projectSlug", created.value("slug", "")}, {"autoDispatchOnBlockerCompletion", false}});
    repository_ = app_->ok("create_repository",
                           {{"projectId", project_},
                            {"input", {{"name", "app"}, {"repositoryPath", repo.string()}, {"defaultBranch", "main"}}}})
                      .value("id", "");
    road_write(alone_agent() / "models.json", model_.models_json());
    road_write(alone_agent() / "settings.json",
               R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
    road_run("git clone -q '" + repo.string() + "' '" + (base / "alone/checkout").string() + "'");
    road_run("git clone -q '" + repo.string() + "' '" + (base / "floor/repo").string() + "'");
    road_write(base / "floor/floor-tools.mjs", floor_extension);
    floor_server_.emplace([] { return [answer = floor_answer()](std::string_view) { return answer; }; });
  }

  // Round `n`: a road of a new agent, the next task of the agent that was new in the round before (its Pi still runs
  // in its first task's worktree), the floor and Pi alone, each first in one round of four. Round 0 runs the first
  // road alone (it pays the setup check, kept apart). The peers take the lane prompt of the last road before them
  // (the prompts differ only in the task's numbers, and each task's script stays with the model).
  // Each agent works two tasks: one agent kept for every round carried a conversation that grew by a task a round,
  // and Pi's own work on it (each model request carries it whole) grew with the length of the run, where the floor
  // starts afresh each time.
  void run(int n) {
    const auto road = [&](const RoadLane& lane, int title) {
      const RoadTimes times = road_once(*app_, lane);
      prompt_ = app_->text("SELECT prompt FROM task_lane_assignments WHERE task_id = '" + lane.task_id + "'");
      if (prompt_.find(road_title(title)) == std::string::npos)
        road_fail("the lane prompt does not name its task: " + prompt_.substr(0, 400));
      return times;
    };
    std::optional<Worked> worked;
    const auto new_agent = [&] {
      const RoadFlow flow = road_flow(*app_, n);
      const RoadLane lane = road_task(*app_, project_, repository_, flow, n);
      worked = Worked{flow, n, road_steps(lane.task_id)};
      model_.script(road_title(n), worked->steps);
      return road(lane, n);
    };
    // The next task is titled apart from the new agents'. Its conversation goes on from the first task, and the model
    // knows a conversation by its first message: the first task's script grows by the next task's steps.
    const auto next_task = [&] {
      const int title = next_title_base + n;
      const RoadLane lane = road_task(*app_, project_, repository_, last_->flow, title);
      const auto steps = road_steps(lane.task_id);
      last_->steps.insert(last_->steps.end(), steps.begin(), steps.end());
      model_.script(road_title(last_->title), last_->steps);
      return road(lane, title);
    };
    if (n == 0) {
      out_.first = new_agent();
      last_ = std::move(worked);
      cpu_at_start_ = app_->cpu_ms();
      return;
    }
    double road_ms = 0, next_ms = 0, floor_ms = 0;
    for (int turn = 0; turn < 4; ++turn) {
      switch ((n + turn) % 4) {
        case 0: {
          const RoadTimes times = new_agent();
          road_ms = times.road_ms;
          dispatch_ms_.push_back(times.dispatch_ms);
          break;
        }
        case 1: {
          const RoadTimes times = next_task();
          next_ms = times.road_ms;
          next_dispatch_ms_.push_back(times.dispatch_ms);
          break;
        }
        case 2:
          floor_ms = floor_once(n);
          break;
        default:
          pi_ms_.push_back(pi_conversation(runtime_, base_ / "alone", alone_agent(), base_ / "alone/checkout", prompt_,
                                           std::nullopt, Clock::now()));
      }
    }
    last_ = std::move(worked);
    road_ms_.push_back(road_ms);
    next_ms_.push_back(next_ms);
    floor_ms_.push_back(floor_ms);
    ratios_.push_back(road_ms / floor_ms);
    next_ratios_.push_back(next_ms / floor_ms);
  }

  // The medians, and the application's size at rest after the runs (its Pi children not counted).
  RoadMeasure result() {
    std::this_thread::sleep_for(500ms);
    out_.rss_mib = static_cast<double>(app_->rss_kb()) / 1024.0;
    out_.app_cpu_ms = (app_->cpu_ms() - cpu_at_start_) / static_cast<double>(std::max<std::size_t>(1, road_ms_.size()));
    out_.road = median(road_ms_);
    out_.next = median(next_ms_);
    out_.dispatch = median(dispatch_ms_);
    out_.next_dispatch = median(next_dispatch_ms_);
    out_.floor = median(floor_ms_);
    out_.alone = median(pi_ms_);
    out_.road_over_floor = median(ratios_);
    out_.next_over_floor = median(next_ratios_);
    return out_;
  }

 private:
  static constexpr int next_title_base = 1000;

  // An agent after its first task: its flow, the title its conversation is known by, and the steps scripted so far.
  struct Worked {
    RoadFlow flow;
    int title = 0;
    std::vector<tessellar::testing::FakeModelServer::Step> steps;
  };

  fs::path alone_agent() const { return base_ / "alone/agent"; }

  // The floor's lane `n`: its worktree, then Pi in it with the floor's tools.
  double floor_once(int n) {
    const auto start = Clock::now();
    const fs::path lane = base_ / "floor/lanes" / std::to_string(n);
    const auto added =
        tessellar::platform::run_process({.argv = {"git", "-C", (base_ / "floor/repo").string(), "worktree", "add",
                                                   "-q", "-b", "floor-" + std::to_string(n), lane.string()}});
    if (!added || added->exit_code != 0)
      road_fail("the floor's worktree: " + (added ? added->stderr_text : added.error().text()));
    return pi_conversation(runtime_, base_ / "alone", alone_agent(), lane, prompt_,
                           std::pair{base_ / "floor/floor-tools.mjs", floor_server_->url()}, start);
  }

  fs::path base_, runtime_;
  tessellar::testing::FakeModelServer model_;
  std::optional<RoadApp> app_;
  std::optional<bench::BareServer> floor_server_;
  std::optional<Worked> last_;  // the agent whose next task the next round times
  std::string project_, repository_, prompt_;
  std::vector<double> road_ms_, next_ms_, dispatch_ms_, next_dispatch_ms_, floor_ms_, pi_ms_, ratios_, next_ratios_;
  double cpu_at_start_ = 0;
  RoadMeasure out_;
};

void print_road(const char* name, const RoadMeasure& m) {
  std::printf("%s\n", name);
  std::printf("  first road on a fresh root:     %8.1f ms (its dispatch answered in %.1f ms)\n", m.first.road_ms,
              m.first.dispatch_ms);
  std::printf("  tessellar road, new agent:      %8.1f ms (dispatch answered in %.1f ms)\n", m.road, m.dispatch);
  std::printf("  tessellar road, next task:      %8.1f ms (dispatch answered in %.1f ms)\n", m.next, m.next_dispatch);
  std::printf("  floor (worktree, pi, 3 tools):  %8.1f ms\n", m.floor);
  std::printf("  pi alone (rpc, same prompt):    %8.1f ms\n", m.alone);
  std::printf("  road/floor, new agent:          %8.2fx (median of the rounds' %.2fx; goal <= 1.05 quiet, 1.08 busy)\n",
              m.road / m.floor, m.road_over_floor);
  std::printf("  road/floor, next task:          %8.2fx (median of the rounds' %.2fx; goal <= 1.05 quiet, 1.08 busy)\n",
              m.next / m.floor, m.next_over_floor);
  std::printf("  ratio road/pi:                  %8.2f\n", m.road / m.alone);
  std::printf("  ratio floor/pi:                 %8.2f\n", m.floor / m.alone);
  std::printf("  application's own CPU per round:%8.1f ms (both roads; its Pis not counted)\n", m.app_cpu_ms);
  std::printf("  application rss at the end:     %8.1f MiB\n", m.rss_mib);
}

// With BENCH_ROAD_BASELINE_BINARY and BENCH_PI_BASELINE_RUNTIME (an earlier application and its packaged Pi), the
// same road is measured with those too, road for road in turn, and the two compared.
int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 1 : 6;
  const char* baseline_binary = std::getenv("BENCH_ROAD_BASELINE_BINARY");
  const char* baseline_runtime = std::getenv("BENCH_PI_BASELINE_RUNTIME");
  const bool compare = baseline_binary && *baseline_binary && baseline_runtime && *baseline_runtime;
  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("tessellar-bench-road-" + std::to_string(random()));
  RoadMeasure current;
  std::optional<RoadMeasure> before;
  {
    RoadSide current_side(base / "current", TESSELLAR_BINARY, TESSELLAR_PI_RUNTIME_DIR);
    std::optional<RoadSide> baseline_side;
    if (compare) baseline_side.emplace(base / "baseline", baseline_binary, baseline_runtime);
    // The two run road for road, taking turns to go first, so that both meet the machine as it is at the time;
    // BENCH_ROAD_BASELINE_FIRST has the baseline go first in the first round.
    const bool baseline_starts = compare && std::getenv("BENCH_ROAD_BASELINE_FIRST") != nullptr;
    for (int i = 0; i <= runs; ++i) {
      const bool baseline_now = compare && (i % 2 == 0) == baseline_starts;
      if (baseline_now) baseline_side->run(i);
      current_side.run(i);
      if (compare && !baseline_now) baseline_side->run(i);
    }
    current = current_side.result();
    if (baseline_side) before = baseline_side->result();
  }
  // BENCH_KEEP keeps the storage roots and their logs to look into.
  std::error_code ec;
  if (std::getenv("BENCH_KEEP") == nullptr)
    fs::remove_all(base, ec);
  else
    std::printf("kept %s\n", base.c_str());

  std::printf(
      "main road: dispatch -> task in its next lane, median of %d runs (a new agent and task each, and one agent's "
      "next task)\n",
      runs);
  print_road("this build:", current);
  if (before) {
    print_road("baseline:", *before);
    std::printf("ratio road this/baseline:         %8.2f (goal <= 1.20)\n", current.road / before->road);
    std::printf("ratio pi alone this/baseline:     %8.2f\n", current.alone / before->alone);
  }
  return 0;
}

}  // namespace bench_main_road
