/*
 * Starts the application on a temporary storage root, turns remote access on through the desktop
 * door, and learns from the reply which port was chosen. Tests then act from two sides: as the
 * desktop, through door, and as a remote device, through get() and post() on that port. Pairing
 * joins the two, as the code comes from the desktop side and is redeemed over HTTP. Check ready()
 * before making calls, because the constructor does not report a failed start.
 */
#pragma once
// The real binary with remote access on, on 127.0.0.1 and a port the system picks, and a paired device's calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_door.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"

namespace remote_it {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tessellar::testing::DesktopDoor;
using tessellar::testing::http_request;
using tessellar::testing::HttpReply;

// The random suffix keeps runs that share the temporary directory apart.
inline fs::path remote_fresh_dir(std::string_view prefix) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

class RemoteApp {
 public:
  // `prepare` writes what the storage root needs before the binary starts; `env` is the binary's environment.
  // `launcher`: a program the binary is started through.
  explicit RemoteApp(const tessellar::testing::EnvChanges& env = {},
                     const std::function<void(const fs::path&)>& prepare = {},
                     const std::vector<std::string>& launcher = {})
      : root_(remote_fresh_dir("tessellar-remote-it-")) {
    // This has to come before the start, so that the binary finds the prepared files when it first
    // reads its root.
    if (prepare) prepare(root_);
    door.launcher = launcher;
    started_ = door.start(root_, env);
    if (!started_) return;
    // Port 0 lets the system choose a free port, so the real number has to be read back from the
    // base URL in the reply.
    status = door.ok("update_remote_access_settings",
                     {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}, {"port", 0}}}});
    const std::string base =
        status["settings"]["baseUrl"].is_string() ? status["settings"]["baseUrl"].get<std::string>() : "";
    const auto colon = base.rfind(':');
    if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1)));
  }
  // The binary is stopped first, so that it is not still using the directory while it is removed.
  // Removal errors are ignored, as a destructor should not throw.
  ~RemoteApp() {
    door.stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool ready() const { return started_ && port != 0; }
  const fs::path& root() const { return root_; }

  std::map<std::string, std::string> headers(std::map<std::string, std::string> more = {}) const {
    // emplace leaves an existing entry alone, so a test can pass its own Host to see how another
    // one is answered. The same holds for Content-Type in post().
    more.emplace("Host", "127.0.0.1:" + std::to_string(port));
    return more;
  }
  HttpReply get(const std::string& target, std::map<std::string, std::string> more = {}) const {
    return http_request(port, "GET", target, headers(std::move(more)));
  }
  HttpReply post(const std::string& target, const std::string& body,
                 std::map<std::string, std::string> more = {}) const {
    more.emplace("Content-Type", "application/json");
    return http_request(port, "POST", target, headers(std::move(more)), body);
  }
  std::string new_code() const { return door.ok("create_remote_pairing_code", {{"input", nullptr}})["code"]; }
  // A paired device's answer.
  json pair(const std::string& label = "Phone") const {
    // Each call redeems a newly requested code. A status other than 200 marks the test as failed
    // but does not stop it, and the body is still parsed.
    auto reply = post("/api/v1/pair/complete", json{{"code", new_code()}, {"label", label}}.dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return tessellar::json::parse_tree(reply.body);
  }

  // A draft task of the first project in the first lane of the first workflow: a change every client hears of.
  json create_draft_task(const std::string& title) const {
    // The root must already hold a project and a workflow with a lane, since the first of each is
    // taken by index. The workflow is fetched again by id, and its lanes are read from that
    // answer.
    const json projects = door.ok("list_projects", json::object());
    const json workflows = door.ok("list_workflows", json::object());
    const json workflow = door.ok("get_workflow", {{"workflowId", workflows[0]["id"]}});
    return door.ok("create_task", {{"projectId", projects[0]["id"]},
                                   {"input",
                                    {{"title", title},
                                     {"type", "task"},
                                     {"status", "draft"},
                                     {"priority", "P1"},
                                     {"assigneeType", "user"},
                                     {"workflowId", workflow["id"]},
                                     {"currentLaneId", workflow["lanes"][0]["id"]}}}});
  }

  DesktopDoor door;
  json status;
  // Stays 0 until the remote listener's port is known.
  std::uint16_t port = 0;

 private:
  fs::path root_;
  bool started_ = false;
};
}  // namespace remote_it
