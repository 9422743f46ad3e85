// The bridge arms that change tasks, carry comments and mail, and move lanes, called through the dispatch as a bound
// agent would call them, against a real database with a workflow whose build lane belongs to agent-1: main paths,
// the readers' and permissions' refusals, acting only as the bound actor, and answers that stand once a change is
// committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_dispatch.hpp"
#include "bridge/bridge_parameters.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/statement_log.hpp"
#include "fixtures/wait.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_prompt.hpp"
#include "lanes/lane_wiring.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_lookup.hpp"
#include "projects/secrets.hpp"
#include "records/projects.hpp"
#include "sessions/session_lookup_canonical.hpp"
#include "tasks/task_views.hpp"
#include "unit/lanes/lanes_fixture.hpp"

namespace tessellar::bridge {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

const records::AuthorizationContext bridge_arms_owner{"agent", "agent-1"};
const records::AuthorizationContext bridge_arms_stranger{"agent", "agent-2"};

class BridgeArmsTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    exec("UPDATE agents SET direct_permissions = '[\"*\"]' WHERE id = 'agent-1'");
    exec(
        "INSERT INTO agents (id, slug, name, system_prompt, scope, direct_permissions, created_at, updated_at) "
        "VALUES ('agent-2', 'helper', 'Helper', '', 'global', '[\"tasks.read\", \"tasks.transition\", "
        "\"tasks.comment\", \"tasks.update\"]', 'x', 'x')");
    bridge_ = std::make_shared<ToolBridgeConfig>("http://127.0.0.1:1", "instance", "2026-01-01T00:00:00Z",
                                                 root_ / "bridge/instance.json", 1);
    sessions_ = root_ / "sessions";
    fs::create_directories(sessions_);
  }

  void attach_handle() {
    // Lane work started on threads of its own looks the state up after the test: never freed.
    state_ = new core::AppState(bridge_, root_ / "logs");
    app_ = new core::AppHandle(*state_, nullptr);
    bridge_->attach_app_handle(*app_);
    testing::wire_bare_live_services(*state_);
  }

  // The handle a call or dispatch runs with: the bridge's, or one of its own where the bridge is to have none.
  const core::AppHandle& dispatch_handle() {
    if (app_) return *app_;
    if (!unattached_app_) {
      unattached_state_ = new core::AppState(bridge_, root_ / "logs");
      unattached_app_ = new core::AppHandle(*unattached_state_, nullptr);
      testing::wire_bare_live_services(*unattached_state_);
      lanes::wire_lane_runtime(*unattached_state_);
    }
    return *unattached_app_;
  }

  // A task whose build lane is active on agent-1's session; the session's id.
  std::string dispatched(const std::string& title, std::string& task_id) {
    task_id = make_task(title).id;
    auto made = lanes::dispatch_task_lane_in_transaction(db_, root_ / "runtime", sessions_, task_id, dispatch_handle());
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made && made->assignment.session_id ? *made->assignment.session_id : "";
  }

  BridgeResult call(const std::string& command, const njson& payload,
                    const records::AuthorizationContext& actor = bridge_arms_owner,
                    const std::optional<std::string>& session = std::nullopt) {
    return invoke_bridge_command(dispatch_handle(), *bridge_, db_, command, actor, session, json::JsonValue(payload));
  }

  struct Case {
    Case(std::string command_, njson payload_, std::function<void(const njson&)> check_, std::string error_ = "",
         records::AuthorizationContext actor_ = bridge_arms_owner, std::optional<std::string> session_ = std::nullopt)
        : command(std::move(command_)),
          payload(std::move(payload_)),
          check(std::move(check_)),
          error(std::move(error_)),
          actor(std::move(actor_)),
          session(std::move(session_)) {}
    std::string command;
    njson payload;
    std::function<void(const njson&)> check;  // none: a failure beginning with `error`
    std::string error;
    records::AuthorizationContext actor;
    std::optional<std::string> session;
  };
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.payload.dump() + " as " + c.actor.actor_id);
      auto result = call(c.command, c.payload, c.actor, c.session);
      if (c.check) {
        if (result)
          c.check(result->get());
        else
          ADD_FAILURE() << result.error().text;
      } else if (result) {
        ADD_FAILURE() << result->get().dump();
      } else {
        EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
      }
    }
  }

  std::shared_ptr<ToolBridgeConfig> bridge_;
  core::AppState* state_ = nullptr;
  core::AppHandle* app_ = nullptr;
  core::AppState* unattached_state_ = nullptr;
  core::AppHandle* unattached_app_ = nullptr;
  fs::path sessions_;
};

