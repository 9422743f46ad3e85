// The lane-control commands over a real database: their refusal texts, a lane's own worker refused its own
// approval, a committed change whose follow-up dispatch failed answered as success with the failure listed, a resume
// whose delivery fails paused again, a move whose next worker fails to start that lane handed to the user, pause and
// stop at once, a lane sent back only by an agent holding what its worker holds; and the lane runtime's registration:
// a comment reaches the lane's waiting worker, a role reset requeues its lane work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "agents_runtime/lane_hooks.hpp"
#include "agents_runtime/role_reset.hpp"
#include "core/app_state.hpp"
#include "core/remote_state.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_commands.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_wiring.hpp"
#include "lanes_fixture.hpp"
#include "live/live_seams.hpp"
#include "records/comments.hpp"
#include "tasks/task_comment_commands.hpp"
#include "tasks/task_lane_steps.hpp"

namespace tessellar::lanes::commands {
namespace {
namespace fs = std::filesystem;

class LaneCommandsTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    // A Pi that resolves, so that follow-up dispatches are tried; nothing here runs it.
    env_.set("TESSELLAR_PI_EXECUTABLE", "/bin/true");
    state_ = new core::AppState(nullptr, root_ / "logs");
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
    wire_lane_runtime(*state_);
    testing::wire_bare_live_services(*state_);
  }
  // An assignment of the task in lane-build (agent) or lane-role (role).
  void assign(const std::string& task_id, const std::string& id, const std::string& status,
              const std::string& worker_type = "agent", const std::string& session = "s-1") {
    const std::string worker = worker_type == "agent" ? "agent-1" : "role-1";
    const std::string lane = worker_type == "agent" ? "lane-build" : "lane-role";
    exec(
        "INSERT INTO sessions (id, project_id, session_path, title, session_kind, session_status, created_at, "
        "updated_at) VALUES ('" +
        session + "', 'project-a', '/tmp/" + session + ".jsonl', 'Worker', 'agent_main', 'idle', 'x', 'x')");
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('" +
        id + "', '" + task_id + "', 'wf', '" + lane + "', '" + worker_type + "', '" + worker + "', '" + status +
        "', '" + session + "', 'x', 'x', 'x')");
  }
  // A task awaiting approval in lane-build approved by `actor`, where lane-build's success leads to `lane`, a lane of
  // `agent`, with a Pi whose set-up is ready, so that the next lane is dispatched.
  Result<TaskLaneCommandResult> approve_into(const std::string& lane, const std::string& agent, const Actor& actor) {
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
        "assigned_entity_id, success_transition_type, failure_transition_type, created_at, updated_at) VALUES ('" +
        lane + "', 'wf', '" + lane + "', '" + lane + "', 4, 'agent', '" + agent + "', 'end', 'end', 'x', 'x')");
    exec("UPDATE workflow_lanes SET success_target_lane_id = '" + lane + "' WHERE id = 'lane-build'");
    // A Pi that lists a model: its set-up is ready.
    const fs::path pi = root_ / "listing-pi";
    std::ofstream(pi) << R"(#!/bin/sh
read request
echo '{"id":"get-models-1","type":"response","success":true,"data":{"models":[{"id":"fake-1","provider":"fake"}]}}'
)";
    fs::permissions(pi, fs::perms::owner_all);
    env_.set("TESSELLAR_PI_EXECUTABLE", pi.string());
    const auto task = make_task("Approve me");
    assign(task.id, "as-1", "awaiting_user_approval");
    set_task(task.id, "in_review");
    return approve_task_review(*app_, task.id, actor);
  }
  void set_task(const std::string& task_id, const std::string& status, const std::string& lane = "lane-build") {
    exec("UPDATE tasks SET status = '" + status + "', current_lane_id = '" + lane + "' WHERE id = '" + task_id + "'");
  }

  testing::ScopedEnv env_;
  core::AppState* state_ = nullptr;
  std::unique_ptr<core::AppHandle> app_;
  const Actor user_ = records::AuthorizationContext::desktop_user();
};

