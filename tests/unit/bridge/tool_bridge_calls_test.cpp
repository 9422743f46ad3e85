// Calls into a running bridge over real HTTP on 127.0.0.1, against a real SQLite database: the binding of every
// call to its session's secret, session and actor; the landed command families; and the real packaged Pi calling a
// tool through the Tessellar extension, whose result comes back in the model's next request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/command_authorization.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/database.hpp"
#include "core/install_seed.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "lanes/lane_wiring.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi_extension_switches.hpp"
#include "scoped_env.hpp"
#include "skills/runtime_skills.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::bridge {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// A live session without a process: the bridge only asks that the session has a runtime.
class BridgeCallsStandInRuntime : public core::SessionRuntime {
 public:
  // The overrides have nothing to do because no process stands behind this runtime; being present
  // in the session map is its whole use.
  void set_subscribed(bool) override {}
  void teardown_process() override {}
};

// One environment, database, bridge and AppState are built once and shared by the tests below, so
// what one test writes stays for the next. The command table expects exactly one task in the whole
// database, so a new test here must not create another; agents and policies are checked with
// looser bounds, and one test does add a row to each.
class ToolBridgeCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    base_ = new fs::path(fs::temp_directory_path() / ("tessellar-bridge-" + std::to_string(random())));
    env_ = new testing::ScopedEnv();
    // open_connection() and start_tool_bridge() are called without a path, and the agent files
    // below are written under this same root, so the variable has to be set before them.
    env_->set("TESSELLAR_STORAGE_ROOT", (*base_ / "root").string());
    env_->set("HOME", (*base_ / "home").string());
    // /bin/false exits at once with a failure, so nothing from the developer's own shell set-up
    // can enter the test.
    env_->set("SHELL", "/bin/false");
    env_->set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    // Values inherited from the developer's environment would compete with the runtime directory
    // set just above; the last test checks which extension was really launched.
    env_->unset("TESSELLAR_PI_EXECUTABLE");
    env_->unset("TESSELLAR_EXTENSION_PATH");
    env_->unset("TESSELLAR_PROJECT_ROOT");
    fs::create_directories(*base_ / "home");
    // The resources where the build assembled them: the packaged extension is found there.
    pi::register_app_handle([](std::string_view relative) -> core::Outcome<fs::path> {
      // Relative names resolve beside the runtime directory, not inside it:
      // "extensions/tessellar-tools.ts" becomes a sibling of TESSELLAR_PI_RUNTIME_DIR. The last
      // test expects that same path as the runtime's last launch argument.
      return fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / relative;
    });
    fs::create_directories(*base_ / "work");
    // The server has to exist before models.json is written, since models_json() is asked of this
    // instance.
    model_ = new testing::FakeModelServer();
    const fs::path agent_dir = *base_ / "root/runtime/pi/agent";
    fs::create_directories(agent_dir);
    std::ofstream(agent_dir / "models.json") << model_->models_json();
    std::ofstream(agent_dir / "auth.json") << "{}";
    testing::switch_off_pi_extensions(*base_ / "root");
    // Naming the fake provider and model as defaults lets a prompt that names neither reach the
    // fake server. With retries off, a failed model request is not repeated.
    std::ofstream(agent_dir / "settings.json")
        << R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})";

    // This connection serves the seeding alone; a test that needs the database opens its own.
    auto db = core::open_connection();
    ASSERT_TRUE(db) << db.error().text;
    auto auth = core::ensure_system_authorization_state(*db);
    ASSERT_TRUE(auth) << auth.error().text;
    actor_ = new records::AuthorizationContext{"agent", auth->agent.id};
    ASSERT_TRUE(core::ensure_install_baseline_seeded(*db));
    // Ordering by id makes the pick repeatable. A failed query, a failed step and an empty table
    // all leave this empty, and the task is then created without a workflow.
    std::optional<std::string> workflow;
    if (auto statement = db->prepare("SELECT id FROM workflows ORDER BY id LIMIT 1");
        statement && statement->step().value_or(false)) {
      workflow = statement->column_text(0);
    }
    // This is the single task the suite counts on. Its title also serves as a marker: the last
    // test looks for it in the model's requests, to which it can come only through the bridge.
    records::TaskUpsertInput input;
    input.title = "Bridge readable task";
    input.type = "task";
    input.status = "ready";
    input.priority = "P2";
    input.assignee_type = "unassigned";
    input.workflow_id = workflow;
    auto task = tasks::create_task(*db, std::nullopt, input);
    ASSERT_TRUE(task) << task.error().text;
    task_id_ = new std::string(task->id);

    // The bridge comes before AppState because AppState's constructor takes it. The handle can
    // therefore be attached only afterwards, and no test posts a call before set-up has returned.
    auto bridge = start_tool_bridge();
    ASSERT_TRUE(bridge) << bridge.error().text;
    bridge_ = new std::shared_ptr<ToolBridgeConfig>(*bridge);
    // Runtimes' watchdogs outlive a test and look the state up, as in the application: never freed.
    state_ = new core::AppState(*bridge_, *base_ / "logs");
    // The services are filled before any session is spawned, because SessionRuntime::spawn is
    // given just the app handle and finds the rest through it.
    state_->services().bridge_environment = live_bridge_environment(*bridge_);
    state_->services().run_owners.push_back(std::make_shared<live::RunOwner>());  // run ends nobody waits for
    // A comment's follow-up asks the lanes who must hear of it.
    lanes::wire_lane_runtime(*state_);
    app_ = new core::AppHandle(*state_, nullptr);
    (*bridge_)->attach_app_handle(*app_);
    const auto& url = (*bridge_)->url();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // Runtimes are shut down first, while the model server, the environment and the directory they
  // use still exist.
  static void TearDownTestSuite() {
    (void)state_->sessions().shutdown_all_session_runtimes();
    delete model_;
    delete env_;
    std::error_code ec;
    // The error code overload keeps a file that can't be removed from throwing out of the
    // tear-down.
    fs::remove_all(*base_, ec);
  }

  // What a caller must know to speak for a session. The secret is the value bind_client returned,
  // so a Client made before a later binding of the same session holds an outdated one.
  struct Client {
    std::string client_id, session_id, secret;
  };

  // A session with a live stand-in runtime and a bound client, as a spawn makes it.
  static Client stand_in_session(const std::string& session_id) {
    // The client id follows from the session id: "s-mine" gives "bridge-client-s-mine". Calling
    // this twice for one session therefore yields the same client id with a new secret, which the
    // respawn check relies on.
    Client client{"bridge-client-" + session_id, session_id, ""};
    // Binding yields the secret, but the secret works only while the session also has an entry in
    // the runtime map, so both are made here. insert_or_assign lets a second call for the same
    // session replace the earlier runtime.
    client.secret = (*bridge_)->bind_client(client.client_id, session_id, *actor_);
    (void)state_->sessions().session_runtimes.with(
        [&](auto& runtimes) { runtimes.insert_or_assign(session_id, std::make_shared<BridgeCallsStandInRuntime>()); });
    return client;
  }

  // Builds a request whose every field agrees with the client's binding, so a test can spoil one
  // field and know what caused the refusal. The actor is always actor_; a client bound to another
  // agent needs its own body. Without a payload the field is sent as JSON null.
  static njson body(const Client& client, const std::string& command, const njson& payload = nullptr) {
    return {{"token", client.secret},
            {"command", command},
            {"clientId", client.client_id},
            {"bridgeInstanceId", (*bridge_)->instance_id()},
            {"sessionId", client.session_id},
            {"authorization", {{"actorType", actor_->actor_type}, {"actorId", actor_->actor_id}}},
            {"payload", payload}};
  }

  // The secret travels in the JSON body here, unlike the GET of /status, which takes it in a
  // header. The reply is parsed whatever its status, since refusals answer with JSON too.
  static std::pair<unsigned, njson> post(const njson& request) {
    auto reply = testing::http_request(port_, "POST", "/invoke", {{"Host", "127.0.0.1"}}, request.dump());
    return {reply.status, tessellar::json::parse_tree(reply.body)};
  }

  // The tests read front() of this list as the newest request.
  static std::vector<records::BridgeRequestDiagnostics> requests_of(const std::string& client_id) {
    return (*bridge_)->diagnostics_for_client(client_id).recent_requests;
  }

  // Pointers let the values be built in SetUpTestSuite, where the environment is ready and they
  // can depend on each other, instead of during static initialisation. What the tear-down does not
  // delete also outlives the tests.
  static fs::path* base_;
  static testing::ScopedEnv* env_;
  static testing::FakeModelServer* model_;
  static records::AuthorizationContext* actor_;
  static std::string* task_id_;
  static std::shared_ptr<ToolBridgeConfig>* bridge_;
  static core::AppState* state_;
  static core::AppHandle* app_;
  static std::uint16_t port_;
};