TEST_F(BridgeArmsTest, TaskEditingArms) {
  const auto parent = make_task("Parent");
  std::string worked;
  const auto session = dispatched("Worked", worked);
  std::string todo_id;
  // Every key of a task record, so that one key moved or dropped shows.
  auto fields = [](const std::string& title) {
    return njson{
        {"title", title},        {"description", nullptr},  {"type", "task"},           {"status", "ready"},
        {"priority", "P1"},      {"workflowId", "wf"},      {"currentLaneId", nullptr}, {"assigneeType", "unassigned"},
        {"assigneeId", nullptr}, {"repositoryId", nullptr}, {"parentTaskId", nullptr},  {"whipMaxAttempts", nullptr},
        {"archived", false}};
  };
  const njson full = fields("Renamed");
  njson top = fields("From the top");
  top["projectId"] = "project-a";
  run_cases({
      {"create_task", top,
       [](const njson& d) {
         EXPECT_EQ(d["title"], "From the top");
         EXPECT_EQ(d["projectId"], "project-a");
       }},
      {"create_task",
       {{"input", fields("From input")}, {"title", "ignored"}, {"projectId", "project-a"}},
       [](const njson& d) { EXPECT_EQ(d["title"], "From input"); }},
      {"create_subtask", {{"parentTaskId", parent.id}}, nullptr, "Unable to parse task input: "},
      {"create_subtask",
       {{"parentTaskId", parent.id}, {"input", fields("Child")}},
       [&](const njson& d) { EXPECT_EQ(d["parentTaskId"], parent.id); }},
      {"update_task",
       {{"taskId", parent.id}, {"input", full}},
       [](const njson& d) {
         EXPECT_EQ(d["title"], "Renamed");
         EXPECT_EQ(d["priority"], "P1");
         EXPECT_FALSE(d.contains("followOnWarnings"));
       }},
      {"update_task", {{"input", full}}, nullptr, "Missing required string field: taskId", bridge_arms_stranger},
      {"create_task", top, nullptr, "Actor agent:agent-2 does not have required permission tasks.create",
       bridge_arms_stranger},
      {"bulk_update_tasks",
       {{"patch", {{"taskIds", {parent.id}}}}},
       nullptr,
       "Unable to parse bulk task update input: "},
      {"bulk_update_tasks",
       {{"taskIds", {parent.id}}, {"input", {{"priority", "P3"}}}},
       [](const njson& d) { EXPECT_EQ(d["updatedCount"], 1); }},
      // Without a task id the todo goes to the caller's own open assignment; a stranger has none.
      {"add_task_todo",
       {{"description", "Check the build"}, {"laneId", "lane-build"}, {"taskId", "  "}},
       [&](const njson& d) {
         EXPECT_EQ(d["taskId"], worked);
         todo_id = d["id"];
       },
       "",
       bridge_arms_owner,
       session},
      {"add_task_todo",
       {{"description", "Nothing to hang it on"}},
       nullptr,
       "This agent does not have an active task assignment.",
       bridge_arms_stranger},
      {"add_task_todo",
       {{"input", {{"description", "Not mine"}, {"laneId", "lane-build"}}}, {"taskId", worked}},
       nullptr,
       "taskId: Worker task todo creation requires an active assignment on the target task owned by this worker.",
       bridge_arms_stranger},
      {"add_task_dependency", {{"blockerTaskId", parent.id}}, nullptr, "Missing required string field: blockedTaskId"},
      {"add_task_dependency", {{"blockerTaskId", parent.id}, {"blockedTaskId", parent.id}}, nullptr, ""},
      {"remove_task_attachment",
       {{"attachmentId", "attachment-missing"}},
       nullptr,
       "Task attachment attachment-missing"},
      {"add_task_file_reference", {{"taskId", parent.id}}, nullptr, "Unable to parse task file reference input: "},
  });
  run_cases({
      {"mark_task_todo_finished", {{"todoId", todo_id}}, [](const njson& d) { EXPECT_EQ(d["completed"], true); }},
      {"mark_task_todo_unfinished", {{"todoId", todo_id}}, [](const njson& d) { EXPECT_EQ(d["completed"], false); }},
      {"delete_task_todo", {{"todoId", todo_id}}, [&](const njson& d) { EXPECT_EQ(d["id"], todo_id); }},
      {"delete_task_todo", {{"todoId", todo_id}}, nullptr, "Task todo"},
  });
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_dependencies"), "0");
}

