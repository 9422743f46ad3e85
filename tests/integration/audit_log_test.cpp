// The audit log of the real binary, on a small byte limit: every change a live agent makes through the bridge and
// every refusal it meets names it, a paired device's refused requests name the device, and what any caller can
// make cheaply (thousands of unauthenticated requests, hundreds of identical no-op updates) pushes none of those
// lines out of the file, which stays within its limit; nor does one device's flood of varied refusals push out
// another actor's.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_binding.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace audit_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

constexpr std::uintmax_t audit_limit = 64 * 1024;

class AuditLogTest : public MainRoadFixture {
 protected:
  AuditLogTest() { extra_env_["TESSELLAR_AUDIT_LOG_MAX_BYTES"] = std::to_string(audit_limit); }

  fs::path audit_path() const { return root_ / "runtime/logs/audit-log.jsonl"; }

  // The messages of the audit file's entries, oldest first.
  std::vector<std::string> audit_messages() const {
    std::vector<std::string> messages;
    std::ifstream in(audit_path());
    for (std::string line; std::getline(in, line);) {
      const njson entry = tessellar::json::parse_tree_or_discarded(line);
      if (entry.is_object() && entry.value("target", "") == "auth.audit")
        messages.push_back(entry.value("message", ""));
    }
    return messages;
  }

  // How many times `message` happened by the file: its own lines and the counts of its collapsed ones.
  std::size_t occurrences(const std::string& message) const {
    std::size_t count = 0;
    for (const auto& line : audit_messages()) {
      if (line == message) ++count;
      if (line.starts_with(message + " repeated=")) {
        std::istringstream rest(line.substr(message.size() + std::string(" repeated=").size()));
        std::size_t repeated = 0;
        rest >> repeated;
        count += repeated;
      }
    }
    return count;
  }

