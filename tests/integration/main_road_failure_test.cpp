// The main road when the model fails: a lane dispatched to an agent whose model answers HTTP 500 to every request.
// The run fails, the lane shows the failure (its run, its assignment, the task's event and where the task went),
// the agent is free again, and no Pi process is left once the session idles out. And when Pi itself ends: a message
// sent to it the moment after is answered by a new Pi. A model that fails for a while (rate limited, unavailable,
// silent) holds the lane instead, until it answers again.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeModelServer;

class MainRoadFailureTest : public MainRoadFixture {};

TEST_F(MainRoadFailureTest, AModelAnswering500FailsTheRunAndTheLaneAndLeavesNothingRunning) {
  const RoadProject project = make_project("Road", "RF");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string task = make_task(project, "Road-mark-fail the model is down", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // Every answer is an HTTP 500; the first one comes late, which holds the run open to be looked at.
  std::vector<FakeModelServer::Step> failing(6, FakeModelServer::Step{"", "{}", "", 500, 0});
  failing[0].delay_ms = 3000;
  model_.script("Road-mark-fail", failing);

  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const std::string assignment_id = assignment["id"];
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();

  // While the model has the request: the assignment is active and its lane run open. An open run has no end time
  // and holds the placeholder result "needs_user" until it is closed.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto requests = model_.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const std::string& body) { return body.find("Road-mark-fail") != std::string::npos; });
      },
      60s));
  const auto open = rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0]["completed_at"].is_null()) << open[0].dump();
  EXPECT_EQ(open[0]["result"], "needs_user");
  EXPECT_EQ(rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'")[0]["status"], "active");

  // The task's move out of its lane is made slow, and a reader looks at the task and its open assignments in one
  // read, again and again, while the lane closes: it must never find the task in progress with nothing open.
  {
    auto db = tessellar::core::sqlite::Connection::open((root_ / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().text;
    (void)db->set_busy_timeout(5000);
    const auto made = db->execute(
        "CREATE TRIGGER slow_task_move BEFORE UPDATE OF status ON tasks WHEN OLD.status = 'in_progress' AND "
        "NEW.status <> 'in_progress' BEGIN SELECT (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
        "WHERE x < 2000000) SELECT count(*) FROM n); END");
    ASSERT_TRUE(made) << made.error().text;
  }
  std::vector<std::string> stranded;
  std::jthread reader([&](const std::stop_token& reading) {
    const std::string read =
        "SELECT t.status, (SELECT count(*) FROM task_lane_assignments a WHERE a.task_id = t.id AND a.status IN "
        "('queued', 'active', 'awaiting_user_approval', 'awaiting_user_intervention', 'paused_by_user')) AS open, "
        "(SELECT group_concat(a.status) FROM task_lane_assignments a WHERE a.task_id = t.id) AS assignments FROM "
        "tasks t WHERE t.id = '" +
        task + "'";
    while (!reading.stop_requested()) {
      for (const auto& row : rows(read))
        if (row["status"] == "in_progress" && row["open"] == "0") stranded.push_back(row.dump());
      std::this_thread::sleep_for(2ms);
    }
  });

  // The run fails and the lane closes as a failure.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
        return !now.empty() && now[0]["status"] != "active";
      },
      90s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();
  const auto closed = rows("SELECT * FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
  EXPECT_EQ(closed[0]["status"], "failed");
  EXPECT_TRUE(closed[0]["completed_at"].is_string());

  const auto runs = rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["result"], "failure");
  EXPECT_TRUE(runs[0]["completed_at"].is_string());
  ASSERT_TRUE(runs[0]["summary"].is_string() && runs[0]["notes"].is_string()) << runs[0].dump();
  const std::string summary = runs[0]["summary"], notes = runs[0]["notes"];
  EXPECT_EQ(summary, "The worker's run failed: " + notes);
  EXPECT_NE(notes.find("fake overload"), std::string::npos) << notes;

  // The lane's failure transition ends the lane with its close: the task is blocked and the user's.
  const njson after = ok("get_task", {{"taskId", task}});
  reader.request_stop();
  reader.join();
  EXPECT_TRUE(stranded.empty()) << njson(stranded).dump();
  EXPECT_EQ(after.value("status", ""), "blocked") << after.dump().substr(0, 2000);
  EXPECT_EQ(after.value("assigneeType", ""), "user");
  EXPECT_TRUE(after["currentLaneId"].is_null());

  const std::vector<std::string> topics = wait_for_task_topic(task, "task.failed");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.failed"), topics.end()) << njson(topics).dump();
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& frame : frames())
          if (frame.value("event", "") == "tessellar:task-change" && frame.contains("detail") &&
              frame["detail"].value("reason", "") == "task.transition.failure")
            return true;
        return false;
      },
      10s))
      << njson(frames()).dump().substr(0, 4000);

  // The agent holds no work: its entry failed, its state carries the error and no current entry.
  const auto entries = rows("SELECT status FROM agent_queue_entries WHERE source_task_id = '" + task + "'");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "failed");
  const auto state = rows("SELECT * FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id + "'");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["status"], "needs_attention");
  EXPECT_TRUE(state[0]["current_queue_entry_id"].is_null());
  EXPECT_EQ(state[0]["last_error"], notes);

  // Nothing replays the turn and nothing is left running. (The model client's own retries of a 500 come before
  // the run fails.)
  const std::size_t asked = model_.requests().size();
  EXPECT_TRUE(wait_until([&] { return road_processes_in(workspace).empty(); }, 30s));
  EXPECT_EQ(model_.requests().size(), asked);
}