TEST_F(BridgeArmsTest, CommentsMailAndRemindersActAsTheBoundActor) {
  std::string worked;
  const auto session = dispatched("Talked about", worked);
  std::vector<std::string> comment_ids;
  for (int i = 1; i <= 12; ++i) {
    auto made =
        call("comment_on_task",
             {{"taskId", worked},
              {"input", {{"author", "x"}, {"message", "note " + std::to_string(i)}, {"interruptAgent", false}}}},
             {"user", "desktop-user"});
    ASSERT_TRUE(made) << made.error().text;
    comment_ids.push_back(made->get()["id"]);
  }
  auto messages = [](const njson& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["message"]);
    return out;
  };
  run_cases({
      {"comment_on_task",
       {{"taskId", worked}, {"input", {{"author", "Builder"}, {"message", "Mine"}, {"interruptAgent", false}}}},
       [](const njson& d) {
         EXPECT_EQ(d["originType"], "agent");
         EXPECT_EQ(d["originId"], "agent-1");
       }},
      {"comment_on_task",
       {{"taskId", worked},
        {"input",
         {{"author", "Builder"}, {"message", "As the user"}, {"originType", "user"}, {"interruptAgent", false}}}},
       nullptr,
       "A comment can only be written as its caller (agent:agent-1)"},
      {"comment_on_task",
       {{"taskId", worked},
        {"input",
         {{"author", "Builder"}, {"message", "As agent-2"}, {"originId", "agent-2"}, {"interruptAgent", false}}}},
       nullptr,
       "A comment can only be written as its caller"},
      {"list_task_comments",
       {{"taskId", worked}, {"pageSize", 5}},
       [&](const njson& d) {
         EXPECT_EQ(d["totalCount"], 13);
         EXPECT_EQ(messages(d), (std::vector<std::string>{"note 9", "note 10", "note 11", "note 12", "Mine"}));
       }},
      {"list_task_comments",
       {{"taskId", worked}, {"pageSize", 5}, {"page", 3}},
       [&](const njson& d) {
         EXPECT_EQ(messages(d), (std::vector<std::string>{"note 1", "note 2", "note 3"}));
         EXPECT_EQ(d["hasMore"], false);
       }},
      {"search_task_comments",
       {{"taskId", worked}, {"query", "note"}, {"limit", 3}},
       [](const njson& d) { EXPECT_EQ(d["pageSize"], 3); }},
      {"search_task_comments",
       {{"taskId", worked}, {"query", "note"}, {"limit", 3}, {"pageSize", 4}},
       [](const njson& d) { EXPECT_EQ(d["pageSize"], 4); }},
      // Its own comment is not unread to it.
      {"get_unread_task_comments", {{"taskId", worked}}, [](const njson& d) { EXPECT_EQ(d["totalCount"], 12); }},
      {"get_unread_task_comments",
       {{"taskId", worked}},
       nullptr,
       "This agent does not own the active task lane assignment",
       bridge_arms_stranger},
      {"mark_task_comments_read",
       {{"taskId", worked}, {"commentIds", {comment_ids[0], comment_ids[1]}}},
       [](const njson& d) { EXPECT_EQ(d.size(), 2u); }},
      {"get_unread_task_comments", {{"taskId", worked}}, [](const njson& d) { EXPECT_EQ(d["totalCount"], 10); }},
      {"get_unread_task_comments", {{"taskId", make_task("Idle").id}}, nullptr, "Task "},
      {"send_mail",
       {{"recipientType", "user"}, {"body", "Hello"}},
       [](const njson& d) {
         EXPECT_EQ(d["recipientType"], "user");
         EXPECT_EQ(d["senderId"], "agent-1");
       }},
      {"get_unread_mail", nullptr, [](const njson& d) { EXPECT_EQ(d["totalCount"], 0); }, "", bridge_arms_owner,
       session},
      {"mark_mail_read", nullptr, [](const njson& d) { EXPECT_TRUE(d.is_array()); }, "", bridge_arms_owner, session},
      {"remind_me",
       {{"message", "Look again"}, {"delaySeconds", 60}},
       [&](const njson& d) {
         EXPECT_EQ(d["actorId"], "agent-1");
         EXPECT_EQ(d["sessionId"], session);
       },
       "",
       bridge_arms_owner,
       session},
      {"remind_me", {{"message", "Me too"}, {"delaySeconds", 60}}, nullptr, "", {"user", "desktop-user"}},
      {"delete_task_comment",
       {{"commentId", comment_ids[0]}},
       nullptr,
       "Actor agent:agent-2 does not have required permission tasks.comment.delete",
       bridge_arms_stranger},
      {"get_task_comment_delete_impact",
       {{"commentId", comment_ids[0]}},
       [](const njson& d) { EXPECT_EQ(d["cascadeDeletedCount"], 1); }},
  });
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_comments WHERE message LIKE 'As %'"), "0");
  // The flat form the lane prompt documents is read as the record.
  run_cases({
      {"comment_on_task",
       {{"taskId", worked}, {"author", "Builder"}, {"message", "Flat"}, {"interruptAgent", false}},
       [](const njson& d) {
         EXPECT_EQ(d["message"], "Flat");
         EXPECT_EQ(d["originId"], "agent-1");
       }},
  });
}

// A stand-in Pi's answer to the set-up's model query: one model, so dispatch is not blocked.
constexpr const char* model_listing =
    R"(echo '{"id":"get-models-1","type":"response","success":true,"data":{"models":[{"id":"fake-1","provider":"fake"}]}}')";

