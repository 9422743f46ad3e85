// A live agent's own bridge binding, as a process the real binary started holds it: the secret, client id and
// session id from the Pi process's environment and the bridge's port from its instance record. Shared by the
// tests that call the bridge as a live agent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "main_road_fixture.hpp"

namespace tessellar::testing::road {

// The environment of a process, as /proc shows it.
inline std::map<std::string, std::string> binding_process_env(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

inline int binding_parent_pid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// The lines of `text` that hold every one of `parts`.
inline int binding_count_lines(const std::string& text, const std::vector<std::string>& parts) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    count += all;
  }
  return count;
}

struct LiveBinding {
  std::map<std::string, std::string> env;
  int pi_pid = 0;
  std::string session;
  nlohmann::json record;  // the bridge's instance record
  std::uint16_t port = 0;

  // A call as the process would make it, with its secret, client, session and issued actor.
  nlohmann::json request(const std::string& command, const nlohmann::json& payload) const {
    return {{"token", env.at("TESSELLAR_BRIDGE_TOKEN")},
            {"command", command},
            {"clientId", env.at("TESSELLAR_BRIDGE_CLIENT_ID")},
            {"sessionId", session},
            {"authorization", nlohmann::json::parse(env.at("TESSELLAR_AUTH_CONTEXT_JSON"))},
            {"payload", payload}};
  }

  std::pair<unsigned, nlohmann::json> invoke(const nlohmann::json& request) const {
    const auto reply =
        tessellar::testing::http_request(port, "POST", "/invoke", {{"Host", "127.0.0.1"}}, request.dump());
    return {reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
  }
};

// The binding of the Pi process working `assignment` (a lane assignment row with its session and workspace), once
// that process runs; empty `env` when none came up. The shell commands Pi runs inherit its environment: the Pi
// process is the one whose parent is none of them.
inline LiveBinding find_live_binding(const nlohmann::json& assignment, const fs::path& root) {
  LiveBinding found;
  found.session = assignment["session_id"];
  wait_until(
      [&] {
        const auto pids = road_processes_in(assignment["runtime_cwd"].get<std::string>());
        for (int pid : pids) {
          auto env = binding_process_env(pid);
          if (env.contains("TESSELLAR_BRIDGE_TOKEN") && env["TESSELLAR_BRIDGE_SESSION_ID"] == found.session &&
              std::find(pids.begin(), pids.end(), binding_parent_pid(pid)) == pids.end()) {
            found.env = std::move(env);
            found.pi_pid = pid;
            return true;
          }
        }
        return false;
      },
      60s);
  for (const auto& entry : fs::directory_iterator(root / "bridge")) {
    if (entry.path().filename().string().starts_with("bridge-instance-"))
      found.record = nlohmann::json::parse(road_read(entry.path()));
  }
  if (found.record.is_object()) {
    const std::string url = found.record["url"];
    found.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  return found;
}

}  // namespace tessellar::testing::road