// An agent whose model Pi does not know cannot start any work. Work queued for it fails to start and leaves the agent
// needing the user (not idle), with Pi's own words as the reason; a lane dispatched to it is answered as a failure,
// never as a dispatch with warnings.
TEST_F(MainRoadFailureTest, AnAgentWhoseModelPiDoesNotKnowNeedsTheUserAndItsDispatchFails) {
  const RoadProject project = make_project("Road", "RG");
  const RoadFlow flow = make_agent_flow("fake-gone");

  ok("enqueue_agent_work", {{"projectId", project.project_id},
                            {"input",
                             {{"agentId", flow.agent_id},
                              {"sourceType", "manual"},
                              {"deliveryMode", "prompt"},
                              {"title", "Look around"},
                              {"message", "Road-mark-gone look around"}}}});
  // A new task wakes the dispatcher, which hands the work to the agent's main session.
  const std::string task = make_task(project, "Road-mark-gone build it", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  std::vector<njson> state;
  ASSERT_TRUE(wait_until(
      [&] {
        state = rows("SELECT * FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id + "'");
        return !state.empty() && state[0]["last_error"].is_string();
      },
      90s))
      << njson(state).dump();
  EXPECT_EQ(state[0]["status"], "needs_attention");
  EXPECT_TRUE(state[0]["current_queue_entry_id"].is_null());
  const std::string reason = state[0]["last_error"];
  EXPECT_NE(reason.find("fake-gone"), std::string::npos) << reason;
  const auto entries = rows("SELECT status FROM agent_queue_entries WHERE agent_id = '" + flow.agent_id + "'");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "failed");
  const njson operations = ok("get_agent_operations", {{"agentId", flow.agent_id}, {"projectId", project.project_id}});
  EXPECT_EQ(operations["runtimeState"]["status"], "needs_attention") << operations.dump();

  // The lane's worker does not start: the dispatch fails with the reason, and announces no dispatch.
  const njson dispatched = door_.invoke("dispatch_task_lane", {{"taskId", task}});
  ASSERT_EQ(dispatched["ok"], false) << dispatched["result"]["followOnWarnings"].dump();
  EXPECT_NE(dispatched["error"].get<std::string>().find("fake-gone"), std::string::npos) << dispatched.dump();
  EXPECT_TRUE(
      rows("SELECT topic FROM domain_events WHERE topic = 'task.dispatched' AND entity_id = '" + task + "'").empty());
  EXPECT_FALSE(model_saw("Road-mark-gone"));
}

// The Pi starts inside the dispatch, before its unit commits. A dispatch that fails after that (the task's move to the
// lane's owner refused by the database) ends that Pi and leaves no session, row or file, behind; the next dispatch
// runs the lane on the one Pi it started.
TEST_F(MainRoadFailureTest, ADispatchFailingAfterItsPiStartedEndsThatPiAndLeavesNoSession) {
  const RoadProject project = make_project("Road", "RE");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Road-mark-early the unit fails", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  execute(
      "CREATE TRIGGER refuse_lane_owner BEFORE UPDATE OF assignee_type ON tasks WHEN NEW.assignee_type = 'agent' "
      "BEGIN SELECT RAISE(ABORT, 'lane owner refused'); END");

  // The Pis the application started, from its log: session, folder and session file of each.
  struct Started {
    std::string session, cwd, session_path;
  };
  const auto started = [&] {
    std::vector<Started> out;
    std::istringstream log(road_read(root_ / "runtime/logs/runtime-log.jsonl"));
    const auto field = [](const std::string& text, const std::string& name) {
      const auto at = text.find(" " + name + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + name.size() + 2;
      return text.substr(from, text.find(" [", from) - from);
    };
    for (std::string line; std::getline(log, line);) {
      const njson entry = tessellar::json::parse_tree_or_discarded(line);
      if (!entry.is_object() || entry.value("target", "") != "sessions.runtime.spawn.request") continue;
      const std::string message = entry.value("message", "");
      out.push_back(
          {message.substr(8, message.find(' ', 8) - 8), field(message, "cwd"), field(message, "session_path")});
    }
    return out;
  };
  const auto logged = [&](const std::string& text) {
    return road_read(root_ / "runtime/logs/runtime-log.jsonl").find(text) != std::string::npos;
  };

  const njson refused = door_.invoke("dispatch_task_lane", {{"taskId", task}});
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("lane owner refused"), std::string::npos) << refused.dump();
  const auto first = started();
  ASSERT_EQ(first.size(), 1u) << "the Pi was not started before the unit failed";
  const Started& gone = first[0];
  EXPECT_TRUE(logged("Spawning live pi RPC runtime for session " + gone.session));
  EXPECT_TRUE(logged("Tearing down live pi RPC runtime for session " + gone.session));
  EXPECT_TRUE(road_processes_in(gone.cwd).empty());
  EXPECT_FALSE(fs::exists(gone.session_path)) << gone.session_path;
  EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id = '" + gone.session + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + task + "'").empty());
  EXPECT_TRUE(rows("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id +
                   "' AND main_session_id IS NOT NULL")
                  .empty());

  execute("DROP TRIGGER refuse_lane_owner");
  script_lane_work("Road-mark-early", task);
  ok("dispatch_task_lane", {{"taskId", task}});
  ASSERT_TRUE(wait_until(
      [&] {
        return ok("get_task", {{"taskId", task}}).value("currentLaneId", "") == flow.review_lane;
      },
      90s))
      << tool_results();
  const auto all = started();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].session, gone.session);
  EXPECT_FALSE(logged("sessions.runtime.early_dropped"));
}