TEST_F(BridgeArmsTest, LaneControlActsAsTheWorkerAndAnswersTheCommittedChange) {
  std::string worked;
  const auto session = dispatched("Lane work", worked);
  run_cases({
      {"complete_lane_as_failure",
       {{"taskId", worked}, {"summary", "x"}, {"actuallyFailed", "true"}},
       nullptr,
       "Missing required boolean field: actuallyFailed",
       {"agent", "agent-without-rights"}},
      {"complete_lane_as_success", {{"taskId", worked}}, nullptr, "Missing required string field: summary"},
      {"reassign_task_to_lane", {{"taskId", worked}}, nullptr, "Missing required string field: laneId"},
  });
  attach_handle();
  run_cases({
      // Another agent may move lanes in general, but not complete a lane it does not work.
      {"complete_lane_as_success",
       {{"taskId", worked}, {"summary", "Done by someone else"}},
       nullptr,
       "This agent does not own the active task lane assignment",
       bridge_arms_stranger},
      // The next lane is the user's: nothing is started and nothing went wrong after the change.
      {"complete_lane_as_success",
       {{"taskId", worked}, {"summary", "Built it"}, {"notes", 5}},
       [](const njson& d) {
         EXPECT_EQ(d["currentLaneId"], "lane-review");
         EXPECT_EQ(d["status"], "in_review");
         EXPECT_FALSE(d.contains("followOnWarnings"));
       },
       "",
       bridge_arms_owner,
       session},
  });
  EXPECT_EQ(scalar("SELECT completion_notes IS NULL FROM task_lane_assignments WHERE task_id = '" + worked + "'"), "1");
  // The transition's event is the one the desktop's completion records, naming the worker as its actor.
  EXPECT_EQ(scalar("SELECT topic || ' ' || json_extract(payload_json, '$.actor.actorId') || ' ' || "
                   "json_extract(payload_json, '$.onBehalfOfUser') FROM domain_events WHERE entity_id = '" +
                   worked + "' AND topic LIKE 'task.transition%'"),
            "task.transition_success agent-1 0");

  // The next lane belongs to an agent that does not exist: the completion is committed, and its failed follow-up
  // dispatch is the answer's warning, never its failure.
  // Its Pi lists a model, so the set-up is ready and the follow-up dispatch is tried.
  const fs::path listing_pi = root_ / "listing-pi";
  std::ofstream(listing_pi) << "#!/bin/sh\nread request\n" << model_listing << "\n";
  fs::permissions(listing_pi, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("TESSELLAR_PI_EXECUTABLE", listing_pi.string());
  exec(
      "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
      "assigned_entity_id, success_transition_type, failure_transition_type, created_at, updated_at) VALUES "
      "('lane-ghost', 'wf', 'ghost', 'Ghost', 4, 'agent', 'ghost', 'end', 'end', 'x', 'x')");
  exec("UPDATE workflow_lanes SET success_target_lane_id = 'lane-ghost' WHERE id = 'lane-build'");
  std::string next;
  const auto next_session = dispatched("Goes on", next);
  auto done =
      call("complete_lane_as_success", {{"taskId", next}, {"summary", "Handed on"}}, bridge_arms_owner, next_session);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->get()["currentLaneId"], "lane-ghost");
  ASSERT_EQ(done->get()["followOnWarnings"].size(), 1u) << done->get().dump();
  EXPECT_TRUE(done->get()["followOnWarnings"][0].get<std::string>().starts_with("dispatching the next lanes: "));
}

// The agent's tool call waits for its own completion, not for the next worker's Pi: the next lane's run starts off
// the request thread. The next worker's Pi here is held until the answer has come, so a start on the request thread
// could only answer once its requests to that Pi had timed out.
TEST_F(BridgeArmsTest, ACompletionAnswersBeforeTheNextLanesWorkerStarts) {
  attach_handle();
  const fs::path gate = root_ / "next-pi-may-go";
  const fs::path held_pi = root_ / "held-pi.sh";
  {
    std::ofstream script(held_pi);
    // Its model query answers at once (the set-up is ready, so the next lane is dispatched); a session's start is held.
    script << "#!/bin/sh\ncase \"$*\" in *tessellar-models-*) read request\n"
           << model_listing << "\nexit 0 ;;\nesac\ntouch '" << (root_ / "next-pi-spawned").string()
           << "'\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.05; done\nexit 0\n";
  }
  fs::permissions(held_pi, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("TESSELLAR_PI_EXECUTABLE", held_pi.string());
  std::ofstream(root_ / "tool.js") << "export default function () {}\n";
  env.set("TESSELLAR_EXTENSION_PATH", (root_ / "tool.js").string());
  // As start-up does: a spawn reads the session's worker context for its skills.
  state_->services().session_worker_contexts = live::session_worker_contexts();
  exec(
      "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
      "assigned_entity_id, success_transition_type, failure_transition_type, created_at, updated_at) VALUES "
      "('lane-next', 'wf', 'next', 'Next', 4, 'agent', 'helper', 'end', 'end', 'x', 'x')");
  exec("UPDATE workflow_lanes SET success_target_lane_id = 'lane-next' WHERE id = 'lane-build'");
  std::string task;
  const auto session = dispatched("Hands on", task);

  const auto called = std::chrono::steady_clock::now();
  auto done =
      call("complete_lane_as_success", {{"taskId", task}, {"summary", "Handed on"}}, bridge_arms_owner, session);
  const auto waited = std::chrono::steady_clock::now() - called;
  const auto start_logged = [&] {
    for (const auto& entry : state_->log_entries())
      if (entry.target == "tool.bridge.assignment_start" && entry.level == "error" &&
          entry.message.starts_with("Unable to start assignment ") &&
          entry.message.find(" for task " + task + ": ") != std::string::npos)
        return true;
    return false;
  };
  const bool logged_before_release = start_logged();
  std::ofstream(gate) << "go";
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->get()["currentLaneId"], "lane-next");
  EXPECT_FALSE(done->get().contains("followOnWarnings")) << done->get().dump();
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE task_id = '" + task + "' AND lane_id = 'lane-next'"),
            "active");
  EXPECT_FALSE(logged_before_release);
  // A start on this thread would wait for the held Pi's first answers, 30 s each.
  EXPECT_LT(waited, std::chrono::seconds(20));

  // The next worker's Pi is started all the same, on its own thread.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(root_ / "next-pi-spawned"); }, std::chrono::seconds(30)));
  (void)state_->sessions().shutdown_all_session_runtimes();
}