  // The remote server on a port of its own, and its address.
  std::uint16_t start_remote() {
    const njson status =
        ok("update_remote_access_settings",
           {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}, {"port", 0}}}});
    const std::string base = status["settings"].value("baseUrl", "");
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

  njson pair(std::uint16_t port, const std::string& label) {
    const std::string code = ok("create_remote_pairing_code", {{"input", nullptr}})["code"];
    const auto reply = tessellar::testing::http_request(
        port, "POST", "/api/v1/pair/complete",
        {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
        njson{{"code", code}, {"label", label}}.dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return tessellar::json::parse_tree_or_discarded(reply.body);
  }
};

TEST_F(AuditLogTest, EveryBridgeChangeAndRefusalNamesItsActorAndNoFloodPushesThemOut) {
  // A global agent working a lane of its own project, held in a shell command while the test calls as the agent.
  const RoadProject project = make_project("Audited", "AU");
  const RoadFlow flow = make_agent_flow(
      "fake-1", "",
      {{"name", "Audited Builder"},
       {"directPermissions",
        {"tasks.read", "tasks.create", "tasks.comment", "tasks.transition", "agents.read", "agents.create",
         "agents.update", "agents.archive", "roles.read", "roles.create", "roles.update", "projects.update"}}});
  const std::string task = make_task(project, "Audit-mark hold the line", flow.workflow_id, flow.build_lane);
  model_.script("Audit-mark", {{"bash", njson{{"command", "sleep 120"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment.is_object());
  const LiveBinding binding = find_live_binding(assignment, root_);
  ASSERT_FALSE(binding.env.empty());
  ASSERT_TRUE(wait_until([&] { return model_.requests().size() >= 1; }, 30s));
  const std::string agent = "agent:" + flow.agent_id;

  // Another global agent with less than the caller holds, and an agent of another project.
  const std::string helper =
      ok("create_agent", {{"input", {{"name", "Small Helper"}, {"directPermissions", {"tasks.read"}}}}})["id"];
  const RoadProject other = make_project("Elsewhere", "EL");
  const std::string stranger = ok(
      "create_agent", {{"input", {{"name", "Stranger"}, {"scope", "project"}, {"projectId", other.project_id}}}})["id"];
  // The desktop's writes name the desktop user, who made them.
  const std::string desktop_line =
      "action=create_agent actor=user:desktop-user permission=agents.create object=" + helper + " outcome=success";
  EXPECT_EQ(occurrences(desktop_line), 1u) << desktop_line;
  const std::string agent_slug = rows("SELECT slug FROM agents WHERE id = '" + flow.agent_id + "'")[0]["slug"];

  // Each change through the bridge writes one line naming the agent, with the object it made or changed.
  const njson role_input = {{"name", "Audited Reviewer"},
                            {"systemPrompt", "Review."},
                            {"capacity", 1},
                            {"directPermissions", {"tasks.read"}}};
  std::string role;
  struct Change {
    std::string command;
    std::function<njson()> payload;
    std::string action, permission;
    std::function<std::string(const njson&)> object;
  };
  const auto id_of = [](const njson& data) { return data.value("id", ""); };
  const std::vector<Change> changes = {
      {"create_task",
       [&] {
         return njson{{"projectId", project.project_id},
                      {"input",
                       {{"title", "Made by the agent"},
                        {"type", "task"},
                        {"status", "draft"},
                        {"priority", "P2"},
                        {"assigneeType", "unassigned"},
                        {"workflowId", flow.workflow_id},
                        {"currentLaneId", flow.review_lane}}}};
       },
       "create_task", "none", id_of},
      {"comment_on_task",
       [&] {
         return njson{{"taskId", task},
                      {"input", {{"author", "worker"}, {"message", "Audited words"}, {"interruptAgent", false}}}};
       },
       "comment_on_task", "tasks.comment", id_of},
      {"create_role",
       [&] {
         return njson{{"input", role_input}};
       },
       "create_role", "roles.create", [&](const njson& data) { return role = data.value("id", ""); }},
      {"update_role",
       [&] {
         njson input = role_input;
         input["systemPrompt"] = "Review harder.";
         return njson{{"roleId", role}, {"input", input}};
       },
       "update_role", "roles.update", id_of},
      {"send_mail",
       [&] {
         return njson{{"recipientType", "user"}, {"body", "Audited mail"}};
       },
       "send_mail", "tasks.comment", [](const njson& data) { return data.value("deliveryId", ""); }},
      {"update_project",
       [&] {
         return njson{{"projectId", project.project_id},
                      {"input", {{"name", "Audited"}, {"taskPrefix", "AU"}, {"description", "Changed by an agent"}}}};
       },
       "update_project", "projects.update", id_of},
      {"update_worker_overlay",
       [&] {
         return njson{{"projectSlug", project.slug},
                      {"workerType", "agent"},
                      {"workerSlug", agent_slug},
                      {"prompt", "Be audited."}};
       },
       "update_worker_overlay", "projects.update",
       [&](const njson& data) {
         return data.value("workerSlug", "") == agent_slug ? project.slug + "/agent:" + agent_slug : std::string();
       }},
      {"remind_me",
       [&] {
         return njson{{"message", "Audited reminder"}, {"delaySeconds", 604800}};
       },
       "remind_me", "tasks.read", id_of},
  };
  std::vector<std::string> kept;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.command);
    const auto [status, answer] = binding.invoke(binding.request(change.command, change.payload()));
    ASSERT_EQ(status, 200u) << answer.dump();
    const std::string object = change.object(answer["data"]);
    ASSERT_FALSE(object.empty()) << answer.dump();
    const std::string line = "action=" + change.action + " actor=" + agent + " permission=" + change.permission +
                             " object=" + object + " outcome=success";
    EXPECT_EQ(occurrences(line), 1u) << line;
    kept.push_back(line);
  }
  ASSERT_EQ(rows("SELECT system_prompt FROM roles WHERE id = '" + role + "'")[0]["system_prompt"], "Review harder.");

  // Each refusal writes one line naming the agent: handing out a permission it does not hold, whichever definition
  // it would go into, and mail to an agent that cannot work in the agent's project.
  const njson wider = {"tasks.read", "tasks.delete"};
  struct Refusal {
    std::string command;
    njson payload;
    std::string error, line;
  };
  const std::string no_grant = "Actor " + agent + " cannot grant permission tasks.delete that it does not hold";
  const std::string denied = " actor=" + agent + " permission=tasks.delete object=";
  const std::vector<Refusal> refusals = {
      {"update_agent",
       {{"agentId", helper}, {"input", {{"name", "Small Helper"}, {"directPermissions", wider}}}},
       no_grant,
       "action=update_agent" + denied + helper + " outcome=denied"},
      {"create_agent",
       {{"input", {{"name", "Wide Helper"}, {"directPermissions", wider}}}},
       no_grant,
       "action=create_agent" + denied + "none outcome=denied"},
      {"update_role",
       {{"roleId", role}, {"input", {{"name", "Audited Reviewer"}, {"capacity", 1}, {"directPermissions", wider}}}},
       no_grant,
       "action=update_role" + denied + role + " outcome=denied"},
      {"create_role",
       {{"input", {{"name", "Wide Reviewer"}, {"capacity", 1}, {"directPermissions", wider}}}},
       no_grant,
       "action=create_role" + denied + "none outcome=denied"},
      // Archiving a worker that holds more than the agent is refused as handing out its permissions would be.
      {"archive_agent",
       {{"agentId", "agent-supervisor"}},
       "Actor " + agent + " cannot grant permission * that it does not hold",
       "action=archive_agent actor=" + agent + " permission=* object=agent-supervisor outcome=denied"},
      {"send_mail",
       {{"recipientType", "agent"}, {"recipientId", stranger}, {"body", "Work for me"}},
       "Agent Stranger is scoped to project " + other.project_id + " and cannot operate in project " +
           project.project_id,
       "action=bridge.invoke.send_mail actor=" + agent + " permission=none object=agent:" + stranger +
           " outcome=denied"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.command);
    const auto [status, answer] = binding.invoke(binding.request(refusal.command, refusal.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", refusal.error}}));
    EXPECT_EQ(occurrences(refusal.line), 1u) << refusal.line;
    kept.push_back(refusal.line);
  }
  EXPECT_TRUE(rows("SELECT id FROM mailbox_message_deliveries WHERE recipient_id = '" + stranger + "'").empty());
  EXPECT_EQ(rows("SELECT direct_permissions FROM agents WHERE id = '" + helper + "'")[0]["direct_permissions"],
            R"(["tasks.read"])");

  // Hundreds of identical updates that change nothing: counted, not pushing anything out.
  const njson same = {{"agentId", helper},
                      {"input", {{"name", "Small Helper"}, {"directPermissions", {"tasks.read"}}}}};
  constexpr std::size_t no_ops = 500;
  for (std::size_t i = 0; i < no_ops; ++i) {
    const auto [status, answer] = binding.invoke(binding.request("update_agent", same));
    ASSERT_EQ(status, 200u) << answer.dump();
  }
  EXPECT_EQ(occurrences("action=update_agent actor=" + agent + " permission=agents.update object=" + helper +
                        " outcome=success"),
            no_ops);
  ok("stop_task_activity", {{"taskId", task}});
  ASSERT_TRUE(wait_until([&] { return ::kill(binding.pi_pid, 0) != 0; }, 30s));

  // A paired device's refused requests name the device: a good token sent from a page of another site, and a token
  // of a device that was revoked.
  const std::uint16_t port = start_remote();
  const std::map<std::string, std::string> host = {{"Host", "127.0.0.1:" + std::to_string(port)}};
  const njson phone = pair(port, "Phone");
  const njson lost = pair(port, "Lost");
  ok("revoke_remote_device", {{"deviceId", lost["device"]["id"]}});
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(host.begin(), host.end());
    return more;
  };
  const std::string phone_token = phone["token"];
  EXPECT_EQ(tessellar::testing::http_request(
                port, "GET", "/api/v1/tasks",
                with({{"Authorization", "Bearer " + phone_token}, {"Origin", "https://evil.example"}}))
                .status,
            403u);
  // The lost device keeps asking, as a phone left with an old token does: the same refusal each time.
  constexpr std::size_t lost_tries = 5;
  for (std::size_t i = 0; i < lost_tries; ++i) {
    EXPECT_EQ(tessellar::testing::http_request(port, "GET", "/api/v1/tasks",
                                               with({{"Authorization", "Bearer " + lost["token"].get<std::string>()}}))
                  .status,
              401u);
  }
  const std::string device_lines[] = {
      "action=remote.api.origin actor=remote_device:" + phone["device"]["id"].get<std::string>() +
          " permission=none object=/api/v1/tasks peer=127.0.0.1 outcome=denied",
      "action=remote.api.auth actor=remote_device:" + lost["device"]["id"].get<std::string>() +
          " permission=none object=/api/v1/tasks peer=127.0.0.1 outcome=denied",
  };
  EXPECT_EQ(occurrences(device_lines[0]), 1u) << device_lines[0];
  EXPECT_EQ(occurrences(device_lines[1]), lost_tries) << device_lines[1];

  // One device's flood of refusals, each on a path of its own, spends only its own share of the refusals: the
  // agent's and the other device's stay, and its own older lines are counted under its name.
  const std::string phone_actor = "remote_device:" + phone["device"]["id"].get<std::string>();
  constexpr std::size_t refused_paths = 600;
  for (std::size_t i = 0; i < refused_paths; ++i) {
    const auto reply = tessellar::testing::http_request(
        port, "GET", "/api/v1/tasks/task-" + std::to_string(i),
        with({{"Authorization", "Bearer " + phone_token}, {"Origin", "https://evil.example"}}));
    ASSERT_EQ(reply.status, 403u);
  }
  std::size_t phone_counted = 0;
  bool phone_count_line = false;
  const std::string phone_collapsed =
      "action=audit.collapsed actor=" + phone_actor + " permission=none object=none outcome=denied repeated=";
  for (const auto& line : audit_messages()) {
    if (line.starts_with(phone_collapsed)) {
      phone_counted += std::stoul(line.substr(phone_collapsed.size()));
      phone_count_line = true;
    }
    if (line.starts_with("action=remote.api.origin actor=" + phone_actor + " ")) ++phone_counted;
  }
  EXPECT_EQ(phone_counted, refused_paths + 1);
  EXPECT_TRUE(phone_count_line);

  // Thousands of requests without a token, each on a path of its own, each refused and audited as unauthenticated.
  constexpr std::size_t floods = 2000;
  for (std::size_t i = 0; i < floods; ++i) {
    const auto reply = tessellar::testing::http_request(port, "GET", "/api/v1/tasks/task-" + std::to_string(i), host);
    ASSERT_EQ(reply.status, 401u);
  }
  std::size_t noise = 0;
  for (const auto& line : audit_messages()) noise += line.find(" actor=unauthenticated ") != std::string::npos;
  EXPECT_GT(noise, 0u);

  // Every line of an actor and every grant is still there, and the file stays within its limit; the lost device,
  // within its share, keeps its repeated refusals as they were written, while the flooding phone was counted.
  for (const auto& line : kept) EXPECT_EQ(occurrences(line), 1u) << line;
  EXPECT_EQ(std::ranges::count(audit_messages(), device_lines[1]), static_cast<std::ptrdiff_t>(lost_tries));
  EXPECT_EQ(occurrences(desktop_line), 1u) << desktop_line;
  EXPECT_EQ(occurrences("action=update_agent actor=" + agent + " permission=agents.update object=" + helper +
                        " outcome=success"),
            no_ops);
  EXPECT_LE(fs::file_size(audit_path()), audit_limit);
}

}  // namespace audit_it
