#pragma once
// The desktop door of the real binary run as a child: its address and secret from the start-up line, and its
// commands over POST /invoke.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "process.hpp"

namespace tessellar::testing {

struct RoadDoor {
  std::uint16_t port = 0;
  std::string secret;

  // Reads the door's address from the child's start-up line; false when the line does not come within a minute.
  bool attach(ChildProcess& child) {
    const auto line = child.wait_for_line("Tessellar listening at http://127.0.0.1:", std::chrono::seconds(60));
    if (!line) return false;
    const std::string url = line->substr(line->find("http://"));
    const auto port_start = std::string("http://127.0.0.1:").size();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
    secret = url.substr(url.find("#secret=") + 8);
    return true;
  }

  // The command's answer as {ok, result} or {ok, error}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) const {
    const auto reply = http_request(port, "POST", "/invoke",
                                    {{"Host", "127.0.0.1:" + std::to_string(port)},
                                     {"X-Tessellar-Secret", secret},
                                     {"Content-Type", "application/json"}},
                                    nlohmann::json{{"command", command}, {"args", args}}.dump());
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // The result of a command that must succeed.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args) const {
    nlohmann::json answer = invoke(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    return answer["result"];
  }
};

}  // namespace tessellar::testing