using testing::StatementLog;

// A dispatch and a completion through the bridge each read the task's row once before their writes and once for the
// answer after them, on the call's connection; neither opens a connection of its own (the dispatch's start of the
// lane's Pi included).
TEST_F(BridgeArmsTest, ADispatchAndACompletionReadTheTaskOnceAroundTheirWrites) {
  attach_handle();
  // A Pi that answers every request at once, and lists one model.
  const fs::path answering_pi = root_ / "answering-pi";
  std::ofstream(answering_pi) << R"(#!/usr/bin/env node
require("readline").createInterface({ input: process.stdin }).on("line", (line) => {
  let request;
  try { request = JSON.parse(line); } catch { return; }
  const data = String(request.id).includes("models") ? { models: [{ id: "fake-1", provider: "fake" }] } : {};
  process.stdout.write(JSON.stringify({ id: request.id, type: "response", command: request.type, success: true, data }) + "\n");
});
)";
  fs::permissions(answering_pi, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("TESSELLAR_PI_EXECUTABLE", answering_pi.string());
  std::ofstream(root_ / "tool.js") << "export default function () {}\n";
  env.set("TESSELLAR_EXTENSION_PATH", (root_ / "tool.js").string());
  state_->services().session_worker_contexts = live::session_worker_contexts();
  // The transcripts are found through their rows, as the application looks them up.
  sessions::register_canonical_session_index();
  struct Unregister {
    ~Unregister() { pi::set_canonical_session_index({}); }
  } unregister;
  const std::string task = make_task("Counted").id;
  const auto whole_row_reads = std::vector<std::string>(2, ", t.repository_id FROM tasks t WHERE t.id = ?1");
  StatementLog log(db_.handle());

  const auto before_dispatch = core::connections_opened_on_this_thread();
  auto dispatched = call("dispatch_task_lane", {{"taskId", task}});
  // The Pi the dispatch starts and the run it is given read and write on the call's connection too.
  EXPECT_EQ(core::connections_opened_on_this_thread() - before_dispatch, 0u);
  ASSERT_TRUE(dispatched) << dispatched.error().text;
  EXPECT_EQ(log.task_row_reads(), whole_row_reads);
  const std::string session = dispatched->get()["sessionId"];
  ASSERT_FALSE(session.empty()) << dispatched->get().dump();

  const auto opened = core::connections_opened_on_this_thread();
  auto done = call("complete_lane_as_success", {{"taskId", task}, {"summary", "Built it"}}, bridge_arms_owner, session);
  EXPECT_EQ(core::connections_opened_on_this_thread() - opened, 0u);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->get()["currentLaneId"], "lane-review");
  EXPECT_EQ(log.task_row_reads(), whole_row_reads);
  (void)state_->sessions().shutdown_all_session_runtimes();
}

TEST_F(BridgeArmsTest, AWorkerNeverApprovesItsOwnLane) {
  attach_handle();
  std::string worked;
  const auto session = dispatched("Self review", worked);
  exec("UPDATE task_lane_assignments SET status = 'awaiting_user_approval' WHERE task_id = '" + worked + "'");
  exec("UPDATE tasks SET status = 'in_review' WHERE id = '" + worked + "'");
  run_cases({
      {"approve_task_review",
       {{"taskId", worked}},
       nullptr,
       "Task " + worked + " lane lane-build cannot be approved by its own worker",
       bridge_arms_owner,
       session},
      {"approve_task_review",
       {{"taskId", worked}},
       nullptr,
       "Actor agent:agent-2 does not have required permission tasks.review",
       bridge_arms_stranger},
  });
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE task_id = '" + worked + "'"),
            "awaiting_user_approval");
  // Another agent that may review signs it off, and is the event's actor.
  exec(
      "INSERT INTO agents (id, slug, name, system_prompt, scope, direct_permissions, created_at, updated_at) "
      "VALUES ('agent-3', 'checker', 'Checker', '', 'global', '[\"tasks.review\"]', 'x', 'x')");
  run_cases({
      {"approve_task_review",
       {{"taskId", worked}},
       [](const njson& d) { EXPECT_EQ(d["currentLaneId"], "lane-review"); },
       "",
       {"agent", "agent-3"}},
  });
  EXPECT_EQ(scalar("SELECT json_extract(payload_json, '$.actor.actorId') FROM domain_events WHERE topic = "
                   "'task.review_approved'"),
            "agent-3");
}

}  // namespace
}  // namespace tessellar::bridge

