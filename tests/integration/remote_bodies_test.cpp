// The remote API of the real binary while route bodies wait: paired devices whose sessions wait for their Pi's first
// answers hold none of the server's threads, so another device's reads are answered meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "pi_extension_switches.hpp"
#include "remote_app.hpp"

namespace remote_bodies_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using remote_it::RemoteApp;
using tessellar::testing::HttpReply;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The gated starts marked so far: each in its session's own temporary folder, which is what a confined session's Pi
// may write.
std::size_t gated_starts(const fs::path& root) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto lane = fs::directory_iterator(root / "runtime/lanes", ec); !ec && lane != fs::directory_iterator();
       lane.increment(ec)) {
    std::error_code inner;
    for (auto it = fs::directory_iterator(lane->path() / "tmp", inner); !inner && it != fs::directory_iterator();
         it.increment(inner))
      count += it->path().filename().string().starts_with("gate-started-");
  }
  return count;
}

// The packaged Pi behind a gate: a start while the gate is shut is marked and waits for it to open, as a Pi that does
// not give its first answers, and then ends without them; a start while it is open runs Pi. The gate is read only.
void write_gated_pi(const fs::path& program, const fs::path& gate) {
  const std::string shut = "'" + (gate / "shut").string() + "'";
  std::ostringstream script;
  script << "#!/bin/sh\n"
         << "if [ -e " << shut << " ]; then\n"
         << "  touch \"$TMPDIR/gate-started-$$\"\n"
         << "  while [ -e " << shut << " ]; do sleep 0.05; done\n"
         << "  exit 1\n"
         << "fi\n"
         << "exec '" << (fs::path(TESSELLAR_PI_RUNTIME_DIR) / "bin/pi").string() << "' \"$@\"\n";
  write_file(program, script.str());
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(gate);
}

TEST(RemoteBodies, ReadsAreAnsweredWhileOtherDevicesSessionsWaitForPi) {
  tessellar::testing::FakeModelServer model;
  const fs::path base = remote_it::remote_fresh_dir("tessellar-remote-bodies-");
  const fs::path gate = base / "home" / "gate";
  write_gated_pi(base / "pi", gate);
  write_file(base / "ext/tool.js", "export default function () {}\n");
  const tessellar::testing::EnvChanges env{{"TESSELLAR_PI_EXECUTABLE", (base / "pi").string()},
                                           {"TESSELLAR_EXTENSION_PATH", (base / "ext/tool.js").string()},
                                           {"HOME", (base / "home").string()},
                                           {"SHELL", "/bin/false"},
                                           {"HTTP_PROXY", std::nullopt},
                                           {"HTTPS_PROXY", std::nullopt},
                                           {"NO_PROXY", "127.0.0.1,localhost"}};
  fs::create_directories(base / "home");
  auto owned = std::make_unique<RemoteApp>(env, [&](const fs::path& root) {
    tessellar::testing::write_fake_model_agent(root, model);
    tessellar::testing::switch_off_pi_extensions(root);
  });
  RemoteApp& app = *owned;
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();

  const auto call = [&](const std::string& token, const std::string& method, const std::string& target,
                        const std::string& body = "") {
    return tessellar::testing::http_request(
        app.port, method, target,
        app.headers({{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}), body);
  };
  // As many waiting calls as the server had threads to serve connections with (two on a two-core machine), each
  // from a device of its own.
  const unsigned waiting = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::string> tokens;
  for (unsigned i = 0; i < waiting; ++i) tokens.push_back(app.pair("Phone " + std::to_string(i))["token"]);
  const std::string reader = app.pair("Reader")["token"];
  // The reader's own session, started while Pi answers at once (Pi's setup is checked once, here).
  const auto own = call(reader, "POST", "/api/v1/sessions", "{}");
  ASSERT_EQ(own.status, 200u) << own.body;
  const std::string reader_session = tessellar::json::parse_tree(own.body)["id"];

  write_file(gate / "shut", "");
  std::vector<std::future<HttpReply>> started;
  // However the test ends, the gate opens before the calls' answers are waited for.
  struct OpenAtEnd {
    fs::path shut;
    ~OpenAtEnd() {
      std::error_code ignored;
      fs::remove(shut, ignored);
    }
  } open_at_end{gate / "shut"};
  for (unsigned i = 0; i < waiting; ++i) {
    started.push_back(
        std::async(std::launch::async, [&, i] { return call(tokens[i], "POST", "/api/v1/sessions", "{}"); }));
  }
  // Every call's body now waits for its Pi.
  ASSERT_TRUE(tessellar::testing::wait_until([&] { return gated_starts(app.root()) >= waiting; }, 60s))
      << gated_starts(app.root()) << " of " << waiting << " Pi starts";

  // The reader's calls, each on a connection of its own, are answered before any of those is: none of them can be
  // answered until its Pi runs.
  for (const std::string& target :
       std::vector<std::string>{"/api/v1/sessions", "/api/v1/sessions/" + reader_session, "/api/v1/projects"}) {
    const auto read = call(reader, "GET", target);
    EXPECT_EQ(read.status, 200u) << target << ": " << read.body.substr(0, 300);
    for (auto& session : started)
      ASSERT_EQ(session.wait_for(0s), std::future_status::timeout) << target << " was answered after a waiting call";
  }
  // The desktop door's bodies run on the same executor, and are not held up either.
  EXPECT_TRUE(app.door.ok("list_workflows", json::object()).is_array());
  EXPECT_TRUE(app.door.ok("get_logs", json::object()).is_array());
  for (auto& session : started) ASSERT_EQ(session.wait_for(0s), std::future_status::timeout);

  // Each waiting call is answered once its Pi has ended: the session is there, its runtime controls unknown.
  fs::remove(gate / "shut");
  for (auto& session : started) {
    const auto answered = session.get();
    EXPECT_EQ(answered.status, 200u) << answered.body;
    EXPECT_FALSE(tessellar::json::parse_tree_or_discarded(answered.body).value("id", "").empty()) << answered.body;
  }
  owned.reset();
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace remote_bodies_it