// Pi's retry settings as shipped (the application writes none): Pi retries the failing model itself, and its last
// agent_end is followed by the end of its retries.
class MainRoadPiRetryTest : public MainRoadFixture {
 protected:
  MainRoadPiRetryTest() { pi_settings_ = R"({"defaultProvider":"fake","defaultModel":"fake-1"})"; }
};

TEST_F(MainRoadPiRetryTest, AModelPisOwnRetriesCannotReachFailsTheRunAndTheLane) {
  const auto [flow, task, assignment_id] = dispatch_scripted_lane(
      "RR", "Road-mark-retry", std::vector<FakeModelServer::Step>(40, FakeModelServer::Step{"", "{}", "", 500, 0}));
  ASSERT_FALSE(assignment_id.empty());
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
        return !now.empty() && now[0]["status"] != "active";
      },
      120s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();
  EXPECT_EQ(rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'")[0]["status"], "failed");
  // Pi asked again after the model client's own tries (three requests) had failed.
  EXPECT_GT(model_.requests().size(), 3u);

  const auto runs = rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["result"], "failure");
  ASSERT_TRUE(runs[0]["notes"].is_string()) << runs[0].dump();
  const std::string notes = runs[0]["notes"];
  EXPECT_NE(notes.find("fake overload"), std::string::npos) << notes;
  EXPECT_EQ(ok("get_task", {{"taskId", task}}).value("status", ""), "blocked");
  const auto state = rows("SELECT * FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id + "'");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["status"], "needs_attention");
  EXPECT_EQ(state[0]["last_error"], notes);
}