fs::path* ToolBridgeCallsTest::base_ = nullptr;
testing::ScopedEnv* ToolBridgeCallsTest::env_ = nullptr;
testing::FakeModelServer* ToolBridgeCallsTest::model_ = nullptr;
records::AuthorizationContext* ToolBridgeCallsTest::actor_ = nullptr;
std::string* ToolBridgeCallsTest::task_id_ = nullptr;
std::shared_ptr<ToolBridgeConfig>* ToolBridgeCallsTest::bridge_ = nullptr;
core::AppState* ToolBridgeCallsTest::state_ = nullptr;
core::AppHandle* ToolBridgeCallsTest::app_ = nullptr;
std::uint16_t ToolBridgeCallsTest::port_ = 0;

// Two sessions are bound to the same agent. A first good call fixes the log lines, the table then
// spoils one field at a time, and the end of the test follows the secret through a respawn and the
// loss of its runtime. The order matters: the last steps make the secret of `mine` useless.
TEST_F(ToolBridgeCallsTest, ACallActsOnlyAsTheSessionItsSecretWasBoundTo) {
  const auto mine = stand_in_session("s-mine");
  // The wrong values taken from this client are real ones, so those cases are refused for not
  // belonging together and not for being unknown.
  const auto other = stand_in_session("s-other");
  // This has to be the first call of `mine`, because exactly two log lines carrying its client id
  // are expected next.
  ASSERT_EQ(post(body(mine, "list_tessellar_tools")).first, 200u);
  // The call is logged as it comes in and as it ends, under its bound session, without its secret.
  std::vector<std::string> lines;
  for (const auto& entry : state_->log_entries()) {
    if (entry.target.starts_with("tool.bridge.request.") && entry.message.find(mine.client_id) != std::string::npos)
      lines.push_back(entry.target + " " + entry.message);
  }
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());  // "finish" before "start"
  // The finish line is compared by its beginning alone, while the start line below must match to
  // its last character.
  EXPECT_TRUE(lines[0].starts_with("tool.bridge.request.finish command=list_tessellar_tools")) << lines[0];
  EXPECT_EQ(lines[1], "tool.bridge.request.start command=list_tessellar_tools client=Some(\"" + mine.client_id +
                          "\") session=Some(\"s-mine\")");
  for (const auto& line : lines) EXPECT_EQ(line.find(mine.secret), std::string::npos) << line;

  struct Case {
    std::string name;
    njson request;
    std::string error;
    // Whether the refusal is entered in the diagnostics of `mine`.
    bool tracked;
  };
  // The request is taken by value, so `base` stays intact and each case differs from a good call
  // in one field. A nullptr value leaves the key in place with JSON null.
  auto with = [&](njson request, const std::string& key, njson value) {
    request[key] = std::move(value);
    return request;
  };
  const njson base = body(mine, "get_task", {{"taskId", *task_id_}});
  // The first four cases fail to pair a client id with its secret. They get one common text, which
  // does not say which half was wrong, and leave no entry. In the others the pair is right, so the
  // client is known: the refusal names the field that disagrees and is entered under that client.
  const std::vector<Case> cases = {
      {"another session's secret", with(base, "token", other.secret), "Invalid Tessellar bridge token", false},
      {"the secret of another client", with(base, "clientId", other.client_id), "Invalid Tessellar bridge token",
       false},
      {"no client id", with(base, "clientId", nullptr), "Invalid Tessellar bridge token", false},
      {"the process token", with(base, "token", (*bridge_)->token()), "Invalid Tessellar bridge token", false},
      {"another session's id", with(base, "sessionId", other.session_id),
       "Tessellar bridge call does not name the session its client was started for", true},
      {"no session id", with(base, "sessionId", nullptr),
       "Tessellar bridge call does not name the session its client was started for", true},
      {"the desktop user's context", with(base, "authorization", {{"actorType", "user"}, {"actorId", "desktop-user"}}),
       "Tessellar bridge authorization does not match the context issued to the session", true},
      {"another agent's context", with(base, "authorization", {{"actorType", "agent"}, {"actorId", "agent-x"}}),
       "Tessellar bridge authorization does not match the context issued to the session", true},
      {"no context", with(base, "authorization", nullptr),
       "Tessellar bridge authorization does not match the context issued to the session", true},
      {"another bridge instance", with(base, "bridgeInstanceId", "bridge-instance-elsewhere"),
       "Tessellar bridge call does not name the bridge instance its client was bound to", true},
      {"no bridge instance", with(base, "bridgeInstanceId", nullptr),
       "Tessellar bridge call does not name the bridge instance its client was bound to", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The history already holds the good call and the earlier tracked refusals, so each case is
    // judged by its growth.
    const auto before = requests_of(mine.client_id).size();
    const auto [status, answer] = post(c.request);
    EXPECT_EQ(status, 400u);
    // Comparing the whole object also rules out a data field in a refusal.
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", c.error}}));
    const auto after = requests_of(mine.client_id);
    if (c.tracked) {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_FALSE(after.front().success);
      EXPECT_EQ(after.front().error, c.error);
    } else {
      // This matters most for the case that sends another session's secret with this client's id:
      // naming a client without its secret must not write into that client's history.
      EXPECT_EQ(after.size(), before);
    }
  }
  // Refusals are audited.
  int denied = 0;
  for (const auto& entry : state_->log_entries()) {
    // Each match adds one, the bool being converted to an int.
    denied += entry.target == "auth.audit" && entry.message.find("bridge.invoke.get_task") != std::string::npos &&
              entry.message.find("outcome=denied") != std::string::npos;
  }
  // A lower bound and not a count: the table sends eleven get_task calls, seven of them tracked,
  // and the test does not fix how many of these the audit records.
  EXPECT_GE(denied, 5);

  // A session has one process at a time: a new spawn's binding ends the earlier secret.
  const auto respawned = stand_in_session("s-mine");
  // The client id and session id are the same as for `respawned`; only the secret differs. So it
  // is the replaced secret that is refused here, and the next line shows that the binding itself
  // works.
  EXPECT_EQ(post(body(mine, "list_tessellar_tools")).second["error"], "Invalid Tessellar bridge token");
  EXPECT_EQ(post(body(respawned, "list_tessellar_tools")).first, 200u);
  // Once the session has no live runtime, its secret opens nothing.
  ASSERT_TRUE(state_->remove_session_runtime("s-mine"));
  // The text differs from that of a wrong token: the secret still matches its client, and the call
  // is stopped one step later, at the missing runtime.
  EXPECT_EQ(post(body(respawned, "list_tessellar_tools")).second["error"],
            "Tessellar bridge session s-mine has no live runtime for this client");

  // The diagnostics route shows a client only itself.
  auto status = testing::http_request(port_, "GET", "/status",
                                      {{"Host", "127.0.0.1"},
                                       {"X-Tessellar-Bridge-Client", other.client_id},
                                       {"X-Tessellar-Bridge-Token", other.secret}});
  const auto diagnostics = tessellar::json::parse_tree(status.body)["data"];
  // Shows that the request was accepted and answered with real content, without which the two
  // absences checked next would prove nothing.
  EXPECT_EQ(diagnostics["instance"]["instanceId"], (*bridge_)->instance_id());
  // The raw text is searched instead of the parsed tree, so the other session may not appear in
  // any field. By now `mine` has a binding and a history that could have shown up.
  EXPECT_EQ(status.body.find("s-mine"), std::string::npos);
  EXPECT_EQ(status.body.find(mine.client_id), std::string::npos);
}

