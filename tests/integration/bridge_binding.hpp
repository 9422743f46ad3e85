// A live agent's own bridge binding, as a process the real binary started holds it: the secret, client id and
// session id its tool extension took (written down by the road's wrapper of the extension) and the bridge's port from
// its instance record. Shared by the tests that call the bridge as a live agent.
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
#include "json/tree_text.hpp"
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
            {"bridgeInstanceId", env.at("TESSELLAR_BRIDGE_INSTANCE_ID")},
            {"sessionId", session},
            {"authorization", tessellar::json::parse_tree(env.at("TESSELLAR_AUTH_CONTEXT_JSON"))},
            {"payload", payload}};
  }

  std::pair<unsigned, nlohmann::json> invoke(const nlohmann::json& request) const {
    const auto reply =
        tessellar::testing::http_request(port, "POST", "/invoke", {{"Host", "127.0.0.1"}}, request.dump());
    return {reply.status, tessellar::json::parse_tree_or_discarded(reply.body)};
  }
};

// The binding of the Pi process working `assignment` (a lane assignment row with its session), once that process
// has loaded its tool extension; empty `env` when none came up. The road's wrapper of the extension wrote it down
// (road_tool_extension), under the names of the variables that once carried it.
inline LiveBinding find_live_binding(const nlohmann::json& assignment, const fs::path& root) {
  LiveBinding found;
  found.session = assignment["session_id"];
  const fs::path file = road_binding_file(root, found.session);
  wait_until(
      [&] {
        const auto written = tessellar::json::parse_tree_or_discarded(road_read(file));
        if (!written.is_object() || !written.contains("pid") || !written.contains("token")) return false;
        found.pi_pid = written["pid"];
        found.env = {{"TESSELLAR_BRIDGE_URL", written["url"]},
                     {"TESSELLAR_BRIDGE_TOKEN", written["token"]},
                     {"TESSELLAR_BRIDGE_INSTANCE_ID", written["instanceId"]},
                     {"TESSELLAR_BRIDGE_CLIENT_ID", written["clientId"]},
                     {"TESSELLAR_BRIDGE_SESSION_ID", written["sessionId"]},
                     {"TESSELLAR_AUTH_CONTEXT_JSON", written["authorization"].dump()}};
        return true;
      },
      60s);
  for (const auto& entry : fs::directory_iterator(root / "bridge")) {
    if (entry.path().filename().string().starts_with("bridge-instance-"))
      found.record = tessellar::json::parse_tree(road_read(entry.path()));
  }
  if (found.record.is_object()) {
    const std::string url = found.record["url"];
    found.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  return found;
}

}  // namespace tessellar::testing::road