// A mail wake-up queued for an agent waits while the agent's lane is open (the lane's prompt and its completion guard
// bring the mail to the worker there, and the wake-up is closed unsent once the mail is read); a later lane that
// fails leaves the agent needing the user, whose own mail then goes to the agent's Pi at once and, answered, frees it.
TEST_F(MainRoadFailureTest, AMailWakeUpWaitsWhileTheLaneIsOpenAndTheUsersMailReachesTheAgentAfterAFailedLane) {
  const RoadProject project = make_project("Road", "RM");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string first = make_task(project, "Road-mark-mailwake a lazy worker", flow.workflow_id, flow.build_lane);
  const std::string second = make_task(project, "Road-mark-mailfail", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The first lane: a lazy turn, then (whipped) the worker reads its mail and completes. The second lane runs on the
  // agent's main session, the same conversation, and its model fails.
  const FakeModelServer::Step failing{"", "{}", "", 500, 0};
  model_.script("Road-mark-mailwake",
                {{"", "{}", "I had a look and stopped here."},
                 {"get_unread_mail", njson{{"taskId", first}}.dump(), ""},
                 {"mark_mail_read", njson{{"taskId", first}}.dump(), ""},
                 {"complete_lane_as_success", njson{{"taskId", first}, {"summary", "Road: mail read"}}.dump(), ""},
                 {"", "{}", "Done."},
                 failing,
                 failing});
  model_.script("Road-mark-mailfail", {failing, failing});
  const auto agent_state = [&] {
    const auto state = rows(
        "SELECT status, current_queue_entry_id, last_error FROM agent_runtime_states "
        "WHERE agent_id = '" +
        flow.agent_id + "'");
    return state.empty() ? njson() : state[0];
  };
  const auto send_mail = [&](const std::string& body) {
    ok("send_mailbox_message", {{"input",
                                 {{"projectId", project.project_id},
                                  {"recipientType", "agent"},
                                  {"recipientId", flow.agent_id},
                                  {"senderLabel", "Planner"},
                                  {"body", body}}}});
  };
  const auto wake_up = [&](const std::string& body) {
    const auto entries = rows(
        "SELECT e.status, e.delivery_mode FROM agent_queue_entries e WHERE e.source_type = 'mail' AND e.created_at >= "
        "(SELECT m.created_at FROM mailbox_messages m WHERE m.body = '" +
        body + "')");
    return entries.size() == 1 ? entries[0] : njson(entries);
  };

  ok("dispatch_task_lane", {{"taskId", first}});
  const njson assignment = wait_for_assignment(first);
  ASSERT_TRUE(assignment["id"].is_string()) << assignment.dump();
  // The lazy turn ends: the agent is free while its lane stays open.
  ASSERT_TRUE(wait_until(
      [&] {
        const njson state = agent_state();
        return state.is_object() && state["status"] == "idle" && state["current_queue_entry_id"].is_null();
      },
      60s))
      << agent_state().dump();

  // Mail for the free agent is queued as a prompt of its own; a tick while the lane is open leaves it queued.
  send_mail("Road mail: the plan is in");
  const njson queued = {{"status", "queued"}, {"delivery_mode", "prompt"}};
  EXPECT_TRUE(wait_until([&] { return wake_up("Road mail: the plan is in") == queued; }, 10s))
      << wake_up("Road mail: the plan is in").dump();
  ok("run_dispatcher_tick", njson::object());
  EXPECT_EQ(wake_up("Road mail: the plan is in")["status"], "queued");

  // Whipped, the worker reads the mail and completes its lane; the wake-up is then closed without being sent.
  (void)door_.invoke("manual_task_whip", {{"taskId", first}});
  njson seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = ok("get_task", {{"taskId", first}});
        return seen["currentLaneId"] == flow.review_lane;
      },
      120s))
      << seen.dump().substr(0, 2000) << "\n"
      << tool_results();
  EXPECT_TRUE(wait_until(
      [&] {
        ok("run_dispatcher_tick", njson::object());
        return wake_up("Road mail: the plan is in")["status"] == "completed";
      },
      30s))
      << wake_up("Road mail: the plan is in").dump();

  // The agent's next lane fails on its model: the agent needs the user.
  ok("dispatch_task_lane", {{"taskId", second}});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = rows("SELECT status FROM task_lane_assignments WHERE task_id = '" + second + "'");
        return !now.empty() && now[0]["status"] == "failed";
      },
      90s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  EXPECT_EQ(agent_state()["status"], "needs_attention");

  // The model is back, and the user answers the agent: their mail goes to its Pi at once, with no tick asked for.
  model_.script("Road-mark-mailwake", {});
  const std::size_t asked = model_.requests().size();
  send_mail("Road mail: are you there?");
  const auto notice_asked = [&] {
    const auto requests = model_.requests();
    return std::any_of(
        requests.begin() + static_cast<std::ptrdiff_t>(std::min(asked, requests.size())), requests.end(),
        [](const std::string& body) { return body.find("Unread mail from Planner") != std::string::npos; });
  };
  // Woken at once, before the dispatcher's first back-off tick (5 s) could have taken it; a loaded machine may then
  // take its time to start the Pi.
  EXPECT_TRUE(wait_until(
      [&] {
        const njson entry = wake_up("Road mail: are you there?");
        return entry.is_object() && entry.value("status", "") != "queued";
      },
      4s))
      << wake_up("Road mail: are you there?").dump() << " " << agent_state().dump();
  ASSERT_TRUE(wait_until(notice_asked, 60s))
      << wake_up("Road mail: are you there?").dump() << " " << agent_state().dump();
  // The run it started ends well, and that clears the agent's need of the user.
  EXPECT_TRUE(wait_until([&] { return agent_state()["status"] == "idle"; }, 30s)) << agent_state().dump();
  EXPECT_TRUE(agent_state()["last_error"].is_null()) << agent_state().dump();
  EXPECT_EQ(wake_up("Road mail: are you there?")["status"], "completed");
}