// The caller's identity is kept with its secret, and read again once a row it comes from changed: a permission
// taken away or given back, through the agent or a policy, or a narrowed scope, holds from the very next call.
TEST_F(ToolBridgeCallsTest, AChangedPermissionOrScopeHoldsFromTheNextCall) {
  // The rows are changed through this connection and not through a bridge command, so the bridge
  // has to notice changes it did not make itself.
  auto db = core::open_connection();
  ASSERT_TRUE(db) << db.error().text;
  // An ASSERT inside a lambda returns from the lambda only: a failed statement marks the test as
  // failed, but the steps after it still run.
  const auto exec = [&](const std::string& sql) { ASSERT_TRUE(db->execute(sql)) << sql; };
  exec(
      "INSERT INTO agents (id, slug, name, scope, direct_permissions, created_at, updated_at) VALUES "
      "('agent-kept', 'kept', 'Kept', 'global', '[\"tasks.read\"]', 't', 't')");
  const records::AuthorizationContext kept{"agent", "agent-kept"};
  // stand_in_session() would bind to actor_, so this client is bound by hand to the agent whose
  // rows the test changes.
  const std::string secret = (*bridge_)->bind_client("bridge-client-kept", "s-kept", kept);
  (void)state_->sessions().session_runtimes.with(
      [&](auto& runtimes) { runtimes.insert_or_assign("s-kept", std::make_shared<BridgeCallsStandInRuntime>()); });
  // Written out because body() sends actor_ as the authorization, which would not match the
  // context this secret was issued for.
  const njson call = {{"token", secret},
                      {"command", "get_task"},
                      {"clientId", "bridge-client-kept"},
                      {"bridgeInstanceId", (*bridge_)->instance_id()},
                      {"sessionId", "s-kept"},
                      {"authorization", {{"actorType", "agent"}, {"actorId", "agent-kept"}}},
                      {"payload", {{"taskId", *task_id_}}}};
  const std::string refused = "Actor agent:agent-kept does not have required permission tasks.read";
  struct Step {
    std::string change;
    // Compared as a prefix, so the scope refusal can stop before the project's name.
    std::string error;  // none: the call answers the task
  };
  // The steps build on each other and can't be reordered. The direct permission goes and stays
  // gone; a policy then gives the same right, loses it and gets it back. When the scope is
  // narrowed the permission is still held, so that refusal comes from the scope alone, and
  // widening it again restores access.
  const std::vector<Step> steps = {
      {"", ""},
      {"UPDATE agents SET direct_permissions = '[]' WHERE id = 'agent-kept'", refused},
      {"INSERT INTO policies (id, slug, name, permissions, created_at, updated_at) VALUES ('policy-kept', 'kept', "
       "'Kept', '[\"tasks.read\"]', 't', 't'); INSERT INTO agent_policy_assignments VALUES ('agent-kept', "
       "'policy-kept', 't')",
       ""},
      {"UPDATE policies SET permissions = '[]' WHERE id = 'policy-kept'", refused},
      {"UPDATE policies SET permissions = '[\"tasks.read\"]' WHERE id = 'policy-kept'", ""},
      {"UPDATE agents SET scope = 'project', project_id = 'project-elsewhere' WHERE id = 'agent-kept'",
       "Agent Kept is scoped to project project-elsewhere and cannot operate in project "},
      {"UPDATE agents SET scope = 'global', project_id = NULL WHERE id = 'agent-kept'", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // The first step changes nothing. It makes the bridge read the identity while access is
    // allowed, so the next step has a kept identity to overturn.
    if (!step.change.empty()) exec(step.change);
    // Twice: the second call is answered from the identity the first one read.
    for (int call_number = 0; call_number < 2; ++call_number) {
      const auto [status, answer] = post(call);
      if (step.error.empty()) {
        EXPECT_EQ(status, 200u) << answer.dump();
        EXPECT_EQ(answer["data"]["id"], *task_id_);
      } else {
        EXPECT_EQ(status, 400u);
        // value() yields an empty string when there is no error field, so an unexpected success
        // fails the check instead of throwing.
        EXPECT_TRUE(answer.value("error", "").starts_with(step.error)) << answer.dump();
      }
    }
  }
}

// Each row sends one command as the same client and either checks the data or expects a refusal.
// The rows share the database and run from top to bottom, so some read what an earlier one wrote.
TEST_F(ToolBridgeCallsTest, TheLandedCommandsAnswerTheirMainPaths) {
  const auto client = stand_in_session("s-arms");
  struct Case {
    std::string command;
    njson payload;
    // An empty std::function is false in a condition, which is how the loop tells the two kinds of
    // row apart; `error` is not looked at when a check is given.
    std::function<void(const njson& data)> check;  // none: a failure whose text begins with `error`
    std::string error;
  };
  const std::string task = *task_id_;
  // One location serves the note rows, so that get_note finds what update_note stored.
  const njson location = {{"scope", "project"}, {"repositoryId", nullptr}, {"path", "bridge/plan.md"}};
  // Two pairs depend on this order: update_note writes bridge/plan.md before get_note expects it
  // to exist, and update_worker_overlay stores "Be brief." before get_worker_overlay reads it.
  const std::vector<Case> cases = {
      {"get_task", {{"taskId", task}}, [&](const njson& d) { EXPECT_EQ(d["title"], "Bridge readable task"); }, ""},
      {"get_task_context",
       {{"taskId", task}},
       [&](const njson& d) {
         EXPECT_EQ(d["id"], task);
         EXPECT_EQ(d["contextBounded"], true);
       },
       ""},
      {"list_tasks", nullptr,
       [&](const njson& d) {
         // Holds only as long as the suite's set-up creates the sole task. With everything on one
         // page, nextPage is JSON null.
         EXPECT_EQ(d["totalCount"], 1);
         EXPECT_EQ(d["items"][0]["id"], task);
         EXPECT_EQ(d["nextPage"], nullptr);
       },
       ""},
      {"list_tasks",
       {{"projectId", "   "}, {"pageSize", 50}, {"page", 2.0}},
       [&](const njson& d) {
         // Odd arguments are brought into range and not refused: a page size of 50 comes back as
         // 10, page 2.0 as page 1, and a blank project id is accepted.
         EXPECT_EQ(d["pageSize"], 10);
         EXPECT_EQ(d["page"], 1);
       },
       ""},
      {"list_tasks",
       {{"countOnly", true}},
       [&](const njson& d) {
         // With countOnly the total still counts the task, while the items and the returned count
         // stay empty.
         EXPECT_EQ(d["items"], njson::array());
         EXPECT_EQ(d["returnedCount"], 0);
         EXPECT_EQ(d["totalCount"], 1);
       },
       ""},
      {"list_tasks", {{"tags", "one"}}, nullptr, "Unable to parse list_tasks tags: expected a sequence"},
      {"list_task_repositories", {{"taskId", task}}, [&](const njson& d) { EXPECT_TRUE(d.contains("items")); }, ""},
      {"list_task_file_references",
       {{"taskId", task}},
       [&](const njson& d) { EXPECT_TRUE(d["items"].is_array()); },
       ""},
      {"list_task_attachments", {{"taskId", task}}, [&](const njson& d) { EXPECT_EQ(d["totalCount"], 0); }, ""},
      {"list_task_todos", {{"taskId", task}}, [&](const njson& d) { EXPECT_EQ(d["totalCount"], 0); }, ""},
      {"list_unfinished_task_todos",
       {{"taskId", task}, {"laneId", ""}},
       [&](const njson& d) { EXPECT_EQ(d["totalCount"], 0); },
       ""},
      {"list_task_todos", {{"taskId", "task-missing"}}, nullptr, "Task task-missing was not found"},
      {"get_task", {{"taskId", 7}}, nullptr, "Missing required string field: taskId"},
      {"get_task", "not an object", nullptr, "Missing required string field: taskId"},
      {"Get_task", {{"taskId", task}}, nullptr, "Unsupported Tessellar bridge command: Get_task"},
      {"get_task ", {{"taskId", task}}, nullptr, "Unsupported Tessellar bridge command: get_task "},
      {"get_logs", nullptr, nullptr, "Unsupported Tessellar bridge command: get_logs"},
      {"list_tessellar_tools",
       {{"ignored", true}},
       [&](const njson& d) {
         // Leaves just this check when the data is not an array, so the loop below does not run
         // over something else.
         ASSERT_TRUE(d.is_array());
         bool has_get_task = false;
         for (const auto& row : d) {
           // The bridge does answer list_notes, as a later row shows, yet the command is not in
           // the list of tools.
           EXPECT_NE(row["name"], "list_notes");
           has_get_task = has_get_task || row["name"] == "get_task";
         }
         EXPECT_TRUE(has_get_task);
       },
       ""},
      {"update_note",
       {{"location", location}, {"markdown", "# Plan\n"}},
       [&](const njson& d) { EXPECT_EQ(d["markdown"], "# Plan\n"); },
       ""},
      {"get_note", {{"location", location}}, [&](const njson& d) { EXPECT_EQ(d["exists"], true); }, ""},
      {"list_notes", {{"projectId", ""}}, [&](const njson& d) { EXPECT_TRUE(d.contains("roots")); }, ""},
      {"update_note", {{"location", location}}, nullptr, "Missing required string field: markdown"},
      {"copy_note", {{"source", location}}, nullptr, "Unable to parse destination note location: "},
      {"list_policies", {{"pageSize", 50}}, [&](const njson& d) { EXPECT_LE(d["items"].size(), 10u); }, ""},
      {"get_policy", {{"policyId", "policy-missing"}}, nullptr, "Policy policy-missing was not found"},
      {"get_policy", nullptr, nullptr, "Missing required string field: policyId"},
      {"get_agent_permissions",
       {{"agentId", actor_->actor_id}},
       [&](const njson& d) { EXPECT_EQ(d["actorId"], actor_->actor_id); },
       ""},
      {"list_workflows", nullptr, [&](const njson& d) { EXPECT_GE(d["totalCount"], 1); }, ""},
      {"get_workflow",
       {{"workflowId", "workflow-development"}},
       [&](const njson& d) { EXPECT_EQ(d["id"], "workflow-development"); },
       ""},
      {"validate_workflow", nullptr, nullptr, "Unable to parse workflow input: "},
      {"get_workflow_delete_impact",
       {{"workflowId", "workflow-development"}},
       [&](const njson& d) { EXPECT_EQ(d["canDelete"], false); },
       ""},
      {"list_agents", {{"includeArchived", "true"}}, [&](const njson& d) { EXPECT_GE(d["totalCount"], 1); }, ""},
      {"get_agent", {{"agentId", actor_->actor_id}}, [&](const njson& d) { EXPECT_EQ(d["id"], actor_->actor_id); }, ""},
      {"get_agent", {{"agentId", "agent-missing"}}, nullptr, "Agent agent-missing was not found"},
      {"list_roles", nullptr, [&](const njson& d) { EXPECT_GE(d["totalCount"], 1); }, ""},
      {"list_role_operations",
       {{"countOnly", true}},
       [&](const njson& d) { EXPECT_EQ(d["items"], njson::array()); },
       ""},
      {"create_role", {{"notInput", 1}}, nullptr, "Unable to parse role input: "},
      {"list_project_secrets", nullptr, [&](const njson& d) { EXPECT_EQ(d["projectSlug"], "tessellar"); }, ""},
      {"get_project_secret", nullptr, nullptr, "Missing required string field: secretKey"},
      {"list_projects", {{"pageSize", 1}}, [&](const njson& d) { EXPECT_EQ(d["items"][0]["id"], "tessellar"); }, ""},
      {"get_project", {{"projectId", "tessellar"}}, [&](const njson& d) { EXPECT_EQ(d["slug"], "tessellar"); }, ""},
      {"update_project", {{"projectId", "tessellar"}}, nullptr, "Unable to parse project input: "},
      {"list_repositories", {{"projectId", " "}}, [&](const njson& d) { EXPECT_TRUE(d["items"].is_array()); }, ""},
      {"get_repository", {{"repositoryId", "repository-missing"}}, nullptr, "Repository repository-missing"},
      {"update_worker_overlay",
       {{"workerType", "role"}, {"workerSlug", "architect"}, {"prompt", "Be brief."}},
       [&](const njson& d) { EXPECT_EQ(d["prompt"], "Be brief."); },
       ""},
      {"get_worker_overlay",
       {{"workerType", "role"}, {"workerSlug", "architect"}, {"projectSlug", ""}},
       [&](const njson& d) { EXPECT_EQ(d["prompt"], "Be brief."); },
       ""},
      {"get_project_secret",
       {{"projectId", "project-missing"}, {"secretKey", "A"}},
       nullptr,
       "Project project-missing was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    const auto [status, answer] = post(body(client, c.command, c.payload));
    if (c.check) {
      // Ends the whole test at the first row that should have succeeded and did not, so the later
      // rows are not run after it.
      ASSERT_EQ(status, 200u) << answer.dump();
      EXPECT_FALSE(answer.contains("error"));
      // nlohmann throws when a value is of another type than the check reads. Caught here, that
      // fails one row with the answer in its message, and the remaining rows still run.
      try {
        c.check(answer["data"]);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what() << " in " << answer.dump();
      }
    } else {
      EXPECT_EQ(status, 400u);
      EXPECT_FALSE(answer.contains("data"));
      // A prefix is enough where the text goes on with the parser's own words, as after "Unable to
      // parse role input: ".
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << answer.dump();
    }
  }
}

// The whole way round: a real Pi process gets a prompt, the fake model asks for a tool, the
// extension calls the bridge, and the result goes back to the model. First with a reading tool,
// then with a changing one, and last with the process ended.
TEST_F(ToolBridgeCallsTest, TheModelCallsAToolThroughTheExtensionAndSeesItsResult) {
  auto db = core::open_connection();
  ASSERT_TRUE(db);
  live::RuntimeAuthorizationSnapshot snapshot;
  snapshot.hash = "auth";
  snapshot.authorization_context = *actor_;
  auto tools = access::list_allowed_tools(*db, *actor_);
  ASSERT_TRUE(tools);
  for (auto& tool : *tools) {
    // The agent may use more tools than these; keeping two limits what the session is given to the
    // ones the test calls and inspects.
    if (tool.name == "get_task" || tool.name == "comment_on_task") snapshot.allowed_tools.push_back(tool);
  }
  // Only the hash is set, so the session starts without skills.
  skills::ManagedPiSkillLaunchPlan plan;
  plan.context_hash = "ctx";
  const fs::path sessions = *base_ / "sessions";
  fs::create_directories(sessions);
  auto spawned = live::SessionRuntime::spawn(
      *app_, live::SpawnRequest{*base_ / "work", sessions, "s-pi", sessions / "s-pi.jsonl", {}}, plan, snapshot);
  ASSERT_TRUE(spawned) << spawned.error().text;
  // The runtime has to be in the map before the prompt is sent, since the bridge refuses a call
  // whose session has no live runtime there.
  auto runtime = *spawned;
  (void)state_->sessions().session_runtimes.with([&](auto& runtimes) { runtimes.insert_or_assign("s-pi", runtime); });
  // The packaged extension is the one the runtime resolution found.
  EXPECT_EQ(runtime->launch_args().back(),
            (fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / "extensions/tessellar-tools.ts").string());
  // Both are copied now because they are used again after the process has ended, to repeat a call
  // with its credentials.
  const std::string secret = runtime->bridge_binding().token;
  const std::string client_id = runtime->bridge_binding().client_id;
  // The process token is refused for session calls, as the first test shows, so the session must
  // have been given a secret of its own.
  EXPECT_NE(secret, (*bridge_)->token());

  // The run is claimed for the session before it is delivered to the runtime, and both steps must
  // use the same run id.
  ASSERT_TRUE(state_->sessions().begin_session_run("s-pi", "run-1"));
  // The prompt's text steers the fake model: "call", a tool's name and its arguments as JSON make
  // it ask for that tool.
  ASSERT_TRUE(runtime->start_delivery_with_hint("run-1", "prompt", "call get_task {\"taskId\":\"" + *task_id_ + "\"}",
                                                false, std::nullopt));
  // The runtime has no current run once the turn is over, tool call and final answer included. The
  // long limit leaves room for a real process to start.
  ASSERT_TRUE(testing::wait_until([&] { return !runtime->current_run_id(); }, std::chrono::seconds(90)));

  const auto requests = model_->requests();
  // One tool call takes at least two requests: the one with the prompt, and the one that carries
  // the tool's result.
  ASSERT_GE(requests.size(), 2u);
  // The extension offered the tools to the model with the parameters the bridge reads, and the bridge's answer is
  // the tool result of the next request.
  std::map<std::string, njson> offered;
  // Without a tools field the default is an empty array, so the map stays empty and the comparison
  // below fails instead of the loop.
  for (const auto& tool : tessellar::json::parse_tree(requests.front()).value("tools", njson::array()))
    offered[tool["function"]["name"]] = tool["function"]["parameters"];
  EXPECT_EQ(offered["get_task"],
            (njson{{"type", "object"}, {"properties", {{"taskId", {{"type", "string"}}}}}, {"required", {"taskId"}}}));
  const njson& comment_parameters = offered["comment_on_task"];
  // Arrays compare in order, so this also fixes the sequence of the required names.
  EXPECT_EQ(comment_parameters["required"], (njson{"taskId", "author", "message"})) << comment_parameters.dump();
  EXPECT_EQ(comment_parameters["properties"]["interruptAgent"], (njson{{"type", "boolean"}}));
  EXPECT_EQ(comment_parameters["properties"]["parentCommentId"], (njson{{"type", {"string", "null"}}}));
  // The prompt held just the task's id. The title can have reached the model only through the
  // tool's result.
  EXPECT_NE(requests.back().find("Bridge readable task"), std::string::npos) << requests.back();
  const auto seen = requests_of(client_id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().command, "get_task");
  EXPECT_TRUE(seen.front().success);
  // Pi's call was entered under the session its secret was bound to, which the prompt never
  // mentioned.
  EXPECT_EQ(seen.front().session_id, std::optional<std::string>("s-pi"));

  // A changing tool goes the same way, called as the lane prompt documents it (the task as `task_id`, no
  // `interruptAgent`), and acts as the session's agent whatever the model says.
  // The runtime goes idle a moment before the session's run is let go.
  ASSERT_TRUE(testing::wait_until([&] { return state_->sessions().begin_session_run("s-pi", "run-2").has_value(); },
                                  std::chrono::seconds(30)));
  // The author given here is a name the model chose; the stored origin checked below must still be
  // the session's agent.
  const njson comment = {{"task_id", *task_id_}, {"author", "Model"}, {"message", "Written by the model"}};
  ASSERT_TRUE(runtime->start_delivery_with_hint("run-2", "prompt", "call comment_on_task " + comment.dump(), false,
                                                std::nullopt));
  ASSERT_TRUE(testing::wait_until([&] { return !runtime->current_run_id(); }, std::chrono::seconds(90)));
  // Read straight from the table on the test's own connection, so the check does not rest on what
  // the bridge answered.
  auto stored =
      db->prepare("SELECT origin_type || ':' || origin_id FROM task_comments WHERE message = 'Written by the model'");
  ASSERT_TRUE(stored);
  // Without a row there is no column to read, so the test stops here.
  ASSERT_TRUE(stored->step().value_or(false));
  EXPECT_EQ(stored->column_text(0), "agent:" + actor_->actor_id);
  EXPECT_NE(model_->requests().back().find("Written by the model"), std::string::npos);

  // The process ends: its secret is refused from then on.
  runtime->teardown_process();
  // Repeats the ended process's own credentials from outside it: the right client, session and
  // secret. The test does not remove the session's runtime itself, so the refusal follows from the
  // teardown alone.
  const Client replay{client_id, "s-pi", secret};
  const auto [status, answer] = post(body(replay, "get_task", {{"taskId", *task_id_}}));
  EXPECT_EQ(status, 400u);
  EXPECT_NE(answer["error"].get<std::string>().find("has no live runtime"), std::string::npos) << answer.dump();
}

}  // namespace
}  // namespace tessellar::bridge