namespace tessellar::bridge {
namespace {

TEST_F(BridgeArmsTest, SessionArmsReachOnlyTheSessionsTheAgentMayManage) {
  attach_handle();
  exec(
      "INSERT INTO sessions (id, session_path, title, session_kind, project_id, created_at, updated_at) VALUES "
      "('s-operator', '/nowhere/s-operator.jsonl', 'Operator', 'standalone', 'project-a', 't0', 't0'), "
      "('s-own', '/nowhere/s-own.jsonl', 'Own', 'agent_main', 'project-a', 't0', 't0')");
  exec("UPDATE sessions SET agent_id = 'agent-1', worker_type = 'agent', worker_id = 'agent-1' WHERE id = 's-own'");
  auto ids = [](const njson& page) {
    std::set<std::string> out;
    for (const auto& item : page["items"]) out.insert(item["sessionId"]);
    return out;
  };
  run_cases({
      {"list_sessions",
       {{"pageSize", 10}},
       [&](const njson& d) {
         EXPECT_TRUE(ids(d).contains("s-own"));
         EXPECT_FALSE(ids(d).contains("s-operator"));
       }},
      {"list_sessions", {{"sessionIds", nullptr}}, nullptr, "Unable to parse list_sessions input: "},
      {"get_session_diagnostics",
       {{"sessionId", "s-operator"}},
       nullptr,
       "Actor agent:agent-1 may not manage session s-operator"},
      {"stop_session_runtime",
       {{"sessionId", "s-operator"}},
       nullptr,
       "Actor agent:agent-1 may not manage session s-operator"},
      {"stop_session_runtime",
       {{"sessionId", "s-own"}},
       nullptr,
       "The current calling session cannot stop its own runtime.",
       bridge_arms_owner,
       std::string("s-own")},
      {"stop_session_runtime",
       {{"sessionId", "s-own"}},
       [](const njson& d) { EXPECT_EQ(d["id"], "s-own"); },
       "",
       bridge_arms_owner,
       std::string("s-elsewhere")},
      {"hide_sessions", {{"dryRun", false}}, nullptr, "hide_sessions requires at least one explicit filter"},
      {"hide_sessions",
       {{"sessionIds", {"s-own"}}, {"dryRun", false}},
       nullptr,
       "hide_sessions requires confirm=true when dryRun=false"},
      {"hide_sessions",
       {{"sessionIds", {"s-own", "s-operator"}}},
       [](const njson& d) {
         EXPECT_EQ(d["dryRun"], true);
         EXPECT_EQ(d["changedSessionIds"], njson::array());
       }},
      {"delete_sessions",
       {{"sessionIds", {"s-operator"}}, {"stopActiveRuntimes", true}},
       nullptr,
       "Actor agent:agent-2 does not have required permission sessions.delete",
       bridge_arms_stranger},
      {"hide_sessions",
       {{"sessionIds", {"s-own", "s-operator"}}, {"dryRun", false}, {"confirm", true}},
       [](const njson& d) { EXPECT_EQ(d["changedSessionIds"], njson::array({"s-own"})); }},
  });
  // The operator's session was matched but skipped: only the agent's own was hidden.
  EXPECT_EQ(scalar("SELECT list_visibility FROM sessions WHERE id = 's-operator'"), "active");
  EXPECT_NE(scalar("SELECT list_visibility FROM sessions WHERE id = 's-own'"), "active");
}

}  // namespace
}  // namespace tessellar::bridge