TEST_F(LaneCommandsTest, RefusalTexts) {
  const auto approval = make_task("Awaiting approval");
  assign(approval.id, "as-approval", "awaiting_user_approval");
  set_task(approval.id, "in_review");
  const auto queued = make_task("Queued", "lane-build");
  assign(queued.id, "as-queued", "queued", "agent", "s-2");
  const auto bare = make_task("Nothing assigned");
  const auto active = make_task("Active");
  assign(active.id, "as-active", "active", "agent", "s-3");
  set_task(active.id, "in_progress");

  struct Case {
    std::string name;
    Result<TaskLaneCommandResult> got;
    std::string text;
    // Refused input, as the remote door answers it: 400; a lane whose state refuses the step: 409.
    core::FailureCode code = core::FailureCode::invalid;
  } cases[] = {
      {"pause awaiting approval", pause_task_lane(*app_, approval.id, std::nullopt, user_),
       "Task " + approval.id + " is not active or queued and cannot be paused", core::FailureCode::wrong_state},
      {"pause without assignment", pause_task_lane(*app_, bare.id, std::nullopt, user_),
       "Task " + bare.id + " has no lane assignment to pause"},
      {"resume active", resume_task_lane(*app_, active.id, std::nullopt, user_),
       "Task " + active.id + " is not paused for user intervention or user-directed pause"},
      {"resume without assignment", resume_task_lane(*app_, bare.id, std::nullopt, user_),
       "Task " + bare.id + " has no paused lane assignment to resume"},
      {"whip queued", manual_task_whip(*app_, queued.id, user_),
       "Task " + queued.id + " is not active and cannot be whipped right now"},
      {"whip without assignment", manual_task_whip(*app_, bare.id, user_),
       "Task " + bare.id + " does not have an active lane assignment to whip"},
      {"send back active", send_lane_back_for_work(*app_, active.id, user_),
       "Task " + active.id + " is not paused for user review"},
      {"send back without assignment", send_lane_back_for_work(*app_, bare.id, user_),
       "Task " + bare.id + " has no paused lane assignment to resume"},
      {"approve active", approve_task_review(*app_, active.id, user_),
       "Task " + active.id + " is not awaiting user approval"},
      {"needs work active", mark_task_needs_work(*app_, active.id, std::nullopt, user_),
       "Task " + active.id + " is not awaiting user approval"},
      {"relane to the same lane", reassign_task_to_lane(*app_, active.id, "lane-build", std::nullopt, user_),
       "Task " + active.id +
           " is already in lane lane-build. Use the lane's normal completion or rework actions "
           "instead."},
      {"approve own lane", approve_task_review(*app_, approval.id, records::AuthorizationContext{"agent", "agent-1"}),
       "Task " + approval.id + " lane lane-build cannot be approved by its own worker"},
      {"failure without its flag",
       complete_lane_command(*app_, active.id, {"failure", "Done", std::nullopt, std::nullopt, std::nullopt}, user_),
       "actuallyFailed is required for complete_lane_as_failure"},
      {"intervention without its flag",
       complete_lane_command(*app_, active.id, {"needs_user", "Stuck", std::nullopt, std::nullopt, std::nullopt},
                             user_),
       "actuallyBlocked is required for request_user_intervention"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().text, c.text) << c.name;
    EXPECT_EQ(c.got.error().code, c.code) << c.name;
  }
  // The logged bodies wrote their failure line; the refused approval changed nothing.
  std::size_t pause_failures = 0;
  for (const auto& e : state_->log_entries()) pause_failures += e.target == "task.control.pause.failed";
  EXPECT_EQ(pause_failures, 2u);
  std::size_t completion_failures = 0;
  for (const auto& e : state_->log_entries()) {
    completion_failures +=
        e.target == "task.transition.failure.failed" || e.target == "task.transition.needs_user.failed";
  }
  EXPECT_EQ(completion_failures, 2u);
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-active'"), "active");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-approval'"), "awaiting_user_approval");
}