// A session's Pi killed from outside: a message sent the moment after, before the application has seen the end, is
// answered by a Pi started again, or refused, and never taken and lost.
TEST_F(MainRoadFailureTest, AMessageSentTheMomentAfterItsPiIsKilledIsAnsweredNotLost) {
  const std::string session = ok("create_session", {{"title", "Killed talk"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  const auto answered = [&](const std::string& said) {
    const njson record = ok("get_session_record", {{"sessionId", session}});
    return record.dump().find("You said: " + said) != std::string::npos;
  };
  ok("send_session_message", {{"sessionId", session}, {"message", "first words"}});
  ASSERT_TRUE(wait_until([&] { return answered("first words"); }, 90s));
  for (int round = 0; round < 3; ++round) {
    const auto pis = road_processes_where(
        [&](const fs::path& process) { return road_read(process / "cmdline").find(session) != std::string::npos; });
    ASSERT_FALSE(pis.empty());
    for (const int pid : pis) ::kill(pid, SIGKILL);
    const std::string words = "after the kill " + std::to_string(round);
    const njson sent = door_.invoke("send_session_message", {{"sessionId", session}, {"message", words}});
    if (sent["ok"] != true) {
      ADD_FAILURE() << "refused: " << sent.dump();
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return answered(words); }, 90s))
        << "the message was taken and lost: " << ok("get_session_record", {{"sessionId", session}}).dump();
  }
}

// A model that fails for a while (rate limited past Pi's own retries, or silent past the stall time-out) holds the
// lane instead of failing the task: the lane is paused with the reason in words, tried again after a back-off that
// honours the provider's retry-after, and goes on by itself once the model answers; Resume tries at once. The first
// wait of a hold without a retry-after is long here, so that only the provider's wait or a Resume brings the lane
// back within the test.
class MainRoadModelDownTest : public MainRoadFixture {
 protected:
  MainRoadModelDownTest() {
    extra_env_.insert_or_assign("TESSELLAR_SESSION_MODEL_RETRY_BASE_DELAY_MS", "60000");
    extra_env_.insert_or_assign("TESSELLAR_SESSION_ACTIVE_RUN_STALL_TIMEOUT_MS", "2500");
  }

  std::vector<njson> holds(const std::string& task) {
    std::vector<njson> out;
    for (const auto& event : task_events(task))
      if (event["topic"] == "task.model_failure_held")
        out.push_back(tessellar::json::parse_tree_or_discarded(event["payload_json"].get<std::string>()));
    return out;
  }

  // The lane goes on in its own assignment to its end, the user's review: no failure ran the lane's failure
  // transition.
  void expect_done_without_a_failure(const RoadFlow& flow, const std::string& task, const std::string& assignment_id) {
    ASSERT_TRUE(reaches_lane(task, flow.review_lane, 60s));
    const auto closed = rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["status"], "completed");
    for (const auto& run : rows("SELECT result FROM task_lane_runs WHERE task_id = '" + task + "'"))
      EXPECT_NE(run["result"], "failure");
    for (const auto& event : task_events(task)) EXPECT_NE(event["topic"], "task.failed");
  }
};