namespace tessellar::bridge {
namespace {

TEST_F(BridgeArmsTest, AnAgentReadsOnlyTheSecretsOfItsOwnSessionsProject) {
  testing::ScopedEnv env;
  env.set("TESSELLAR_SECRET_STORE", "file");
  exec(
      "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('project-b', 'project-b', "
      "'Project B', 'TSB', 'x', 'x')");
  for (const auto& [slug, value] : {std::pair{"project-a", "own value"}, std::pair{"project-b", "foreign value"}}) {
    records::ProjectSecretUpsertInput in;
    in.secret_key = "API_TOKEN";
    in.value = records::SecretText{value};
    ASSERT_TRUE(projects::create_project_secret(slug, in));
  }
  // Allowed to read and use secrets, but without "*".
  exec(
      "INSERT INTO agents (id, slug, name, system_prompt, scope, direct_permissions, created_at, updated_at) "
      "VALUES ('agent-4', 'keeper', 'Keeper', '', 'global', '[\"projects.secrets.read\", \"projects.secrets.use\"]', "
      "'x', 'x')");
  exec(
      "INSERT INTO sessions (id, session_path, title, session_kind, project_id, created_at, updated_at) VALUES "
      "('s-keeper', '/nowhere/s-keeper.jsonl', 'Keeper', 'agent_main', 'project-a', 't0', 't0')");
  const records::AuthorizationContext keeper{"agent", "agent-4"};
  const std::optional<std::string> in_a = std::string("s-keeper");
  const auto foreign = make_task("Elsewhere");
  exec("UPDATE tasks SET project_id = 'project-b' WHERE id = '" + foreign.id + "'");
  const std::string refused =
      "Actor agent:agent-4 may only use the secrets of its own session's project, not project-b";
  run_cases({
      {"get_project_secret",
       {{"secretKey", "API_TOKEN"}},
       [](const njson& d) { EXPECT_EQ(d["value"], "own value"); },
       "",
       keeper,
       in_a},
      {"list_project_secrets",
       {{"projectId", "project-a"}},
       [](const njson& d) { EXPECT_EQ(d["projectSlug"], "project-a"); },
       "",
       keeper,
       in_a},
      // Naming the other project in any of the ways the payload allows opens nothing.
      {"get_project_secret", {{"projectId", "project-b"}, {"secretKey", "API_TOKEN"}}, nullptr, refused, keeper, in_a},
      {"get_project_secret",
       {{"projectSlug", "project-b"}, {"secretKey", "API_TOKEN"}},
       nullptr,
       refused,
       keeper,
       in_a},
      {"get_project_secret", {{"taskId", foreign.id}, {"secretKey", "API_TOKEN"}}, nullptr, refused, keeper, in_a},
      {"search_project_secrets", {{"projectId", "project-b"}, {"query", "API"}}, nullptr, refused, keeper, in_a},
      // Without a session of its own there is no project it may read.
      {"get_project_secret", {{"projectId", "project-b"}, {"secretKey", "API_TOKEN"}}, nullptr, refused, keeper},
      {"add_project_secret",
       {{"projectId", "project-a"}, {"secretKey", "OTHER"}, {"value", "x"}},
       nullptr,
       "Actor agent:agent-4 does not have required permission projects.secrets.write",
       keeper,
       in_a},
      // "*" reaches every project.
      {"get_project_secret",
       {{"projectId", "project-b"}, {"secretKey", "API_TOKEN"}},
       [](const njson& d) { EXPECT_EQ(d["value"], "foreign value"); },
       "",
       bridge_arms_owner,
       in_a},
  });
}

}  // namespace
}  // namespace tessellar::bridge