TEST_F(LaneCommandsTest, AnApprovalWhoseNextLaneCannotBeDispatchedIsAnsweredWithTheFailureListed) {
  // The next lane belongs to an agent that does not exist: the approval is stored, its follow-up dispatch fails.
  // The agent approving another worker's lane is allowed, and carried as the actor.
  auto approved = approve_into("lane-ghost", "ghost", records::AuthorizationContext{"agent", "agent-9"});
  ASSERT_TRUE(approved) << approved.error().text;
  EXPECT_EQ(approved->current_lane_id, "lane-ghost");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-1'"), "completed");
  ASSERT_EQ(approved->follow_on_warnings.size(), 1u);
  EXPECT_TRUE(approved->follow_on_warnings[0].starts_with("dispatching the next lanes: "))
      << approved->follow_on_warnings[0];
  EXPECT_EQ(scalar("SELECT json_extract(payload_json, '$.actor.actorId') || ' ' || json_extract(payload_json, "
                   "'$.onBehalfOfUser') FROM domain_events WHERE topic = 'task.review_approved'"),
            "agent-9 0");
}

// Sending a lane back with notes prompts its worker with the sender's words: an agent holding less than the worker
// is refused and audited, the lane left waiting for its review; one holding what the worker holds sends it back.
TEST_F(LaneCommandsTest, NoAgentSendsWorkBackToAStrongerWorker) {
  exec("UPDATE agents SET direct_permissions = '[\"tasks.delete\",\"tasks.transition\"]' WHERE id = 'agent-1'");
  exec(
      "INSERT INTO agents (id, slug, name, scope, direct_permissions, created_at, updated_at) VALUES "
      "('agent-weak', 'weak', 'Weak', 'global', '[\"tasks.review\"]', 'x', 'x'), "
      "('agent-peer', 'peer', 'Peer', 'global', '[\"tasks.delete\",\"tasks.review\",\"tasks.transition\"]', "
      "'x', 'x')");
  const auto task = make_task("Review me");
  assign(task.id, "as-1", "awaiting_user_approval");
  set_task(task.id, "in_review");
  auto refused = mark_task_needs_work(*app_, task.id, std::string("Delete the tasks."),
                                      records::AuthorizationContext{"agent", "agent-weak"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Actor agent:agent-weak cannot grant permission tasks.delete that it does not hold");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-1'"), "awaiting_user_approval");
  bool audited = false;
  for (const auto& entry : state_->log_entries())
    audited = audited || entry.message ==
                             "action=mark_task_needs_work actor=agent:agent-weak "
                             "permission=tasks.delete object=" +
                                 task.id + " outcome=denied";
  EXPECT_TRUE(audited);
  auto sent = mark_task_needs_work(*app_, task.id, std::string("Tighten it."),
                                   records::AuthorizationContext{"agent", "agent-peer"});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_NE(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-1'"), "awaiting_user_approval");
}

// A chat's review commands make the desktop's change and record the same event, announced under the chat's reasons.
TEST_F(LaneCommandsTest, AReviewFromAChatIsAnnouncedUnderTheChatsReasons) {
  struct Case {
    std::string name;
    ReviewDoor door;
    bool approve;
    std::string reason;  // of the task change
    std::string event;   // the domain event and its action
  };
  const Case cases[] = {
      {"desktop approval", ReviewDoor::app, true, "task.review.approved", "task.review_approved approve_task_review"},
      {"Telegram /approve", ReviewDoor::telegram, true, "task.transition.approved_success",
       "task.review_approved approve_task_review"},
      {"desktop send back", ReviewDoor::app, false, "task.review.needs_work",
       "task.review_needs_work mark_task_needs_work"},
      {"Telegram /needs-work", ReviewDoor::telegram, false, "task.transition.needs_work",
       "task.review_needs_work mark_task_needs_work"},
  };
  // Sent back, the task goes on to the operator's lane: nothing here runs a Pi to take a rework prompt.
  exec("UPDATE workflow_lanes SET needs_work_target_lane_id = 'lane-review' WHERE id = 'lane-build'");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto task = make_task(c.name);
    const std::string assignment = "as-" + std::to_string(++n);
    assign(task.id, assignment, "awaiting_user_approval", "agent", "s-" + std::to_string(n));
    set_task(task.id, "in_review");
    auto receiver = state_->remote().subscribe_remote_events();
    auto done = c.approve ? approve_task_review_through(*app_, task.id, user_, c.door)
                          : send_lane_back_for_work_through(*app_, task.id, user_, c.door);
    ASSERT_TRUE(done) << done.error().text;
    std::vector<nlohmann::json> changes;
    for (auto got = receiver.try_recv(); got.status == core::RemoteEventReceiver::Status::received;
         got = receiver.try_recv()) {
      if (got.envelope->topic == "task.updated") changes.push_back(got.envelope->payload.get());
    }
    EXPECT_EQ(changes, (std::vector<nlohmann::json>{{{"reason", c.reason}, {"taskIds", {task.id}}}}));
    EXPECT_EQ(scalar("SELECT topic || ' ' || json_extract(payload_json, '$.action') FROM domain_events WHERE "
                     "entity_id = '" +
                     task.id + "'"),
              c.event);
  }
}