TEST_F(MainRoadModelDownTest, AModelAnswering429ForAWhileHoldsTheLaneAndItGoesOnByItselfOnceTheModelAnswers) {
  const auto [flow, task, assignment_id] =
      dispatch_lane_work("RH", "Road-mark-down", [&] { model_.go_down(429, "1"); });

  // Held, tried again after the second the provider asked for, and held again.
  ASSERT_TRUE(wait_until([&] { return holds(task).size() >= 2; }, 60s)) << njson(task_events(task)).dump();
  const auto held = holds(task);
  EXPECT_EQ(held[0].value("retryInMs", 0), 1000) << held[0].dump();
  EXPECT_EQ(held[1].value("attempt", 0), 2) << held[1].dump();
  // The words the task and the Attention notice carry.
  const std::string reason = held[0].value("reason", "");
  EXPECT_NE(reason.find("429"), std::string::npos) << reason;
  EXPECT_NE(reason.find("tries again in 1 s, as the provider asked"), std::string::npos) << reason;
  const njson waiting = ok("get_task", {{"taskId", task}});
  EXPECT_EQ(waiting.value("currentLaneId", ""), flow.build_lane) << waiting.dump().substr(0, 2000);
  EXPECT_NE(waiting.value("status", ""), "blocked");

  // The model answers again: the lane goes on by itself, in the same assignment, and completes.
  model_.recover();
  expect_done_without_a_failure(flow, task, assignment_id);
}

TEST_F(MainRoadModelDownTest, AModelThatHangsPastTheStallTimeOutHoldsTheLaneAndResumeTriesAtOnce) {
  const auto [flow, task, assignment_id] = dispatch_lane_work("RS", "Road-mark-hang", [&] { model_.hang(); });

  ASSERT_TRUE(wait_until([&] { return !holds(task).empty(); }, 60s)) << njson(task_events(task)).dump();
  const auto paused =
      rows("SELECT status, completion_notes FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
  ASSERT_EQ(paused[0]["status"], "paused_by_user") << paused[0].dump();
  const std::string notes = paused[0]["completion_notes"];
  EXPECT_NE(notes.find("stopped making progress"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Resume tries now"), std::string::npos) << notes;

  // The model is back; the user's Resume does not wait for the hold's minute.
  model_.recover();
  ok("resume_task_lane", {{"taskId", task}});
  expect_done_without_a_failure(flow, task, assignment_id);
}

// Without a retry-after the holds wait a doubling back-off; a hold outlasts a kill of the application, whose next
// start tries the held lane again by itself.
class MainRoadModelDownBackOffTest : public MainRoadModelDownTest {
 protected:
  MainRoadModelDownBackOffTest() { extra_env_.insert_or_assign("TESSELLAR_SESSION_MODEL_RETRY_BASE_DELAY_MS", "400"); }
};

TEST_F(MainRoadModelDownBackOffTest, HoldsBackOffAndAHeldLaneGoesOnAfterARestart) {
  const auto [flow, task, assignment_id] = dispatch_lane_work("RB", "Road-mark-backoff", [&] { model_.go_down(503); });
  ASSERT_TRUE(wait_until([&] { return holds(task).size() >= 2; }, 60s)) << njson(task_events(task)).dump();
  const auto held = holds(task);
  EXPECT_EQ(held[0].value("retryInMs", 0), 400) << held[0].dump();
  EXPECT_EQ(held[1].value("retryInMs", 0), 800) << held[1].dump();
  EXPECT_NE(held[0].value("reason", "").find("503"), std::string::npos) << held[0].dump();

  // Killed while the lane is held; the model answers again meanwhile.
  door_.kill();
  model_.recover();
  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
  expect_done_without_a_failure(flow, task, assignment_id);
}

}  // namespace