namespace tessellar::bridge {
namespace {

// The least payload a schema lets through: each required key with a plain value of its kind. A key that names a row
// of the fixture (`ids`) gets that row, and at the top also where it may be left out, so that the command gets past
// its lookups to what it checks in the record.
njson least_payload(const njson& schema, const std::map<std::string, std::string>& ids, const std::string& key = "",
                    bool top = true) {
  if (schema.contains("anyOf")) return least_payload(schema["anyOf"][0], ids, key, top);
  if (schema.contains("enum")) return schema["enum"][0];
  const njson type = schema.value("type", njson());
  const std::string kind = type.is_array()    ? type[0].get<std::string>()
                           : type.is_string() ? type.get<std::string>()
                                              : "";
  if (kind == "object") {
    njson out = njson::object();
    const njson required = schema.value("required", njson::array());
    const njson properties = schema.value("properties", njson::object());
    for (const auto& [name, property] : properties.items()) {
      if (std::find(required.begin(), required.end(), name) != required.end() || (top && ids.contains(name)))
        out[name] = least_payload(property, ids, name, false);
    }
    return out;
  }
  if (kind == "array") return njson::array();
  if (kind == "string") return ids.contains(key) ? ids.at(key) : "x";
  if (kind == "integer" || kind == "number") return 1;
  if (kind == "boolean") return false;
  return nullptr;
}

// The paths of the keys a schema requires, at every depth of its required records ("input.workflowId").
void required_paths(const njson& schema, std::vector<std::vector<std::string>>& out, std::vector<std::string> at = {}) {
  const njson& object = schema.contains("anyOf") ? schema["anyOf"][0] : schema;
  if (!object.is_object() || !object.contains("properties")) return;
  for (const auto& required : object.value("required", njson::array())) {
    auto path = at;
    path.push_back(required.get<std::string>());
    out.push_back(path);
    required_paths(object["properties"][path.back()], out, path);
  }
}

// A refusal for a key the call left out: the readers' texts, and the commands' own ("... is required ..."; for
// `key`, any that names it: "workflowId: Workflow cannot be cleared from an existing task.").
bool refused_for_absence(const std::string& error, const std::string& key = "") {
  const bool reading = error.starts_with("Missing required") || error.find("Unable to parse") != std::string::npos ||
                       error.find("missing field") != std::string::npos ||
                       error.find("invalid type") != std::string::npos;
  const bool permission = error.find("required permission") != std::string::npos;
  const bool named = !key.empty() && error.find(key + ": ") != std::string::npos;
  return reading || named || (!permission && error.find("required") != std::string::npos);
}

// What a model is shown a command needs is what the command needs: the least payload its parameters allow (with
// rows that exist, for the commands that change nothing away) is refused for no missing key, and the payload
// without any one key they require, at any depth, is.
TEST_F(BridgeArmsTest, EveryCommandRequiresWhatItsParametersDeclare) {
  attach_handle();
  lanes::wire_lane_runtime(*state_);
  testing::ScopedEnv env;
  env.set("TESSELLAR_SECRET_STORE", "file");
  const auto task = make_task("Least");
  const auto other = make_task("Other");
  const std::map<std::string, std::string> ids{
      {"taskId", task.id},        {"parentTaskId", task.id},    {"blockerTaskId", other.id}, {"blockedTaskId", task.id},
      {"projectId", "project-a"}, {"projectSlug", "project-a"}, {"workflowId", "wf"},        {"laneId", "lane-build"},
      {"agentId", "agent-2"},     {"roleId", "role-1"}};
  const std::map<std::string, std::string> no_ids;
  // A change that removes or ends a row is called with made-up ids: it would take the fixture's rows from the rest.
  auto removes = [](const std::string& name) {
    for (std::string_view verb : {"delete_", "archive_", "remove_", "stop_", "hide_", "reconcile_"})
      if (name.starts_with(verb)) return true;
    return false;
  };
  const njson& all = bridge_command_parameters().get();
  std::set<std::string> served, declared;
  for (const auto& row : bridge_commands()) served.insert(std::string(row.name));
  for (const auto& [name, schema] : all.items()) declared.insert(name);
  EXPECT_EQ(declared, served);
  for (const auto& [name, schema] : all.items()) {
    SCOPED_TRACE(name + " " + schema.dump());
    ASSERT_EQ(schema["type"], "object");
    const njson least = least_payload(schema, removes(name) ? no_ids : ids);
    // The refusals first: they change nothing that the least payload's call would then find made.
    std::vector<std::vector<std::string>> paths;
    required_paths(schema, paths);
    for (const auto& path : paths) {
      njson without = least;
      njson* parent = &without;
      for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
      parent->erase(path.back());
      auto result = call(name, without);
      EXPECT_TRUE(!result && refused_for_absence(result.error().text, path.back()))
          << njson(path).dump() << ": " << (result ? result->get().dump() : result.error().text);
    }
    if (auto result = call(name, least); !result) {
      EXPECT_FALSE(refused_for_absence(result.error().text)) << least.dump() << ": " << result.error().text;
    }
  }
}

// A tool offered to a session's process is a bridge command, whose parameters the tool extension shows the model.
TEST(BridgeToolsTest, EveryOfferedToolIsABridgeCommandWithItsParameters) {
  const njson& all = bridge_command_parameters().get();
  for (const auto name : live::runtime_tool_allow_list()) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(all.contains(std::string(name)));
    EXPECT_EQ(all[std::string(name)]["type"], "object");
  }
}

// The lane prompt's own tool lines name the arguments as the tools' parameters do: each named one is a key of the
// payload, marked optional exactly when the command may go without it, and no key the command needs is left out.
TEST(BridgeToolLinesTest, TheLanePromptNamesEachToolsArgumentsAsItsParametersDo) {
  const njson& all = bridge_command_parameters().get();
  for (const auto& [tool, text] : lanes::lane_prompt_tool_lines()) {
    const std::string line(text);
    SCOPED_TRACE(line);
    ASSERT_TRUE(all.contains(std::string(tool)));
    const njson& schema = all[std::string(tool)];
    const njson required = schema.value("required", njson::array());
    const std::string prefix = "- " + std::string(tool) + "(";
    ASSERT_TRUE(line.starts_with(prefix));
    const std::string arguments = line.substr(prefix.size(), line.find("): ") - prefix.size());
    std::set<std::string> named;
    std::stringstream list(arguments);
    for (std::string argument; std::getline(list, argument, ',');) {
      // "delaySeconds? | delayMinutes?": either of two.
      std::stringstream either(argument);
      for (std::string name; either >> name;) {
        if (name == "|") continue;
        const bool optional = name.ends_with("?");
        if (optional) name.pop_back();
        named.insert(name);
        EXPECT_TRUE(schema["properties"].contains(name)) << name;
        EXPECT_EQ(optional, std::find(required.begin(), required.end(), name) == required.end()) << name;
      }
    }
    for (const auto& key : required) EXPECT_TRUE(named.contains(key.get<std::string>())) << key;
  }
}

// The documented snake_case names reach the readers as their camelCase names; the same key given both ways must
// agree.
TEST_F(BridgeArmsTest, DocumentedArgumentNamesAreReadAsTheirCamelCaseNames) {
  const auto task = make_task("Named");
  run_cases({
      {"get_task", {{"task_id", task.id}}, [&](const njson& d) { EXPECT_EQ(d["id"], task.id); }},
      {"get_task", {{"task_id", task.id}, {"taskId", task.id}}, [&](const njson& d) { EXPECT_EQ(d["id"], task.id); }},
      {"get_task",
       {{"task_id", "task-other"}, {"taskId", task.id}},
       nullptr,
       "Payload gives taskId and task_id different values"},
      {"add_task_dependency", {{"blocker_task_id", task.id}}, nullptr, "Missing required string field: blockedTaskId"},
  });
}

}  // namespace
}  // namespace tessellar::bridge
