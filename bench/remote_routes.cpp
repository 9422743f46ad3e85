// What the remote route frame costs over the command body it calls: `GET /api/v1/tasks/:id` and
// `POST /api/v1/tasks/:id/comments` from a paired device to the real binary on one keep-alive loopback connection,
// against the same bodies called directly (in this process, on the same database) plus a bare loopback exchange with
// the same server (its health answer), all in one run.
//
//   bench_remote_routes [--quick] [calls]     default: 300
// Goal: each route's median within 1.3x of (direct body + bare exchange). Exit status 0 whatever the figures are; 1
// when the binary does not start or a call fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "door.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "loopback.hpp"
#include "measure.hpp"
#include "records/comments.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_comment_commands.hpp"

namespace bench_remote_routes {

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

using bench::fail;

// Keeps the fraction, since the target duration counts in doubles: 1,500 ns comes out as 1.5,
// where an integer cast would give 1.
double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Calls a command through the desktop door and unwraps its answer. An answer with no "ok" member
// counts as failed, and the whole answer goes into the message. The lines after a fail, here and
// in run, count on it not returning.
njson result_of(const tessellar::testing::DesktopDoor& door, const std::string& command, const njson& args) {
  const njson answer = door.invoke(command, args);
  if (answer.value("ok", false) != true) fail(command + ": " + answer.dump());
  return answer["result"];
}

// Samples in microseconds for one route. Every loop pass adds one value to each vector, so the
// three stay equally long.
struct Figures {
  std::vector<double> direct, bare, route;
};

// Compares the route with the sum of two medians, not with the median of summed pairs. With
// medians of 200 direct, 50 bare and 300 route, the ratio is 300 / 250 = 1.20.
void report(const char* name, const Figures& f) {
  const double d = bench::median(f.direct), b = bench::median(f.bare), r = bench::median(f.route);
  std::printf("%s\n", name);
  std::printf("  direct body          median %8.1f us\n", d);
  std::printf("  bare loopback HTTP   median %8.1f us\n", b);
  std::printf("  remote route         median %8.1f us  ratio to direct+bare %.2f (goal <= 1.3)\n", r, r / (d + b));
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  // A count on the command line wins over quick mode and is raised to at least 20: "5" gives 20,
  // and so does text that is no number, as atoi returns 0 for it.
  const int calls = argc > 1 ? std::max(20, std::atoi(argv[1])) : quick ? 20 : 300;
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-remote-routes-" + std::to_string(random()));
  fs::create_directories(root);
  bench::Door door;
  if (!door.start(root)) fail("the binary did not start: " + door.failure);
  // Port 0 leaves the choice of a free port to the system, so the real one has to be read back
  // from the answer's baseUrl.
  const njson status =
      result_of(door, "update_remote_access_settings",
                {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}, {"port", 0}}}});
  const std::string base = status["settings"]["baseUrl"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string code = result_of(door, "create_remote_pairing_code", {{"input", nullptr}})["code"];
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The code issued through the desktop door is redeemed over HTTP, as a device would do it. The
  // token that comes back authorizes both measured routes.
  const auto paired = tessellar::testing::http_request(port, "POST", "/api/v1/pair/complete",
                                                       {{"Host", host}, {"Content-Type", "application/json"}},
                                                       njson{{"code", code}, {"label", "Bench"}}.dump());
  if (paired.status != 200) fail("pairing failed: " + paired.body);
  const std::string token = tessellar::json::parse_tree(paired.body)["token"];
  const std::string project =
      result_of(door, "create_project", {{"input", {{"name", "Bench"}, {"taskPrefix", "BR"}}}})["id"];
  // One lane is enough, as both of its transitions end the flow. The extra braces around the lane
  // make "lanes" an array holding one object; without them it would be the object itself.
  const njson workflow = result_of(door, "create_workflow",
                                   {{"input",
                                     {{"name", "Bench flow"},
                                      {"lanes",
                                       {{{"id", "lane-bench-" + std::to_string(random())},
                                         {"key", "only"},
                                         {"name", "Only"},
                                         {"order", 1},
                                         {"assignedEntityType", "user"},
                                         {"successTransitionType", "end"},
                                         {"failureTransitionType", "end"}}}}}}});
  const std::string task = result_of(door, "create_task",
                                     {{"projectId", project},
                                      {"input",
                                       {{"title", "Bench task"},
                                        {"description", std::string(300, 'd')},
                                        {"type", "task"},
                                        {"status", "draft"},
                                        {"priority", "P2"},
                                        {"assigneeType", "user"},
                                        {"workflowId", workflow["id"]},
                                        {"currentLaneId", workflow["lanes"][0]["id"]}}}})["id"];

  // The bodies, in this process, on the binary's database.
  auto& app = bench::start_app(root).handle;

  // Ends after a complete header line, so a request can add more headers or close the block with
  // an empty line.
  const std::string auth = "Authorization: Bearer " + token + "\r\nHost: " + host + "\r\n";
  const std::string get = "GET /api/v1/tasks/" + task + " HTTP/1.1\r\n" + auth + "\r\n";
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const njson comment = {{"author", "Bench"}, {"message", "A comment from the bench"}, {"interruptAgent", false}};
  const std::string comment_text = comment.dump();
  // Content-Length must match the body's bytes exactly, or the next exchange on this kept-alive
  // connection would start at the wrong place.
  const std::string post = "POST /api/v1/tasks/" + task + "/comments HTTP/1.1\r\n" + auth +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(comment_text.size()) +
                           "\r\n\r\n" + comment_text;
  // Must carry the same values as the JSON comment above, so that the direct call and the route do
  // the same work.
  records::TaskCommentInput input;
  input.author = "Bench";
  input.message = "A comment from the bench";
  input.interrupt_agent = false;

  bench::LoopbackConnection connection(port);
  // These two exchanges are the only ones whose answers are looked at; the timed loops discard
  // theirs.
  if (connection.exchange(get).find("\"id\":\"" + task + "\"") == std::string::npos) fail("the task route failed");
  if (connection.exchange(post).find("task-comment-") == std::string::npos) fail("the comment route failed");

  Figures reads, comments;
  // Direct, bare and route take turns within a pass, so a slow spell of the machine tends to touch
  // all three. The clock is read before push_back and restarted after it, which keeps vector
  // growth out of the samples.
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    if (!tasks::commands::get_task_context(task)) fail("get_task_context failed");
    reads.direct.push_back(micros(Clock::now() - start));
    start = Clock::now();
    connection.exchange(health);
    reads.bare.push_back(micros(Clock::now() - start));
    start = Clock::now();
    connection.exchange(get);
    reads.route.push_back(micros(Clock::now() - start));
  }
  // Runs after the reads, so the task gains no comments while those are timed. Each pass comments
  // twice on the same task, once directly and once by the route: 600 calls at the default count,
  // after the one from the check.
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    if (!tasks::commands::comment_on_task(app, task, input)) fail("comment_on_task failed");
    comments.direct.push_back(micros(Clock::now() - start));
    start = Clock::now();
    connection.exchange(health);
    comments.bare.push_back(micros(Clock::now() - start));
    start = Clock::now();
    connection.exchange(post);
    comments.route.push_back(micros(Clock::now() - start));
  }
  std::printf("remote routes, %d calls each, %u cores\n", calls, std::thread::hardware_concurrency());
  report("GET /api/v1/tasks/:id (get_task_context)", reads);
  report("POST /api/v1/tasks/:id/comments (comment_on_task)", comments);
  // The binary works on the database under root, so it is stopped before the directory is removed.
  door.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  // _Exit does not flush stdio, so without this the figures could be lost when output goes to a
  // pipe or file.
  std::fflush(stdout);
  // Ends the process without running destructors or exit handlers, so the app started in this
  // process is not torn down after its directory was removed. Control never goes back to the
  // caller.
  std::_Exit(0);
}

}  // namespace bench_remote_routes