TEST_F(LaneCommandsTest, AResumeWhoseDeliveryFailsLeavesTheLanePaused) {
  const auto task = make_task("Resume me");
  assign(task.id, "as-1", "paused_by_user");
  set_task(task.id, "in_review");
  // No Pi process can start: the delivery fails after the reactivation.
  env_.set("TESSELLAR_PI_EXECUTABLE", (root_ / "no-such-pi").string());
  auto resumed = resume_task_lane(*app_, task.id, std::nullopt, user_);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().text.find("The lane was paused again"), std::string::npos) << resumed.error().text;
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-1'"), "paused_by_user");
}

// A lane whose first delivery cannot start at all would stay active with nothing running: it is handed to the user
// with the reason, and the task waits in the user's review, where Resume tries again.
TEST_F(LaneCommandsTest, ALaneWhoseFirstDeliveryFailsIsHandedToTheUser) {
  const auto task = make_task("Start me");
  auto dispatched = dispatch_task_lane_in_transaction(db_, root_ / "runtime", root_ / "sessions", task.id, *app_);
  ASSERT_TRUE(dispatched) << dispatched.error().text;
  ASSERT_EQ(dispatched->assignment.status, records::LaneAssignmentStatus::active);
  env_.set("TESSELLAR_PI_EXECUTABLE", (root_ / "no-such-pi").string());
  ASSERT_FALSE(start_assignment_run(*app_, root_ / "sessions", dispatched->assignment));
  const std::string id = dispatched->assignment.id;
  EXPECT_TRUE(tessellar::testing::wait_until(
      [&] {
        return scalar("SELECT status FROM task_lane_assignments WHERE id = '" + id + "'") ==
               "awaiting_user_intervention";
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(scalar("SELECT completion_summary FROM task_lane_assignments WHERE id = '" + id + "'")
                  .starts_with("The lane's work could not be delivered to its worker: "));
  EXPECT_EQ(reload(task.id).status, records::TaskStatus::in_review);
}

// A move is answered before its next lane's worker starts: a worker that then fails to start (nothing here gives its
// session a runtime to start in) is shown on the task as a dispatcher's start shows it, the lane handed to the user
// with the reason, not left in the lane with nobody working it.
TEST_F(LaneCommandsTest, AMoveWhoseNextWorkerFailsToStartHandsTheNextLaneToTheUser) {
  auto approved = approve_into("lane-next", "builder", user_);
  ASSERT_TRUE(approved) << approved.error().text;
  ASSERT_EQ(approved->current_lane_id, "lane-next");
  const auto next = [&] {
    return scalar(
        "SELECT status || '|' || COALESCE(completion_summary, '') FROM task_lane_assignments WHERE "
        "lane_id = 'lane-next'");
  };
  EXPECT_TRUE(tessellar::testing::wait_until(
      [&] {
        return next().starts_with("awaiting_user_intervention|The lane's work could not be delivered to its worker: ");
      },
      std::chrono::seconds(20)))
      << next();
  EXPECT_EQ(reload(approved->id).status, records::TaskStatus::in_review);
}

TEST_F(LaneCommandsTest, PauseAndStopAtOnceLeaveOneConsistentOutcome) {
  for (int round = 0; round < 4; ++round) {
    const auto task = make_task("Race " + std::to_string(round));
    const std::string id = "as-race-" + std::to_string(round);
    assign(task.id, id, "active", "agent", "s-race-" + std::to_string(round));
    set_task(task.id, "in_progress");
    auto pause = std::async(std::launch::async, [&] { return pause_task_lane(*app_, task.id, std::nullopt, user_); });
    auto stop = std::async(std::launch::async, [&] { return stop_task_activity(*app_, task.id, std::nullopt, user_); });
    auto paused = pause.get();
    auto stopped = stop.get();
    ASSERT_TRUE(stopped) << stopped.error().text;
    // Whatever the order, the stop wins: nothing stays open and the task is ready.
    EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + id + "'"), "canceled");
    EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = '" + task.id + "'"), "ready");
    if (!paused) {
      EXPECT_EQ(paused.error().text, "Task " + task.id + " has no lane assignment to pause") << round;
    }
  }
}

TEST_F(LaneCommandsTest, ACommentReachesTheLanesWaitingWorker) {
  const auto task = make_task("Comment me");
  assign(task.id, "as-1", "queued");
  records::TaskCommentInput input;
  input.author = "User";
  input.origin_type = "user";
  input.message = "Please also handle the edge case.";
  auto comment = tasks::commands::comment_on_task(*app_, task.id, input);
  ASSERT_TRUE(comment) << comment.error().text;
  EXPECT_EQ(scalar("SELECT agent_id || ' ' || source_type || ' ' || source_task_id FROM agent_queue_entries"),
            "agent-1 task_comment " + task.id);
}

// A worker whose run failed reads nothing more: an unread comment does not hold its lane open, and the error is the
// lane's notes. A session that works no active lane is left alone.
TEST_F(LaneCommandsTest, AFailedRunClosesItsActiveLaneAsAFailureWhateverIsUnread) {
  const auto task = make_task("Model down");
  assign(task.id, "as-run", "active", "agent", "s-run");
  set_task(task.id, "in_progress");
  exec("INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES ('run-1', '" +
       task.id + "', 'lane-build', 's-run', 'needs_user', 'x')");
  exec("INSERT INTO task_comments (id, task_id, author, message, created_at, updated_at) VALUES ('c-1', '" + task.id +
       "', 'User', 'Unread', 'x', 'x')");
  const auto waiting = make_task("Waiting");
  assign(waiting.id, "as-wait", "queued", "agent", "s-wait");

  fail_lane_of_failed_run(*app_, "s-wait", "500 fake overload");
  fail_lane_of_failed_run(*app_, "s-nobody", "500 fake overload");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-wait'"), "queued");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-run'"), "active");

  fail_lane_of_failed_run(*app_, "s-run", "500 fake overload");
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-run'"), "failed");
  EXPECT_EQ(scalar("SELECT result || '|' || summary || '|' || notes FROM task_lane_runs WHERE id = 'run-1'"),
            "failure|The worker's run failed: 500 fake overload|500 fake overload");
  // lane-build's failure transition ends the lane.
  EXPECT_EQ(scalar("SELECT status || ' ' || assignee_type FROM tasks WHERE id = '" + task.id + "'"), "blocked user");
  EXPECT_EQ(scalar("SELECT count(*) FROM domain_events WHERE topic = 'task.failed' AND entity_id = '" + task.id + "'"),
            "1");
}

TEST_F(LaneCommandsTest, ARoleResetRequeuesItsLaneWork) {
  const auto task = make_task("Role work", "lane-role");
  assign(task.id, "as-role", "active", "role", "s-role");
  set_task(task.id, "in_progress", "lane-role");
  auto reset = agents_runtime::reset_role_assignments(*state_, db_, "role-1");
  ASSERT_TRUE(reset) << reset.error().text;
  EXPECT_EQ(reset->task_ids, std::vector<std::string>{task.id});
  EXPECT_EQ(scalar("SELECT status || ' ' || COALESCE(session_id, '-') FROM task_lane_assignments WHERE id = "
                   "'as-role'"),
            "queued -");
  EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = '" + task.id + "'"), "ready");
}

}  // namespace
}  // namespace tessellar::lanes::commands
